// A text file written a line at a time and flushed after each, so that nothing written is lost when
// the program stops: the shared core of the monitor's CSV and capture files.
#ifndef MONITOR_LINE_FILE_H
#define MONITOR_LINE_FILE_H

#include <cstdio>
#include <string>

namespace monitor {

class LineFile {
public:
    // `option` names the file in errors: "--csv run.csv: No space left on device".
    explicit LineFile(std::string option) : option_(std::move(option)) {}
    ~LineFile();
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;

    // Creates the file and writes its head; on failure says why in `error`. writeFailed() then
    // tells a file that would not take the head (a fault) from one that could not be created.
    bool open(const std::string &path, const std::string &head, std::string &error);
    bool write(const std::string &text, std::string &error);
    bool close(std::string &error);
    bool isOpen() const { return file_ != nullptr; }
    bool writeFailed() const { return writeFailed_; }

private:
    bool fail(std::string &error);

    std::string option_;
    std::string path_;
    FILE *file_ = nullptr;
    bool writeFailed_ = false;
};

}  // namespace monitor

#endif
