#include "base/RedactUrl.h"

#include <cctype>

#include "base/TextCodec.h"

namespace {

constexpr std::string_view kMask = "***";

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool endsUrl(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parameter names whose values authenticate a request, compared in lower
// case: names containing one of kParts, or equal to one of kNames. A
// harmless parameter may lose its value too; a secret never stays.
bool isSecretParameter(std::string_view name) {
    static constexpr std::string_view kParts[] = {"signature", "token",  "key",       "secret",
                                                  "password",  "passwd", "credential"};
    static constexpr std::string_view kNames[] = {"sig", "pass", "pwd", "auth"};
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view part : kParts)
        if (lower.find(part) != std::string::npos) return true;
    for (std::string_view n : kNames)
        if (lower == n) return true;
    return false;
}

// Appends url (the text after "://" up to the URL's end) with its secrets
// masked.
void appendRedacted(std::string& out, std::string_view url) {
    size_t authorityEnd = url.find_first_of("/?#");
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    size_t at = url.substr(0, authorityEnd).rfind('@');
    size_t pos = 0;
    if (at != std::string_view::npos) {
        out += kMask;
        pos = at;  // keep the '@' and the host
    }
    size_t query = url.find('?', authorityEnd);
    size_t fragment = url.find('#', authorityEnd);
    if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
        out += url.substr(pos);
        return;
    }
    size_t queryEnd = fragment == std::string_view::npos ? url.size() : fragment;
    out += url.substr(pos, query + 1 - pos);
    size_t p = query + 1;
    while (p <= queryEnd) {
        size_t end = url.find_first_of("&;", p);
        if (end == std::string_view::npos || end > queryEnd) end = queryEnd;
        std::string_view param = url.substr(p, end - p);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && isSecretParameter(param.substr(0, eq))) {
            out += param.substr(0, eq + 1);
            out += kMask;
        } else {
            out += param;
        }
        if (end < queryEnd) out += url[end];
        p = end + 1;
    }
    out += url.substr(queryEnd);
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        size_t sep = text.find("://", search);
        if (sep == std::string_view::npos) break;
        size_t schemeStart = sep;
        while (schemeStart > copied && isSchemeChar(text[schemeStart - 1])) --schemeStart;
        while (schemeStart < sep && !std::isalpha(static_cast<unsigned char>(text[schemeStart]))) ++schemeStart;
        size_t urlStart = sep + 3;
        size_t urlEnd = urlStart;
        while (urlEnd < text.size() && !endsUrl(text[urlEnd])) ++urlEnd;
        if (schemeStart == sep) {  // "://" without a scheme: not a URL
            search = sep + 3;
            continue;
        }
        out += text.substr(copied, urlStart - copied);
        appendRedacted(out, text.substr(urlStart, urlEnd - urlStart));
        copied = search = urlEnd;
    }
    out += text.substr(copied);
    return out;
}

std::string shownCommandLine(std::string_view text) { return escapeControlChars(redactUrlCredentials(text)); }
