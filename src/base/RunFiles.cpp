#include "base/RunFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Identity {
    dev_t dev;
    ino_t ino;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Identity> files;
    std::vector<std::string> dirs;
    bool removed = false;
};

Registry& registry() {
    // Never destroyed: removal may run from a quick_exit handler while
    // other threads still create files.
    static Registry* r = new Registry;
    return *r;
}

bool removeIfSame(const std::string& path, const Identity& id) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev != id.dev || st.st_ino != id.ino) return false;
    return unlink(path.c_str()) == 0;
}

}  // namespace

int openCreated(const std::string& path, int flags, unsigned mode) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.removed) {
        errno = ECANCELED;
        return -1;
    }
    int fd = ::open(path.c_str(), flags, mode_t(mode));
    if (fd < 0) return -1;
    int err = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) r.files[path] = Identity{st.st_dev, st.st_ino};
    errno = err;
    return fd;
}

FILE* fopenCreated(const std::string& path) {
    int fd = openCreated(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

void noteCreatedDir(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.removed) r.dirs.push_back(path);
}

int removeCreatedFiles() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.removed = true;
    int count = 0;
    for (const auto& [path, id] : r.files)
        if (removeIfSame(path, id)) ++count;
    r.files.clear();
    for (auto it = r.dirs.rbegin(); it != r.dirs.rend(); ++it) rmdir(it->c_str());
    r.dirs.clear();
    return count;
}
