#include "base/RunFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// One created file or directory. Entries form a list that only grows at its
// head and is never freed, so a signal handler can walk it without a lock.
struct Entry {
    char* path;
    dev_t dev;
    ino_t ino;
    bool dir;
    Entry* next;
};

std::atomic<Entry*> head{nullptr};
// Set once removal begins, by either path.
std::atomic<bool> removing{false};

// Serialises creation against removeCreatedFiles; `removed` under it.
std::mutex& createMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: used at exit
    return *m;
}
bool removed = false;

void push(const std::string& path, dev_t dev, ino_t ino, bool dir) {
    auto* e = new Entry{strdup(path.c_str()), dev, ino, dir, head.load()};
    if (!e->path) {
        delete e;
        return;
    }
    while (!head.compare_exchange_weak(e->next, e)) {
    }
}

// Async-signal-safe: lstat and unlink only.
bool removeIfSame(const char* path, dev_t dev, ino_t ino) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev != dev || st.st_ino != ino) return false;
    return unlink(path) == 0;
}

// Async-signal-safe. The list runs latest first, so a directory comes after
// the files created in it.
int removeAll() {
    int count = 0;
    for (Entry* e = head.load(); e; e = e->next) {
        if (e->dir)
            rmdir(e->path);
        else if (removeIfSame(e->path, e->dev, e->ino))
            ++count;
    }
    return count;
}

}  // namespace

int openCreated(const std::string& path, int flags, unsigned mode) {
    std::lock_guard<std::mutex> lock(createMutex());
    if (removed) {
        errno = ECANCELED;
        return -1;
    }
    int fd = ::open(path.c_str(), flags, mode_t(mode));
    if (fd < 0) return -1;
    int err = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        push(path, st.st_dev, st.st_ino, false);
        // A signal handler is removing the run's files: this one goes too.
        if (removing.load()) removeIfSame(path.c_str(), st.st_dev, st.st_ino);
    }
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

void noteCreatedDir(const std::string& path) { push(path, 0, 0, true); }

int removeCreatedFiles() {
    std::lock_guard<std::mutex> lock(createMutex());
    removed = true;
    removing = true;
    return removeAll();
}

void removeCreatedFilesInSignalHandler() {
    removing = true;
    removeAll();
}
