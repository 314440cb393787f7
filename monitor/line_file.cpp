/*
 * Writes text through a C stream, flushing after every write, and turns failures into messages
 * built from the option, the path and errno. open() must succeed before write().
 */
#include "monitor/line_file.h"

#include <cerrno>
#include <cstring>

namespace monitor {

LineFile::~LineFile()
{
    if (file_) std::fclose(file_);
}

bool LineFile::fail(std::string &error)
{
    error = option_ + " " + path_ + ": " + std::strerror(errno);
    return false;
}

bool LineFile::open(const std::string &path, const std::string &head, std::string &error)
{
    path_ = path;
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) return fail(error);
    if (!write(head, error)) {
        // write() has already put the reason into `error`, so the fclose() below cannot spoil the
        // errno it came from.
        writeFailed_ = true;
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

bool LineFile::write(const std::string &text, std::string &error)
{
    if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0) return fail(error);
    return true;
}

bool LineFile::close(std::string &error)
{
    if (!file_) return true;
    const int rc = std::fclose(file_);
    // fclose() gives up the stream even when it fails, so the pointer is cleared before the result
    // is judged.
    file_ = nullptr;
    return rc == 0 || fail(error);
}

}  // namespace monitor
