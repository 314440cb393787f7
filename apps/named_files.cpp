#include "apps/named_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/program.h"

namespace apps {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own bound on links in one lookup

// Where a file not yet made would be made: its folder, the final name, and whether it is known.
struct Place {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool known = false;
};

Place placeOf(std::string path)
{
    // Opening a dangling link makes its target: follow the links of the final name.
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) break;
        const std::string to(target, static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    Place place;
    const size_t slash = path.rfind('/');
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info {};
    if (place.name.empty() || place.name == "." || place.name == ".." || ::stat(folder.c_str(), &info) != 0)
        return place;
    place.device = info.st_dev;
    place.inode = info.st_ino;
    place.known = true;
    return place;
}

}  // namespace

bool sameFile(const std::string &a, const std::string &b)
{
    struct stat x {};
    struct stat y {};
    const bool aExists = ::stat(a.c_str(), &x) == 0, bExists = ::stat(b.c_str(), &y) == 0;
    if (aExists && bExists) return S_ISREG(x.st_mode) && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
    if (aExists || bExists) return false;
    const Place p = placeOf(a), q = placeOf(b);
    if (!p.known || !q.known) return a == b;  // it cannot be made anyway; its open says why
    return p.device == q.device && p.inode == q.inode && p.name == q.name;
}

void refuseSharedFiles(const std::vector<NamedFile> &files)
{
    // Inputs first, so that of an output onto an input it is the output that is named.
    std::vector<const NamedFile *> order;
    for (const NamedFile::Use use : {NamedFile::Use::input, NamedFile::Use::output})
        for (const NamedFile &f : files)
            if (f.use == use && !f.path.empty()) order.push_back(&f);
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i]->use != NamedFile::Use::output) continue;
        for (size_t j = 0; j < i; ++j) {
            if (!sameFile(order[i]->path, order[j]->path)) continue;
            const std::string &owner = order[j]->name;
            throw UsageError(order[i]->name + ": '" + order[i]->path + "' is " + owner +
                             (owner.rfind("--", 0) == 0 ? "'s file" : " file") + " too: give each its own");
        }
    }
}

int outputProblem(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace apps
