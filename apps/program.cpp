#include "apps/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "apps/flag_value.h"
#include "apps/version.h"
#include "protocol/hex.h"
#include "protocol/input_error.h"
#include "protocol/input_file.h"

namespace apps {

namespace {

// The error stays one line whatever the arguments held: control bytes are shown as \xNN.
std::string oneLine(const std::string &text) { return protocol::escapedText(text, "", true); }

constexpr size_t kHelpColumn = 19;  // where an option's description starts
constexpr size_t kHelpWidth = 100;

// `text` wrapped at kHelpWidth, each line after the first indented to `column`; a '\n' in the
// text forces a break.
std::string wrap(const std::string &text, size_t column, size_t firstUsed)
{
    std::string out;
    size_t used = firstUsed;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool firstParagraph = true;
    while (std::getline(paragraphs, paragraph)) {
        if (!firstParagraph) {
            out += "\n" + std::string(column, ' ');
            used = column;
        }
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        bool lineStart = true;
        while (words >> word) {
            if (!lineStart && used + 1 + word.size() > kHelpWidth) {
                out += "\n" + std::string(column, ' ');
                used = column;
                lineStart = true;
            }
            if (!lineStart) {
                out += ' ';
                ++used;
            }
            out += word;
            used += word.size();
            lineStart = false;
        }
    }
    return out;
}

// The name column of an option: "-h, --help", "--lines N", "PORT".
std::string entryName(const CLI::Option &option)
{
    if (option.get_positional() && option.get_lnames().empty() && option.get_snames().empty())
        return option.get_name(true);
    std::string names;
    for (const std::string &s : option.get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const std::string &l : option.get_lnames()) names += (names.empty() ? "--" : ", --") + l;
    if (option.get_items_expected_max() > 0 && !option.get_type_name().empty()) names += " " + option.get_type_name();
    return names;
}

// The house's help: the usage text, the options by group in the order they were added (help and
// version last), the footer.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        std::vector<std::string> groups;
        std::vector<const CLI::Option *> closing;
        for (const CLI::Option *o : app->get_options()) {
            if (o->get_group().empty()) continue;
            if (o == app->get_help_ptr() || o == app->get_version_ptr()) {
                closing.push_back(o);
                continue;
            }
            if (std::find(groups.begin(), groups.end(), o->get_group()) == groups.end())
                groups.push_back(o->get_group());
        }
        if (groups.empty() && !closing.empty()) groups.push_back("Options");
        std::string out = app->get_description();
        for (size_t g = 0; g < groups.size(); ++g) {
            out += "\n" + groups[g] + ":\n";
            for (const CLI::Option *o : app->get_options()) {
                if (o->get_group() == groups[g] && o != app->get_help_ptr() && o != app->get_version_ptr())
                    out += entry(*o);
            }
            if (g + 1 == groups.size())
                for (const CLI::Option *o : closing) out += entry(*o);
        }
        if (!app->get_footer().empty()) out += "\n" + app->get_footer();
        return out;
    }

private:
    static std::string entry(const CLI::Option &option)
    {
        std::string line = "  " + entryName(option);
        line += line.size() + 2 > kHelpColumn ? std::string(2, ' ') : std::string(kHelpColumn - line.size(), ' ');
        return line + wrap(option.get_description(), kHelpColumn, line.size()) + "\n";
    }
};

}  // namespace

UsageError::UsageError(const std::string &what) : protocol::InputError(oneLine(what)) {}

std::string shown(double value, const char *format)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    std::string out = text;
    const size_t e = out.find("e+");
    if (e != std::string::npos) {
        const size_t digits = out.find_first_not_of('0', e + 2);
        const std::string exponent = digits == std::string::npos ? "0" : out.substr(digits);
        out.replace(e + 1, std::string::npos, exponent);
    }
    return out;
}

BadValue notA(const std::string &value, const std::string &what) { return BadValue("'" + value + "' is not " + what); }

uint64_t wholeValue(const std::string &text, uint64_t min, uint64_t max, const std::string &what)
{
    uint64_t v;
    if (!parseWhole(text, min, max, v)) throw notA(text, what);
    return v;
}

double decimalValue(const std::string &text, double min, double max, const std::string &what)
{
    double v;
    if (!parseDecimal(text, min, max, v)) throw notA(text, what);
    return v;
}

uint64_t parseLineCount(const std::string &text)
{
    return wholeValue(text, 0, kMaxLines, "a line count from 0 (until stopped) to 1000000000");
}

const char kLinesHelp[] = "0: until stopped by Ctrl-C or a signal, with the report at the end all the same";

Program::Program(std::string name, std::string usage, std::string footer)
    : name_(std::move(name)), app_(std::move(usage), name_)
{
    app_.footer(std::move(footer));
    app_.formatter(std::make_shared<HelpFormatter>());
    app_.set_help_flag("-h,--help", "show this help");
    app_.set_version_flag("--version", version(), "show the program's name and version");
    // Flags refuse a value; values come as the command line gives them, the last one given wins.
    app_.option_defaults()->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option *Program::option(const std::string &name, const std::string &valueName, const std::string &help,
                             std::function<void(const std::string &)> take)
{
    // Named in errors by its long name: "--baud", not "-b,--baud".
    auto parse = [shown = name.substr(name.rfind(',') + 1), take = std::move(take)](const std::string &value) {
        try {
            take(value);
        } catch (const UsageError &) {
            throw;
        } catch (const protocol::InputError &e) {
            throw UsageError(shown + ": " + e.what());
        }
    };
    return app_.add_option_function<std::string>(name, parse, help)
        ->type_name(valueName)
        ->trigger_on_parse()
        ->group(group_);
}

CLI::Option *Program::flag(const std::string &name, bool &set, const std::string &help)
{
    return app_.add_flag(name, set, help)->group(group_);
}

CLI::Option *Program::positionals(const std::string &name, const std::string &help,
                                  const std::function<void(const std::vector<std::string> &)> &take)
{
    return app_.add_option_function<std::vector<std::string>>(name, take, help)->group(help.empty() ? "" : group_);
}

// CLI11 takes "--flag=" and "--flag=true" as the flag given, and "--option=" as an option still
// waiting for its value: both would pass what the house refuses. Here, where each option's
// arity is known, a flag given a value is refused, a value missing at the end is named, and
// "--option=value" becomes two arguments, so an empty value stays empty.
std::vector<std::string> Program::splitValues(const std::vector<std::string> &args) const
{
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            out.push_back(arg);
            continue;
        }
        std::string name = arg;
        bool inlineValue = false;
        std::string value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const CLI::Option *option = app_.get_option_no_throw(name);
        if (!option) {
            out.push_back(arg);  // CLI11 names what it does not know
            continue;
        }
        out.push_back(name);
        if (option->get_items_expected_max() == 0) {
            if (inlineValue) throw UsageError(flagValueError(name));
            continue;
        }
        if (inlineValue) {
            out.push_back(value);
        } else if (i + 1 < args.size()) {
            out.push_back(args[++i]);
        } else {
            throw UsageError(name + ": missing value");
        }
    }
    return out;
}

Program::Parsed Program::parse(const std::vector<std::string> &args)
{
    std::vector<std::string> reversed = splitValues(args);
    std::reverse(reversed.begin(), reversed.end());
    try {
        app_.parse(reversed);
    } catch (const CLI::CallForHelp &) {
        return Parsed::help;
    } catch (const CLI::CallForVersion &) {
        return Parsed::version;
    } catch (const CLI::ExtrasError &) {
        // Its message lists every extra argument over two lines; the house names the first.
        const std::vector<std::string> extras = app_.remaining();
        throw UsageError((extras.empty() ? std::string("an argument") : extras.front()) +
                         ": unknown option (see --help)");
    } catch (const CLI::ParseError &e) {
        throw UsageError(e.what());  // none other is expected of the house's options
    }
    for (const std::function<void()> &check : checks_) check();
    refuseSharedFiles(namedFiles());
    return Parsed::run;
}

std::vector<NamedFile> Program::namedFiles() const
{
    std::vector<NamedFile> all;
    for (const auto &named : files_) {
        std::vector<NamedFile> some = named();
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

std::string Program::help() const { return app_.help(); }

std::string Program::version() const { return name_ + " " + RANVALE_VERSION; }

int Program::fail(const std::string &message, int status) const
{
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), oneLine(message).c_str());
    return status;
}

bool Program::outputWritten()
{
    // A write that failed before this flush left its reason in errno, unless the flush fails anew.
    const int earlier = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    const int reason = errno ? errno : earlier;
    if (!outputReported_) {
        fail(std::string("writing standard output failed") + (reason ? std::string(": ") + std::strerror(reason) : ""),
             1);
        outputReported_ = true;
    }
    return false;
}

int Program::run(int argc, char **argv, const std::function<int()> &body)
{
    // A reader gone away is a failed write like any other, reported, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    int status;
    try {
        const Parsed parsed = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
        // A file opened later would take the closed descriptor's place and receive the output.
        if (fcntl(STDOUT_FILENO, F_GETFD) == -1) return fail("standard output is closed", 1);
        if (parsed != Parsed::run) {
            errno = 0;
            std::fputs((parsed == Parsed::help ? help() : version() + "\n").c_str(), stdout);
            return outputWritten() ? 0 : 1;
        }
        status = body();
    } catch (const protocol::InputError &e) {
        status = fail(e.what(), 2);
    } catch (const protocol::Interrupted &e) {
        status = fail(e.what(), 128 + e.signal());
    } catch (const std::exception &e) {
        status = fail(e.what(), 1);
    }
    if (!outputWritten() && status == 0) status = 1;
    return status;
}

}  // namespace apps
