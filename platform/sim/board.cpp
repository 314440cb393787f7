/*
 * Routes each bus access of the simulated part to the register model whose address window holds
 * it. Reads and writes find the model, pass it an offset from its base, and go to the unmodelled
 * counter and hook when nothing claims them. The models share the board's clock and counters, so a
 * forbidden use they record is visible here, where the calling instruction is added to it.
 */
#include "platform/sim/board.h"

namespace simboard {

namespace {

// Model i belongs to entry i of kPeripheralMap; decode() pairs windows with models by that index.
std::vector<std::unique_ptr<Peripheral>> buildModels(Clock &clock, BusCounters &counters)
{
    std::vector<std::unique_ptr<Peripheral>> models;
    for (const PeripheralWindow &w : kPeripheralMap) {
        models.push_back(w.make(w.base, clock, counters));
        models.back()->setName(w.name);
    }
    return models;
}

}  // namespace

Board::Board()
    : models_(buildModels(clock_, counters_)),
      sysctl_(model<SysctlModel>()),
      iomux_(model<IomuxModel>()),
      gpio_(model<GpioModel>()),
      uart_(model<UartModel>()),
      spi_(model<SpiModel>())
{
    powerOnReset();
}

void Board::powerOnReset()
{
    for (const auto &p : models_) p->powerOnReset();
    // The models are reset first, since the frequency is read from the system control model in its
    // reset state.
    clock_.reset(sysctl_.cpuHz());
    counters_ = {};
    for (const auto &p : models_) p->clearCounters();
    // Resetting a port whose latch or enables were not 0 logs that change, so the logs are emptied
    // afterwards.
    clearLogs();
    ++powerOnResets_;
}

size_t BoardState::bytes() const
{
    size_t n = sizeof *this + models.capacity() * sizeof models[0];
    for (const auto &m : models) n += m->bytes();
    for (const auto &first : counters.first)
        if (first) n += first->symbol.capacity();
    return n;
}

BoardState Board::save() const
{
    BoardState s{clock_, counters_, {}};
    s.models.reserve(models_.size());
    for (const auto &p : models_) s.models.push_back(p->save());
    return s;
}

void Board::restore(const BoardState &state)
{
    if (state.models.size() != models_.size()) throw std::logic_error("a board's state restored to another board");
    clock_ = state.clock;
    counters_ = state.counters;
    for (size_t i = 0; i < models_.size(); ++i) models_[i]->restore(*state.models[i]);
}

void Board::clearLogs()
{
    for (const auto &p : models_) p->clearLog();
}

Peripheral *Board::decode(uint32_t address)
{
    // The subtraction is unsigned: an address below the base wraps to a huge offset, so one
    // comparison checks both ends. With base 0x1000 and span 0x100, address 0x0FFF gives
    // 0xFFFFFFFF and does not match.
    for (size_t i = 0; i < models_.size(); ++i)
        if (address - kPeripheralMap[i].base < kPeripheralMap[i].span) return models_[i].get();
    return nullptr;
}

uint32_t Board::unfound() const
{
    uint32_t mask = 0;
    for (size_t i = 0; i < kRegisterRules; ++i)
        if (!counters_.first[i]) mask |= 1u << i;
    return mask;
}

void Board::noteFound(uint32_t unfoundBefore, std::optional<uint32_t> pc)
{
    for (size_t i = 0; i < kRegisterRules; ++i) {
        if (!(unfoundBefore >> i & 1u) || !counters_.first[i]) continue;
        if (pc) counters_.first[i]->pc = pc;
        if (firstUseHook_) firstUseHook_(*counters_.first[i]);
    }
}

std::optional<uint32_t> Board::read(uint32_t address, unsigned size, std::optional<uint32_t> pc)
{
    uint32_t value = 0;
    Peripheral *p = decode(address);
    // The model records a first use without knowing the instruction, so the rules still missing
    // one are noted before the access for noteFound() to compare.
    const uint32_t before = unfound();
    const bool claimed = p && p->read(address - p->base(), size, value);
    if (before) noteFound(before, pc);
    if (claimed) return value;
    ++counters_.unmodelled;
    if (unmodelledHook_) unmodelledHook_(address, size, false);
    return std::nullopt;
}

std::optional<uint32_t> Board::peek(uint32_t address, unsigned size)
{
    uint32_t value = 0;
    Peripheral *p = decode(address);
    if (p && p->peek(address - p->base(), size, value)) return value;
    return std::nullopt;
}

bool Board::write(uint32_t address, uint32_t value, unsigned size, std::optional<uint32_t> pc)
{
    Peripheral *p = decode(address);
    const uint32_t before = unfound();
    const bool claimed = p && p->write(address - p->base(), value, size);
    if (before) noteFound(before, pc);
    if (claimed) return true;
    ++counters_.unmodelled;
    if (unmodelledHook_) unmodelledHook_(address, size, true);
    return false;
}

void Board::delay(uint32_t cycles)
{
    clock_.advance(cycles);
    if (delayHook_) delayHook_(cycles);
}

Board &board()
{
    // Built on the first call, so code that runs during static initialisation can already use it.
    static Board instance;
    return instance;
}

}  // namespace simboard
