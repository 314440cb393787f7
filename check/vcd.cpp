// Our own reader in place of libsigrok 0.5.2's VCD input, which writes out every sample of the
// span the time stamps claim (one stamp at #1e13 is minutes of work) and divides by zero on
// several headers (a $var without identifier or name, no 1-bit signal, a zero timescale).
#include "check/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/timing.h"

namespace check {

namespace {

// Bounds the memory one word can take, whatever the file holds. The joined name of a $var has the
// same limit.
constexpr size_t kMaxWord = 1 << 16;

// Independent of the locale, unlike std::isspace, and false for EOF, so the loops in Words test
// for EOF separately.
bool isSpace(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// The file as words between white space, each with the line it begins on.
class Words {
public:
    explicit Words(const std::string &path) : file_(std::fopen(path.c_str(), "rb"), std::fclose)
    {
        // Kept at once because later library calls may overwrite errno. A null file is never
        // passed to fclose, as unique_ptr skips its deleter then.
        if (!file_) openError_ = errno;
    }
    bool open() const { return file_ != nullptr; }
    int openError() const { return openError_; }  // errno of the failed open
    // The line of the word last returned, not of the read position, so messages point at the word
    // they quote.
    uint64_t line() const { return wordLine_; }
    uint64_t offset() const { return consumed_; }  // bytes taken so far

    // The next word, false at the end of the file. A word longer than kMaxWord is cut there and
    // `longer` set.
    bool next(std::string &word, bool &longer)
    {
        word.clear();
        longer = false;
        int ch = get();
        while (ch != EOF && isSpace(ch)) ch = get();
        if (ch == EOF) return false;
        // Noted after the white space is skipped, when every line break before the word has been
        // counted.
        wordLine_ = line_;
        while (ch != EOF && !isSpace(ch)) {
            // The rest of an overlong word is read and dropped, so the next call still begins at a
            // word boundary.
            if (word.size() < kMaxWord) word += static_cast<char>(ch);
            else longer = true;
            ch = get();
        }
        return true;
    }

    // Marks the buffer as used up so that the next get() reads from the new place. fseek also
    // clears the end-of-file state, without which a second pass after a complete first one would
    // read nothing.
    void seek(uint64_t offset, uint64_t line)
    {
        std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET);
        pos_ = len_ = 0;
        consumed_ = offset;
        line_ = wordLine_ = line;
    }

private:
    int openError_ = 0;
    // One byte as 0 to 255, or EOF. The buffer is unsigned so that a byte FF isn't taken for EOF,
    // which is negative.
    int get()
    {
        if (pos_ == len_) {
            len_ = std::fread(buf_.get(), 1, kBuffer, file_.get());
            pos_ = 0;
            if (len_ == 0) return EOF;
        }
        ++consumed_;
        const int ch = buf_[pos_++];
        if (ch == '\n') ++line_;
        return ch;
    }

    static constexpr size_t kBuffer = 1 << 16;
    std::unique_ptr<FILE, int (*)(FILE *)> file_;
    std::unique_ptr<unsigned char[]> buf_{new unsigned char[kBuffer]};
    size_t pos_ = 0, len_ = 0;
    uint64_t consumed_ = 0;
    uint64_t line_ = 1, wordLine_ = 1;
};

// A declared $var of any type. Signals that share an identifier form a chain through `alias`, and
// a value change applies to the whole chain.
struct Signal {
    std::string name;
    int scope = -1;   // index into the scope paths; -1: top level
    int alias = -1;   // the next signal declared with the same identifier
    int slot = -1;    // bit in the level word; -1: not kept
    bool logic = false;  // one bit wide
};

bool digitsOnly(const std::string &s, size_t from = 0)
{
    // Nothing after `from` counts as no number, so a lone "#" is rejected.
    if (s.size() <= from) return false;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A decimal of digits only, false past 64 bits.
bool toUint64(const std::string &s, size_t from, uint64_t &value)
{
    if (!digitsOnly(s, from)) return false;
    value = 0;
    for (size_t i = from; i < s.size(); ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // Tested before multiplying, so nothing overflows. After 1844674407370955161 a digit 5
        // still fits and gives 2^64 - 1, while a 6 lowers the bound to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Unknown (x) and high-impedance (z) are accepted as values. Callers set a level high only for
// '1', so both read as low.
bool isLevel(char ch)
{
    return ch == '0' || ch == '1' || ch == 'x' || ch == 'X' || ch == 'z' || ch == 'Z';
}

// Quotes at most 40 characters, which keeps a message readable when the word is huge.
std::string shown(const std::string &word)
{
    return "'" + (word.size() > 40 ? word.substr(0, 40) + "..." : word) + "'";
}

// Reads one file into one Capture, used once through run(). The header fills signals_, scopePaths_
// and ids_; then the channels are picked and each gets a slot; only then are the value changes
// turned into level words. The capture and options are held by reference and must outlive the
// reader. Since the capture is filled while reading, an exception can leave it partly filled.
class VcdReader {
public:
    VcdReader(Capture &c, const ReadOptions &o) : c_(c), o_(o), words_(c.path) {}

    void run()
    {
        if (!words_.open()) throw CaptureError(c_.path + ": cannot be opened: " + std::strerror(words_.openError()));
        header();
        // The place right behind $enddefinitions, taken here because choosing channels may need to
        // read the value changes once before body() does.
        const uint64_t bodyAt = words_.offset(), bodyLine = words_.line();
        size_t logic = 0;
        for (const Signal &s : signals_) logic += s.logic;
        // When all logic signals fit, they are all kept, even those that never change, and the
        // file is read only once.
        if (logic <= kMaxChannels) {
            for (size_t i = 0; i < signals_.size(); ++i)
                if (signals_[i].logic) keep(static_cast<int>(i));
        } else {
            choose(survey());
            words_.seek(bodyAt, bodyLine);
        }
        // Has to follow the keep() calls: it adds channels in slot order, so that bit n of a level
        // word belongs to channel n.
        name();
        body();
    }

private:
    [[noreturn]] void fail(const std::string &what)
    {
        // Built before another word is read, since that would move the line number.
        const std::string where = c_.path + ": line " + std::to_string(words_.line()) + ": " + what;
        std::string word;
        bool longer = false;
        // Looks whether anything follows the offending word. If not, the file was probably
        // truncated and the message says so, unless it already does. The word consumed doesn't
        // matter, as this function always throws.
        const bool last = what.find("cut short") == std::string::npos && !words_.next(word, longer);
        throw CaptureError(last ? where + " (its last word: cut short?)" : where);
    }

    // The reading used wherever a word has a meaning: an overlong one is an error. Free text is
    // read through words_ directly, where length is no reason to fail.
    bool next(std::string &word)
    {
        bool longer = false;
        if (!words_.next(word, longer)) return false;
        if (longer) fail("a word of more than " + std::to_string(kMaxWord) + " characters");
        return true;
    }

    // Words up to the $end that closes a section, which may hold anything.
    void skipSection(const std::string &keyword)
    {
        std::string word;
        bool longer = false;
        while (words_.next(word, longer))
            if (!longer && word == "$end") return;
        fail(keyword + " without its $end (cut short?)");
    }

    void expectEnd(const std::string &keyword)
    {
        std::string word;
        if (!next(word)) fail(keyword + " without its $end (cut short?)");
        if (word != "$end") fail(keyword + " followed by " + shown(word) + ", not $end");
    }

    // --- Declarations ----------------------------------------------------------------------------

    void header()
    {
        // The open scopes as a stack of indexes into scopePaths_. Paths stay in that list after
        // $upscope because signals go on referring to them. A scope cpu inside top is stored as
        // "top.cpu".
        std::vector<int> scopes;
        std::string word;
        for (;;) {
            if (!next(word)) throw CaptureError(c_.path + ": the VCD header has no $enddefinitions (cut short?)");
            if (word == "$enddefinitions") {
                expectEnd(word);
                break;
            }
            if (word == "$timescale") {
                timescale();
            } else if (word == "$var") {
                variable(scopes.empty() ? -1 : scopes.back());
            } else if (word == "$scope") {
                std::string type, scopeName;
                // An $end in place of the type or name means that the declaration is too short.
                if (!next(type) || type == "$end" || !next(scopeName) || scopeName == "$end")
                    fail("$scope without its type and name");
                expectEnd("$scope");
                const int parent = scopes.empty() ? -1 : scopes.back();
                scopePaths_.push_back(parent < 0 ? scopeName : scopePaths_[parent] + "." + scopeName);
                scopes.push_back(static_cast<int>(scopePaths_.size() - 1));
            } else if (word == "$upscope") {
                expectEnd(word);
                if (scopes.empty()) fail("$upscope outside any $scope");
                scopes.pop_back();
            } else if (word[0] == '$') {
                skipSection(word);  // $comment, $date, $version and the like
            } else {
                fail(shown(word) + " outside any declaration");
            }
        }
        // True when there was no $timescale at all; an unusable one has already failed in
        // timescale().
        if (seconds_ <= 0)
            throw CaptureError(c_.path + ": no usable $timescale in the VCD header (one, above zero, at most 1 s)");
        if (std::none_of(signals_.begin(), signals_.end(), [](const Signal &s) { return s.logic; }))
            throw CaptureError(c_.path + ": no logic channels in the VCD header");
        const uint64_t rate = static_cast<uint64_t>(std::llround(1.0 / seconds_));
        // Integer division rounds the factor down, so the rate doesn't fall below the target. A 1
        // ns timescale with a target of 24 MHz gives 1000000000 / 24000000 = 41 and a rate of
        // 24390243. A target of 0, or one above the file's rate, gives a factor of 1.
        c_.downsample = std::max<uint64_t>(1, o_.vcdTargetRate ? rate / o_.vcdTargetRate : 1);
        c_.samplerate = rate / c_.downsample;
    }

    void timescale()
    {
        // Any accepted timescale is above zero, so a nonzero value also records that one was seen.
        if (seconds_ != 0) fail("a second $timescale");
        std::string text, word;
        for (;;) {
            if (!next(word)) fail("$timescale without its $end (cut short?)");
            if (word == "$end") break;
            // Joining the words makes "1 ns" and "1ns" read alike.
            text += word;
            if (text.size() > 16) fail("$timescale " + shown(text) + " is not a number and a unit");
        }
        const size_t digits = text.find_first_not_of("0123456789");
        double factor = 0;
        // Requires one to four digits followed by a unit. Otherwise, and for an unknown unit,
        // `factor` stays 0 and the test below rejects the text.
        if (digits > 0 && digits != std::string::npos && digits <= 4) {
            const std::string unit = text.substr(digits);
            const std::pair<const char *, double> units[] = {{"s", 1},     {"ms", 1e-3},  {"us", 1e-6},
                                                             {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
            for (const auto &[unitName, unitSeconds] : units)
                if (unit == unitName) factor = unitSeconds;
        }
        // stod runs only once the format has been accepted, so it sees nothing but digits and
        // cannot throw. "10us" gives 10 × 1e-6 s.
        seconds_ = factor * (factor > 0 ? std::stod(text.substr(0, digits)) : 0);
        if (!(seconds_ > 0 && seconds_ <= 1))
            fail("$timescale " + shown(text) + ": not a time above zero of at most 1 s (s, ms, us, ns, ps, fs)");
    }

    void variable(int scope)
    {
        std::string type, width, id, ref, word;
        auto field = [&](std::string &out, const char *what) {
            if (!next(out)) fail("$var without its $end (cut short?)");
            if (out == "$end") fail(std::string("$var without its ") + what + " (type, width, identifier, name)");
        };
        field(type, "type");
        field(width, "width");
        field(id, "identifier");
        field(ref, "name");
        for (;;) {  // a bit or range select, as in "data [3]"
            if (!next(word)) fail("$var without its $end (cut short?)");
            if (word == "$end") break;
            // A select is attached without the space: "data [3]" becomes "data[3]".
            ref += word;
            if (ref.size() > kMaxWord) fail("$var with a name of more than " + std::to_string(kMaxWord) + " characters");
        }
        uint64_t bits = 0;
        if (!toUint64(width, 0, bits) || bits == 0) fail("$var " + shown(ref) + " of width " + shown(width));
        // Limits what a header can make the reader store before any value is read.
        if (signals_.size() == kMaxVcdSignals)
            throw CaptureError(c_.path + ": the VCD header declares more than " + std::to_string(kMaxVcdSignals) +
                               " signals");
        Signal s;
        s.name = ref;
        s.scope = scope;
        // Other signals are recorded as well, so that their value changes find a declaration
        // instead of failing as unknown identifiers.
        s.logic = bits == 1 && type != "real" && type != "realtime" && type != "event";
        const int index = static_cast<int>(signals_.size());
        // For a repeated identifier the newest signal becomes the head of the chain. If signals 0,
        // 3 and 5 share "!", ids_ leads to 5, whose alias is 3, then 0, then -1.
        auto [it, fresh] = ids_.emplace(id, index);
        if (!fresh) {
            s.alias = it->second;
            it->second = index;
        }
        signals_.push_back(std::move(s));
    }

    std::string qualified(const Signal &s) const
    {
        return s.scope < 0 ? s.name : scopePaths_[static_cast<size_t>(s.scope)] + "." + s.name;
    }

    // --- Which signals are kept --------------------------------------------------------------

    void keep(int index)
    {
        // The next free bit. Callers make sure that no more than kMaxChannels signals get here, so
        // the slot stays within the level word.
        signals_[static_cast<size_t>(index)].slot = static_cast<int>(kept_.size());
        kept_.push_back(index);
    }

    // One pass over the value changes: which logic signals ever change level.
    std::vector<bool> survey()
    {
        std::vector<uint8_t> state(signals_.size(), 0);  // bit 0 level, bit 1 seen, bit 2 changed
        values([&](int index, bool level) {
            uint8_t &s = state[static_cast<size_t>(index)];
            // The first value only sets the level and doesn't count as a change. A signal that
            // reads 1, 1, 0 goes through the states 3, 3 and 6, and bit 2 in the 6 marks it as
            // changed.
            if (!(s & 2)) s = static_cast<uint8_t>(2 | level);
            else if ((s & 1) != level) s = static_cast<uint8_t>((s ^ 1) | 4);
        },
               [](uint64_t) {});
        std::vector<bool> changes(signals_.size());
        for (size_t i = 0; i < state.size(); ++i) changes[i] = state[i] & 4;
        return changes;
    }

    // Prefers signals that change, plus those the user named even if they stay constant. Slots are
    // given in the order of declaration.
    void choose(const std::vector<bool> &changes)
    {
        const std::unordered_set<std::string> names(o_.names.begin(), o_.names.end());
        std::vector<int> named, wanted;
        for (size_t i = 0; i < signals_.size(); ++i) {
            const Signal &s = signals_[i];
            if (!s.logic) continue;
            // A pin alone names the signal of that pin, as Capture::channelIndex reads it.
            const bool isNamed =
                names.count(s.name) || names.count(qualified(s)) || names.count(protocol::pinOfSignalName(s.name));
            if (isNamed) named.push_back(static_cast<int>(i));
            if (isNamed || changes[i]) wanted.push_back(static_cast<int>(i));
        }
        // The other changing signals are given up only when there are too many and the options say
        // that the names are enough. If the named ones alone exceed the limit, the error below
        // still applies.
        if (wanted.size() > kMaxChannels && o_.namesSuffice) wanted = named;
        if (wanted.size() > kMaxChannels)
            throw CaptureError(c_.path + ": " + std::to_string(wanted.size()) +
                               " logic signals change, more than the " + std::to_string(kMaxChannels) +
                               " a check can take: name the lines with --clk, --mosi, --miso and --tx");
        for (int index : wanted) keep(index);
    }

    // Kept channels by their name, or by their path through the scopes where the name is not
    // enough: named so on the command line, or shared by two kept signals.
    void name()
    {
        std::unordered_map<std::string, int> uses;
        // Counts names among the kept signals only, so a namesake that was left out doesn't force
        // a longer name. With clk kept from both top.a and top.b, the channels become "top.a.clk"
        // and "top.b.clk".
        for (int index : kept_) ++uses[signals_[static_cast<size_t>(index)].name];
        const std::unordered_set<std::string> names(o_.names.begin(), o_.names.end());
        for (int index : kept_) {
            const Signal &s = signals_[static_cast<size_t>(index)];
            const std::string full = qualified(s);
            c_.channels.push_back(uses[s.name] > 1 || (names.count(full) && !names.count(s.name)) ? full : s.name);
        }
    }

    // --- Value changes -----------------------------------------------------------------------

    // Every time stamp and every level of a logic signal, in file order.
    template <class OnLevel, class OnTime>
    void values(OnLevel onLevel, OnTime onTime)
    {
        // The parser shared by survey() and body(), so both passes accept and reject the same
        // input and differ only in their callbacks.
        std::string word, id;
        auto lookup = [&](const std::string &key) {
            auto it = ids_.find(key);
            if (it == ids_.end()) fail("value change of " + shown(key) + ", an identifier no $var declares");
            return it->second;
        };
        auto levelOf = [&](int first, bool level) {
            // Walks all signals declared under the identifier. Those wider than one bit or not
            // logic are passed over, so the callback sees logic signals only.
            for (int i = first; i >= 0; i = signals_[static_cast<size_t>(i)].alias)
                if (signals_[static_cast<size_t>(i)].logic) onLevel(i, level);
        };
        bool started = false;
        uint64_t last = 0;
        while (next(word)) {
            const char lead = word[0];
            if (lead == '#') {
                uint64_t t = 0;
                if (!toUint64(word, 1, t)) fail("time stamp " + shown(word) + " is not a decimal of at most 64 bits");
                // A repeated stamp is fine and adds to the same moment; only going back in time is
                // an error.
                if (started && t < last) fail("time stamp " + word + " before #" + std::to_string(last));
                started = true;
                last = t;
                onTime(t);
            } else if (isLevel(lead)) {
                if (word.size() == 1) fail("value " + shown(word) + " without an identifier");
                // The identifier follows the value without a space, as in "1!".
                levelOf(lookup(word.substr(1)), lead == '1');
            } else if (lead == 'b' || lead == 'B' || lead == 'r' || lead == 'R') {
                const bool vector = lead == 'b' || lead == 'B';
                if (vector && (word.size() < 2 || !std::all_of(word.begin() + 1, word.end(), isLevel)))
                    fail("vector value " + shown(word) + " is not binary");
                // Here the identifier is a word of its own. It is read and looked up for real
                // numbers too, though their value is not used.
                if (!next(id)) fail("value " + shown(word) + " without an identifier (cut short?)");
                const int first = lookup(id);
                // The last digit is the lowest bit, so "b01" sets a one-bit signal high.
                if (vector) levelOf(first, word.back() == '1');  // a one-bit signal may be written as a vector
            } else if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" || word == "$dumpoff" ||
                       word == "$end") {
                // The dump keywords only bracket ordinary value changes, which the loop handles as
                // they come.
                continue;
            } else if (word == "$comment") {
                skipSection(word);
            } else {
                fail(shown(word) + " is neither a time stamp nor a value change");
            }
        }
    }

    void body()
    {
        std::vector<LevelChange> &changes = c_.changes;
        // `levels` is the state after the last value read, `first` the stamp that becomes sample
        // 0, and `current` the sample to which values now belong.
        uint64_t levels = 0, first = 0, current = 0;
        bool started = false;
        // The levels reached at the current sample: within one sample the last value wins.
        auto commit = [&]() {
            // The first entry is stored even when all levels are low, so the list is not empty
            // once commit has run.
            if (changes.empty()) {
                changes.push_back({current, levels});
                return;
            }
            LevelChange &back = changes.back();
            if (back.levels == levels) return;
            if (back.sample == current) {
                // Several stamps can fall into one sample after downsampling. If a line rises and
                // falls again within sample 5, the entry for 5 equals the one before it and is
                // removed, so neighbouring entries always differ.
                if (changes.size() >= 2 && changes[changes.size() - 2].levels == levels) changes.pop_back();
                else back.levels = levels;
                return;
            }
            // Checked only when the list is about to grow; replacing the last entry remains
            // possible at the limit.
            if (changes.size() == kMaxChanges)
                throw CaptureError(c_.path + ": more than " + std::to_string(kMaxChanges) +
                                   " level changes, more than a capture may hold");
            changes.push_back({current, levels});
        };
        values(
            [&](int index, bool level) {
                const int slot = signals_[static_cast<size_t>(index)].slot;
                if (slot < 0) return;
                // The 1 is widened first because shifting a plain int by 32 or more is undefined.
                const uint64_t bit = uint64_t(1) << slot;
                levels = level ? levels | bit : levels & ~bit;
            },
            [&](uint64_t t) {
                // Nothing is committed at the first stamp, so values listed ahead of it count as
                // the state at sample 0.
                if (!started) {
                    started = true;
                    first = t;
                    return;
                }
                // Must come before `current` moves on: the values read so far belong to the
                // previous stamp.
                commit();
                // With a first stamp of 1000 and a factor of 41, stamp 1100 falls into sample 100
                // / 41 = 2.
                const uint64_t sample = (t - first) / c_.downsample;
                if (sample >= kMaxSamples)
                    fail("time stamp #" + std::to_string(t) + " lies " + std::to_string(sample) +
                         " samples after the first, more than the " + std::to_string(kMaxSamples) +
                         " a capture may hold");
                current = sample;
            });
        if (!started) throw CaptureError(c_.path + ": the capture holds no samples (no time stamp)");
        // The values after the last stamp have no later stamp to commit them.
        commit();
        // A final stamp without changes sets the length, otherwise the sample of the last change
        // is included: a last change at 7 gives 8 samples, and a bare stamp at 20 after it gives
        // 20.
        c_.samples = std::max(current, changes.back().sample + 1);
    }

    Capture &c_;
    const ReadOptions &o_;
    Words words_;
    double seconds_ = 0;  // the timescale
    std::vector<Signal> signals_;
    std::vector<std::string> scopePaths_;
    std::unordered_map<std::string, int> ids_;  // identifier → the last signal declared with it
    std::vector<int> kept_;                     // signal indexes by slot
};

}  // namespace

// `capture.path` must be set beforehand, as it names the file to open. Errors leave as
// CaptureError.
void readVcd(Capture &capture, const ReadOptions &options)
{
    capture.format = "VCD";
    VcdReader(capture, options).run();
}

}  // namespace check
