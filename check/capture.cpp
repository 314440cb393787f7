#include "check/capture.h"

#include <libsigrok/libsigrok.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace check {

int Capture::channelIndex(const std::string &name) const
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] == name) return static_cast<int>(i);
    return -1;
}

std::vector<uint64_t> Capture::edges(int bit) const
{
    std::vector<uint64_t> list;
    bool level = initialLevel(bit);
    for (size_t i = 1; i < changes.size(); ++i) {
        bool now = (changes[i].levels >> bit) & 1;
        if (now != level) list.push_back(changes[i].sample);
        level = now;
    }
    return list;
}

bool Capture::levelAt(int bit, uint64_t sample) const
{
    auto it = std::upper_bound(changes.begin(), changes.end(), sample,
                               [](uint64_t s, const LevelChange &c) { return s < c.sample; });
    if (it != changes.begin()) --it;
    return (it->levels >> bit) & 1;
}

namespace {

struct Context {
    sr_context *ctx = nullptr;
    Context()
    {
        sr_log_loglevel_set(SR_LOG_NONE);  // failures come back as results and are reported in one line
        if (sr_init(&ctx) != SR_OK) throw CaptureError("libsigrok could not be initialised");
    }
    ~Context() { sr_exit(ctx); }
};

// What the data feed delivers, folded into the capture as it comes.
struct Feed {
    Capture *capture = nullptr;
    bool started = false;
    uint64_t last = 0;
    bool sawEnd = false;
};

void addLogic(Feed &feed, const sr_datafeed_logic *logic)
{
    Capture &c = *feed.capture;
    const unsigned unit = logic->unitsize;
    const uint8_t *data = static_cast<const uint8_t *>(logic->data);
    const uint64_t count = logic->length / unit;
    auto valueAt = [&](uint64_t i) {
        uint64_t v = 0;
        std::memcpy(&v, data + i * unit, std::min<unsigned>(unit, 8));
        return v;
    };
    uint64_t i = 0;
    if (!feed.started && count > 0) {
        feed.last = valueAt(0);
        c.changes.push_back({c.samples, feed.last});
        feed.started = true;
        i = 1;
    }
    if (unit == 1) {
        uint8_t last = static_cast<uint8_t>(feed.last);
        for (; i < count; ++i) {
            if (data[i] != last) {
                last = data[i];
                c.changes.push_back({c.samples + i, last});
            }
        }
        feed.last = last;
    } else {
        for (; i < count; ++i) {
            uint64_t v = valueAt(i);
            if (v != feed.last) {
                feed.last = v;
                c.changes.push_back({c.samples + i, v});
            }
        }
    }
    c.samples += count;
}

void onPacket(const sr_dev_inst *, const sr_datafeed_packet *packet, void *data)
{
    Feed &feed = *static_cast<Feed *>(data);
    switch (packet->type) {
    case SR_DF_META: {
        auto *meta = static_cast<const sr_datafeed_meta *>(packet->payload);
        for (GSList *l = meta->config; l; l = l->next) {
            auto *cfg = static_cast<const sr_config *>(l->data);
            if (cfg->key == SR_CONF_SAMPLERATE) feed.capture->samplerate = g_variant_get_uint64(cfg->data);
        }
        break;
    }
    case SR_DF_LOGIC: addLogic(feed, static_cast<const sr_datafeed_logic *>(packet->payload)); break;
    case SR_DF_END: feed.sawEnd = true; break;
    default: break;
    }
}

void takeChannels(Capture &c, const sr_dev_inst *sdi)
{
    c.channels.clear();
    for (GSList *l = sr_dev_inst_channels_get(sdi); l; l = l->next) {
        auto *ch = static_cast<const sr_channel *>(l->data);
        if (ch->type != SR_CHANNEL_LOGIC) continue;
        if (ch->index >= 64) continue;
        if (c.channels.size() <= static_cast<size_t>(ch->index)) c.channels.resize(ch->index + 1);
        c.channels[ch->index] = ch->name;
    }
}

void readSession(Capture &c, sr_context *ctx)
{
    sr_session *session = nullptr;
    if (sr_session_load(ctx, c.path.c_str(), &session) != SR_OK || !session)
        throw CaptureError(c.path + ": not a readable sigrok session (damaged or truncated)");
    std::unique_ptr<sr_session, int (*)(sr_session *)> guard(session, sr_session_destroy);
    GSList *devices = nullptr;
    sr_session_dev_list(session, &devices);
    if (!devices) throw CaptureError(c.path + ": the session holds no device");
    auto *sdi = static_cast<sr_dev_inst *>(devices->data);
    g_slist_free(devices);
    takeChannels(c, sdi);
    GVariant *rate = nullptr;
    if (sr_config_get(sr_dev_inst_driver_get(sdi), sdi, nullptr, SR_CONF_SAMPLERATE, &rate) == SR_OK && rate) {
        c.samplerate = g_variant_get_uint64(rate);
        g_variant_unref(rate);
    }
    Feed feed;
    feed.capture = &c;
    sr_session_datafeed_callback_add(session, onPacket, &feed);
    if (sr_session_start(session) != SR_OK || sr_session_run(session) != SR_OK)
        throw CaptureError(c.path + ": the session's samples cannot be read (damaged or truncated)");
    sr_session_stop(session);
}

// Option values as the input module wants them, of the type of each option's default.
GHashTable *inputOptions(const sr_input_module *imod, const std::vector<std::pair<std::string, std::string>> &values)
{
    GHashTable *table =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    const sr_option **opts = sr_input_options_get(imod);
    for (const auto &[key, value] : values) {
        for (const sr_option **o = opts; o && *o; ++o) {
            if (key != (*o)->id) continue;
            const GVariantType *type = g_variant_get_type((*o)->def);
            GVariant *v = nullptr;
            if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) v = g_variant_new_uint32(std::stoul(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) v = g_variant_new_int32(std::stoi(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT64)) v = g_variant_new_uint64(std::stoull(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT64)) v = g_variant_new_int64(std::stoll(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_BOOLEAN)) v = g_variant_new_boolean(value == "true");
            else v = g_variant_new_string(value.c_str());
            g_hash_table_insert(table, g_strdup(key.c_str()), g_variant_ref_sink(v));
        }
    }
    sr_input_options_free(opts);
    return table;
}

void readInput(Capture &c, sr_context *ctx, const char *module,
               const std::vector<std::pair<std::string, std::string>> &values)
{
    const sr_input_module *imod = sr_input_find(const_cast<char *>(module));
    if (!imod) throw CaptureError(std::string("libsigrok has no ") + module + " input");
    sr_input *in = sr_input_new(imod, inputOptions(imod, values));
    if (!in) throw CaptureError(c.path + ": libsigrok's " + module + " input refused its options");
    std::unique_ptr<sr_input, void (*)(const sr_input *)> inputGuard(in, sr_input_free);
    sr_session *session = nullptr;
    sr_session_new(ctx, &session);
    std::unique_ptr<sr_session, int (*)(sr_session *)> guard(session, sr_session_destroy);
    Feed feed;
    feed.capture = &c;
    sr_session_datafeed_callback_add(session, onPacket, &feed);

    FILE *file = std::fopen(c.path.c_str(), "rb");
    if (!file) throw CaptureError(c.path + ": cannot be opened");
    std::unique_ptr<FILE, int (*)(FILE *)> fileGuard(file, std::fclose);
    constexpr size_t kChunk = 4 << 20;
    GString *buf = g_string_sized_new(kChunk);
    bool added = false;
    int status = SR_OK;
    for (;;) {
        g_string_set_size(buf, kChunk);
        size_t got = std::fread(buf->str, 1, kChunk, file);
        if (got == 0) break;
        g_string_set_size(buf, got);
        status = sr_input_send(in, buf);
        if (status != SR_OK) break;
        sr_dev_inst *sdi = sr_input_dev_inst_get(in);
        if (!added && sdi) {
            sr_session_dev_add(session, sdi);
            takeChannels(c, sdi);
            added = true;
        }
    }
    g_string_free(buf, TRUE);
    if (status == SR_OK) status = sr_input_end(in);
    if (!added) {
        if (sr_dev_inst *sdi = sr_input_dev_inst_get(in)) takeChannels(c, sdi);
    }
    if (status != SR_OK) throw CaptureError(c.path + ": libsigrok's " + module + " input cannot read it");
}

std::string lowerExtension(const std::string &path)
{
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// The VCD's timescale in seconds, from its header; 0 when it has none, or a header libsigrok's
// reader cannot take (it divides by the timescale and by the signal count): a second timescale
// (the reader keeps the last, we the first), a zero, a unit it lacks, more than a second a sample,
// no 1-bit signal, or no end of the definitions.
double vcdTimescale(const std::string &path, std::string &why)
{
    why = "no usable $timescale in the VCD header (one, above zero, at most 1 s)";
    std::ifstream in(path);
    std::string word;
    double found = 0;
    int declarations = 0;
    bool signal = false, ended = false;
    for (int i = 0; i < 4096 && in >> word; ++i) {
        if (word == "$enddefinitions") {
            ended = true;
            break;
        }
        if (word == "$var") {
            std::string type, width;
            if (in >> type >> width && width == "1") signal = true;
            continue;
        }
        if (word != "$timescale") continue;
        if (++declarations > 1) return 0;
        std::string timescale;
        while (in >> word && word != "$end") timescale += word;
        const size_t digits = timescale.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos || digits > 4) return 0;
        const double scale = std::strtod(timescale.substr(0, digits).c_str(), nullptr);
        const std::string unit = timescale.substr(digits);
        const std::pair<const char *, double> units[] = {{"s", 1},     {"ms", 1e-3},  {"us", 1e-6},
                                                         {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
        for (const auto &[name, factor] : units)
            if (unit == name) found = scale * factor;
        if (!(found > 0 && found <= 1)) return 0;
    }
    if (found > 0 && !signal) why = "no logic channels in the VCD header";
    else if (found > 0 && !ended) why = "the VCD header has no $enddefinitions (cut short?)";
    return ended && signal ? found : 0;
}

struct CsvLayout {
    std::vector<std::pair<std::string, std::string>> options;
    uint64_t samplerate = 0;
};

// Reads the comment lines and the first line of a CSV: a "samplerate: N" note, and whether the
// first line names the channels.
CsvLayout csvLayout(const std::string &path)
{
    CsvLayout layout;
    std::ifstream in(path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line.rfind("META ", 0) == 0) {
            std::string lower = line;
            for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t at = lower.find("samplerate:");
            if (at != std::string::npos) {
                char *unit = nullptr;
                double rate = std::strtod(line.c_str() + at + 11, &unit);
                while (*unit == ' ') ++unit;
                const double scale = *unit == 'G' ? 1e9 : *unit == 'M' ? 1e6 : (*unit == 'k' || *unit == 'K') ? 1e3 : 1;
                layout.samplerate = static_cast<uint64_t>(std::llround(rate * scale));
            }
            continue;
        }
        const bool numeric = line.find_first_not_of("01, \t") == std::string::npos;
        const bool units = line.rfind("logic", 0) == 0;
        if (units) {  // sigrok's own unit captions: no names
            layout.options.push_back({"start_line", std::to_string(number + 1)});
            layout.options.push_back({"header", "false"});
        } else {
            layout.options.push_back({"start_line", std::to_string(number)});
            layout.options.push_back({"header", numeric ? "false" : "true"});
        }
        break;
    }
    return layout;
}

}  // namespace

Capture readLogicCapture(const std::string &path, const ReadOptions &options)
{
    Capture c;
    c.path = path;
    {
        std::ifstream probe(path, std::ios::binary | std::ios::ate);
        if (!probe) throw CaptureError(path + ": cannot be opened");
        if (probe.tellg() == 0) throw CaptureError(path + ": the file is empty");
    }
    Context context;
    const std::string ext = lowerExtension(path);
    if (ext == "sr") {
        c.format = "sigrok session";
        readSession(c, context.ctx);
    } else if (ext == "vcd") {
        c.format = "VCD";
        std::string why;
        const double timescale = vcdTimescale(path, why);
        if (timescale <= 0) throw CaptureError(path + ": " + why);
        const double rate = std::round(1.0 / timescale);
        const uint64_t down =
            rate > options.vcdTargetRate
                ? static_cast<uint64_t>(std::floor(rate / static_cast<double>(options.vcdTargetRate) + 1e-9))
                : 1;
        c.downsample = std::max<uint64_t>(down, 1);
        readInput(c, context.ctx, "vcd", {{"downsample", std::to_string(c.downsample)}});
    } else if (ext == "csv") {
        c.format = "CSV";
        CsvLayout layout = csvLayout(path);
        uint64_t rate = options.csvSamplerate ? options.csvSamplerate : layout.samplerate;
        if (rate == 0) throw CaptureError(path + ": the CSV states no sample rate; give it with --samplerate HZ");
        layout.options.push_back({"samplerate", std::to_string(rate)});
        readInput(c, context.ctx, "csv", layout.options);
        if (c.samplerate == 0) c.samplerate = rate;
    } else {
        throw CaptureError(path + ": unknown capture type (expected .sr, .vcd or .csv)");
    }
    if (c.channels.empty()) throw CaptureError(path + ": no logic channels in the capture");
    if (c.samplerate == 0) throw CaptureError(path + ": the capture states no sample rate");
    if (c.samples == 0 || c.changes.empty()) throw CaptureError(path + ": the capture holds no samples");
    return c;
}

}  // namespace check
