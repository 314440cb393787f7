/*
 * Models the chip as a state machine driven by byte exchanges and virtual time. exchange() first
 * brings the chip up to the given time through advanceTo(), which takes due power losses and
 * settles timeouts and finished measurements; then it picks the outgoing byte and feeds the
 * incoming one to the parser, unless a reply is being clocked out. A complete valid frame is
 * logged and acted on, which may write registers, start a measurement or load a reply. Nothing
 * happens between calls, so times must be passed in ascending order. FrameLog keeps the history in
 * chunks that copies share until one side writes.
 */
#include "sim/sonvira_chip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "protocol/expected.h"

namespace sim {

using protocol::FrameVerdict;

namespace {

// The chip's power-up contents of its EEPROM block and threshold block.
constexpr uint8_t kEepromPowerUp[protocol::kEepromBlockBytes] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0xAF, 0xFF, 0xFF, 0x2D, 0x68, 0x36, 0xFC, 0xC0, 0x8C, 0x00,
    0x01, 0x12, 0x47, 0xFF, 0x1C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x00, 0x00};
// powerUpState copies this twice in a row, at the threshold base and 16 bytes after it.
constexpr uint8_t kThresholdSetPowerUp[16] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21,
                                              0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80};

// Constant answers of the temperature-or-noise result and the diagnostic request.
constexpr uint8_t kTemperatureByte = 0x80;
constexpr uint8_t kNoiseByte = 0x10;
constexpr uint8_t kDiagFrequencyByte = 0x8C;
constexpr uint8_t kDiagDecayByte = 0x40;
constexpr uint8_t kDiagVoltageByte = 0x7C;

// One dump sample spans this much round-trip time: 64 samples cover the whole 16-bit range.
constexpr double kDumpSampleUs = 1024.0;

constexpr int kEepromSize = protocol::kEepromBlockBytes;
constexpr int kTvgSize = protocol::kTvgBlockBytes;
constexpr int kThresholdSize = protocol::kThresholdBlockBytes;

}  // namespace

// Converts physical units to the chip's integers, saturating instead of wrapping. The default
// object's 320 us width becomes 320 / 16 = 20, and its amplitude 0.5 becomes 127.5, rounded to
// 128.
ObjectRecord SonviraChip::recordFor(const SceneObject &object)
{
    ObjectRecord record;
    // Twice the distance, as the echo travels there and back. With 0.0 as first argument std::max
    // also turns a NaN distance into 0.
    double us = 2.0 * std::max(0.0, object.distanceMetres) / protocol::kSpeedOfSound * 1e6;
    record.timeOfFlightUs = us < 65535.0 ? static_cast<uint16_t>(std::lround(us)) : 65535;
    double width = std::round(object.widthMicroseconds / 16.0);
    // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is
    // replaced by 0 first.
    record.width = static_cast<uint8_t>(std::clamp(std::isnan(width) ? 0.0 : width, 0.0, 255.0));
    double amplitude = std::round(object.amplitude * 255.0);
    record.amplitude = static_cast<uint8_t>(std::clamp(std::isnan(amplitude) ? 0.0 : amplitude, 0.0, 255.0));
    return record;
}

SonviraChip::SonviraChip() : scene_(defaultScene()) { reset(); }

// Copies the whole chip but drops the fault hook, so a saved state holds on to nothing the hook
// captured. The frame chunks are shared with the live chip, not copied, until FrameLog::own
// separates them.
std::shared_ptr<const SonviraChip::State> SonviraChip::save() const
{
    std::shared_ptr<State> state(new State{*this});
    state->chip.faultHook_ = {};
    return state;
}

void SonviraChip::restore(const State &state)
{
    // Taken out before the assignment, which would overwrite it with the saved state's empty hook;
    // the hook now in use thus survives a restore.
    ChipFaultHook hook = std::move(faultHook_);
    *this = state.chip;
    faultHook_ = std::move(hook);
}

size_t SonviraChip::State::bytes() const
{
    size_t n = sizeof *this + chip.losses_.capacity() * sizeof(PowerLoss) + chip.reply_.capacity() +
               (chip.pendingResult_.capacity() + chip.result_.capacity()) * sizeof(ObjectRecord) +
               chip.dump_.capacity();
    return n + chip.frames_.bytes();
}

// Gives a chunk that may be written: if another copy of the log shares it, this log gets its own
// copy first and the other keeps the frames as they were. Every change to a logged frame has to go
// through here.
FrameLog::Chunk &FrameLog::own(size_t chunk)
{
    std::shared_ptr<Chunk> &c = chunks_[chunk];
    if (c.use_count() > 1) {
        auto copy = std::make_shared<Chunk>();
        copy->reserve(kChunkFrames);  // frames handed out stay where they are while it fills
        *copy = *c;
        c = std::move(copy);
    }
    return *c;
}

ChipFrame &FrameLog::back()
{
    // Positions count from the start of the first chunk, including the skip_ frames already
    // popped. With chunks of 4, skip_ 3 and size_ 6, the last frame is at 8: chunk 2, frame 0. The
    // log must not be empty.
    const size_t at = skip_ + size_ - 1;
    return own(at / kChunkFrames)[at % kChunkFrames];
}

void FrameLog::push_back(ChipFrame frame)
{
    if (chunks_.empty() || chunks_.back()->size() == kChunkFrames) {
        chunks_.push_back(std::make_shared<Chunk>());
        chunks_.back()->reserve(kChunkFrames);
    }
    // own() is needed even to append, since a saved state may share the last chunk.
    own(chunks_.size() - 1).push_back(std::move(frame));
    ++size_;
}

void FrameLog::pop_front()
{
    if (size_ == 0) return;
    --size_;
    // A popped frame stays in memory until its chunk is used up. An emptied log drops its last
    // chunk as well, so skip_ can return to 0 and the next push starts afresh.
    if (++skip_ == kChunkFrames || size_ == 0) {
        chunks_.erase(chunks_.begin());
        skip_ = 0;
    }
}

void FrameLog::clear()
{
    chunks_.clear();
    skip_ = size_ = 0;
}

// Searches from the newest frame, as a reply belongs to a recent one. Gives null when the frame
// has already fallen out of the log.
ChipFrame *FrameLog::findFromBack(uint64_t sequence)
{
    for (size_t i = size_; i-- > 0;) {
        if ((*this)[i].sequence != sequence) continue;
        const size_t at = skip_ + i;
        return &own(at / kChunkFrames)[at % kChunkFrames];
    }
    return nullptr;
}

size_t FrameLog::bytes() const
{
    size_t n = sizeof *this + chunks_.capacity() * sizeof chunks_[0];
    // Only the last chunk's frames are counted; the full ones before it can be shared with other
    // copies of the log.
    if (!chunks_.empty())
        for (const ChipFrame &f : *chunks_.back()) n += sizeof f + f.payload.capacity() + f.reply.capacity();
    return n;
}

// Goes further than a power loss: it also clears the history (counters, log, frame numbers) and
// starts the loss plan again. The plan itself, the scene and the fault hook are left as set.
void SonviraChip::reset()
{
    powerUpState();
    nextSequence_ = 0;
    counters_ = ChipCounters{};
    frames_.clear();
    nextLoss_ = 0;
    powered_ = true;
    poweredAgain_ = 0;
}

// What a loss of power wipes. Counters, logged frames and frame numbers are not touched, so the
// history of a run spans its losses.
void SonviraChip::powerUpState()
{
    registers_.fill(0);
    std::copy(std::begin(kEepromPowerUp), std::end(kEepromPowerUp), registers_.begin() + kEepromBase);
    std::copy(std::begin(kThresholdSetPowerUp), std::end(kThresholdSetPowerUp), registers_.begin() + kThresholdBase);
    std::copy(std::begin(kThresholdSetPowerUp), std::end(kThresholdSetPowerUp),
              registers_.begin() + kThresholdBase + 16);
    parser_.reset();
    reply_.clear();
    replyPos_ = 0;
    replying_ = false;
    replySequence_ = 0;
    lastReplySeconds_ = 0;
    measuring_ = false;
    measurementEnd_ = 0;
    dumpThisCycle_ = false;
    // A result request before any measurement is therefore answered with one record of zeros.
    objectCount_ = 1;
    pendingResult_.clear();
    result_.clear();
    dump_.clear();
}

void SonviraChip::setPowerLosses(std::vector<PowerLoss> losses)
{
    // advanceTo walks the plan forward by index and needs it in order of off time.
    std::stable_sort(losses.begin(), losses.end(),
                     [](const PowerLoss &a, const PowerLoss &b) { return a.off < b.off; });
    losses_ = std::move(losses);
    nextLoss_ = 0;
}

// Cuts power until plug() is called. During a planned loss it only extends the outage, without
// counting a second loss; false means the chip was already unplugged.
bool SonviraChip::unplug(double seconds)
{
    advanceTo(seconds);
    if (!powered_ && std::isinf(poweredAgain_)) return false;
    if (powered_) {  // as a loss of the plan is taken
        powerUpState();
        ++counters_.powerLosses;
        powered_ = false;
    }
    // No time passed to advanceTo reaches infinity, so the chip stays off until plug() sets a
    // finite one.
    poweredAgain_ = std::numeric_limits<double>::infinity();
    return true;
}

bool SonviraChip::plug(double seconds)
{
    advanceTo(seconds);
    if (powered_) return false;
    // Makes the return due now and lets advanceTo switch the chip on by the same path as a planned
    // return.
    poweredAgain_ = seconds;
    advanceTo(seconds);
    return true;
}

// Loss and return in one instant: the state is wiped and the loss counted, but powered_ stays
// true.
bool SonviraChip::glitch(double seconds)
{
    advanceTo(seconds);
    if (!powered_) return false;
    powerUpState();
    ++counters_.powerLosses;
    return true;
}

void SonviraChip::setFrameLogCapacity(size_t frames)
{
    // At least one frame must stay, because logFrame trims the log and then returns a reference to
    // its last frame.
    logCapacity_ = std::max<size_t>(frames, 1);
    while (frames_.size() > logCapacity_) frames_.pop_front();
}

void SonviraChip::advanceTo(double seconds)
{
    // Each turn handles one outage, then looks again. With losses from 1.0 to 1.5 s and 1.2 to 2.0
    // s, a call for 3 s settles up to 1.0, merges both into one counted loss ending at 2.0, powers
    // up and settles up to 3.
    for (;;) {
        if (!powered_) {
            if (seconds < poweredAgain_) return;
            powered_ = true;  // from the power-up state the loss left
        }
        if (nextLoss_ < losses_.size() && losses_[nextLoss_].off <= seconds) {
            const PowerLoss loss = losses_[nextLoss_++];
            settle(loss.off);  // what was due before the loss still happened
            powerUpState();
            ++counters_.powerLosses;
            powered_ = false;
            // A loss whose return is given before its start ends at its start.
            poweredAgain_ = std::max(loss.off, loss.on);
            while (nextLoss_ < losses_.size() && losses_[nextLoss_].off <= poweredAgain_)
                poweredAgain_ = std::max(poweredAgain_, losses_[nextLoss_++].on);
            continue;
        }
        settle(seconds);
        return;
    }
}

void SonviraChip::settle(double seconds)
{
    // A frame left unfinished too long is logged as it stands, so the next byte begins a new one.
    if (std::optional<protocol::Frame> cut = parser_.expire(seconds)) {
        ++counters_.incompleteFrames;
        logFrame(std::move(*cut));
    }
    if (replying_ && seconds - lastReplySeconds_ > kReplyTimeout) {
        replying_ = false;
        ++counters_.repliesAbandoned;
    }
    // Completion is noticed at the first call at or after the end time, before that call's byte is
    // handled.
    if (measuring_ && seconds >= measurementEnd_) completeMeasurement();
}

uint8_t SonviraChip::exchange(uint8_t mosi, double seconds)
{
    advanceTo(seconds);
    if (!powered_) {
        ++counters_.bytesUnpowered;
        return undriven_;
    }
    // Whether this byte is an answer's filler is fixed before it is seen.
    bool answering = replying_;
    // Sending the last reply byte clears replying_; the saved answering still keeps the byte
    // received with it away from the parser.
    uint8_t miso = answering ? nextReplyByte(seconds) : kIdleByte;

    if (faultHook_) {
        ChipByteEvent event;
        event.direction = ChipByteEvent::Direction::toChip;
        event.seconds = seconds;
        // nextSequence_ is the number the frame now arriving will get once it is logged.
        event.frameSequence = answering ? replySequence_ : nextSequence_;
        event.position = answering ? -1 : parser_.nextPosition();
        event.value = mosi;
        faultHook_(event);
        // The parser never sees a dropped byte and bytesReceived does not count it, but the
        // outgoing byte was already chosen and still goes out.
        if (event.drop) {
            ++counters_.bytesDroppedByFault;
            return miso;
        }
        if (event.value != mosi) ++counters_.bytesAlteredByFault;
        mosi = event.value;
    }
    ++counters_.bytesReceived;
    if (!answering) receive(mosi, seconds);
    return miso;
}

void SonviraChip::receive(uint8_t byte, double seconds)
{
    protocol::Frame ended;
    switch (parser_.add(byte, seconds, address_, ended)) {
    case protocol::FrameParser::Took::stray: ++counters_.strayBytes; return;
    case protocol::FrameParser::Took::framing: return;
    case protocol::FrameParser::Took::ended: break;
    }
    switch (ended.verdict) {
    case FrameVerdict::ok:
        ++counters_.framesOk;
        // act gets the logged frame itself, so marking an early request shows in the log. Frames
        // with any other verdict are logged without being acted on.
        act(logFrame(std::move(ended)), seconds);
        return;
    case FrameVerdict::badChecksum: ++counters_.badChecksums; break;
    case FrameVerdict::badCode: ++counters_.badCodes; break;
    case FrameVerdict::incomplete: break;
    }
    logFrame(std::move(ended));
}

ChipFrame &SonviraChip::logFrame(protocol::Frame frame)
{
    ChipFrame logged;
    static_cast<protocol::Frame &>(logged) = std::move(frame);
    // Numbers keep rising when old frames leave the log, so a reply can be matched to its frame by
    // number.
    logged.sequence = nextSequence_++;
    frames_.push_back(std::move(logged));
    while (frames_.size() > logCapacity_) frames_.pop_front();
    return frames_.back();
}

// To be called only for a frame with the ok verdict: the payload is indexed here without looking
// at its length.
void SonviraChip::act(ChipFrame &frame, double seconds)
{
    const std::vector<uint8_t> &p = frame.payload;
    uint8_t code = frame.code;
    if (protocol::isMeasurement(code)) {
        startMeasurement(p[0], seconds);
        return;
    }
    switch (code) {
    case protocol::UMR:
        // The request is still answered, from result_, which holds the previous measurement until
        // the running one completes.
        if (measuring_) {
            frame.earlyRequest = true;
            ++counters_.earlyRequests;
        }
        startReply(resultAnswer(), frame.sequence, seconds);
        break;
    case protocol::TNLR: startReply({kDiagnosticByte, kTemperatureByte, kNoiseByte}, frame.sequence, seconds); break;
    case protocol::TEDD: startReply(dumpAnswer(), frame.sequence, seconds); break;
    case protocol::SD:
        startReply({kDiagnosticByte, kDiagFrequencyByte, kDiagDecayByte, kDiagVoltageByte}, frame.sequence, seconds);
        break;
    case protocol::SRR: startReply({kDiagnosticByte, registers_[p[0]]}, frame.sequence, seconds); break;
    case protocol::SRW:
    case protocol::BC_RW: storeRegister(p[0], p[1]); break;
    case protocol::EEBR:
        startReply({registers_.begin() + kEepromBase, registers_.begin() + kEepromBase + kEepromSize}, frame.sequence,
                   seconds);
        break;
    case protocol::TVGBR:
        startReply({registers_.begin() + kTvgBase, registers_.begin() + kTvgBase + kTvgSize}, frame.sequence, seconds);
        break;
    case protocol::THRBR:
        startReply({registers_.begin() + kThresholdBase, registers_.begin() + kThresholdBase + kThresholdSize},
                   frame.sequence, seconds);
        break;
    case protocol::EEBW:
    case protocol::BC_EEBW:
        for (int i = 0; i < kEepromSize; ++i) storeRegister(static_cast<uint8_t>(kEepromBase + i), p[i]);
        break;
    case protocol::TVGBW:
    case protocol::BC_TVGBW:
        for (int i = 0; i < kTvgSize; ++i) storeRegister(static_cast<uint8_t>(kTvgBase + i), p[i]);
        break;
    case protocol::THRBW:
    case protocol::BC_THRBW:
        for (int i = 0; i < kThresholdSize; ++i) storeRegister(static_cast<uint8_t>(kThresholdBase + i), p[i]);
        break;
    default:  // TNLM, BC_TNLM: the temperature and noise answers are constant
        break;
    }
}

void SonviraChip::storeRegister(uint8_t address, uint8_t value)
{
    // Counts writes that set the top bit, including one to a register where it was already set.
    if (address == kDumpControlRegister && (value & 0x80)) ++counters_.dumpsArmed;
    registers_[address] = value;
}

// Fixes the result at the start: the scene is sampled once, and objects moving during the cycle do
// not change it. Starting again while measuring replaces the pending result and the end time, so
// two starts can give one completion.
void SonviraChip::startMeasurement(uint8_t count, double seconds)
{
    objectCount_ = std::min<uint8_t>(count, protocol::kMaxObjects);
    std::vector<SceneObject> nearestFirst = scene_.at(seconds);
    std::stable_sort(nearestFirst.begin(), nearestFirst.end(),
                     [](const SceneObject &a, const SceneObject &b) { return a.distanceMetres < b.distanceMetres; });
    pendingResult_.clear();
    // The list is sorted, so when the count is smaller than the scene it is the farthest objects
    // that are left out.
    for (size_t i = 0; i < nearestFirst.size() && i < objectCount_; ++i)
        pendingResult_.push_back(recordFor(nearestFirst[i]));
    // Read at the start, so a register write during the cycle does not change whether this one is
    // dumped.
    dumpThisCycle_ = (registers_[kDumpControlRegister] & 0x80) != 0;
    measuring_ = true;
    measurementEnd_ = seconds + cycleSeconds_;
    ++counters_.measurementsStarted;
}

void SonviraChip::completeMeasurement()
{
    measuring_ = false;
    result_ = pendingResult_;
    ++counters_.measurementsCompleted;
    // Without a dump the samples of the last recorded one stay available to dumpAnswer.
    if (!dumpThisCycle_) return;
    // The envelope: each sample holds the strongest echo that overlaps its slice of round-trip time.
    dump_.assign(kDumpSamples, 0);
    for (const ObjectRecord &r : result_) {
        double begin = r.timeOfFlightUs;
        // At least 1 us, or an echo of zero width lying exactly on a slice boundary would fall in
        // neither slice. Flight time 6000 with width 20 spans 6000 to 6320 and marks samples 5
        // (5120 to 6144) and 6 (6144 to 7168).
        double end = begin + std::max(1, r.width * 16);
        for (int i = 0; i < kDumpSamples; ++i) {
            double lo = i * kDumpSampleUs, hi = lo + kDumpSampleUs;
            if (begin < hi && end > lo) dump_[i] = std::max(dump_[i], r.amplitude);
        }
    }
    ++counters_.dumpsRecorded;
}

std::vector<uint8_t> SonviraChip::resultAnswer() const
{
    std::vector<uint8_t> body;
    for (size_t i = 0; i < objectCount_; ++i) {
        // The answer's length follows the count asked for, not the objects found; records beyond
        // the result are zeros.
        ObjectRecord r = i < result_.size() ? result_[i] : ObjectRecord{};
        // High byte first: 6000 is 0x1770 and goes out as 0x17, 0x70.
        body.push_back(static_cast<uint8_t>(r.timeOfFlightUs >> 8));
        body.push_back(static_cast<uint8_t>(r.timeOfFlightUs & 0xFF));
        body.push_back(r.width);
        body.push_back(r.amplitude);
    }
    return body;
}

std::vector<uint8_t> SonviraChip::dumpAnswer() const
{
    std::vector<uint8_t> body = dump_;
    // Before the first dump dump_ is empty, and this makes the answer all zeros at full length.
    body.resize(kDumpSamples, 0);
    return body;
}

void SonviraChip::startReply(std::vector<uint8_t> body, uint64_t sequence, double seconds)
{
    // Computed over the body alone, then appended. It also means reply_ is never empty, which
    // nextReplyByte relies on when it reads the first byte.
    body.push_back(protocol::closingByte(body.data(), body.size()));
    reply_ = std::move(body);
    replyPos_ = 0;
    replying_ = true;
    replySequence_ = sequence;
    lastReplySeconds_ = seconds;
}

uint8_t SonviraChip::nextReplyByte(double seconds)
{
    uint8_t value = reply_[replyPos_];
    bool drop = false;
    if (faultHook_) {
        ChipByteEvent event;
        event.direction = ChipByteEvent::Direction::fromChip;
        event.seconds = seconds;
        event.frameSequence = replySequence_;
        event.position = static_cast<int>(replyPos_);
        event.value = value;
        faultHook_(event);
        drop = event.drop;
        if (!drop && event.value != value) ++counters_.bytesAlteredByFault;
        value = event.value;
    }
    // Renewed by every byte clocked out, dropped ones too, so the timeout measures the gap between
    // bytes and not the whole reply.
    lastReplySeconds_ = seconds;
    if (drop) {
        ++counters_.bytesDroppedByFault;
        // The position does not advance, so the same reply byte is offered again at the next
        // exchange and the reply takes one exchange more.
        value = undriven_;
    } else if (++replyPos_ == reply_.size()) {
        replying_ = false;
        ++counters_.repliesSent;
    }
    // Logs what went out on the wire, altered or undriven, not what the chip meant to send.
    if (ChipFrame *answered = frames_.findFromBack(replySequence_)) answered->reply.push_back(value);
    return value;
}

}  // namespace sim
