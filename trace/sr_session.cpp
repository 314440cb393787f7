/*
 * Turns level changes into evenly spaced samples and streams them through libsigrok into a session
 * file, then writes the text of a PulseView setup to go with it. The sink is called in the order
 * begin, change, end: begin opens the output and sends the header and sample rate, each change
 * first fills in samples at the old levels, and end sends what is left. The first error is kept
 * and stops all further sending. Channel names in the session and in the setup both come from
 * traceSignals, so the two match only when made with the same pins.
 */
#include "trace/sr_session.h"

#include <glib.h>
#include <libsigrok/libsigrok.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "protocol/timing.h"
#include "trace/beside.h"

namespace trace {

namespace {

// libsigrok 0.5 gives no call that frees a device it made for a program: one device per set of
// channel names, kept for the process's life.
const sr_dev_inst *deviceFor(const std::vector<TraceSignal> &signals)
{
    static std::mutex mutex;
    static std::map<std::vector<std::string>, sr_dev_inst *> devices;
    std::vector<std::string> names;
    names.reserve(signals.size());
    for (const TraceSignal &s : signals) names.push_back(s.name);
    // The map is shared by the sinks of the whole process, so looking up a device and filling its
    // slot happen under one lock.
    std::lock_guard<std::mutex> lock(mutex);
    // A reference into the map: a new set of names gets a null slot, and the device made below is
    // stored through it.
    sr_dev_inst *&sdi = devices[names];
    if (!sdi) {
        sdi = sr_dev_inst_user_new("ranvale", "board trace", "1");
        for (size_t i = 0; i < names.size(); ++i)
            sr_dev_inst_channel_add(sdi, static_cast<int>(i), SR_CHANNEL_LOGIC, names[i].c_str());
    }
    return sdi;
}

}  // namespace

struct SrSessionSink::State {
    std::string path;
    uint64_t rate;
    std::vector<TraceSignal> signals;
    const sr_output *output = nullptr;
    // Bytes per sample, enough for one bit per signal.
    size_t unit = 1;
    uint64_t levels = 0;   // bit k: signal k
    int64_t startNs = 0;
    uint64_t next = 0;     // samples given to the chunk
    uint64_t written = 0;  // samples sent to the file
    std::vector<uint8_t> chunk;
    std::string error;

    // Counted from the trace's start rather than from the last change, so rounding does not add
    // up. At 1 MHz, 2600 ns after the start is sample 3.
    uint64_t sampleAt(int64_t ns) const
    {
        return static_cast<uint64_t>(std::llround(static_cast<double>(ns - startNs) * 1e-9 * static_cast<double>(rate)));
    }

    // Keeps the first reason only; a later failure would merely follow from it.
    void fail(const std::string &why)
    {
        if (error.empty()) error = "writing '" + path + "' failed: " + why;
    }

    // Does nothing once an error is set, so callers may send packets one after another without
    // checking in between.
    void send(const sr_datafeed_packet &packet, const char *what)
    {
        if (!error.empty()) return;
        GString *text = nullptr;  // what a text output would print; srzip writes its file itself
        const int status = sr_output_send(output, &packet, &text);
        if (text) g_string_free(text, TRUE);
        if (status != SR_OK) fail(std::string("libsigrok's srzip output refused the ") + what);
    }

    // Hands the held samples over as one packet. The packet only points into the chunk, which is
    // cleared after the send.
    void flush()
    {
        if (chunk.empty() || !error.empty()) return;
        sr_datafeed_logic logic{};
        logic.length = chunk.size();
        logic.unitsize = static_cast<uint16_t>(unit);
        logic.data = chunk.data();
        sr_datafeed_packet packet{SR_DF_LOGIC, &logic};
        send(packet, "samples");
        written += chunk.size() / unit;
        chunk.clear();
    }

    // Samples up to (not including) `sample` at the present levels.
    void fillTo(uint64_t sample)
    {
        while (next < sample && error.empty()) {
            // Whole samples that still fit. The flush at the loop's end leaves room for at least
            // one, so each turn makes progress.
            const size_t room = (kSessionChunkBytes - chunk.size()) / unit;
            const uint64_t n = std::min<uint64_t>(room, sample - next);
            // With up to 8 signals a sample is one byte, and a long idle stretch becomes a single
            // bulk insert.
            if (unit == 1) {
                chunk.insert(chunk.end(), n, static_cast<uint8_t>(levels));
            } else {
                // Lowest byte first, so signal k is bit k % 8 of byte k / 8: with nine signals,
                // signals 0 and 8 high give 01 01.
                for (uint64_t i = 0; i < n; ++i)
                    for (size_t b = 0; b < unit; ++b) chunk.push_back(static_cast<uint8_t>(levels >> (8 * b)));
            }
            next += n;
            // Flushes when another sample would not fit, which keeps the chunk within its reserved
            // size.
            if (chunk.size() + unit > kSessionChunkBytes) flush();
        }
    }
};

SrSessionSink::SrSessionSink(const std::string &path, uint64_t samplerate, const TracePins &pins)
    : s_(std::make_unique<State>())
{
    s_->path = path;
    s_->rate = samplerate;
    s_->signals = traceSignals(pins);
    // Rounded up to whole bytes: 8 signals take 1 byte, 9 take 2.
    s_->unit = (s_->signals.size() + 7) / 8;
    s_->chunk.reserve(kSessionChunkBytes);
}

SrSessionSink::~SrSessionSink()
{
    if (s_->output) sr_output_free(s_->output);
}

void SrSessionSink::begin(int64_t ns, const std::vector<char> &levels, double)
{
    State &s = *s_;
    s.startNs = ns;
    // The levels are held in 64 bits, so signals from 64 on are left out here and in change().
    for (size_t i = 0; i < levels.size() && i < 64; ++i)
        if (levels[i] == '1') s.levels |= uint64_t(1) << i;
    sr_log_loglevel_set(SR_LOG_NONE);  // its messages are ours to give, in one line
    const sr_output_module *srzip = sr_output_find(const_cast<char *>("srzip"));
    if (!srzip) {
        s.fail("libsigrok has no srzip output");
        return;
    }
    s.output = sr_output_new(srzip, nullptr, deviceFor(s.signals), s.path.c_str());
    if (!s.output) {
        s.fail("libsigrok's srzip output did not start");
        return;
    }
    sr_datafeed_header header{};
    header.feed_version = 1;
    sr_datafeed_packet packet{SR_DF_HEADER, &header};
    s.send(packet, "header");
    // The new variant's reference is floating; sinking it makes it ours, to be released after the
    // send.
    sr_config rate{SR_CONF_SAMPLERATE, g_variant_ref_sink(g_variant_new_uint64(s.rate))};
    // A one-element list on the stack: it needs no freeing, and is used only during the send.
    GSList config{&rate, nullptr};
    sr_datafeed_meta meta{&config};
    sr_datafeed_packet metaPacket{SR_DF_META, &meta};
    s.send(metaPacket, "sample rate");
    g_variant_unref(rate.data);
}

void SrSessionSink::change(int64_t ns, int signal, char value)
{
    State &s = *s_;
    if (!s.error.empty() || signal >= 64) return;
    // Samples before this moment must carry the old levels, so the fill comes before the bit is
    // changed. Several changes that round to one sample add no samples between them, and the last
    // value of each signal is what gets sampled.
    s.fillTo(s.sampleAt(ns));
    const uint64_t bit = uint64_t(1) << signal;
    s.levels = value == '1' ? s.levels | bit : s.levels & ~bit;
}

void SrSessionSink::end(int64_t ns)
{
    State &s = *s_;
    // fillTo stops short of the sample it is given, hence the 1: an end at sample 10 writes
    // samples 0 to 10.
    s.fillTo(s.sampleAt(ns) + 1);  // the last sample is the trace's end
    // The end packet must follow the last samples, so the partly filled chunk goes out first.
    s.flush();
    sr_datafeed_packet packet{SR_DF_END, nullptr};
    if (s.output) s.send(packet, "end");
}

bool SrSessionSink::failed() const { return !s_->error.empty(); }

const std::string &SrSessionSink::error() const { return s_->error; }

uint64_t SrSessionSink::samples() const { return s_->written; }

std::string pvsPathFor(const std::string &srPath) { return besidePath(srPath, ".sr", ".pvs"); }

namespace {

// A GVariant as PulseView stores an option: its serialised bytes as a QByteArray, every byte
// escaped, and its type string.
struct StoredOption {
    std::string name;
    std::string value;  // @ByteArray(...)
    std::string type;
};

// Takes over the floating variant it is given, so callers pass a fresh one and free nothing. The
// type string is copied before the variant is released. The string "even" gives
// \x65\x76\x65\x6e\x00 with type s: its closing zero byte is part of the serialised form.
StoredOption stored(const std::string &name, GVariant *v)
{
    g_variant_ref_sink(v);
    StoredOption o{name, "@ByteArray(", g_variant_get_type_string(v)};
    const auto *data = static_cast<const unsigned char *>(g_variant_get_data(v));
    for (gsize i = 0; i < g_variant_get_size(v); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", data[i]);
        o.value += hex;
    }
    o.value += ")";
    g_variant_unref(v);
    return o;
}

// One decoder row of the setup, from which the text below is generated, so that its counts of
// options and channels follow from the lists.
struct DecoderSetup {
    const char *title;  // the decode signal's name in PulseView
    const char *colour;
    const char *id;
    std::vector<StoredOption> options;
    // The decoder's channels in the order PulseView numbers them (required, then optional), with
    // the trace's signal assigned to each or none.
    std::vector<std::pair<const char *, std::string>> channels;
};

}  // namespace

// Builds the setup from the link's own constants and the trace's signal names. The signals are
// picked by index, which relies on the order traceSignals gives them.
std::string pvsText(const TracePins &pins)
{
    using namespace protocol;
    const std::vector<TraceSignal> signals = traceSignals(pins);
    const DecoderSetup decoders[] = {
        {"SPI0",
         "#ffb000",
         "spi",
         {stored("cpol", g_variant_new_int64(kSpiClockPolarity)), stored("cpha", g_variant_new_int64(kSpiClockPhase)),
          stored("bitorder", g_variant_new_string(kSpiLsbFirst ? "lsb-first" : "msb-first")),
          stored("wordsize", g_variant_new_int64(kSpiFrameBits))},
         {{"CLK", signals[kSpiClockSignal].name},
          {"MISO", signals[kControllerInSignal].name},
          {"MOSI", signals[kControllerOutSignal].name},
          {"CS#", ""}}},
        {"UART0",
         "#00a0ff",
         "uart",
         {stored("baudrate", g_variant_new_int64(kUartBaud)), stored("data_bits", g_variant_new_int64(kUartDataBits)),
          stored("parity", g_variant_new_string(kUartParity ? "even" : "none")),
          stored("stop_bits", g_variant_new_double(kUartStopBits))},
         {{"RX", signals[kUartTxSignal].name}, {"TX", ""}}},
    };
    // The main view opens on the first bytes, at 0.2 us a pixel, their decoded values readable.
    std::string text = "[General]\ndecode_signals=" + std::to_string(std::size(decoders)) + "\nviews=1\n\n[view0]\nscale=2e-07\n";
    // PulseView gives every channel of the session its settings back from here: each is named.
    for (const TraceSignal &s : signals) {
        const char *colour = s.group == "SPI0" ? "#c08000" : s.group == "UART0" ? "#0070d0" : "#808080";
        text += "\n[" + s.name + "]\nname=" + s.name + "\nenabled=true\ncolour=\"" + colour +
                "\"\nconversion_type=0\nconv_options=0\n";
    }
    for (size_t d = 0; d < std::size(decoders); ++d) {
        const DecoderSetup &k = decoders[d];
        text += "\n[decode_signal" + std::to_string(d) + "]\nname=" + k.title + "\nenabled=true\ncolour=\"" +
                k.colour + "\"\nconversion_type=0\nconv_options=0\ndecoders=1\ndecoder0\\id=" + k.id +
                "\ndecoder0\\shown=true\ndecoder0\\options=" + std::to_string(k.options.size()) + "\n";
        for (size_t i = 0; i < k.options.size(); ++i) {
            const std::string key = "decoder0\\option" + std::to_string(i) + "\\";
            text += key + "name=" + k.options[i].name + "\n" + key + "type=" + k.options[i].type + "\n" + key +
                    "value=" + k.options[i].value + "\n";
        }
        text += "channels=" + std::to_string(k.channels.size()) + "\n";
        for (size_t i = 0; i < k.channels.size(); ++i) {
            const std::string key = "channel" + std::to_string(i) + "\\";
            text += key + "name=" + k.channels[i].first + "\n" + key + "initial_pin_state=2\n";
            // A channel without a signal, such as CS#, is still listed, to keep the numbering, but
            // gets no assignment.
            if (!k.channels[i].second.empty()) text += key + "assigned_signal_name=" + k.channels[i].second + "\n";
        }
    }
    return text;
}

}  // namespace trace
