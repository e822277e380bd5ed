#include "algo/ModelFile.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "base/ErrorMessage.h"
#include "base/LoadableModule.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/TextCodec.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

constexpr size_t kZlibStep = 4096;
constexpr size_t kReadPiece = 4095;
constexpr int kIvLength = 16;
constexpr size_t kKeyLength = 4;  // the little-endian K in front of the envelope
// A PEM RSA key is a few kilobytes; a larger file is not a key.
constexpr size_t kMaxKeyFile = 1 << 16;
// The largest payload a model file may inflate to, and the largest file
// read: a few kilobytes of deflated zeros would otherwise grow into
// gigabytes before anything looks at them.
constexpr size_t kMaxModelBytes = size_t(256) << 20;
const char kInstalledKey[] = "share/olvex/model_key.pem";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

void reportKeyFailure(const std::string& path, const char* why) {
    printMessage(errorFormat("Cannot load the model key %s (ZELKORIN_MODEL_KEY): %s\n"), displayName(path).c_str(),
                 why);
}

// Encrypted PEM keys are refused rather than prompted for: the program never
// asks at the terminal.
int noPassword(char*, int, int, void*) { return -1; }

// The model key pair, or null after a line on standard error. The file's
// text is wiped from memory once parsed.
PkeyPtr loadModelKey() {
    const std::string path = modelKeyPath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reportKeyFailure(path, strerror(errno));
        return nullptr;
    }
    std::vector<char> text(kMaxKeyFile + 1);
    size_t size = 0;
    int readErrno = 0;
    while (size < text.size()) {
        ssize_t n = read(fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readErrno = errno;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    PkeyPtr key;
    const char* why = nullptr;
    if (readErrno) {
        why = strerror(readErrno);
    } else if (size > kMaxKeyFile) {
        why = "File too large for a key";
    } else {
        BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(size)));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
        if (!key)
            why = "No PEM private key";
        else if (!EVP_PKEY_is_a(key.get(), "RSA"))
            why = "Not an RSA key";
    }
    OPENSSL_cleanse(text.data(), text.size());
    ERR_clear_error();
    if (why) {
        reportKeyFailure(path, why);
        return nullptr;
    }
    return key;
}

// K, the encrypted content key, the IV and the ciphertext of `compressed`.
bool seal(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& envelope) {
    if (compressed.size() > static_cast<size_t>(INT_MAX) - 2 * kIvLength) return false;
    PkeyPtr key = loadModelKey();
    if (!key) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const int keySize = EVP_PKEY_get_size(key.get());
    if (keySize <= 0) return false;
    std::vector<unsigned char> encryptedKey(keySize);
    unsigned char iv[kIvLength];
    unsigned char* ek = encryptedKey.data();
    int ekl = 0;
    EVP_PKEY* recipient = key.get();
    if (EVP_SealInit(ctx.get(), EVP_aes_128_cbc(), &ek, &ekl, iv, &recipient, 1) != 1 || ekl <= 0 || ekl > keySize) {
        ERR_clear_error();
        return false;
    }
    const size_t head = kKeyLength + ekl + kIvLength;
    envelope.assign(head + compressed.size() + kIvLength, 0);
    const uint32_t k = static_cast<uint32_t>(ekl);
    for (size_t i = 0; i < kKeyLength; ++i) envelope[i] = static_cast<unsigned char>(k >> (8 * i));
    memcpy(envelope.data() + kKeyLength, ek, ekl);
    memcpy(envelope.data() + kKeyLength + ekl, iv, kIvLength);
    int outl = 0, finl = 0;
    unsigned char* ct = envelope.data() + head;
    if (EVP_SealUpdate(ctx.get(), ct, &outl, compressed.data(), static_cast<int>(compressed.size())) != 1 ||
        EVP_SealFinal(ctx.get(), ct + outl, &finl) != 1) {
        ERR_clear_error();
        return false;
    }
    envelope.resize(head + outl + finl);
    return true;
}

// False (printed) when the payload would pass kMaxModelBytes: refused while
// inflating, before it is held.
bool inflateAll(const unsigned char* data, size_t n, std::string& out) {
    if (n > UINT_MAX) return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(n);
    unsigned char step[kZlibStep];
    int ret;
    do {
        zs.next_out = step;
        zs.avail_out = sizeof step;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_OK || ret == Z_STREAM_END) {
            const size_t got = sizeof step - zs.avail_out;
            if (out.size() + got > kMaxModelBytes) {
                inflateEnd(&zs);
                printMessage(errorFormat("Model payload inflates past the limit of %lu bytes\n"),
                             (unsigned long)kMaxModelBytes);
                return false;
            }
            out.append(reinterpret_cast<char*>(step), got);
        }
    } while (ret == Z_OK);
    inflateEnd(&zs);
    return ret == Z_STREAM_END;
}

// The payload of an envelope. The lengths inside it are checked against the
// decoded bytes before anything is read: a damaged or crafted file fails
// here instead of reading past its end.
bool unseal(const std::vector<unsigned char>& envelope, std::string& payload) {
    PkeyPtr key = loadModelKey();
    if (!key) return false;
    if (envelope.size() < kKeyLength) return false;
    uint32_t raw = 0;
    for (size_t i = 0; i < kKeyLength; ++i) raw |= static_cast<uint32_t>(envelope[i]) << (8 * i);
    const int32_t k = static_cast<int32_t>(raw);
    if (k <= 0 || kKeyLength + static_cast<uint64_t>(k) + kIvLength > envelope.size()) return false;
    const unsigned char* ek = envelope.data() + kKeyLength;
    const unsigned char* iv = ek + k;
    const unsigned char* ct = iv + kIvLength;
    const size_t ctLength = envelope.size() - (ct - envelope.data());
    if (ctLength > static_cast<size_t>(INT_MAX) - 2 * kIvLength) return false;

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    std::vector<unsigned char> compressed(ctLength + kIvLength);
    int outl = 0, finl = 0;
    bool opened = EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), ek, k, iv, key.get()) > 0 &&
                  EVP_OpenUpdate(ctx.get(), compressed.data(), &outl, ct, static_cast<int>(ctLength)) == 1 &&
                  EVP_OpenFinal(ctx.get(), compressed.data() + outl, &finl) == 1;
    ERR_clear_error();
    if (!opened) return false;
    payload.clear();
    return inflateAll(compressed.data(), static_cast<size_t>(outl) + finl, payload);
}

}  // namespace

std::string modelKeyPath() {
    const char* named = getenv("ZELKORIN_MODEL_KEY");
    if (named && *named) return named;
    // Installed, the key sits in <prefix>/share beside <prefix>/bin; in the
    // build tree, share/ is beside the executable.
    const std::string dir = executableDir();
    const std::string installed = dir + "/../" + kInstalledKey;
    if (access(installed.c_str(), F_OK) == 0) return installed;
    const std::string beside = dir + "/" + kInstalledKey;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return installed;
}

bool zlibCompress(const std::vector<unsigned char>& in, std::vector<unsigned char>& out) {
    out.clear();
    // Z_FINISH needs all input at once.
    if (in.size() > UINT_MAX) return false;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    unsigned char step[kZlibStep];
    int ret;
    do {
        zs.next_out = step;
        zs.avail_out = sizeof step;
        ret = deflate(&zs, Z_FINISH);
        if (ret == Z_OK || ret == Z_STREAM_END) out.insert(out.end(), step, step + (sizeof step - zs.avail_out));
    } while (ret == Z_OK);
    deflateEnd(&zs);
    return ret == Z_STREAM_END;
}

bool writeModelFile(const std::string& path, const std::string& header, const std::string& payload) {
    std::vector<unsigned char> compressed, envelope;
    if (!zlibCompress(std::vector<unsigned char>(payload.begin(), payload.end()), compressed) ||
        !seal(compressed, envelope)) {
        printMessage(errorFormat("Failed to encode model data\n"));
        return false;
    }
    const std::string text = base64Encode(envelope.data(), envelope.size(), false);
    if (text.empty()) {
        printMessage(errorFormat("Failed to encode model data\n"));
        return false;
    }

    std::unique_ptr<IOHandle> handle;
    try {
        handle.reset(openIOHandle(path.c_str(), "w"));
    } catch (const std::exception& e) {
        printMessage(errorFormat("Failed to create model file %s: %s\n"), displayName(path).c_str(),
                     redactUrlCredentials(e.what()).c_str());
        return false;
    }
    if (!handle) {
        printMessage(errorFormat("Failed to create model file %s: %s\n"), displayName(path).c_str(), strerror(errno));
        return false;
    }
    auto writeAll = [&](const char* data, size_t n) {
        return n == 0 || handle->write(data, n) == static_cast<ssize_t>(n);
    };
    const bool needNewline = !header.empty() && header.back() != '\n';
    // The bytes sit in the handle's buffer until the flush: a full disk shows
    // there or at the close, and a file cut short must not count as written.
    bool ok = writeAll(header.data(), header.size()) && (!needNewline || writeAll("\n", 1)) &&
              writeAll(text.data(), text.size()) && handle->flush() == 0;
    if (!ok) {
        printMessage(errorFormat("Failed to write to model file %s: %s\n"), displayName(path).c_str(),
                     handle->strerror());
        handle->close();
        return false;
    }
    if (handle->close() < 0) {
        printMessage(errorFormat("Failed to write to model file %s: %s\n"), displayName(path).c_str(),
                     handle->strerror());
        return false;
    }
    return true;
}

bool readModelFile(const std::string& path, std::string& header, std::string& body) {
    body.clear();
    std::unique_ptr<IOHandle> handle;
    int openError = 0;
    try {
        // A model may come gzipped, whatever its name.
        handle = openToRead(path, ReadRole(readkind::kModel), openError);
    } catch (const std::exception& e) {
        printMessage(errorFormat("Failed to open model file %s: %s\n"), displayName(path).c_str(),
                     redactUrlCredentials(e.what()).c_str());
        return false;
    }
    if (!handle) {
        printMessage(errorFormat("Failed to open model file %s: %s\n"), displayName(path).c_str(), strerror(openError));
        return false;
    }
    char piece[kReadPiece + 1];
    bool lineStart = true;
    bool toHeader = false;
    for (;;) {
        ssize_t n = handle->read_until(piece, kReadPiece, '\n');
        if (n == 0) break;
        if (n < 0) {
            printMessage(errorFormat("Failed to read model file %s: %s\n"), displayName(path).c_str(),
                         handle->strerror());
            handle->close();
            return false;
        }
        // A line longer than one piece goes whole where its first piece went.
        if (lineStart) toHeader = piece[0] == '#' && body.empty();
        std::string& to = toHeader ? header : body;
        if (to.size() + size_t(n) > kMaxModelBytes) {
            printMessage(errorFormat("Model file %s is larger than the limit of %lu bytes\n"),
                         displayName(path).c_str(), (unsigned long)kMaxModelBytes);
            handle->close();
            return false;
        }
        to.append(piece, n);
        lineStart = piece[n - 1] == '\n';
    }
    handle->close();

    std::vector<unsigned char> decodedText;
    int decoded = base64Decode(body, decodedText);
    // Exactly the envelope's bytes: the decoder's buffer is as long as the
    // text, and nothing past the envelope may pass as part of it.
    std::vector<unsigned char> envelope;
    if (decoded > 0)
        envelope.assign(decodedText.begin(), decodedText.begin() + decoded);
    else
        envelope.assign(body.begin(), body.end());
    std::string payload;
    if (!unseal(envelope, payload)) {
        printMessage(errorFormat("Failed to decode model data\n"));
        // Which file: a run may read several models.
        printMessage(errorFormat("Model file %s is empty, cut short, changed or sealed under another key than the "
                                 "installed one\n"),
                     displayName(path).c_str());
        return false;
    }
    body.swap(payload);
    return true;
}
