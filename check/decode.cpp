#include "check/decode.h"

#include <Python.h>
#include <libsigrokdecode/libsigrokdecode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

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

}  // namespace

Decoded decode(const Capture &capture, const DecodeSetup &setup)
{
    ensureDecoders();
    Decoded out;
    SessionGuard session;
    if (srd_session_new(&session.s) != SRD_OK) throw CaptureError("libsigrokdecode: no session");

    if (setup.clk >= 0) {
        GHashTable *opts = newTable();
        put(opts, "cpol", g_variant_new_int64(setup.cpol));
        put(opts, "cpha", g_variant_new_int64(setup.cpha));
        put(opts, "bitorder", g_variant_new_string(setup.lsbFirst ? "lsb-first" : "msb-first"));
        put(opts, "wordsize", g_variant_new_int64(8));
        srd_decoder_inst *spi = srd_inst_new(session.s, "spi", opts);
        g_hash_table_unref(opts);
        if (!spi) throw CaptureError("libsigrokdecode refused the spi decoder's settings");
        GHashTable *ch = newTable();
        put(ch, "clk", g_variant_new_int32(kClk));
        if (setup.mosi >= 0) put(ch, "mosi", g_variant_new_int32(kMosi));
        if (setup.miso >= 0) put(ch, "miso", g_variant_new_int32(kMiso));
        int status = srd_inst_channel_set_all(spi, ch);
        g_hash_table_unref(ch);
        if (status != SRD_OK) throw CaptureError("libsigrokdecode refused the spi decoder's channels");
    }
    if (setup.tx >= 0) {
        GHashTable *opts = newTable();
        put(opts, "baudrate", g_variant_new_int64(static_cast<int64_t>(std::llround(setup.baud))));
        put(opts, "data_bits", g_variant_new_int64(8));
        put(opts, "parity", g_variant_new_string("none"));
        put(opts, "stop_bits", g_variant_new_double(1.0));
        put(opts, "format", g_variant_new_string("hex"));
        srd_decoder_inst *uart = srd_inst_new(session.s, "uart", opts);
        g_hash_table_unref(opts);
        if (!uart) throw CaptureError("libsigrokdecode refused the uart decoder's settings");
        GHashTable *ch = newTable();
        put(ch, "rx", g_variant_new_int32(kTx));
        int status = srd_inst_channel_set_all(uart, ch);
        g_hash_table_unref(ch);
        if (status != SRD_OK) throw CaptureError("libsigrokdecode refused the uart decoder's channels");
    }
    // The decoders take the rate from the session once they exist.
    srd_session_metadata_set(session.s, SRD_CONF_SAMPLERATE, g_variant_new_uint64(capture.samplerate));
    Sink sink{&out, static_cast<double>(capture.samplerate) / setup.baud};
    srd_pd_output_callback_add(session.s, SRD_OUTPUT_ANN, onAnnotation, &sink);
    if (srd_session_start(session.s) != SRD_OK) throw CaptureError("libsigrokdecode: the decoders do not start");

    // The four lines packed into one byte per sample, fed in large chunks.
    auto pack = [&](uint64_t levels, uint64_t sample) {
        auto bit = [&](int index) -> uint8_t { return index >= 0 ? (levels >> index) & 1 : 0; };
        uint8_t clk = bit(setup.clk);
        if (setup.clk >= 0 && sample < setup.spiFrom) clk = static_cast<uint8_t>(setup.cpol);
        return static_cast<uint8_t>(clk << kClk | bit(setup.mosi) << kMosi | bit(setup.miso) << kMiso |
                                    bit(setup.tx) << kTx);
    };
    constexpr uint64_t kChunk = 8 << 20;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    uint64_t chunkStart = 0;
    uint64_t fill = 0;
    auto flush = [&]() {
        if (fill == 0) return;
        if (srd_session_send(session.s, chunkStart, chunkStart + fill, buf.get(), fill, 1) != SRD_OK)
            throw CaptureError("libsigrokdecode failed while decoding");
        chunkStart += fill;
        fill = 0;
    };
    // Stretches in which no line changes are shortened to a few UART characters before they reach
    // the decoders, which then spend their time on the bytes instead of the idle line; what they
    // report is mapped back to capture samples.
    const uint64_t keep = std::max<uint64_t>(64, static_cast<uint64_t>(30 * capture.samplerate / setup.baud));
    std::vector<std::pair<uint64_t, uint64_t>> segments{{0, 0}};  // decoder sample, capture sample
    auto emit = [&](uint8_t value, uint64_t n) {
        while (n) {
            uint64_t take = std::min(n, kChunk - fill);
            std::memset(buf.get() + fill, value, take);
            fill += take;
            n -= take;
            if (fill == kChunk) flush();
        }
    };
    // Runs of one packed value (changes on lines not decoded merge away), each emitted shortened.
    uint8_t runValue = 0;
    uint64_t runFrom = 0, runTo = 0;
    auto endRun = [&]() {
        const uint64_t n = runTo - runFrom;
        emit(runValue, std::min(n, keep));
        if (n > keep) segments.push_back({chunkStart + fill, runTo});
    };
    auto addRun = [&](uint8_t value, uint64_t from, uint64_t to) {
        if (from == to) return;
        if (runTo > runFrom && value == runValue) {
            runTo = to;
            return;
        }
        if (runTo > runFrom) endRun();
        runValue = value;
        runFrom = from;
        runTo = to;
    };
    const auto &changes = capture.changes;
    for (size_t i = 0; i < changes.size(); ++i) {
        const uint64_t from = changes[i].sample;
        if (from >= setup.until) break;
        const uint64_t to = std::min(i + 1 < changes.size() ? changes[i + 1].sample : capture.samples, setup.until);
        if (setup.clk >= 0 && from < setup.spiFrom && to > setup.spiFrom) {
            // The SPI decoder starts seeing the clock in the middle of this run.
            addRun(pack(changes[i].levels, from), from, setup.spiFrom);
            addRun(pack(changes[i].levels, setup.spiFrom), setup.spiFrom, to);
        } else {
            addRun(pack(changes[i].levels, from), from, to);
        }
    }
    if (runTo > runFrom) endRun();
    flush();
    srd_session_terminate_reset(session.s);
    auto toCapture = [&](uint64_t d) {
        auto it = std::upper_bound(segments.begin(), segments.end(), d,
                                   [](uint64_t v, const std::pair<uint64_t, uint64_t> &s) { return v < s.first; });
        --it;
        return it->second + (d - it->first);
    };
    for (SpiWord &w : out.words) {
        w.start = toCapture(w.start);
        w.end = toCapture(w.end);
    }
    for (UartChar &ch : out.chars) {
        ch.start = toCapture(ch.start);
        ch.end = toCapture(ch.end);
    }
    return out;
}

}  // namespace check
