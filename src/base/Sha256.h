#pragma once
// SHA-256 digests (OpenSSL) and their hexadecimal form: the request
// signer's hashes (base/http/AWSAuth.h) and what identifies an input file
// (algo/partial/InputIdentity.h).
#include <string>
#include <vector>

// The 32 raw bytes of the SHA-256 digest of `data`.
std::string sha256(const std::string& data);
// The digest of `lines` joined by "\n".
std::string sha256Lines(const std::vector<std::string>& lines);
// `bytes` as lower-case hexadecimal digits, two a byte.
std::string toHexLower(const std::string& bytes);
