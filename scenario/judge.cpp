/*
 * Holds a scenario's expectations against a run while it happens and gives one result for each,
 * plus one for the run itself. Bytes enter through byte(), which searches them for text and feeds
 * the diagnoser and the line decoder; decoded lines go on to line(), and register uses come in
 * through registerUse(). Whichever step settles an expectation first does so through decide(), and
 * that decision stands. finish() must follow the last byte and settles what is still open, except
 * expectations on ranvale_check, which checked() settles afterwards using the end time finish()
 * stored.
 */
#include "scenario/judge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "protocol/counted.h"
#include "protocol/hex.h"
#include "protocol/input_file.h"
#include "protocol/line.h"
#include "protocol/timing.h"
#include "sim/run.h"

namespace scenario {

namespace {

using Kind = Expectation::Kind;

std::string at(double seconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// A pass period in seconds, a byte interval in milliseconds.
std::string span(Kind kind, double seconds)
{
    // One character gap, 1,000,000 cycles at 24 MHz, reads "41.667 ms"; one pass of 41,806,000
    // cycles reads "1.741917 s".
    char text[48];
    if (kind == Kind::byteInterval) std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    else std::snprintf(text, sizeof text, "%.6f s", seconds);
    return text;
}

std::string metres(double m)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.6g m", m);
    return text;
}

std::string shown(const std::string &text) { return "'" + protocol::escapedText(text, "'", true) + "'"; }

std::string tolerance(const Expectation &e)
{
    // A relative amount is a fraction, so 0.01 reads "1 %". An absolute one takes the unit of what
    // it bounds: metres for distances, otherwise the unit span() picks for the kind.
    char text[48];
    if (e.tolerance.relative) std::snprintf(text, sizeof text, "%g %%", e.tolerance.amount * 100);
    else if (e.kind == Kind::line || e.kind == Kind::lines) return metres(e.tolerance.amount);
    else return span(e.kind, e.tolerance.amount);
    return text;
}

double nominal(const Expectation &e)
{
    // A time given in the scenario wins; zero stands for none given, and the board's own figure is
    // used: the pass period, or the character gap for byte intervals.
    if (e.seconds > 0) return e.seconds;
    return e.kind == Kind::period ? protocol::kPassSeconds : protocol::secondsOf(protocol::kCharGapCycles);
}

// What line N showed, or why it shows no distance.
std::string lineShows(const monitor::Line &line, size_t number)
{
    const std::string head = "line " + std::to_string(number) + " at " + at(line.seconds);
    // The first two bytes, the CR LF of a line, are left out of the quotation. The min() keeps
    // substr() from throwing on a line shorter than that.
    if (!line.valid())
        return head + " is no distance line (" + monitor::verdictName(line.verdict) + "): " +
               shown(line.bytes.substr(std::min(line.bytes.size(), size_t(2))));
    return head + " shows " + line.number;
}

}  // namespace

const char kRunCase[] = "the run";

const char *outcomeName(Result::Outcome outcome)
{
    switch (outcome) {
    case Result::Outcome::met: return "met";
    case Result::Outcome::failed: return "FAILED";
    case Result::Outcome::error: return "ERROR";
    }
    return "?";
}

// Each Open keeps a pointer into the caller's `scenario.expectations`, so that scenario must
// outlive the judge and its list must not change. The order of `open_` is the scenario's order,
// which results() keeps.
Judge::Judge(const Scenario &scenario)
    : scenario_(scenario), start_(std::chrono::steady_clock::now()), diagnoser_(scenario.diagnosis)
{
    for (const Expectation &e : scenario.expectations) {
        Open o;
        o.e = &e;
        o.result.name = e.name;
        o.result.kind = kindKey(e.kind);
        o.result.fileLine = e.fileLine;
        open_.push_back(std::move(o));
    }
    run_.name = kRunCase;
    run_.kind = "run";
}

// The first decision is final: later calls return at once, so callers may report again without
// harm. `failed_` is told only of failures, not of errors, and only after the result is completely
// filled in. The run's own result does not pass through here.
void Judge::decide(Open &o, Result::Outcome outcome, double seconds, const std::string &message)
{
    if (o.decided) return;
    o.decided = true;
    o.result.outcome = outcome;
    o.result.seconds = seconds;
    o.result.message = message;
    o.result.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (outcome == Result::Outcome::failed && failed_) failed_(o.result);
}

void Judge::byte(const sim::TimedByte &b)
{
    if (over_) return;
    // A byte exactly at the duration still counts. The first one past it closes the judge to bytes
    // and register uses for good.
    if (b.seconds > scenario_.durationSeconds) {
        over_ = true;
        return;
    }
    std::vector<monitor::Diagnosis> found;
    diagnoser_.tick(b.seconds, found);
    diagnoser_.bytes(1, b.seconds);
    for (const monitor::Diagnosis &d : found) finding(d);

    for (Open &o : open_) {
        if (o.decided) continue;
        if (o.e->kind == Kind::appears || o.e->kind == Kind::never) text(o, b);
        // Any byte past the end of the span closes it, whether or not it completes a line. This
        // comes before the decoder sees the byte, so a line ending after `to` cannot slip in.
        if (o.e->kind == Kind::lines && b.seconds > o.e->to) closeSpan(o);  // its span is over
    }

    // The time is stored before the decoder gets the byte, because a line completed by this very
    // byte makes line() read the times at once. Keeping 37 of them covers exactly one line.
    byteTimes_.push_back(b.seconds);
    if (byteTimes_.size() > protocol::kLineBytes) byteTimes_.pop_front();
    std::vector<monitor::Line> lines;
    decoder_.add(b.value, b.seconds, lines);
    for (const monitor::Line &l : lines) line(l);
}

void Judge::text(Open &o, const sim::TimedByte &b)
{
    const std::string &wanted = o.e->text;
    // The tail is a sliding window as long as the wanted text, so a match is found wherever it
    // starts, across line ends too. For "Obj1" the stream "P1 Obj1" leaves "Obj1" in the window at
    // its last byte. One match settles both kinds: it meets `appears` and fails `never`.
    o.tail.push_back(static_cast<char>(b.value));
    if (o.tail.size() > wanted.size()) o.tail.erase(0, o.tail.size() - wanted.size());
    if (o.tail != wanted) return;
    const std::string message = shown(wanted) + " appeared at " + at(b.seconds);
    decide(o, o.e->kind == Kind::appears ? Result::Outcome::met : Result::Outcome::failed, b.seconds, message);
}

// The diagnoser is given every line, but one that is not complete is neither numbered nor judged.
// A complete line that shows no valid distance does take a number, so it can fail an expectation
// on that line.
void Judge::line(const monitor::Line &l)
{
    std::vector<monitor::Diagnosis> found;
    diagnoser_.line(l, found);
    for (const monitor::Diagnosis &d : found) finding(d);
    if (!l.complete()) return;
    ++lineCount_;
    for (Open &o : open_) {
        if (o.decided) continue;
        switch (o.e->kind) {
        case Kind::line:
        case Kind::lines: lineFor(o, l, lineCount_); break;
        case Kind::period:
            // Measured from the end of the previous complete line to the end of this one, so the
            // first line only sets the starting point. Ends at 1.742 s and 3.484 s give 1.742 s.
            if (haveLineEnd_) interval(o, l.seconds - lastLineEnd_, l.seconds, "to line " + std::to_string(lineCount_));
            break;
        // 37 arrival times give 36 intervals. The loop stops as soon as one is out of tolerance,
        // since interval() then decides the expectation.
        case Kind::byteInterval:
            // The line's own characters: the last 37 of the stream.
            for (size_t i = 1; i < byteTimes_.size() && !o.decided; ++i)
                interval(o, byteTimes_[i] - byteTimes_[i - 1], byteTimes_[i],
                         "between characters " + std::to_string(i) + " and " + std::to_string(i + 1) + " of line " +
                             std::to_string(lineCount_));
            break;
        default: break;
        }
    }
    // Stored only after the loop above, which still needs the end of the previous line.
    haveLineEnd_ = true;
    lastLineEnd_ = l.seconds;
}

void Judge::lineFor(Open &o, const monitor::Line &l, size_t number)
{
    const Expectation &e = *o.e;
    if (e.kind == Kind::line && number != e.lineNumber) return;
    // Both ends of the span belong to it, and a line is placed by the time its last byte arrived.
    if (e.kind == Kind::lines && (l.seconds < e.from || l.seconds > e.to)) return;
    std::string shows = lineShows(l, number);
    bool ok = l.valid();
    // By text, the number must match character for character; otherwise its value is compared.
    // Against an expected 1.2 m, a line showing 1.19981 is 0.00019 m off and passes when the
    // tolerance is at least that.
    if (ok && e.byText) {
        ok = l.number == e.text;
        if (!ok) shows += ", not " + e.text;
    } else if (ok) {
        const double off = std::fabs(l.distance - e.distance);
        ok = off <= e.tolerance.around(e.distance);
        if (!ok) shows += " m, " + metres(off) + " from " + metres(e.distance) + ", beyond ± " + tolerance(e);
    }
    if (!ok) return decide(o, Result::Outcome::failed, l.seconds, shows);
    ++o.seen;
    // A single line is settled here. A span only counts its good line and stays open, as a later
    // line in it may still fail.
    if (e.kind == Kind::line) decide(o, Result::Outcome::met, l.seconds, shows);
}

// A bad line would have settled the expectation already, so the lines counted here were all right.
// A span without any line fails rather than passing for want of evidence. The result carries the
// span's end as its time, not the moment of the call.
void Judge::closeSpan(Open &o)
{
    const Expectation &e = *o.e;
    if (o.seen == 0)
        return decide(o, Result::Outcome::failed, e.to, "no line between " + at(e.from) + " and " + at(e.to));
    decide(o, Result::Outcome::met, e.to,
           protocol::counted(o.seen, "line", "lines") + " between " + at(e.from) + " and " + at(e.to) +
               ", each showing " + (e.byText ? e.text : metres(e.distance) + " ± " + tolerance(e)));
}

void Judge::interval(Open &o, double interval, double seconds, const std::string &where)
{
    const Expectation &e = *o.e;
    const double expected = nominal(e);
    // One interval outside the margin fails the expectation; one exactly on it passes. With 41.667
    // ms expected and a margin of 0.417 ms, 42.0 ms is accepted and 42.1 ms is not.
    if (std::fabs(interval - expected) > e.tolerance.around(expected))
        return decide(o, Result::Outcome::failed, seconds,
                      "the interval " + where + " (at " + at(seconds) + ") is " + span(e.kind, interval) + ", not " +
                          span(e.kind, expected) + " ± " + tolerance(e));
    // The first interval seeds both extremes, which finish() quotes when none has strayed.
    o.low = o.seen == 0 ? interval : std::min(o.low, interval);
    o.high = o.seen == 0 ? interval : std::max(o.high, interval);
    ++o.seen;
}

void Judge::finding(const monitor::Diagnosis &d)
{
    for (Open &o : open_) {
        // Register findings are passed over here, since registerUse() and finish() settle them by
        // rule. For the others, the first firing decides either way: met when it was expected to
        // fire, failed when it was expected not to.
        if (o.decided || o.e->kind != Kind::finding || o.e->registerFinding || o.e->finding != d.finding) continue;
        const std::string message = "fired at " + at(d.seconds) + ": " + monitor::findingText(d.finding) +
                                    (d.detail.empty() ? "" : " (" + d.detail + ")");
        decide(o, o.e->fires ? Result::Outcome::met : Result::Outcome::failed, d.seconds, message);
    }
}

// The counterpart of finding() for register rules, under the same time limit as byte(). A rule
// that never comes through here is settled in finish() from the run's totals.
void Judge::registerUse(const simboard::RegisterUse &first, double seconds)
{
    if (over_ || seconds > scenario_.durationSeconds) return;
    for (Open &o : open_) {
        if (o.decided || o.e->kind != Kind::finding || !o.e->registerFinding || o.e->rule != first.rule) continue;
        decide(o, o.e->fires ? Result::Outcome::met : Result::Outcome::failed, seconds,
               std::string(simboard::registerRuleKey(first.rule)) + " fired at " + at(seconds) + ": " +
                   sim::describeRegisterUse(first));
    }
}

void Judge::finish(const RunEnding &ending)
{
    // Capped at the duration, because nothing after it was judged. The run's own result keeps the
    // real end time.
    end_ = std::min(ending.seconds, scenario_.durationSeconds);
    std::vector<monitor::Diagnosis> found;
    // The diagnoser's last findings are handed on before the open expectations are settled below;
    // otherwise one that fires only at the end would be taken for one that did not.
    diagnoser_.tick(end_, found);
    diagnoser_.finish(end_, found);  // a run that was all fault values is named, as the monitor names it
    for (const monitor::Diagnosis &d : found) finding(d);

    const std::string in = " in " + at(end_);
    const std::string by = "by " + at(end_) + ", ";
    run_.seconds = ending.seconds;
    run_.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Register use the part forbids mars the run unless an expectation names its rule.
    std::vector<std::string> faults = ending.faults;
    for (simboard::RegisterRule rule : simboard::kRegisterRuleList) {
        // The rule's value is the index into both `registerUses` and `registerText`, so those must
        // keep the order of the enumeration.
        const size_t i = static_cast<size_t>(rule);
        if (ending.registerUses[i] > 0 && !scenario_.expects(rule))
            faults.push_back("register use the part forbids: " + ending.registerText[i]);
    }
    const bool interrupted = !ending.interruptedBy.empty();
    const bool outputFailed = !ending.outputFault.empty();
    // The run did not go its course; an output that failed only at its end leaves the evidence whole.
    const bool cut = interrupted || (outputFailed && ending.seconds < scenario_.durationSeconds);
    // The first matching case names the run: an interruption hides an output fault, and either
    // hides the faults found. Faults in turn come before a mere early stop. Only a run that
    // reached its duration with none of these is met.
    if (interrupted) {
        run_.outcome = Result::Outcome::error;
        run_.message = "interrupted by " + ending.interruptedBy + " at " + at(ending.seconds);
    } else if (outputFailed) {
        run_.outcome = Result::Outcome::error;
        // An output failing midway reads "stopped at 2.000 s: ..."; one failing at the end reads
        // "ran to 5.000 s, then ...". Both are errors, but only the first is a cut that leaves
        // expectations undecided.
        run_.message = (cut ? "stopped at " : "ran to ") + at(ending.seconds) + (cut ? ": " : ", then ") + ending.outputFault;
    } else if (!faults.empty()) {
        run_.outcome = Result::Outcome::failed;
        run_.message = faults.front();
        for (size_t i = 1; i < faults.size(); ++i) run_.message += "; " + faults[i];
    } else if (ending.seconds < scenario_.durationSeconds) {
        run_.outcome = Result::Outcome::failed;
        run_.message = "the run stopped at " + at(ending.seconds) + ", before its " + at(scenario_.durationSeconds);
    } else {
        run_.outcome = Result::Outcome::met;
        run_.message = protocol::counted(ending.lines, "line", "lines") + in + " of virtual time, no fault";
    }

    for (Open &o : open_) {
        if (o.decided) continue;
        const Expectation &e = *o.e;
        // Expectations already decided keep their result; the open ones become errors and not
        // failures, because the evidence stops short of an answer.
        if (cut) {
            decide(o, Result::Outcome::error, end_,
                   interrupted ? "not decided: the run was interrupted at " + at(end_)
                               : "not decided: the run stopped at " + at(end_) + " on an output that failed");
            continue;
        }
        switch (e.kind) {
        // The line with this number would have settled the expectation in lineFor(), so still
        // being open means the run never got that far.
        case Kind::line:
            decide(o, Result::Outcome::failed, end_,
                   "the run sent " + protocol::counted(lineCount_, "line", "lines") + in + ": no line " +
                       std::to_string(e.lineNumber));
            break;
        case Kind::lines:
            // No later byte may have come to close the span, so it is closed here, provided the
            // run lasted to its end. A run that ended sooner fails it, however good its lines were
            // so far.
            if (end_ < e.to)
                decide(o, Result::Outcome::failed, end_, "the run ended at " + at(end_) + ", before " + at(e.to));
            else closeSpan(o);
            break;
        case Kind::appears:
            decide(o, Result::Outcome::failed, end_, shown(e.text) + " did not appear" + in);
            break;
        case Kind::never: decide(o, Result::Outcome::met, end_, shown(e.text) + " did not appear" + in); break;
        case Kind::finding:
            // The run's totals decide, so the answer does not depend on registerUse() having been
            // called. Firing and being expected to fire must agree: a rule that stayed quiet meets
            // `fires` false.
            if (e.registerFinding) {
                const size_t i = static_cast<size_t>(e.rule);
                const bool fired = ending.registerUses[i] > 0;
                decide(o, fired == e.fires ? Result::Outcome::met : Result::Outcome::failed, end_,
                       fired ? ending.registerText[i] + in
                             : std::string(simboard::registerRuleKey(e.rule)) + " did not fire" + in);
                break;
            }
            decide(o, e.fires ? Result::Outcome::failed : Result::Outcome::met, end_,
                   std::string(monitor::findingKey(e.finding)) + " did not fire" + in);
            break;
        case Kind::period:
        case Kind::byteInterval:
            // Without a single interval nothing was measured, and that counts as a failure, not as
            // a pass.
            if (o.seen == 0)
                decide(o, Result::Outcome::failed, end_,
                       std::string(e.kind == Kind::period ? "fewer than two lines" : "no line") + in + ": no interval");
            else
                decide(o, Result::Outcome::met, end_,
                       by + protocol::counted(o.seen, "interval", "intervals") + " from " + span(e.kind, o.low) +
                           " to " + span(e.kind, o.high) + ", within " + span(e.kind, nominal(e)) + " ± " +
                           tolerance(e));
            break;
        case Kind::check:
            // The checker's report comes next, unless an output failed: then it is not run.
            if (outputFailed) decide(o, Result::Outcome::error, end_, "not decided: ranvale_check is not run after an output failed");
            break;
        }
    }
}

// Settles the expectations that finish() left for the checker. Without this call they stay open,
// and results() gives them as errors.
void Judge::checked(const CheckerReport &report)
{
    for (Open &o : open_) {
        if (o.decided || o.e->kind != Kind::check) continue;
        const Expectation &e = *o.e;
        // Asked before `ran`, which is false for an interrupted checker too; the other way round,
        // the message would blame the trace and leave the signal out.
        if (report.interruptedBy) {
            decide(o, Result::Outcome::error, end_,
                   "not decided: ranvale_check was interrupted by " + protocol::signalName(report.interruptedBy));
            continue;
        }
        if (!report.ran) {
            decide(o, Result::Outcome::error, end_, "ranvale_check could not judge the trace: " + report.error);
            continue;
        }
        std::vector<const CheckOutcome *> judged;
        std::string missing;
        // An empty list in the scenario stands for every check in the report.
        if (e.checks.empty()) {
            for (const CheckOutcome &c : report.checks) judged.push_back(&c);
        } else {
            for (const std::string &id : e.checks) {
                const CheckOutcome *c = report.find(id);
                if (c) judged.push_back(c);
                else missing += (missing.empty() ? "" : ", ") + id;
            }
        }
        // An id the report does not hold makes the expectation an error, even if another named
        // check failed, and the message lists the ids that exist.
        if (!missing.empty()) {
            std::string known;
            for (const CheckOutcome &c : report.checks) known += (known.empty() ? "" : ", ") + c.id;
            decide(o, Result::Outcome::error, end_, "ranvale_check has no check " + missing + " (its checks: " + known + ")");
            continue;
        }
        // A named check must pass; of all of them, none may fail (as ranvale_check's own status says);
        // a trace expected not to hold must fail one of them.
        const CheckOutcome *failed = nullptr;
        // The cases part over a verdict of "absent". Naming "frames" and "timing.period" with the
        // second absent fails a trace that should hold; with no names given, the absent check is
        // let through. For a trace expected not to hold, absence proves nothing and only "fail"
        // counts.
        for (const CheckOutcome *c : judged)
            if (c->verdict == "fail" || (e.holds && !e.checks.empty() && c->verdict != "pass")) {
                failed = c;
                break;
            }
        std::string names;
        for (const CheckOutcome *c : judged) names += (names.empty() ? "" : ", ") + c->id;
        const char *pass = judged.size() == 1 && !e.checks.empty() ? " passes" : " pass";
        if (failed) {
            // The time of the first deviation is used when the checker gave one, so the result
            // points at the spot in the trace; otherwise it is the end of the run.
            const double when = failed->deviates ? failed->seconds : end_;
            std::string message = "ranvale_check: " + failed->id + " " + (failed->verdict == "fail" ? "FAIL" : "not in the trace") +
                                  (failed->summary.empty() ? "" : ": " + failed->summary);
            if (failed->deviates) message += "; first at " + at(failed->seconds) + " of the trace: " + failed->deviation;
            else message += " in " + at(end_);
            // A failed check is the wanted outcome when the trace is expected not to hold; the
            // branch below turns round the same way, so a trace with nothing wrong then fails.
            decide(o, e.holds ? Result::Outcome::failed : Result::Outcome::met, when, message);
        } else {
            decide(o, e.holds ? Result::Outcome::met : Result::Outcome::failed, end_,
                   "ranvale_check: " + (e.checks.empty() ? "every check (" + names + ")" : names) + pass + " in " +
                       at(end_));
        }
    }
}

std::vector<Result> Judge::results() const
{
    // The run's own result comes first, then the expectations in scenario order.
    std::vector<Result> all = {run_};
    for (const Open &o : open_) {
        Result r = o.result;
        // Only the copy is marked, so asking for results during a run leaves the expectation open
        // to be decided later.
        if (!o.decided) {
            r.outcome = Result::Outcome::error;
            r.message = "not decided";
        }
        all.push_back(r);
    }
    return all;
}

// The run's own result counts as well, and so does anything still undecided, which results() gives
// as an error. Before finish() and, where needed, checked(), open expectations therefore make this
// false.
bool Judge::allMet() const
{
    for (const Result &r : results())
        if (r.outcome != Result::Outcome::met) return false;
    return true;
}

}  // namespace scenario
