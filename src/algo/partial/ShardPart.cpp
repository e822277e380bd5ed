/*
 * Owns the temporary file that holds one shard's share of an output, from its creation until its
 * bytes are joined to the output or its lines given to a sorter. A non-empty path_ is the whole of
 * the ownership: moving transfers it, removing deletes the file and clears it, and releasing only
 * clears it. Joining removes the file as its last step, so a failure on the way leaves it to the
 * destructor.
 */
#include "algo/partial/ShardPart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/RunFiles.h"
#include "readdata/vcf/VcfSorter.h"

ShardPart::ShardPart(const Algo::Engine& engine, const std::string& output, int slen)
    : path_(engine.tempfile(output, slen)) {}

ShardPart ShardPart::withStream(const Algo::Engine& engine, const std::string& output, int slen,
                                const std::string& refusal, FILE*& stream) {
    ShardPart part;
    std::string tried;
    int fd = engine.createTempfile(output, slen, tried);
    if (fd >= 0) {
        // Set before fdopen, so that when fdopen fails the destructor of `part` removes the file
        // just created.
        part.path_ = tried;
        stream = fdopen(fd, "w");
        if (stream) return part;
        // close may overwrite errno, which the message below still needs.
        int err = errno;
        ::close(fd);
        errno = err;
    }
    throw std::runtime_error(refusal + tried + ", " + strerror(errno));
}

ShardPart::~ShardPart() { remove(); }

// A moved-from string has no guaranteed content, so it is cleared; otherwise two holders could
// remove the same file.
ShardPart::ShardPart(ShardPart&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ShardPart& ShardPart::operator=(ShardPart&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

FILE* ShardPart::openForReading(const std::string& algoName) const {
    FILE* in = fopen(path_.c_str(), "re");
    if (!in) throw std::invalid_argument(algoName + ": cannot open file " + path_ + ", " + strerror(errno));
    return in;
}

void ShardPart::appendTo(FILE* out, const std::string& algoName, const std::string& outputPath) {
    FILE* in = openForReading(algoName);
    bool readFailed = false;
    int err = 0;
    if (fileno(out) >= 0) {
        // Buffered bytes must reach the descriptor before the part is copied behind them, or they
        // would land after it.
        err = fflush(out) == 0 ? appendFile(fileno(out), fileno(in), readFailed) : (errno ? errno : EIO);
    } else {
        // An output with no descriptor of its own (a BGZF stream under a
        // name ending .gz) takes the part's bytes through its writes.
        std::vector<char> piece(1 << 16);
        for (;;) {
            const size_t got = fread(piece.data(), 1, piece.size(), in);
            if (got == 0) {
                if (ferror(in)) {
                    // Tells a failed read from a failed write, since the two are reported with
                    // different paths.
                    readFailed = true;
                    err = errno ? errno : EIO;
                }
                break;
            }
            if (fwrite(piece.data(), 1, got, out) != got) {
                err = errno ? errno : EIO;
                break;
            }
        }
    }
    fclose(in);
    if (err != 0 && readFailed)
        throw std::runtime_error(
            errorMessage("%s: Failed to read file %s: %s\n", algoName.c_str(), path_.c_str(), strerror(err)));
    if (err != 0)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", algoName.c_str(), outputPath.c_str(), strerror(err)));
    remove();
}

void ShardPart::addTo(VcfSorter& sorter, const std::string& algoName) {
    std::unique_ptr<FILE, FileCloser> in(openForReading(algoName));
    sorter.add(in.get());
    // add reads to the first failure: a part read short would drop lines.
    if (ferror(in.get())) {
        // Saved before the message is built, because building it may change errno.
        int err = errno;
        throw std::runtime_error(algoName + ": cannot read file " + path_ + ", " + strerror(err));
    }
    // Closes the stream before its file is removed; on a throw above, the unique_ptr closes it
    // instead.
    in.reset();
    remove();
}

void ShardPart::remove() {
    // Makes a second call harmless, as when the destructor runs after a join.
    if (path_.empty()) return;
    removeCreatedFile(path_);
    path_.clear();
}

void ShardPart::release() { path_.clear(); }
