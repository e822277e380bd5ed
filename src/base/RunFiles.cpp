#include "base/RunFiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/BgzfStream.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/RunEndingSignals.h"
#include "base/WriteWhole.h"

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
// Set by the signal handler's removal: the signal ends the process.
std::atomic<bool> signalled{false};
// What becomes of the files: still open, claimed for removal (by a signal
// handler or a failure), or kept as the run's results. Decided once.
enum FilesFate : int { kFilesOpen, kFilesClaimed, kFilesKept };
std::atomic<int> fate{kFilesOpen};
// Files between their open and their noting (or self-removal): a signal
// handler waits for them before the process ends.
std::atomic<int> creating{0};

// Serialises creation against removeCreatedFiles; `removed` under it.
std::mutex& createMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: used at exit
    return *m;
}
bool removed = false;

// The list of what the run made (openCreatedList), open from start-up until
// appendCreatedList; -1 when none was named.
int createdListFd = -1;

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

// Async-signal-safe: lstat and rmdir only; a directory that still holds
// anything stays.
void removeDirIfSame(const char* path, dev_t dev, ino_t ino) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev != dev || st.st_ino != ino) return;
    rmdir(path);
}

// Async-signal-safe. The list runs latest first, so a directory comes after
// the files created in it.
int removeAll() {
    int count = 0;
    for (Entry* e = head.load(); e; e = e->next) {
        if (e->dir)
            removeDirIfSame(e->path, e->dev, e->ino);
        else if (removeIfSame(e->path, e->dev, e->ino))
            ++count;
    }
    return count;
}

// Async-signal-safe. False once the run kept its files.
bool claimRunFiles() {
    int open = kFilesOpen;
    return fate.compare_exchange_strong(open, kFilesClaimed) || open == kFilesClaimed;
}

// The section in which a file or directory is made and noted: under the
// creation lock, with the interrupting signals held on this thread, so that
// their handler never runs between the two here; a handler on another
// thread waits for `creating` to fall back to 0. `cancelled` when the
// removal already began: nothing may be made any more.
class CreationSection {
public:
    CreationSection() : lock_(createMutex()) {
        if (removed) return;
        pthread_sigmask(SIG_BLOCK, &interruptSignalSet(), &old_);
        creating.fetch_add(1);
        open_ = true;
    }
    ~CreationSection() {
        if (!open_) return;
        const int err = errno;
        creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = err;
    }
    CreationSection(const CreationSection&) = delete;
    CreationSection& operator=(const CreationSection&) = delete;

    bool cancelled() const { return !open_; }

    // Notes what now stands at `path` when it is of the kind (a regular
    // file, or a directory with `dir`); a signal handler already removing
    // the run's files takes it at once. errno is kept.
    void note(const std::string& path, bool dir) {
        const int err = errno;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) noteStat(path, st, dir);
        errno = err;
    }
    void noteStat(const std::string& path, const struct stat& st, bool dir) {
        push(path, st.st_dev, st.st_ino, dir);
        if (!removing.load()) return;
        if (dir)
            removeDirIfSame(path.c_str(), st.st_dev, st.st_ino);
        else
            removeIfSame(path.c_str(), st.st_dev, st.st_ino);
    }

private:
    std::lock_guard<std::mutex> lock_;
    sigset_t old_;
    bool open_ = false;
};

}  // namespace

int openCreated(const std::string& path, int flags, unsigned mode, OnFailure fate) {
    CreationSection section;
    if (section.cancelled()) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags, mode_t(mode));
    if (fd >= 0 && fate == OnFailure::remove) {
        const int err = errno;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) section.noteStat(path, st, false);
        errno = err;
    }
    return fd;
}

int createOutput(const std::string& path, OnFailure fate) {
    return openCreated(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, fate);
}

FILE* fopenCreated(const std::string& path, OnFailure fate) {
    const int fd = createOutput(path, fate);
    if (fd < 0) return nullptr;
    // A text output named .gz is BGZF, as the VCF writers write it.
    if (namesGzip(path)) return bgzfWriteStream(fd);
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

bool createNotedFile(const std::string& path) {
    const int fd = createOutput(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool renameCreated(const std::string& from, const std::string& to) {
    CreationSection section;
    if (section.cancelled()) {
        errno = ECANCELED;
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    // The file keeps its device and inode: noted, it is noted again under
    // its new name (the entry of the old name matches nothing now); kept, it
    // stays kept.
    const int err = errno;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        for (Entry* e = head.load(); e; e = e->next)
            if (!e->dir && e->dev == st.st_dev && e->ino == st.st_ino) {
                section.noteStat(to, st, false);
                break;
            }
    errno = err;
    return true;
}

bool makeCreatedDir(const std::string& path, unsigned mode) {
    CreationSection section;
    if (section.cancelled()) {
        errno = ECANCELED;
        return false;
    }
    if (::mkdir(path.c_str(), mode_t(mode)) != 0) return false;
    section.note(path, true);
    return true;
}

bool makeUniqueDir(std::string& pattern) {
    CreationSection section;
    if (section.cancelled()) {
        errno = ECANCELED;
        return false;
    }
    const std::string tried = pattern;
    if (!::mkdtemp(pattern.data())) {
        pattern = tried;
        return false;
    }
    section.note(pattern, true);
    return true;
}

bool openCreatedList(const std::string& path) {
    // Appending only: the caller made the list, and bytes already there stay.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    createdListFd = fd;
    return true;
}

namespace {

// PATH of a created-list record: absolute, its folder resolved; empty when
// the folder cannot be resolved (then the entry is not listed).
std::string createdListPath(const char* path) {
    const char* slash = strrchr(path, '/');
    const std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (!real) return "";
    std::string out = real.get();
    if (out != "/") out += '/';
    return out + (slash ? slash + 1 : path);
}

bool writeCreatedList(int fd, const std::string& bytes) {
    const int err = writeWhole(fd, bytes.data(), bytes.size());
    errno = err;
    return err == 0;
}

}  // namespace

bool appendCreatedList() {
    if (createdListFd < 0) return true;
    const int fd = createdListFd;
    createdListFd = -1;
    // The list runs latest first: a path's first entry is what it was made
    // as last, and only that entry can still stand there.
    std::set<std::string> seen;
    std::vector<std::string> records;
    for (Entry* e = head.load(); e; e = e->next) {
        if (!seen.insert(e->path).second) continue;
        struct stat st;
        if (lstat(e->path, &st) != 0 || st.st_dev != e->dev || st.st_ino != e->ino) continue;
        if (e->dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        const std::string path = createdListPath(e->path);
        if (path.empty()) continue;
        records.push_back(std::string(e->dir ? "d " : "f ") + std::to_string(st.st_dev) + ' ' +
                          std::to_string(st.st_ino) + ' ' + (e->dir ? "-" : std::to_string(st.st_size)) + ' ' + path);
    }
    std::string bytes;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        bytes += *it;
        bytes += '\0';
    }
    bool ok = true;
    int err = 0;
    if (!bytes.empty()) {
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                ok = false;
                err = errno;
                break;
            }
        if (ok && !writeCreatedList(fd, bytes)) {
            ok = false;
            err = errno;
        }
    }
    // Closing drops the lock.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

bool removeCreatedFile(const std::string& path) {
    for (Entry* e = head.load(); e; e = e->next)
        if (!e->dir && path == e->path) return removeIfSame(e->path, e->dev, e->ino);
    return false;
}

int removeCreatedFiles() {
    // A failure (the only caller) ends the process: claimed, so that a run
    // ending meanwhile on another thread does not exit 0 either.
    claimRunFiles();
    std::lock_guard<std::mutex> lock(createMutex());
    removed = true;
    removing = true;
    return removeAll();
}

bool claimCreatedFilesInSignalHandler() { return claimRunFiles(); }

void keepCreatedFiles() {
    int open = kFilesOpen;
    if (fate.compare_exchange_strong(open, kFilesKept) || open == kFilesKept) return;
    // A signal handler or a failure is taking the files back: the process
    // ends by that signal or with that failure's status, never as a run that
    // ended well.
    for (;;) pause();
}

void removeCreatedFilesInSignalHandler() {
    signalled = true;
    removing = true;
    removeAll();
    // A file another thread is creating right now removes itself once
    // noted; the process must not end before. Bounded: a thread stopped
    // mid-creation cannot hold the exit up for long.
    for (long spins = 0; creating.load() > 0 && spins < 200000000L; ++spins) {
    }
    // A folder that still held such a file at the first pass is empty now.
    removeAll();
}

[[noreturn]] void quitAtOnce(const std::exception& e) {
    // A failure that follows an interrupt (a part whose folder the handler
    // just took back) is its consequence, not news: the handler ends the
    // process by the signal as soon as the files are gone.
    while (signalled.load()) pause();
    // A failed allocation says what the run was doing (base/RunActivity.h),
    // without allocating; the printer masks what a text names, and prints a
    // text with nothing to mask even when memory has run out.
    char allocationText[800];
    const char* text = allocationFailureText(e, allocationText, sizeof allocationText);
    printMessage("%s\n", text ? text : e.what());
    // Before quick_exit, not only in its handler: a second thread ending the
    // process at the same time finds no handler left and would not wait.
    removeCreatedFiles();
    quick_exit(-1);
}
