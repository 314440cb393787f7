/*
 * Turns a run's record into a coverage file and a profile, each produced only when its path is
 * set. open() creates the files and must succeed before finish(), which closes the record, writes
 * coverage and then the profile, and adds a report line for each. The destructor deletes an output
 * that never got marked as written.
 */
#include "emu/run_insight.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace emu {

// record_ takes its ranges from map_, so map_ has to be declared, and thus initialised, before it.
RunInsight::RunInsight(const Image &image, InsightFiles files)
    : files_(std::move(files)), map_(SourceMap::read(image)), record_(image, map_.functionRanges(), map_.inlineLayout())
{}

RunInsight::~RunInsight()
{
    auto drop = [](const std::string &path, bool written) {
        std::error_code ec;
        // A device such as /dev/null is no regular file and stays; the error_code overloads keep
        // filesystem errors from throwing out of the destructor.
        if (!written && !path.empty() && std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
    };
    drop(files_.coverage, coverageWritten_);
    drop(files_.profile, profileWritten_);
}

bool RunInsight::open(std::string &error)
{
    auto create = [&error](std::ofstream &stream, const std::string &path, const char *option) {
        if (path.empty()) return true;
        stream.open(path, std::ios::binary | std::ios::trunc);
        if (stream) return true;
        error = std::string(option) + ": cannot write '" + path + "': " + std::strerror(errno);
        return false;
    };
    return create(coverage_, files_.coverage, "--coverage") && create(profile_, files_.profile, "--profile");
}

bool RunInsight::finish(std::string &report, std::string &error)
{
    record_.close();
    auto done = [&error](std::ofstream &stream, const std::string &path, const char *option) {
        // Closing flushes what is still buffered, so a full disk may show only now: the stream is
        // tested afterwards.
        stream.close();
        if (stream) return true;
        error = std::string(option) + ": writing '" + path + "' failed" + (errno ? std::string(": ") + std::strerror(errno) : "");
        return false;
    };
    errno = 0;  // a write that fails leaves its reason for the message
    if (!files_.coverage.empty()) {
        const CoverageSummary s = writeLcov(coverage_, map_, record_, "");
        if (!done(coverage_, files_.coverage, "--coverage")) return false;
        coverageWritten_ = true;
        report += "  coverage      " + files_.coverage + ": " + describeCoverage(s) + "\n";
    }
    if (!files_.profile.empty()) {
        errno = 0;
        const ProfileSummary s = writeCallgrind(profile_, map_, record_, files_.command);
        if (!done(profile_, files_.profile, "--profile")) return false;
        profileWritten_ = true;
        report += "  profile       " + files_.profile + ": " + describeProfile(s) + "\n";
    }
    return true;
}

}  // namespace emu
