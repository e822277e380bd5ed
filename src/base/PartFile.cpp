#include "base/PartFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/RunFiles.h"
#include "base/WriteWhole.h"

namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameLength = 6;
// As many names as a run could plausibly find taken before giving up.
constexpr int kAttempts = 1000;

// Six unpredictable name characters. getrandom only fails on a kernel
// without it; the clock and a counter then still give a fresh name per try.
void randomName(char* out) {
    unsigned char bytes[kNameLength];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<uint64_t> counter{0};
        uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter.fetch_add(0x9e3779b97f4a7c15ULL) + static_cast<uint64_t>(getpid()));
        for (unsigned char& b : bytes) {
            x ^= x >> 29;
            x *= 0xbf58476d1ce4e5b9ULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    for (int i = 0; i < kNameLength; ++i) out[i] = kNameChars[bytes[i] % (sizeof kNameChars - 1)];
}

}  // namespace

int createExclusive(const std::string& path) {
    return openCreated(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int createPart(const std::string& path) {
    struct stat st;
    // A removal that fails (a sticky directory keeps another user's link)
    // leaves the entry in place, and the exclusive create then refuses it.
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
    return createExclusive(path);
}

int createUnique(const std::string& stem, const std::string& suffix, std::string& path) {
    path = stem + std::string(kNameLength, 'X') + suffix;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        randomName(path.data() + stem.size());
        int fd = createExclusive(path);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    int err = errno;
    path = stem + std::string(kNameLength, 'X') + suffix;
    errno = err;
    return -1;
}

int appendFile(int out, int in, bool& readFailed) {
    readFailed = false;
    // A copy inside the kernel moves no byte through user space; any
    // refusal (a pipe, another file system, an old kernel) or error leaves
    // both offsets after what was copied, and the buffered copy goes on
    // from there and tells which side failed.
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
    }
    constexpr size_t kBlock = size_t(1) << 20;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
        ssize_t n = ::read(in, block.get(), kBlock);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            readFailed = true;
            return errno;
        }
        if (const int err = writeWhole(out, block.get(), size_t(n))) return err;
    }
}
