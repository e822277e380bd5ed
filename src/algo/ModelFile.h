#pragma once
// Sealed model files: trained models and their parameters, readable only by
// this program. A file is text: header lines that begin with '#', then the
// body, an envelope in base64 lines of 64 characters:
//
//     K (int32, little-endian) | K bytes: the content key, RSA-encrypted
//     (PKCS#1 v1.5) | 16 bytes: IV | AES-128-CBC of the zlib stream of the
//     payload (PKCS#7 padding)
//
// The content key and the IV are new for every file. The RSA key pair is
// the program's model key: a PEM file installed with the program
// (share/olvex/model_key.pem beside the executable's folder), or the file
// that ZELKORIN_MODEL_KEY names. Writers seal to its public half, readers
// open with its private half; a file sealed under another key cannot be
// opened. The key's bytes are never printed.
//
// Every failure prints one line on standard error and returns false;
// nothing is thrown. The caller adds its own error.
#include <string>
#include <vector>

// Replaces `out` with one zlib stream of `in` at the library's default
// level. False when the stream could not be finished.
bool zlibCompress(const std::vector<unsigned char>& in, std::vector<unsigned char>& out);

// Writes the header (a newline added when it is not empty and lacks a final
// one) and the sealed payload. True only when every byte reached the file
// and it was closed without error.
bool writeModelFile(const std::string& path, const std::string& header, const std::string& payload);

// Appends the leading '#' lines to `header` and, on success, replaces `body`
// with the payload. On failure `header` may hold the header lines already
// and `body` the text read so far.
bool readModelFile(const std::string& path, std::string& header, std::string& body);

// The key file in use: ZELKORIN_MODEL_KEY when set and not empty, else the
// installed key. A key file that cannot be loaded is reported with its path,
// the setting's name and the cause.
std::string modelKeyPath();
