#include "algo/partial/ShardPart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "readdata/vcf/VcfSorter.h"
#include "readdata/iohandle/OpenToRead.h"

ShardPart::ShardPart(const Algo::Engine& engine, const std::string& output, int slen)
    : path_(engine.tempfile(output, slen)) {}

ShardPart ShardPart::withStream(const Algo::Engine& engine, const std::string& output, int slen,
                                const std::string& refusal, FILE*& stream) {
    ShardPart part;
    std::string tried;
    int fd = engine.createTempfile(output, slen, tried);
    if (fd >= 0) {
        part.path_ = tried;
        stream = fdopen(fd, "w");
        if (stream) return part;
        int err = errno;
        ::close(fd);
        errno = err;
    }
    throw std::runtime_error(refusal + tried + ", " + strerror(errno));
}

ShardPart::~ShardPart() { remove(); }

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
    int openError = 0;
    FILE* in = openToReadStdio(path_, ReadRole(readkind::kPartial, algoName + ": shard part"), openError);
    if (!in) throw std::invalid_argument(algoName + ": cannot open file " + path_ + ", " + strerror(openError));
    return in;
}

void ShardPart::appendTo(FILE* out, const std::string& algoName, const std::string& outputPath) {
    FILE* in = openForReading(algoName);
    bool readFailed = false;
    int err = fflush(out) == 0 ? appendFile(fileno(out), fileno(in), readFailed) : (errno ? errno : EIO);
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
        int err = errno;
        throw std::runtime_error(algoName + ": cannot read file " + path_ + ", " + strerror(err));
    }
    in.reset();
    remove();
}

void ShardPart::remove() {
    if (path_.empty()) return;
    unlink(path_.c_str());
    path_.clear();
}

void ShardPart::release() { path_.clear(); }
