// The files a program's command line names, each as an input the run reads or an output it
// writes, and the rule every program keeps: no output lands on another file of the run. An output
// onto an input would overwrite what the run reads; two outputs onto one file would lose one.
#ifndef APPS_NAMED_FILES_H
#define APPS_NAMED_FILES_H

#include <string>
#include <vector>

namespace apps {

struct NamedFile {
    enum class Use { input, output };
    // "--vcd", or for a file no option names, what it is ("the capture", "the scenario's scene").
    std::string name;
    std::string path;  // as given; empty: not given
    Use use = Use::input;
};

inline NamedFile inputFile(std::string name, std::string path)
{
    return {std::move(name), std::move(path), NamedFile::Use::input};
}
inline NamedFile outputFile(std::string name, std::string path)
{
    return {std::move(name), std::move(path), NamedFile::Use::output};
}

// Two names of one file as the system resolves them. Of files that exist: the same device and
// inode, through symbolic and hard links alike, regular files only (a device such as /dev/null
// may take several outputs). Of files yet to be made: the same folder (its device and inode) and
// the same final name, a link to a file yet to be made followed to where it would make it.
bool sameFile(const std::string &a, const std::string &b);

// Throws UsageError "--vcd: 'x.elf' is --elf's file too: give each its own" for the first output
// that names an input or an output before it; inputs may share a file.
void refuseSharedFiles(const std::vector<NamedFile> &files);

// 0 when a file can be written at `path` (an existing one it may open for writing, or a new one in
// its folder); otherwise the errno that stops it (EISDIR for a folder). Asks, creates nothing.
int outputProblem(const std::string &path);

}  // namespace apps

#endif
