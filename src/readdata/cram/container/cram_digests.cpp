#include "readdata/cram/container/cram_digests.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "base/RedactUrl.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/container/cram_file.h"

namespace {

// Bases digested per fetch: one piece in memory at a time.
constexpr int64_t kDigestPiece = 4194304;

struct DigestItem {
    char text[33] = {};
    int status = 0;  // 0 to do, 1 done, -1 failed
};

// The @SQ line of a contig when it has no M5 tag yet, else null.
hdr_line* lineWithoutM5(hdr_model* header, const char* name) {
    hdr_line* line = hdr_model_find_line(header, "SQ", "SN", name);
    if (!line) return nullptr;
    hdr_tag* prev;
    return hdr_model_find_tag(header, line, "M5", &prev) ? nullptr : line;
}

// Digests contig `index` from `source` (the table's own when null) into
// item. Any failure, a missing reference source included, marks the item
// failed: one contig's trouble must not end a digest thread.
void digestContig(cram_fd* fd, cram_ref_source* source, int32_t index, DigestItem& item) {
    item.status = -1;
    if (index >= fd->refs->count || !fd->refs->entries[index].name) return;
    std::string digest;
    try {
        digest = cram_contig_md5(
            fd->refs->entries[index].length,
            [&](int64_t from, int64_t to, int64_t* delivered) {
                return cram_ref_get(fd, source, index, from + 1, to, delivered);
            },
            [&](char* piece) { cram_ref_release(fd, source, piece); });
    } catch (const std::exception&) {
        return;
    }
    if (digest.size() != 32) return;
    memcpy(item.text, digest.c_str(), 33);
    item.status = 1;
}

// The UR value for the reference path: a URL with its credentials taken
// out (never joined to the working directory), an absolute path as it is, a
// relative one joined to the working directory when that fits 4095
// characters, else the path itself cut to 4095.
std::string urOf(const char* path) {
    const std::string p = path;
    if (p.find("://") != std::string::npos) return redactUrlCredentials(p);
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) {
        std::string joined = std::string(cwd) + "/" + p;
        if (joined.size() <= 4095) return joined;
    }
    return p.substr(0, 4095);
}

}  // namespace

std::string cram_contig_md5(int64_t length, const std::function<char*(int64_t, int64_t, int64_t*)>& get,
                            const std::function<void(char*)>& release) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
    for (int64_t pos = 0; pos < length; pos += kDigestPiece) {
        const int64_t end = std::min(pos + kDigestPiece, length);
        int64_t delivered = 0;
        char* piece = get(pos, end, &delivered);
        if (!piece) return "";
        const bool ok = delivered >= end - pos && EVP_DigestUpdate(ctx.get(), piece, size_t(end - pos)) == 1;
        release(piece);
        if (!ok) return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 || n != 16) return "";
    char hex[33];
    cram_md5_hex(md, hex);
    return hex;
}

void cram_md5_hex(const uint8_t md5[16], char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[md5[i] >> 4];
        out[2 * i + 1] = kHex[md5[i] & 15];
    }
    out[32] = 0;
}

std::vector<std::vector<int32_t>> cram_sq_digest_groups(const std::vector<int64_t>& lengths) {
    std::vector<std::vector<int32_t>> groups(kCramDigestThreads);
    int64_t total = 0;
    for (int64_t l : lengths) total += l;
    const int64_t target = std::max<int64_t>(total / kCramDigestThreads, 1);
    int closed = 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < int32_t(lengths.size()) && closed < kCramDigestThreads; ++i) {
        groups[size_t(closed)].push_back(i);
        sum += lengths[size_t(i)];
        if (sum >= target) {
            ++closed;
            sum = 0;
        }
    }
    return groups;
}

int cram_sq_digests(cram_fd* fd, hdr_model* header) {
    if (!fd->refs || !header) return -1;
    const int32_t n = header->nref;
    std::vector<int64_t> lengths(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        if (i >= fd->refs->count || !fd->refs->entries[i].name) return -1;
        lengths[size_t(i)] = fd->refs->entries[i].length;
    }
    std::vector<DigestItem> items(static_cast<size_t>(n));
    // Looked up before the threads start, so they never read the header.
    std::vector<char> needed(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) needed[size_t(i)] = lineWithoutM5(header, fd->refs->entries[i].name) != nullptr;
    const std::vector<std::vector<int32_t>> groups = cram_sq_digest_groups(lengths);
    cram_ref_source* own = fd->refs->bridge;

    {
        std::vector<std::unique_ptr<cram_ref_source>> sources(groups.size());
        for (size_t g = 0; g < groups.size(); ++g)
            if (!groups[g].empty() && own) sources[g].reset(own->clone());
        thread_coop pool;
        for (size_t g = 0; g < groups.size(); ++g) {
            pool.startWorker([&, g] {
                for (int32_t index : groups[g]) {
                    if (!needed[size_t(index)]) continue;
                    // Without a source of its own the thread has nothing to
                    // fetch with: the contig counts as failed.
                    if (!sources[g])
                        items[size_t(index)].status = -1;
                    else
                        digestContig(fd, sources[g].get(), index, items[size_t(index)]);
                }
            });
        }
        pool.stopWorkers();
    }

    const char* path = own ? own->path() : "";
    const std::string ur = path && *path ? urOf(path) : std::string();
    for (int32_t i = 0; i < n; ++i) {
        const char* name = fd->refs->entries[i].name;
        hdr_line* line = hdr_model_find_line(header, "SQ", "SN", name);
        if (!line) return -1;
        if (lineWithoutM5(header, name)) {
            DigestItem& item = items[size_t(i)];
            if (item.status == 0) digestContig(fd, nullptr, i, item);
            if (item.status != 1 || hdr_model_update_tags(header, line, "M5", item.text, nullptr) != 0) return -1;
        }
        if (!ur.empty() && hdr_model_update_tags(header, line, "UR", ur.c_str(), nullptr) != 0) return -1;
    }
    return 0;
}

bool cram_md5(const void* data, size_t n, uint8_t out[16]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, data, n) == 1 &&
                    EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    return ok;
}
