/*
 * Digests come from OpenSSL's one-shot EVP_Digest; sha256Lines joins its lines and hands the text
 * to sha256, and toHexLower spells out raw bytes.
 */
#include "base/Sha256.h"

#include <openssl/evp.h>

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string sha256Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return sha256(text);
}

std::string toHexLower(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so b >> 4 stays within 0 to 15: byte 0xAF gives "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
