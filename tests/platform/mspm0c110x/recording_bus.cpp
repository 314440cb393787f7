#include "recording_bus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>

#include "platform/delay.h"
#include "platform/mspm0c110x/regs.h"  // the seam's declarations, so a signature mismatch fails to compile

namespace recording_bus {
namespace {

std::map<uint32_t, uint32_t> memory;  // absent words read as 0
std::vector<Event> events;

// The five register blocks the layer may touch: GPIOA, SYSCTL, UART0, IOMUX, SPI0.
bool inPeripheralSpace(uint32_t address)
{
    static const uint32_t bases[] = {0x400A0000u, 0x400AF000u, 0x40108000u, 0x40428000u, 0x40468000u};
    for (uint32_t base : bases) {
        if (address >= base && address < base + 0x2000u) return true;
    }
    return false;
}

void checkAccess(uint32_t address)
{
    EXPECT_TRUE(inPeripheralSpace(address) && address % 4 == 0)
        << "access outside the registers: 0x" << std::hex << address;
    // Nothing the layer does takes this many accesses; a status poll on this bus never ends.
    if (events.size() > 10000) {
        std::fprintf(stderr, "register layer is polling: 0x%08x\n", static_cast<unsigned>(address));
        std::abort();
    }
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Event &event)
{
    const char *names[] = {"read", "write", "delay"};
    return os << names[static_cast<int>(event.kind)] << " 0x" << std::hex << std::setw(8) << std::setfill('0')
              << event.address << " = 0x" << event.value << std::dec;
}

void clear()
{
    memory.clear();
    events.clear();
}

void preset(uint32_t address, uint32_t value) { memory[address] = value; }

const std::vector<Event> &log() { return events; }

std::vector<Event> writesAndDelays()
{
    std::vector<Event> out;
    for (const Event &event : events) {
        if (event.kind != Kind::Read) out.push_back(event);
    }
    return out;
}

}  // namespace recording_bus

extern "C" uint32_t hw_read32(uint32_t address)
{
    recording_bus::checkAccess(address);
    const auto it = recording_bus::memory.find(address);
    const uint32_t value = it == recording_bus::memory.end() ? 0 : it->second;
    recording_bus::events.push_back({recording_bus::Kind::Read, address, value});
    return value;
}

extern "C" void hw_write32(uint32_t address, uint32_t value)
{
    recording_bus::checkAccess(address);
    recording_bus::memory[address] = value;
    recording_bus::events.push_back(recording_bus::write(address, value));
}

extern "C" void DL_Common_delayCycles(uint32_t cycles)
{
    recording_bus::events.push_back(recording_bus::delay(cycles));
}
