#include "sim/sonvira_chip.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// The chip's power-up contents of its EEPROM block and threshold block.
constexpr uint8_t kEepromPowerUp[SonviraChip::kEepromSize] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0xAF, 0xFF, 0xFF, 0x2D, 0x68, 0x36, 0xFC, 0xC0, 0x8C, 0x00,
    0x01, 0x12, 0x47, 0xFF, 0x1C, 0x00, 0xEE, 0x7C, 0x0A, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kThresholdSetPowerUp[16] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x84, 0x21,
                                              0x08, 0x42, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80};

constexpr const char *kCodeNames[SonviraChip::kMaxCode + 1] = {
    "P1BL",    "P2BL",    "P1LO",    "P2LO",    "TNLM",  "UMR",     "TNLR",     "TEDD",    "SD",
    "SRR",     "SRW",     "EEBR",    "EEBW",    "TVGBR", "TVGBW",   "THRBR",    "THRBW",   "BC_P1BL",
    "BC_P2BL", "BC_P1LO", "BC_P2LO", "BC_TNLM", "BC_RW", "BC_EEBW", "BC_TVGBW", "BC_THRBW"};

// Constant answers of the temperature-or-noise result and the diagnostic request.
constexpr uint8_t kTemperatureByte = 0x80;
constexpr uint8_t kNoiseByte = 0x10;
constexpr uint8_t kDiagFrequencyByte = 0x8C;
constexpr uint8_t kDiagDecayByte = 0x40;
constexpr uint8_t kDiagVoltageByte = 0x7C;

// One dump sample spans this much round-trip time: 64 samples cover the whole 16-bit range.
constexpr double kDumpSampleUs = 1024.0;

uint8_t sumWithEndAroundCarry(unsigned carry, const uint8_t *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        carry += bytes[i];
        if (carry > 255) carry -= 255;
    }
    return static_cast<uint8_t>(~carry & 0xFF);
}

bool isMeasurement(uint8_t code)
{
    return code <= SonviraChip::P2LO || (code >= SonviraChip::BC_P1BL && code <= SonviraChip::BC_P2LO);
}

}  // namespace

const char *verdictName(FrameVerdict verdict)
{
    switch (verdict) {
    case FrameVerdict::ok: return "ok";
    case FrameVerdict::badChecksum: return "bad checksum";
    case FrameVerdict::badCode: return "bad code";
    case FrameVerdict::incomplete: return "incomplete";
    }
    return "?";
}

const char *SonviraChip::codeName(uint8_t code) { return code <= kMaxCode ? kCodeNames[code] : "?"; }

int SonviraChip::payloadLength(uint8_t code)
{
    switch (code) {
    case P1BL:
    case P2BL:
    case P1LO:
    case P2LO:
    case TNLM:
    case SRR:
    case BC_P1BL:
    case BC_P2BL:
    case BC_P1LO:
    case BC_P2LO:
    case BC_TNLM: return 1;
    case UMR:
    case TNLR:
    case TEDD:
    case SD:
    case EEBR:
    case TVGBR:
    case THRBR: return 0;
    case SRW:
    case BC_RW: return 2;
    case EEBW:
    case BC_EEBW: return kEepromSize;
    case TVGBW:
    case BC_TVGBW: return kTvgSize;
    case THRBW:
    case BC_THRBW: return kThresholdSize;
    default: return -1;
    }
}

uint8_t SonviraChip::frameChecksum(uint8_t code, const uint8_t *payload, size_t length, uint8_t address)
{
    // Codes 0..16 carry the device address in bits 7..5 of the summed command byte; broadcasts do not.
    unsigned first = code <= THRBW ? (code + 32u * address) & 0xFFu : code;
    return sumWithEndAroundCarry(first, payload, length);
}

uint8_t SonviraChip::closingByte(const uint8_t *bytes, size_t length)
{
    return sumWithEndAroundCarry(0, bytes, length);
}

ObjectRecord SonviraChip::recordFor(const SceneObject &object)
{
    ObjectRecord record;
    double us = 2.0 * std::max(0.0, object.distanceMetres) / kSpeedOfSound * 1e6;
    record.timeOfFlightUs = us < 65535.0 ? static_cast<uint16_t>(std::lround(us)) : 65535;
    double width = std::round(object.widthMicroseconds / 16.0);
    record.width = static_cast<uint8_t>(std::clamp(std::isnan(width) ? 0.0 : width, 0.0, 255.0));
    double amplitude = std::round(object.amplitude * 255.0);
    record.amplitude = static_cast<uint8_t>(std::clamp(std::isnan(amplitude) ? 0.0 : amplitude, 0.0, 255.0));
    return record;
}

SonviraChip::SonviraChip() : scene_(defaultScene()) { reset(); }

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

void SonviraChip::powerUpState()
{
    registers_.fill(0);
    std::copy(std::begin(kEepromPowerUp), std::end(kEepromPowerUp), registers_.begin() + kEepromBase);
    std::copy(std::begin(kThresholdSetPowerUp), std::end(kThresholdSetPowerUp), registers_.begin() + kThresholdBase);
    std::copy(std::begin(kThresholdSetPowerUp), std::end(kThresholdSetPowerUp),
              registers_.begin() + kThresholdBase + 16);
    rx_ = RxState::idle;
    current_ = ChipFrame{};
    expectedPayload_ = 0;
    lastByteSeconds_ = 0;
    reply_.clear();
    replyPos_ = 0;
    replying_ = false;
    replySequence_ = 0;
    lastReplySeconds_ = 0;
    measuring_ = false;
    measurementEnd_ = 0;
    dumpThisCycle_ = false;
    objectCount_ = 1;
    pendingResult_.clear();
    result_.clear();
    dump_.clear();
}

void SonviraChip::setPowerLosses(std::vector<PowerLoss> losses)
{
    std::stable_sort(losses.begin(), losses.end(),
                     [](const PowerLoss &a, const PowerLoss &b) { return a.off < b.off; });
    losses_ = std::move(losses);
    nextLoss_ = 0;
}

void SonviraChip::setFrameLogCapacity(size_t frames)
{
    logCapacity_ = std::max<size_t>(frames, 1);
    while (frames_.size() > logCapacity_) frames_.pop_front();
}

void SonviraChip::advanceTo(double seconds)
{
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
    if (rx_ != RxState::idle && seconds - lastByteSeconds_ > kFrameByteTimeout) {
        current_.verdict = FrameVerdict::incomplete;
        current_.lastByteSeconds = lastByteSeconds_;
        ++counters_.incompleteFrames;
        logFrame(current_);
        rx_ = RxState::idle;
    }
    if (replying_ && seconds - lastReplySeconds_ > kReplyTimeout) {
        replying_ = false;
        ++counters_.repliesAbandoned;
    }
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
    uint8_t miso = answering ? nextReplyByte(seconds) : kIdleByte;

    if (faultHook_) {
        ChipByteEvent event;
        event.direction = ChipByteEvent::Direction::toChip;
        event.seconds = seconds;
        event.frameSequence = answering ? replySequence_ : nextSequence_;
        switch (rx_) {
        case RxState::idle: event.position = 0; break;
        case RxState::code: event.position = 1; break;
        case RxState::payload: event.position = 2 + static_cast<int>(current_.payload.size()); break;
        case RxState::checksum: event.position = 2 + expectedPayload_; break;
        }
        if (answering) event.position = -1;
        event.value = mosi;
        faultHook_(event);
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
    switch (rx_) {
    case RxState::idle:
        if (byte != kSyncByte) {
            ++counters_.strayBytes;
            return;
        }
        current_ = ChipFrame{};
        current_.firstByteSeconds = seconds;
        current_.lastByteSeconds = seconds;
        rx_ = RxState::code;
        break;
    case RxState::code:
        current_.code = byte;
        current_.lastByteSeconds = seconds;
        if (byte > kMaxCode) {
            current_.verdict = FrameVerdict::badCode;
            ++counters_.badCodes;
            logFrame(current_);
            rx_ = RxState::idle;
            break;
        }
        expectedPayload_ = payloadLength(byte);
        rx_ = expectedPayload_ > 0 ? RxState::payload : RxState::checksum;
        break;
    case RxState::payload:
        current_.payload.push_back(byte);
        current_.lastByteSeconds = seconds;
        if (static_cast<int>(current_.payload.size()) == expectedPayload_) rx_ = RxState::checksum;
        break;
    case RxState::checksum:
        current_.checksum = byte;
        current_.lastByteSeconds = seconds;
        rx_ = RxState::idle;
        finishFrame(seconds);
        break;
    }
    lastByteSeconds_ = seconds;
}

void SonviraChip::finishFrame(double seconds)
{
    current_.expectedChecksum =
        frameChecksum(current_.code, current_.payload.data(), current_.payload.size(), address_);
    if (current_.checksum != current_.expectedChecksum) {
        current_.verdict = FrameVerdict::badChecksum;
        ++counters_.badChecksums;
        logFrame(current_);
        return;
    }
    current_.verdict = FrameVerdict::ok;
    ++counters_.framesOk;
    act(logFrame(current_), seconds);
}

ChipFrame &SonviraChip::logFrame(ChipFrame frame)
{
    frame.sequence = nextSequence_++;
    frames_.push_back(std::move(frame));
    while (frames_.size() > logCapacity_) frames_.pop_front();
    return frames_.back();
}

void SonviraChip::act(ChipFrame &frame, double seconds)
{
    const std::vector<uint8_t> &p = frame.payload;
    uint8_t code = frame.code;
    if (isMeasurement(code)) {
        startMeasurement(p[0], seconds);
        return;
    }
    switch (code) {
    case UMR:
        if (measuring_) {
            frame.earlyRequest = true;
            ++counters_.earlyRequests;
        }
        startReply(resultAnswer(), frame.sequence, seconds);
        break;
    case TNLR: startReply({kDiagnosticByte, kTemperatureByte, kNoiseByte}, frame.sequence, seconds); break;
    case TEDD: startReply(dumpAnswer(), frame.sequence, seconds); break;
    case SD:
        startReply({kDiagnosticByte, kDiagFrequencyByte, kDiagDecayByte, kDiagVoltageByte}, frame.sequence, seconds);
        break;
    case SRR: startReply({kDiagnosticByte, registers_[p[0]]}, frame.sequence, seconds); break;
    case SRW:
    case BC_RW: storeRegister(p[0], p[1]); break;
    case EEBR:
        startReply({registers_.begin() + kEepromBase, registers_.begin() + kEepromBase + kEepromSize}, frame.sequence,
                   seconds);
        break;
    case TVGBR:
        startReply({registers_.begin() + kTvgBase, registers_.begin() + kTvgBase + kTvgSize}, frame.sequence, seconds);
        break;
    case THRBR:
        startReply({registers_.begin() + kThresholdBase, registers_.begin() + kThresholdBase + kThresholdSize},
                   frame.sequence, seconds);
        break;
    case EEBW:
    case BC_EEBW:
        for (int i = 0; i < kEepromSize; ++i) storeRegister(static_cast<uint8_t>(kEepromBase + i), p[i]);
        break;
    case TVGBW:
    case BC_TVGBW:
        for (int i = 0; i < kTvgSize; ++i) storeRegister(static_cast<uint8_t>(kTvgBase + i), p[i]);
        break;
    case THRBW:
    case BC_THRBW:
        for (int i = 0; i < kThresholdSize; ++i) storeRegister(static_cast<uint8_t>(kThresholdBase + i), p[i]);
        break;
    default:  // TNLM, BC_TNLM: the temperature and noise answers are constant
        break;
    }
}

void SonviraChip::storeRegister(uint8_t address, uint8_t value)
{
    if (address == kDumpControlRegister && (value & 0x80)) ++counters_.dumpsArmed;
    registers_[address] = value;
}

void SonviraChip::startMeasurement(uint8_t count, double seconds)
{
    objectCount_ = std::min<uint8_t>(count, kMaxObjects);
    std::vector<SceneObject> nearestFirst = scene_.at(seconds);
    std::stable_sort(nearestFirst.begin(), nearestFirst.end(),
                     [](const SceneObject &a, const SceneObject &b) { return a.distanceMetres < b.distanceMetres; });
    pendingResult_.clear();
    for (size_t i = 0; i < nearestFirst.size() && i < objectCount_; ++i)
        pendingResult_.push_back(recordFor(nearestFirst[i]));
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
    if (!dumpThisCycle_) return;
    // The envelope: each sample holds the strongest echo that overlaps its slice of round-trip time.
    dump_.assign(kDumpSamples, 0);
    for (const ObjectRecord &r : result_) {
        double begin = r.timeOfFlightUs;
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
        ObjectRecord r = i < result_.size() ? result_[i] : ObjectRecord{};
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
    body.resize(kDumpSamples, 0);
    return body;
}

void SonviraChip::startReply(std::vector<uint8_t> body, uint64_t sequence, double seconds)
{
    body.push_back(closingByte(body.data(), body.size()));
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
    lastReplySeconds_ = seconds;
    if (drop) {
        ++counters_.bytesDroppedByFault;
        value = undriven_;
    } else if (++replyPos_ == reply_.size()) {
        replying_ = false;
        ++counters_.repliesSent;
    }
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->sequence == replySequence_) {
            it->reply.push_back(value);
            break;
        }
    }
    return value;
}

}  // namespace sim
