// The serial device the board's UART arrives on: at the board's line settings (protocol/timing.h)
// or another standard rate asked for, raw, no flow control, and locked so that a second program cannot take bytes away from the
// monitor. Opened through asio's serial port, which takes any terminal device, pseudo-terminals
// included, or as tcp:HOST:PORT a port served over TCP (ranvale_emu --serial tcp:PORT); the ports
// are listed with libserialport, which knows their USB descriptions.
#ifndef MONITOR_SERIAL_DEVICE_H
#define MONITOR_SERIAL_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/timing.h"

namespace monitor {

enum class ReadResult {
    data,     // bytes were read
    timeout,  // nothing within the wait
    end,      // the input ended (end of a file or pipe)
    gone,     // the device went away: read error, hang-up, the other side of a pty closed
};

class SerialDevice {
public:
    SerialDevice();
    SerialDevice(const SerialDevice &) = delete;
    SerialDevice &operator=(const SerialDevice &) = delete;
    ~SerialDevice();

    // Opens `name` at `baud` (a standard rate, standardBaud()); throws protocol::InputError saying
    // why ("/dev/ttyUSB0: no such device"). A port served over TCP has no rate.
    void open(const std::string &name, uint32_t baud = protocol::kUartBaud);
    // Waits up to `timeoutMs` for bytes and appends what came to `bytes`; `error` says why on gone.
    ReadResult read(std::string &bytes, int timeoutMs, std::string &error);
    void close();
    bool isOpen() const { return fd_ >= 0; }

private:
    struct Device;  // the asio port or socket and its context
    std::unique_ptr<Device> device_;
    int fd_ = -1;
    bool tcp_ = false;
};

// True for a rate the system's terminals take by name (50 to 4000000 on Linux).
bool standardBaud(uint64_t baud);
// Those rates, "50, 75, 110, ... 4000000".
std::string standardBaudsText();

// True for "tcp:...": a port served over TCP, not a device file.
bool isTcpPortName(const std::string &name);

// Standard input, read as it comes.
ReadResult readDescriptor(int fd, std::string &bytes, int timeoutMs, std::string &error);

struct PortListing {
    std::string name;         // "/dev/ttyUSB0"
    std::string description;  // what the system says, with USB maker, product and serial when known
    std::string transport;    // "native", "usb" or "bluetooth"
    // USB ports only, each empty when the system does not say: "0403", "6001", maker, product, serial.
    std::string usbVendor, usbProduct, usbManufacturer, usbProductName, usbSerial;
};
// The serial ports the system knows; `error` set when they cannot be listed.
std::vector<PortListing> listPorts(std::string &error);

}  // namespace monitor

#endif
