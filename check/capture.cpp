/*
 * Reads a logic capture from a .sr, .vcd or .csv file into a Capture: channel names, a sample
 * rate, a sample count and a list of level changes, each holding the levels of all lines from one
 * sample on. readLogicCapture picks the reader by extension. For sigrok sessions and CSV, a look
 * at the raw file comes first and bounds what libsigrok may be asked to read. libsigrok then hands
 * packets to onPacket, and addLogic folds them into the Capture through the shared Feed. A failure
 * ends as a CaptureError, but inside the callback it is only noted in the Feed and thrown once
 * libsigrok has returned.
 */
#include "check/capture.h"

#include <libsigrok/libsigrok.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "check/vcd.h"
#include "protocol/counted.h"
#include "protocol/numbers.h"
#include "protocol/timing.h"

namespace check {

namespace {

// The message on one line, whatever a file name or a word quoted in it holds.
std::string oneLine(std::string text)
{
    // The cast matters where char is signed: a byte of a UTF-8 file name, such as 0xC3, would
    // otherwise compare as negative, fall below 0x20 and become '?'.
    for (char &ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    return text;
}

}  // namespace

CaptureError::CaptureError(const std::string &message) : protocol::InputError(oneLine(message)) {}

// Gives the bit position of a channel, or -1 when none matches. An exact name wins over a match by
// pin, and of several matches the lowest index is taken. Test for -1 before passing the result to
// edges or levelAt, which shift by it.
int Capture::channelIndex(const std::string &name) const
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] == name) return static_cast<int>(i);
    // A pin alone names the line of that pin ("PA11" is "SCLK_PA11"), and the other way round.
    const std::string pin = protocol::pinOfSignalName(name);
    // One of the two names must be the bare pin itself. Two different signal names on the same pin
    // therefore do not match each other, although their pins are equal.
    for (size_t i = 0; i < channels.size(); ++i)
        if (protocol::pinOfSignalName(channels[i]) == pin && (pin == name || pin == channels[i]))
            return static_cast<int>(i);
    return -1;
}

// Lists the samples at which one line toggles. An entry in changes may come from another line, so
// the bit is compared with its previous level. With both lines low at the start and changes of 01
// at sample 5 and 11 at sample 9 (binary), bit 0 gives {5} and bit 1 gives {9}.
std::vector<uint64_t> Capture::edges(int bit) const
{
    std::vector<uint64_t> list;
    bool level = initialLevel(bit);
    // Entry 0 is the level the capture starts with, not a transition, so the walk begins at entry
    // 1.
    for (size_t i = 1; i < changes.size(); ++i) {
        bool now = (changes[i].levels >> bit) & 1;
        if (now != level) list.push_back(changes[i].sample);
        level = now;
    }
    return list;
}

// The level a line holds at a sample, found by binary search. The list must be in sample order and
// not empty, since the iterator is dereferenced without a test; readLogicCapture refuses a capture
// without changes.
bool Capture::levelAt(int bit, uint64_t sample) const
{
    // Finds the first change after the sample, so one step back is the change in force. With
    // changes at 0, 5 and 9, sample 7 finds 9 and steps back to 5, while sample 5 also ends at 5.
    // A sample before the first change takes the first entry's levels.
    auto it = std::upper_bound(changes.begin(), changes.end(), sample,
                               [](uint64_t s, const LevelChange &c) { return s < c.sample; });
    if (it != changes.begin()) --it;
    return (it->levels >> bit) & 1;
}

namespace {

// Owns the libsigrok context. It has to outlive the sessions and inputs made from it, which holds
// because readLogicCapture creates it before calling the readers and their guards release
// everything on return.
struct Context {
    sr_context *ctx = nullptr;
    Context()
    {
        sr_log_loglevel_set(SR_LOG_NONE);  // failures come back as results and are reported in one line
        if (sr_init(&ctx) != SR_OK) throw CaptureError("libsigrok could not be initialised");
    }
    ~Context() { sr_exit(ctx); }
};

// What the data feed delivers, folded into the capture as it comes. Nothing may throw through
// libsigrok: a capture past a bound is noted, the session stopped, and the reason thrown after.
struct Feed {
    Capture *capture = nullptr;
    sr_session *session = nullptr;
    // readSession replaces this with the declared count; readInput leaves it, so that for a CSV
    // the general bound alone applies.
    uint64_t samplesDeclared = kMaxSamples;  // what the session's zip directory says it holds
    bool started = false;
    // The masked levels of the latest sample, kept between packets so that a change falling
    // exactly on a packet boundary is seen and an unchanged level there adds no entry.
    uint64_t last = 0;
    bool sawEnd = false;
    std::string refused;  // why the rest is not taken
};

// Keeps the first reason and ignores later ones. Stopping the session is a request to libsigrok,
// so more packets may still arrive; addLogic drops them once a reason is set. For an input module
// there is no session to stop, and readInput tests the reason itself after each chunk.
void refuse(Feed &feed, const std::string &why)
{
    if (!feed.refused.empty()) return;
    feed.refused = why;
    if (feed.session) sr_session_stop(feed.session);
}

// Turns a packet of raw samples into level changes, numbering them from the samples taken so far.
// Storage grows with the number of changes, not with the number of samples.
void addLogic(Feed &feed, const sr_datafeed_logic *logic)
{
    Capture &c = *feed.capture;
    if (!feed.refused.empty()) return;
    const unsigned unit = logic->unitsize;
    if (unit == 0 || unit > 8) return refuse(feed, "samples of " + std::to_string(unit) + " bytes");
    const uint8_t *data = static_cast<const uint8_t *>(logic->data);
    const uint64_t count = logic->length / unit;
    // Comparing with the room left avoids overflow in a sum of the two counts. The subtraction
    // cannot wrap, because c.samples grows only by counts that passed this test. With a limit of
    // 1000 and 900 taken, a packet of 150 exceeds the 100 left and is refused.
    if (count > std::min(kMaxSamples, feed.samplesDeclared) - c.samples)
        return refuse(feed, feed.samplesDeclared < kMaxSamples
                                ? "its samples run past the sizes its zip directory declares (damaged)"
                                : "more than " + std::to_string(kMaxSamples) + " samples, more than a capture may hold");
    auto tooMany = [&]() {
        refuse(feed, "more than " + std::to_string(kMaxChanges) + " level changes, more than a capture may hold");
    };
    // Bits past the channels the capture names are no line's.
    const uint64_t mask = c.channels.size() >= 64 ? ~uint64_t(0) : (uint64_t(1) << c.channels.size()) - 1;
    auto valueAt = [&](uint64_t i) {
        uint64_t v = 0;
        // The copy avoids an unaligned read and leaves the bytes the sample lacks at zero. On a
        // little-endian host the first byte lands in bits 0 to 7, so channel 0 is bit 0.
        std::memcpy(&v, data + i * unit, std::min<unsigned>(unit, 8));
        return v & mask;
    };
    uint64_t i = 0;
    // The very first sample is recorded even though nothing changed. That makes entry 0 the
    // starting level, which edges and levelAt build on.
    if (!feed.started && count > 0) {
        feed.last = valueAt(0);
        c.changes.push_back({c.samples, feed.last});
        feed.started = true;
        i = 1;
    }
    // Samples of one byte are compared directly, without a copy through valueAt for each; the
    // result is the same as in the general loop below.
    if (unit == 1) {
        const uint8_t byteMask = static_cast<uint8_t>(mask);
        uint8_t last = static_cast<uint8_t>(feed.last);
        for (; i < count; ++i) {
            const uint8_t v = data[i] & byteMask;
            if (v != last) {
                if (c.changes.size() == kMaxChanges) return tooMany();
                last = v;
                c.changes.push_back({c.samples + i, last});
            }
        }
        feed.last = last;
    } else {
        for (; i < count; ++i) {
            uint64_t v = valueAt(i);
            if (v != feed.last) {
                if (c.changes.size() == kMaxChanges) return tooMany();
                feed.last = v;
                c.changes.push_back({c.samples + i, v});
            }
        }
    }
    // Advanced only after the loops, since the sample numbers above are offsets from the old
    // count.
    c.samples += count;
}

void takeChannels(Capture &c, const sr_dev_inst *sdi);

// Called by libsigrok for each packet, with the Feed as its data pointer. It must not throw, so
// trouble with the samples goes through refuse.
void onPacket(const sr_dev_inst *sdi, const sr_datafeed_packet *packet, void *data)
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
    case SR_DF_LOGIC:
        // The names have to be there before the samples: with no channels the mask in addLogic
        // would be 0 and every sample would read as all lines low.
        if (feed.capture->channels.empty() && sdi) takeChannels(*feed.capture, sdi);
        addLogic(feed, static_cast<const sr_datafeed_logic *>(packet->payload));
        break;
    case SR_DF_END: feed.sawEnd = true; break;
    default: break;
    }
}

// Stores each logic channel's name at its libsigrok index, which is also its bit in a sample,
// whatever the order of the list. Indices that no logic channel uses stay as empty names: channels
// 0 and 2 give three entries with the middle one empty. A repeated call replaces the earlier
// names.
void takeChannels(Capture &c, const sr_dev_inst *sdi)
{
    c.channels.clear();
    for (GSList *l = sr_dev_inst_channels_get(sdi); l; l = l->next) {
        auto *ch = static_cast<const sr_channel *>(l->data);
        if (ch->type != SR_CHANNEL_LOGIC) continue;
        if (ch->index >= static_cast<int>(kMaxChannels)) continue;
        if (c.channels.size() <= static_cast<size_t>(ch->index)) c.channels.resize(ch->index + 1);
        c.channels[ch->index] = ch->name;
    }
}

// The session's zip directory and metadata, checked before libsigrok opens it: libsigrok reads
// the metadata whole into memory, makes every channel it names and inflates every entry, so a
// small file could otherwise claim any amount of either. Returns the logic samples it declares.
uint64_t sessionDeclares(const std::string &path)
{
    int error = 0;
    zip_t *zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!zip) throw CaptureError(path + ": not a readable sigrok session (damaged or truncated)");
    // The archive is only read, so it is closed by discarding, which writes nothing back.
    std::unique_ptr<zip_t, void (*)(zip_t *)> guard(zip, zip_discard);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    std::map<std::string, uint64_t> sizes;
    uint64_t compressed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
        // libzip marks in st.valid which fields it could fill; all the requested ones must be
        // there before they are used.
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & need) != need)
            throw CaptureError(path + ": not a readable sigrok session (damaged zip directory)");
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw CaptureError(path + ": entry " + st.name + " is packed by zip method " +
                               std::to_string(st.comp_method) + ", not stored or deflated as sigrok writes");
        compressed += st.comp_size;
        sizes[st.name] = st.size;
    }
    struct stat st {};
    // Entries with bytes of their own cannot add up to more than the file. Two entries of 600
    // packed bytes in a file of 1000 must share some, and are refused.
    if (::stat(path.c_str(), &st) != 0 || compressed > static_cast<uint64_t>(st.st_size))
        throw CaptureError(path + ": its zip entries overlap (" + std::to_string(compressed) +
                           " bytes of packed data in a smaller file)");
    for (const char *text : {"metadata", "version"}) {
        auto it = sizes.find(text);
        if (it != sizes.end() && it->second > kMaxSessionText)
            throw CaptureError(path + ": its " + text + " entry unpacks to " + std::to_string(it->second) +
                               " bytes, more than the " + std::to_string(kMaxSessionText) + " a session's " +
                               text + " may take");
    }

    // The metadata, read no further than the bound whatever its declared size.
    zip_file_t *entry = zip_fopen(zip, "metadata", 0);
    if (!entry) throw CaptureError(path + ": not a readable sigrok session (no metadata)");
    // One byte more than the bound, so that a read reaching it shows the entry is too long, while
    // an entry of exactly the bound still passes.
    std::string text(kMaxSessionText + 1, '\0');
    const zip_int64_t got = zip_fread(entry, &text[0], text.size());
    zip_fclose(entry);
    if (got < 0) throw CaptureError(path + ": not a readable sigrok session (damaged metadata)");
    if (static_cast<uint64_t>(got) > kMaxSessionText)
        throw CaptureError(path + ": its metadata entry unpacks past the " + std::to_string(kMaxSessionText) +
                           " bytes a session's metadata may take");
    text.resize(static_cast<size_t>(got));
    GKeyFile *keys = g_key_file_new();
    std::unique_ptr<GKeyFile, void (*)(GKeyFile *)> keysGuard(keys, g_key_file_free);
    if (!g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        throw CaptureError(path + ": not a readable sigrok session (its metadata is not a key file)");
    uint64_t samples = 0;
    gchar **groups = g_key_file_get_groups(keys, nullptr);
    std::unique_ptr<gchar *, void (*)(gchar **)> groupsGuard(groups, g_strfreev);
    for (gchar **g = groups; *g; ++g) {
        if (std::strncmp(*g, "device ", 7) != 0) continue;
        // Reads a whole number from the current device group; a missing key gives the fallback,
        // and a malformed value throws. The value is freed before the throw so that it does not
        // leak.
        auto number = [&](const char *key, uint64_t fallback) {
            gchar *value = g_key_file_get_value(keys, *g, key, nullptr);
            if (!value) return fallback;
            uint64_t n = 0;
            const bool plain = protocol::parseWhole(value, 0, UINT64_MAX, n);
            g_free(value);
            if (!plain) throw CaptureError(path + ": its metadata's " + key + " is not a whole number");
            return n;
        };
        const uint64_t probes = number("total probes", 0), analog = number("total analog", 0);
        const uint64_t unit = number("unitsize", 1);
        if (probes > kMaxChannels || analog > kMaxChannels)
            throw CaptureError(path + ": the session holds " + std::to_string(probes > kMaxChannels ? probes : analog) +
                               (probes > kMaxChannels ? " logic" : " analog") + " channels, more than the " +
                               std::to_string(kMaxChannels) + " a capture may hold");
        // Refusing 0 here also protects the division by unit further down. Nine channels with a
        // unitsize of 1 fail, since 8 bits cannot hold them; with a unitsize of 2 they pass.
        if (unit == 0 || unit > 8 || unit * 8 < probes)
            throw CaptureError(path + ": its metadata's unitsize " + std::to_string(unit) +
                               " is not 1 to 8 bytes holding its " + protocol::counted(probes, "channel", "channels"));
        gsize length = 0;
        gchar **names = g_key_file_get_keys(keys, *g, &length, nullptr);
        std::unique_ptr<gchar *, void (*)(gchar **)> namesGuard(names, g_strfreev);
        for (gsize k = 0; k < length; ++k) {
            const bool isLogic = std::strncmp(names[k], "probe", 5) == 0;
            const bool isAnalog = std::strncmp(names[k], "analog", 6) == 0;
            if (!isLogic && !isAnalog) continue;
            const char *digits = names[k] + (isLogic ? 5 : 6);
            char *end = nullptr;
            const unsigned long long n = std::strtoull(digits, &end, 10);
            if (end == digits || *end != '\0') continue;
            // Channel keys count from 1. With 8 logic channels declared, probe8 is accepted and
            // probe9 refused. A number too large for strtoull comes back as the largest value and
            // is refused as well.
            if (n == 0 || n > (isLogic ? probes : analog))
                throw CaptureError(path + ": its metadata names " + names[k] + " of " +
                                   std::to_string(isLogic ? probes : analog) + " channels");
        }
        gchar *capture = g_key_file_get_string(keys, *g, "capturefile", nullptr);
        const std::string base = capture ? capture : "";
        g_free(capture);
        uint64_t bytes = 0;
        // Samples lie either in one entry named like the capture file or in numbered pieces of it.
        // For "logic-1" the pieces "logic-1-1" and "logic-1-2" count, but "logic-10" does not.
        // Pieces of 4000 and 1000 bytes at 2 bytes a sample declare 2500 samples.
        for (const auto &[name, size] : sizes)
            if (!base.empty() && (name == base || name.rfind(base + "-", 0) == 0)) bytes += size;
        samples += bytes / unit;
        if (samples > kMaxSamples)
            throw CaptureError(path + ": it declares " + std::to_string(samples) + " samples, more than the " +
                               std::to_string(kMaxSamples) + " a capture may hold");
    }
    return samples;
}

// Reads a sigrok session in a fixed order: check the archive, load it, take names and rate from
// its first device, then run it with the callback attached. The declared count becomes the limit
// in addLogic.
void readSession(Capture &c, sr_context *ctx)
{
    const uint64_t declared = sessionDeclares(c.path);
    sr_session *session = nullptr;
    if (sr_session_load(ctx, c.path.c_str(), &session) != SR_OK || !session)
        throw CaptureError(c.path + ": not a readable sigrok session (damaged or truncated)");
    std::unique_ptr<sr_session, int (*)(sr_session *)> guard(session, sr_session_destroy);
    GSList *devices = nullptr;
    sr_session_dev_list(session, &devices);
    if (!devices) throw CaptureError(c.path + ": the session holds no device");
    auto *sdi = static_cast<sr_dev_inst *>(devices->data);
    // Frees the list alone; the devices in it belong to the session.
    g_slist_free(devices);
    takeChannels(c, sdi);
    GVariant *rate = nullptr;
    if (sr_config_get(sr_dev_inst_driver_get(sdi), sdi, nullptr, SR_CONF_SAMPLERATE, &rate) == SR_OK && rate) {
        c.samplerate = g_variant_get_uint64(rate);
        g_variant_unref(rate);
    }
    Feed feed;
    feed.capture = &c;
    feed.session = session;
    feed.samplesDeclared = declared;
    sr_session_datafeed_callback_add(session, onPacket, &feed);
    const bool ran = sr_session_start(session) == SR_OK && sr_session_run(session) == SR_OK;
    // Tested before the run's own result, because stopping early may also look like a failed run
    // and the noted reason says more.
    if (!feed.refused.empty()) throw CaptureError(c.path + ": " + feed.refused);
    if (!ran) throw CaptureError(c.path + ": the session's samples cannot be read (damaged or truncated)");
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
            // libsigrok expects the variant type of the option's default, so the text is converted
            // to that type. The number conversions throw on text that is not a number; the options
            // built in this code are plain digits or "true" and "false". A key the module does not
            // offer is skipped.
            const GVariantType *type = g_variant_get_type((*o)->def);
            GVariant *v = nullptr;
            if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT32)) v = g_variant_new_uint32(std::stoul(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT32)) v = g_variant_new_int32(std::stoi(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_UINT64)) v = g_variant_new_uint64(std::stoull(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_INT64)) v = g_variant_new_int64(std::stoll(value));
            else if (g_variant_type_equal(type, G_VARIANT_TYPE_BOOLEAN)) v = g_variant_new_boolean(value == "true");
            else v = g_variant_new_string(value.c_str());
            // A new variant has a floating reference. Sinking it gives the table a reference of
            // its own, which the table's destroy function releases; the key is copied for the same
            // reason.
            g_hash_table_insert(table, g_strdup(key.c_str()), g_variant_ref_sink(v));
        }
    }
    sr_input_options_free(opts);
    return table;
}

// What libsigrok's input module reads from `start` on, where line `firstLine` of the file
// begins. Each line is bounded, since the module holds a line whole until its end comes.
void readInput(Capture &c, sr_context *ctx, const char *module,
               const std::vector<std::pair<std::string, std::string>> &values, long start, uint64_t firstLine)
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
    if (!file) throw CaptureError(c.path + ": cannot be opened: " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE *)> fileGuard(file, std::fclose);
    if (std::fseek(file, start, SEEK_SET) != 0) throw CaptureError(c.path + ": cannot be read");
    // The module splits each chunk into lines at once: a chunk of empty lines costs it about
    // 80 times its size.
    constexpr size_t kChunk = 1 << 20;
    GString *buf = g_string_sized_new(kChunk);
    std::unique_ptr<GString, void (*)(GString *)> bufGuard(buf, [](GString *b) { g_string_free(b, TRUE); });
    bool added = false;
    int status = SR_OK;
    uint64_t line = firstLine;
    size_t lineLength = 0;
    for (;;) {
        // Grown back to full size before each read, since the previous pass cut the buffer to the
        // bytes it received.
        g_string_set_size(buf, kChunk);
        size_t got = std::fread(buf->str, 1, kChunk, file);
        if (got == 0) break;
        g_string_set_size(buf, got);
        for (const char *at = buf->str, *end = buf->str + got; at < end;) {
            const char *eol = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            // The length carries over from chunk to chunk, so a line with 600 characters at the
            // end of one and 500 at the start of the next counts as 1100. The check runs before
            // the chunk is handed to the module.
            lineLength += static_cast<size_t>((eol ? eol : end) - at);
            if (lineLength > kMaxCsvLine)
                throw CaptureError(c.path + ": line " + std::to_string(line) + " is longer than " +
                                   std::to_string(kMaxCsvLine) + " characters");
            if (!eol) break;
            ++line;
            lineLength = 0;
            at = eol + 1;
        }
        status = sr_input_send(in, buf);
        if (status != SR_OK || !feed.refused.empty()) break;
        sr_dev_inst *sdi = sr_input_dev_inst_get(in);
        // The module has no device until it has read enough of the file. It must join the session
        // then, because packets reach the callback through the device's session.
        if (!added && sdi) {
            sr_session_dev_add(session, sdi);
            takeChannels(c, sdi);
            added = true;
        }
    }
    if (!feed.refused.empty()) throw CaptureError(c.path + ": " + feed.refused);
    // Lets the module process what it still buffers. This can deliver more samples and so a new
    // refusal, which is why the reason is tested again below.
    if (status == SR_OK) status = sr_input_end(in);
    if (!added) {
        if (sr_dev_inst *sdi = sr_input_dev_inst_get(in)) takeChannels(c, sdi);
    }
    if (!feed.refused.empty()) throw CaptureError(c.path + ": " + feed.refused);
    if (status != SR_OK) throw CaptureError(c.path + ": libsigrok's " + module + " input cannot read it");
}

std::string lowerExtension(const std::string &path)
{
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "run.d/capture" has no extension, while
    // "a.SR" gives "sr".
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

struct CsvLayout {
    std::vector<std::pair<std::string, std::string>> options;
    uint64_t samplerate = 0;
    long start = 0;          // where the lines libsigrok is given begin
    uint64_t startLine = 1;  // the file's number of the first of them
};

// The rate of a "samplerate: N [kMG]Hz" note, 0 when the line holds none.
uint64_t csvNoteRate(const std::string &path, const std::string &line)
{
    std::string lower = line;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = lower.find("samplerate:");
    if (at == std::string::npos) return 0;
    char *unit = nullptr;
    // The position found in the lowercase copy fits the original line, as both have the same
    // length; 11 is the length of "samplerate:". The unit is read from the original, where letter
    // case counts: "samplerate: 24 MHz" gives 24 times 1e6.
    const double rate = std::strtod(line.c_str() + at + 11, &unit);
    while (*unit == ' ') ++unit;
    const double scale = *unit == 'G' ? 1e9 : *unit == 'M' ? 1e6 : (*unit == 'k' || *unit == 'K') ? 1e3 : 1;
    const double hz = std::round(rate * scale);
    // Written as a negated range so that NaN is refused too. A note without a number parses as 0
    // and also ends here.
    if (!(hz >= 1 && hz <= static_cast<double>(kMaxSamplerate)))
        throw CaptureError(path + ": the CSV's note " + line.substr(at, 40) + " is not a sample rate of 1 to " +
                           std::to_string(kMaxSamplerate) + " Hz");
    return static_cast<uint64_t>(hz);
}

// Reads the comment lines and the first line of a CSV: a "samplerate: N" note, whether the
// first line names the channels, and how many columns it has; libsigrok takes a channel for each
// column of that line and allocates by their number before it reads a sample. It is given the
// file from that line on, since it would hold every line before it at once, ~40 times their size.
CsvLayout csvLayout(const std::string &path)
{
    CsvLayout layout;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) throw CaptureError(path + ": cannot be opened: " + std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE *)> guard(file, std::fclose);
    uint64_t number = 0;
    // Byte offsets of the current line's start and of the byte after what has been read; one of
    // them becomes the place readInput seeks to.
    long begins = 0, next = 0;
    for (;;) {
        std::string line;
        size_t columns = 1;
        int ch;
        bool any = false;
        while ((ch = std::getc(file)) != EOF) {
            ++next;
            if (ch == '\n') break;
            any = true;
            if (ch == ',') ++columns;
            // Columns are counted to the end of the line, but text is kept only up to one
            // character past the bound, so a huge line takes little memory.
            if (line.size() <= kMaxCsvLine) line += static_cast<char>(ch);  // enough for a note, or to know it is too long
        }
        // End of file with nothing read means that no line of samples followed the notes. A last
        // line without a newline has set any and is still accepted.
        if (!any && ch == EOF) throw CaptureError(path + ": no line of samples in the CSV");
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line.rfind("META ", 0) == 0) {
            // A later note replaces the rate of an earlier one.
            if (const uint64_t rate = csvNoteRate(path, line)) layout.samplerate = rate;
            begins = next;
            continue;
        }
        if (columns > kMaxChannels)
            throw CaptureError(path + ": line " + std::to_string(number) + " has " + std::to_string(columns) +
                               " columns, more than the " + std::to_string(kMaxChannels) +
                               " channels a capture may hold");
        if (line.size() > kMaxCsvLine)
            throw CaptureError(path + ": line " + std::to_string(number) + " is longer than " +
                               std::to_string(kMaxCsvLine) + " characters");
        // A first line of nothing but 0, 1 and separators is already data: "0,1,1" gives no
        // header, "SCLK,MOSI" does.
        const bool numeric = line.find_first_not_of("01, \t") == std::string::npos;
        const bool units = line.rfind("logic", 0) == 0;
        layout.start = units ? next : begins;  // sigrok's own unit captions name no channel
        layout.startLine = units ? number + 1 : number;
        // The module counts from the first line it is given, not from the top of the file, so this
        // stays 1 wherever the start lies.
        layout.options.push_back({"start_line", "1"});
        layout.options.push_back({"header", numeric || units ? "false" : "true"});
        break;
    }
    return layout;
}

}  // namespace

// Reads a capture whole or throws. Whichever reader ran, the checks at the end ensure that the
// result has at least one channel, one sample, one change and a rate from 1 to the maximum, which
// later queries rely on.
Capture readLogicCapture(const std::string &path, const ReadOptions &options)
{
    Capture c;
    c.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw CaptureError(path + ": cannot be opened: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw CaptureError(path + ": not a file");
    if (st.st_size == 0) throw CaptureError(path + ": the file is empty");
    Context context;
    const std::string ext = lowerExtension(path);
    if (ext == "sr") {
        c.format = "sigrok session";
        readSession(c, context.ctx);
    } else if (ext == "vcd") {
        readVcd(c, options);
    } else if (ext == "csv") {
        c.format = "CSV";
        CsvLayout layout = csvLayout(path);
        // A rate given by the caller wins over the file's note; 0 means not given in both places.
        uint64_t rate = options.csvSamplerate ? options.csvSamplerate : layout.samplerate;
        if (rate == 0) throw CaptureError(path + ": the CSV states no sample rate; give it with --samplerate HZ");
        layout.options.push_back({"samplerate", std::to_string(rate)});
        readInput(c, context.ctx, "csv", layout.options, layout.start, layout.startLine);
        // Used when the module reported no rate of its own through a meta packet.
        if (c.samplerate == 0) c.samplerate = rate;
    } else {
        throw CaptureError(path + ": unknown capture type (expected .sr, .vcd or .csv)");
    }
    if (c.channels.empty()) throw CaptureError(path + ": no logic channels in the capture");
    if (c.samplerate == 0) throw CaptureError(path + ": the capture states no sample rate");
    if (c.samplerate > kMaxSamplerate)
        throw CaptureError(path + ": the capture states a sample rate of " + std::to_string(c.samplerate) +
                           " Hz, above the " + std::to_string(kMaxSamplerate) + " a capture may have");
    if (c.samples == 0 || c.changes.empty()) throw CaptureError(path + ": the capture holds no samples");
    return c;
}

}  // namespace check
