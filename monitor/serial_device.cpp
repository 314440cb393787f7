/*
 * Opens a terminal device or a TCP connection and reads either one through the same plain file
 * descriptor. asio opens and owns the descriptor, while waiting and reading go through poll and
 * read in one helper, which also serves descriptors handed in from outside. One table of rates
 * decides which bauds are accepted, listed and set. Opening builds everything in a local object
 * and stores it only after the last step has succeeded, so a throw leaves the device closed.
 * Listing ports is separate and uses libserialport alone.
 */
#include "monitor/serial_device.h"

#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/serial_port.hpp>

#include "protocol/input_error.h"
#include "protocol/numbers.h"
#include "protocol/timing.h"

namespace monitor {

namespace {

// Copies the library's message before freeing it, since the text belongs to libserialport, and
// trims trailing line ends and spaces so it can end a one-line error.
std::string lastError()
{
    char *message = sp_last_error_message();
    std::string text = message ? message : "unknown error";
    sp_free_error_message(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// One wait and at most one read of 512 bytes; a longer burst stays with the system for the next
// call. `bytes` is appended to, never cleared. `hangUpIsEnd` picks what a closed other side means:
// the normal end for a pipe or file, a lost device for a port.
ReadResult waitAndRead(int fd, std::string &bytes, int timeoutMs, std::string &error, bool hangUpIsEnd)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0) {
        // A signal cuts the wait short and counts as a timeout, so the caller gets control back
        // early.
        if (errno == EINTR) return ReadResult::timeout;
        error = std::strerror(errno);
        return ReadResult::gone;
    }
    if (ready == 0) return ReadResult::timeout;
    char buffer[512];
    // Read before looking at the hang-up flag: bytes that arrived just before the other side
    // closed are still delivered, and the hang-up shows on a later call.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
        return ReadResult::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::timeout;
    // A closed pty can fail the read with EIO instead of returning 0, so POLLHUP is checked too.
    if (n == 0 || (p.revents & POLLHUP)) {
        if (hangUpIsEnd) return ReadResult::end;
        error = "hung up";
        return ReadResult::gone;
    }
    error = std::strerror(errno);
    return ReadResult::gone;
}

// A speed_t code need not equal the baud number, so the table keeps the two side by side.
struct NamedRate {
    uint32_t baud;
    speed_t code;
};

// The rates a terminal takes by name, as the system defines them.
constexpr NamedRate kRates[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},     {200, B200},
    {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},     {2400, B2400},   {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

// Points into the static table, or is null for a rate it lacks: 9600 is found, 250000 is not.
const NamedRate *namedRate(uint64_t baud)
{
    for (const NamedRate &r : kRates)
        if (r.baud == baud) return &r;
    return nullptr;
}

// Sets both directions of `fd` to `baud` and reads it back: a driver that keeps another rate is
// refused, not trusted. False with `error` saying why.
bool setRate(int fd, uint32_t baud, std::string &error)
{
    const NamedRate *rate = namedRate(baud);
    termios t{};
    if (!rate) {
        error = "not a standard rate";
    } else if (tcgetattr(fd, &t) != 0 || cfsetispeed(&t, rate->code) != 0 || cfsetospeed(&t, rate->code) != 0 ||
               tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &t) != 0) {
        error = std::strerror(errno);
    } else if (cfgetispeed(&t) != rate->code || cfgetospeed(&t) != rate->code) {
        // tcsetattr reports success when it could make any of the changes, so only this comparison
        // shows that the speed itself was taken.
        error = "the device keeps another rate";
    } else {
        return true;
    }
    return false;
}

// A connection that does not come up within this is refused, as a missing device is.
constexpr std::chrono::seconds kConnectTimeout(5);

// "tcp:HOST:PORT" into its host (brackets of an IPv6 address dropped) and port; false when malformed.
bool splitTcpName(const std::string &name, std::string &host, std::string &port)
{
    // The last colon, because an IPv6 host has its own: "tcp:[::1]:4000" splits at index 9 into
    // "[::1]" and "4000", and the brackets then go.
    const size_t colon = name.rfind(':');
    // "tcp:4000" has only the colon at index 3; without this check `colon - 4` would wrap round.
    if (colon == std::string::npos || colon < 4) return false;
    host = name.substr(4, colon - 4);
    port = name.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    uint64_t number;
    return !host.empty() && protocol::parseWhole(port, 1, 65535, number);
}

}  // namespace

// `io` must stay the first member: the port and the socket are built on it and have to be
// destroyed before it. Only one of the two is opened for a given name.
struct SerialDevice::Device {
    asio::io_context io;
    asio::serial_port port{io};
    asio::ip::tcp::socket socket{io};
};

bool isTcpPortName(const std::string &name) { return name.rfind("tcp:", 0) == 0; }

bool standardBaud(uint64_t baud) { return namedRate(baud) != nullptr; }

std::string standardBaudsText()
{
    std::string out;
    for (const NamedRate &r : kRates) out += (out.empty() ? "" : ", ") + std::to_string(r.baud);
    return out;
}

namespace {

// Connects to tcp:HOST:PORT within kConnectTimeout; throws protocol::InputError saying why.
void connectTcp(asio::io_context &io, asio::ip::tcp::socket &socket, const std::string &name)
{
    std::string host, port;
    if (!splitTcpName(name, host, port)) throw protocol::InputError(name + ": not tcp:HOST:PORT (PORT 1 to 65535)");
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(host, port, ec);
    if (ec) throw protocol::InputError(name + ": " + ec.message());
    // Starts as timed out, so that if run_for returns before the handler has run, the value
    // already says why.
    asio::error_code connected = asio::error::timed_out;
    asio::async_connect(socket, endpoints,
                        [&connected](const asio::error_code &e, const asio::ip::tcp::endpoint &) { connected = e; });
    io.restart();
    io.run_for(kConnectTimeout);
    if (connected) {
        // Ends an attempt still pending. The context is not run again after this, so the handler
        // never touches the local it refers to.
        socket.close(ec);
        throw protocol::InputError(name + ": " + connected.message());  // nobody serves the port (yet)
    }
}

}  // namespace

SerialDevice::SerialDevice() = default;

SerialDevice::~SerialDevice() { close(); }

// Closes the current device first, even if the new one then fails to open. `fd_` is only borrowed:
// the asio object in `device_` owns it.
void SerialDevice::open(const std::string &name, uint32_t baud)
{
    close();
    if (isTcpPortName(name)) {
        auto device = std::make_unique<Device>();
        connectTcp(device->io, device->socket, name);
        fd_ = device->socket.native_handle();
        tcp_ = true;
        device_ = std::move(device);
        return;
    }
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
        // Saved at once, since building the message could change errno.
        const int why = errno;
        throw protocol::InputError(name + ": " + (why == ENOENT ? "no such device" : std::strerror(why)));
    }
    if (!S_ISCHR(info.st_mode)) throw protocol::InputError(name + ": not a serial device");
    auto device = std::make_unique<Device>();
    asio::serial_port *port = &device->port;
    asio::error_code ec;
    port->open(name, ec);  // raw: no echo, no line editing, no CR or LF translation
    if (ec) {
        const int code = ec.value();
        // A character device that is no terminal, such as /dev/null, gives ENOTTY or EINVAL; EBUSY
        // is what a terminal in exclusive mode answers.
        throw protocol::InputError(name + ": " +
                                   (code == ENOTTY || code == EINVAL ? std::string("not a serial device")
                                    : code == EBUSY                  ? std::string("in use by another program (locked)")
                                                                     : ec.message()));
    }
    const int fd = port->native_handle();
    // The advisory lock other serial programs take too, then the terminal's own exclusive mode,
    // which keeps out any later opener but root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0)
        throw protocol::InputError(name + ": in use by another program (locked)");
    using base = asio::serial_port_base;
    // Parity and stop bits are written out below, so a change of those constants must stop the
    // build; the data bits are passed through.
    static_assert(!protocol::kUartParity && protocol::kUartStopBits == 1, "the port is set to 8N1 below");
    port->set_option(base::character_size(protocol::kUartDataBits), ec);
    if (!ec) port->set_option(base::parity(base::parity::none), ec);
    if (!ec) port->set_option(base::stop_bits(base::stop_bits::one), ec);
    if (!ec) port->set_option(base::flow_control(base::flow_control::none), ec);
    if (ec) {
        const std::string frame = std::to_string(protocol::kUartDataBits) + "N" + std::to_string(protocol::kUartStopBits);
        throw protocol::InputError(name + ": cannot set " + frame + ": " + ec.message());
    }
    // The rate through termios itself: every rate the system names, not only those asio knows.
    std::string why;
    // setRate starts from the settings in force and changes only the speeds, so the frame set
    // above is kept.
    if (!setRate(fd, baud, why)) throw protocol::InputError(name + ": cannot set " + std::to_string(baud) + " baud: " + why);
    device_ = std::move(device);
    fd_ = fd;
}

// While closed, `fd_` is -1, which poll skips: the call waits out `timeoutMs` and returns timeout.
ReadResult SerialDevice::read(std::string &bytes, int timeoutMs, std::string &error)
{
    const ReadResult r = waitAndRead(fd_, bytes, timeoutMs, error, false);
    // Matches the exact text waitAndRead sets, so the two must change together.
    if (r == ReadResult::gone && tcp_ && error == "hung up") error = "the connection was closed";
    return r;
}

// May be called repeatedly. Errors from closing are dropped, and `fd_` is reset because the system
// reuses descriptor numbers.
void SerialDevice::close()
{
    if (!device_) return;
    asio::error_code ec;
    device_->port.close(ec);
    device_->socket.close(ec);
    device_.reset();
    fd_ = -1;
    tcp_ = false;
}

ReadResult readDescriptor(int fd, std::string &bytes, int timeoutMs, std::string &error)
{
    return waitAndRead(fd, bytes, timeoutMs, error, true);
}

// On failure the list is empty and `error` is set; an empty list with `error` untouched means no
// ports were found.
std::vector<PortListing> listPorts(std::string &error)
{
    std::vector<PortListing> out;
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        error = "cannot list serial ports: " + lastError();
        return out;
    }
    // The array ends with a null pointer. Its strings belong to the ports, so they are copied
    // before the list is freed.
    for (sp_port **p = ports; *p; ++p) {
        PortListing listing;
        listing.name = sp_get_port_name(*p);
        const char *description = sp_get_port_description(*p);
        listing.description = description ? description : "";
        const sp_transport transport = sp_get_port_transport(*p);
        listing.transport = transport == SP_TRANSPORT_USB         ? "usb"
                            : transport == SP_TRANSPORT_BLUETOOTH ? "bluetooth"
                                                                  : "native";
        if (transport == SP_TRANSPORT_USB) {
            int vid = 0, pid = 0;
            char ids[32] = "";
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                char hex[8];
                // The mask keeps the number to four hex digits, which fit `hex`: 1027 becomes
                // "0403".
                std::snprintf(hex, sizeof hex, "%04x", vid & 0xffff);
                listing.usbVendor = hex;
                std::snprintf(hex, sizeof hex, "%04x", pid & 0xffff);
                listing.usbProduct = hex;
                std::snprintf(ids, sizeof ids, "%s:%s", listing.usbVendor.c_str(), listing.usbProduct.c_str());
            }
            const char *maker = sp_get_port_usb_manufacturer(*p);
            const char *product = sp_get_port_usb_product(*p);
            const char *serial = sp_get_port_usb_serial(*p);
            if (maker) listing.usbManufacturer = maker;
            if (product) listing.usbProductName = product;
            if (serial) listing.usbSerial = serial;
            std::string usb = std::string("USB ") + ids;
            if (maker) usb += std::string(", ") + maker;
            if (product) usb += std::string(", ") + product;
            if (serial) usb += std::string(", serial ") + serial;
            // The USB part stands alone or goes in brackets after the system's text: "Adapter"
            // becomes "Adapter (USB 0403:6001, serial A1)". Both empty() tests see the old
            // description, as the right side is built before the append.
            listing.description +=
                (listing.description.empty() ? "" : " (") + usb + (listing.description.empty() ? "" : ")");
        }
        out.push_back(listing);
    }
    sp_free_port_list(ports);
    return out;
}

}  // namespace monitor
