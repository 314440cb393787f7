#include "check/decode.h"

#include <Python.h>
#include <libsigrokdecode/libsigrokdecode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace check {

namespace {

// Bits of the packed samples handed to the decoders.
enum PackedBit { kClk = 0, kMosi = 1, kMiso = 2, kTx = 3 };

struct Sink {
    Decoded *out = nullptr;
    double samplesPerBit = 0;
};

bool hexByte(const char *text, uint8_t &value)
{
    if (!text) return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || v > 0xFF) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

void onAnnotation(srd_proto_data *pdata, void *data)
{
    Sink &sink = *static_cast<Sink *>(data);
    auto *ann = static_cast<const srd_proto_data_annotation *>(pdata->data);
    const char *id = pdata->pdo->di->decoder->id;
    const char *text = ann->ann_text ? ann->ann_text[0] : nullptr;
    if (std::strcmp(id, "spi") == 0) {
        const bool mosi = ann->ann_class == 1;
        if (ann->ann_class != 0 && !mosi) return;
        uint8_t value = 0;
        if (!hexByte(text, value)) return;
        auto &words = sink.out->words;
        if (words.empty() || words.back().start != pdata->start_sample) {
            words.push_back(SpiWord{pdata->start_sample, pdata->end_sample, 0, 0, false});
        }
        if (mosi) {
            words.back().mosi = value;
        } else {
            words.back().miso = value;
            words.back().hasMiso = true;
        }
    } else if (std::strcmp(id, "uart") == 0) {
        auto &chars = sink.out->chars;
        if (ann->ann_class == 0) {
            uint8_t value = 0;
            if (hexByte(text, value)) chars.push_back(UartChar{pdata->start_sample, pdata->end_sample, value, false});
        } else if (ann->ann_class == 10 && !chars.empty()) {
            // A stop bit that is low: reported after the character's data.
            if (pdata->start_sample > chars.back().start &&
                pdata->start_sample < chars.back().start + static_cast<uint64_t>(11 * sink.samplesPerBit))
                chars.back().frameError = true;
        }
    }
}

GHashTable *newTable()
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_variant_unref));
}

void put(GHashTable *t, const char *key, GVariant *v) { g_hash_table_insert(t, g_strdup(key), g_variant_ref_sink(v)); }

void ensureDecoders()
{
    static bool ready = false;
    if (ready) return;
    srd_log_loglevel_set(SRD_LOG_NONE);  // failures come back as results and are reported in one line
    if (srd_init(nullptr) != SRD_OK) throw CaptureError("libsigrokdecode could not be initialised");
    if (srd_decoder_load("spi") != SRD_OK || srd_decoder_load("uart") != SRD_OK)
        throw CaptureError("libsigrokdecode's spi and uart decoders cannot be loaded");
    // libsigrokdecode 0.5's has_channel() returns True and False without taking a reference, so
    // every decoder start drops one of theirs: pin both, or a long-lived process frees them.
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_SET_REFCNT(Py_True, Py_REFCNT(Py_True) + (Py_ssize_t{1} << 40));
    Py_SET_REFCNT(Py_False, Py_REFCNT(Py_False) + (Py_ssize_t{1} << 40));
    PyGILState_Release(gil);
    ready = true;
}

struct SessionGuard {
    srd_session *s = nullptr;
    ~SessionGuard()
    {
        if (s) srd_session_destroy(s);
    }
};

// Samples handed to one decoder session, in large chunks, with the map from the decoder's sample
// numbers back to the capture's. A stretch is a span of capture samples scaled down by `scale`
// (capture samples per decoder sample); a new stretch begins wherever samples were left out.
class Feeder {
public:
    Feeder(srd_session *session, uint64_t scale) : session_(session), scale_(scale), buf_(new uint8_t[kChunk]) {}

    // The capture samples [from, to) at `value`, of which the decoder needs the first `needed`.
    void run(uint8_t value, uint64_t from, uint64_t to, uint64_t needed)
    {
        if (to <= from) return;
        if (to - from <= needed) {
            const uint64_t end = stretch_.second + (to - stretch_.first) / scale_;
            if (end > at()) emit(value, end - at());
            return;
        }
        const uint64_t end = stretch_.second + (from + needed - stretch_.first + scale_ - 1) / scale_;
        emit(value, std::max<uint64_t>(end, at() + 1) - at());
        stretch_ = {to, at()};
        stretches_.push_back(stretch_);
    }

    void finish()
    {
        flush();
        srd_session_terminate_reset(session_);
    }

    uint64_t toCapture(uint64_t d) const
    {
        auto it = std::upper_bound(stretches_.begin(), stretches_.end(), d,
                                   [](uint64_t v, const std::pair<uint64_t, uint64_t> &s) { return v < s.second; });
        --it;
        return it->first + (d - it->second) * scale_;
    }

private:
    static constexpr uint64_t kChunk = 8 << 20;

    uint64_t at() const { return sent_ + fill_; }

    void emit(uint8_t value, uint64_t n)
    {
        while (n) {
            const uint64_t take = std::min(n, kChunk - fill_);
            std::memset(buf_.get() + fill_, value, take);
            fill_ += take;
            n -= take;
            if (fill_ == kChunk) flush();
        }
    }

    void flush()
    {
        if (fill_ == 0) return;
        if (srd_session_send(session_, sent_, sent_ + fill_, buf_.get(), fill_, 1) != SRD_OK)
            throw CaptureError("libsigrokdecode failed while decoding");
        sent_ += fill_;
        fill_ = 0;
    }

    srd_session *session_;
    uint64_t scale_;
    std::unique_ptr<uint8_t[]> buf_;
    uint64_t sent_ = 0, fill_ = 0;
    std::pair<uint64_t, uint64_t> stretch_{0, 0};  // capture sample, decoder sample
    std::vector<std::pair<uint64_t, uint64_t>> stretches_{{0, 0}};
};

void start(SessionGuard &session, uint64_t samplerate, Sink &sink)
{
    srd_session_metadata_set(session.s, SRD_CONF_SAMPLERATE, g_variant_new_uint64(samplerate));
    srd_pd_output_callback_add(session.s, SRD_OUTPUT_ANN, onAnnotation, &sink);
    if (srd_session_start(session.s) != SRD_OK) throw CaptureError("libsigrokdecode: the decoders do not start");
}

// The SPI lines: the decoder waits for clock edges and nothing else, so a stretch without one is a
// few samples to it, however long it lasts.
void decodeSpi(const Capture &capture, const DecodeSetup &setup, Decoded &out)
{
    SessionGuard session;
    if (srd_session_new(&session.s) != SRD_OK) throw CaptureError("libsigrokdecode: no session");
    GHashTable *opts = newTable();
    put(opts, "cpol", g_variant_new_int64(setup.cpol));
    put(opts, "cpha", g_variant_new_int64(setup.cpha));
    put(opts, "bitorder", g_variant_new_string(setup.lsbFirst ? "lsb-first" : "msb-first"));
    put(opts, "wordsize", g_variant_new_int64(protocol::kSpiFrameBits));
    srd_decoder_inst *spi = srd_inst_new(session.s, "spi", opts);
    g_hash_table_unref(opts);
    if (!spi) throw CaptureError("libsigrokdecode refused the spi decoder's settings");
    GHashTable *ch = newTable();
    put(ch, "clk", g_variant_new_int32(kClk));
    if (setup.mosi >= 0) put(ch, "mosi", g_variant_new_int32(kMosi));
    if (setup.miso >= 0) put(ch, "miso", g_variant_new_int32(kMiso));
    const int status = srd_inst_channel_set_all(spi, ch);
    g_hash_table_unref(ch);
    if (status != SRD_OK) throw CaptureError("libsigrokdecode refused the spi decoder's channels");
    Decoded words;
    Sink sink{&words, 1};
    start(session, capture.samplerate, sink);

    auto bit = [&](uint64_t levels, int index) -> uint8_t { return index >= 0 ? (levels >> index) & 1 : 0; };
    auto pack = [&](uint64_t levels, uint64_t sample) {
        uint8_t clk = bit(levels, setup.clk);
        if (sample < setup.spiFrom) clk = static_cast<uint8_t>(setup.cpol);
        return static_cast<uint8_t>(clk << kClk | bit(levels, setup.mosi) << kMosi | bit(levels, setup.miso) << kMiso);
    };
    constexpr uint64_t kIdle = 64;
    Feeder feed(session.s, 1);
    uint8_t value = 0;
    uint64_t from = 0, to = 0;  // the run of one packed value being gathered
    auto add = [&](uint8_t v, uint64_t a, uint64_t b) {
        if (a == b) return;
        if (to > from && v == value) {
            to = b;
            return;
        }
        feed.run(value, from, to, kIdle);
        value = v;
        from = a;
        to = b;
    };
    const auto &changes = capture.changes;
    for (size_t i = 0; i < changes.size(); ++i) {
        const uint64_t a = changes[i].sample;
        if (a >= setup.until) break;
        const uint64_t b = std::min(i + 1 < changes.size() ? changes[i + 1].sample : capture.samples, setup.until);
        if (a < setup.spiFrom && b > setup.spiFrom) {  // the decoder starts seeing the clock inside this run
            add(pack(changes[i].levels, a), a, setup.spiFrom);
            add(pack(changes[i].levels, setup.spiFrom), setup.spiFrom, b);
        } else {
            add(pack(changes[i].levels, a), a, b);
        }
    }
    feed.run(value, from, to, kIdle);
    feed.finish();
    for (SpiWord &w : words.words) {
        w.start = feed.toCapture(w.start);
        w.end = feed.toCapture(w.end);
    }
    out.words = std::move(words.words);
}

// The UART line, at a few dozen decoder samples per bit whatever the capture's rate and the
// measured baud, and with each stretch of one level cut where the last character that could be in
// progress has ended: the decoder's work then follows the characters, not the time they span.
void decodeUart(const Capture &capture, const DecodeSetup &setup, Decoded &out)
{
    constexpr double kDecoderSamplesPerBit = 32;
    const double bit = static_cast<double>(capture.samplerate) / setup.baud;  // capture samples
    const double scaleWanted = std::floor(bit / kDecoderSamplesPerBit);
    const uint64_t scale = scaleWanted > 1 ? static_cast<uint64_t>(std::min(scaleWanted, 1e15)) : 1;
    const double decoderBit = bit / static_cast<double>(scale);
    // The decoder's bit time is its sample rate over its baud: both chosen to give decoderBit.
    constexpr int64_t kDecoderBaud = 1000000;
    const uint64_t decoderRate = static_cast<uint64_t>(std::llround(decoderBit * kDecoderBaud));

    SessionGuard session;
    if (srd_session_new(&session.s) != SRD_OK) throw CaptureError("libsigrokdecode: no session");
    GHashTable *opts = newTable();
    put(opts, "baudrate", g_variant_new_int64(kDecoderBaud));
    put(opts, "data_bits", g_variant_new_int64(protocol::kUartDataBits));
    static_assert(!protocol::kUartParity, "the decoder is set for no parity below");
    put(opts, "parity", g_variant_new_string("none"));
    put(opts, "stop_bits", g_variant_new_double(protocol::kUartStopBits));
    put(opts, "format", g_variant_new_string("hex"));
    srd_decoder_inst *uart = srd_inst_new(session.s, "uart", opts);
    g_hash_table_unref(opts);
    if (!uart) throw CaptureError("libsigrokdecode refused the uart decoder's settings");
    GHashTable *ch = newTable();
    put(ch, "rx", g_variant_new_int32(kTx));
    const int status = srd_inst_channel_set_all(uart, ch);
    g_hash_table_unref(ch);
    if (status != SRD_OK) throw CaptureError("libsigrokdecode refused the uart decoder's channels");
    Decoded chars;
    Sink sink{&chars, decoderBit};
    start(session, decoderRate, sink);

    // A character takes ten bits from its falling start edge; two more for the decoder to settle.
    const uint64_t frame = static_cast<uint64_t>(std::min(std::ceil(12 * bit), 1e18));
    const uint64_t idle = 16 * scale;
    Feeder feed(session.s, scale);
    bool level = false;
    uint64_t from = 0, to = 0, fell = 0;
    bool anyFall = false;
    auto flush = [&]() {
        if (to <= from) return;
        const uint64_t reach = anyFall && fell + frame > from ? fell + frame - from : 0;
        feed.run(static_cast<uint8_t>(level << kTx), from, to, std::max(reach, idle));
    };
    const auto &changes = capture.changes;
    for (size_t i = 0; i < changes.size(); ++i) {
        const uint64_t a = changes[i].sample;
        if (a >= setup.until) break;
        const uint64_t b = std::min(i + 1 < changes.size() ? changes[i + 1].sample : capture.samples, setup.until);
        const bool v = (changes[i].levels >> setup.tx) & 1;
        if (to > from && v == level) {
            to = b;
            continue;
        }
        flush();
        if (to > from && level && !v) {
            fell = a;
            anyFall = true;
        }
        level = v;
        from = a;
        to = b;
    }
    flush();
    feed.finish();
    for (UartChar &c : chars.chars) {
        c.start = feed.toCapture(c.start);
        c.end = feed.toCapture(c.end);
    }
    out.chars = std::move(chars.chars);
}

}  // namespace

Decoded decode(const Capture &capture, const DecodeSetup &setup)
{
    ensureDecoders();
    Decoded out;
    if (setup.clk >= 0) decodeSpi(capture, setup, out);
    // A bit of fewer than two samples is no UART the capture could resolve.
    if (setup.tx >= 0 && static_cast<double>(capture.samplerate) / setup.baud >= 2) decodeUart(capture, setup, out);
    return out;
}

}  // namespace check
