#include "base/RedactUrl.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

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

// The pieces of url (the text after "://" up to the URL's end) that
// authenticate a request, as views into it, in the order they stand. The
// user information ends at the last '@' before the first '/', as the HTTP
// client reads it (base/http/HTTPRequest.h parseUrl), so that whatever the
// client would send as a password is among them, a '?' or '#' inside it
// included.
struct UrlSecrets {
    std::optional<std::string_view> userInfo;       // before the authority's '@'
    std::vector<std::string_view> parameterValues;  // of the secret query parameters
};

UrlSecrets secretsOf(std::string_view url) {
    UrlSecrets secrets;
    const size_t authorityEnd = std::min(url.find('/'), url.size());
    const size_t at = url.substr(0, authorityEnd).rfind('@');
    size_t pos = 0;
    if (at != std::string_view::npos) {
        secrets.userInfo = url.substr(0, at);
        pos = at;
    }
    const size_t query = url.find('?', pos);
    const size_t fragment = url.find('#', pos);
    if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) return secrets;
    const size_t queryEnd = fragment == std::string_view::npos ? url.size() : fragment;
    for (size_t p = query + 1; p <= queryEnd;) {
        size_t end = url.find_first_of("&;", p);
        if (end == std::string_view::npos || end > queryEnd) end = queryEnd;
        const std::string_view param = url.substr(p, end - p);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && isSecretParameter(param.substr(0, eq)))
            secrets.parameterValues.push_back(param.substr(eq + 1));
        p = end + 1;
    }
    return secrets;
}

// Appends url with its secrets masked: the user information whole, the
// value of each secret parameter.
void appendRedacted(std::string& out, std::string_view url) {
    const UrlSecrets secrets = secretsOf(url);
    size_t pos = 0;
    auto mask = [&](std::string_view piece) {
        const size_t at = size_t(piece.data() - url.data());
        out += url.substr(pos, at - pos);
        out += kMask;
        pos = at + piece.size();
    };
    if (secrets.userInfo) mask(*secrets.userInfo);
    for (std::string_view value : secrets.parameterValues) mask(value);
    out += url.substr(pos);
}

// Where the scheme of the "://" at `sep` starts (not before `from`): `sep`
// itself when no scheme precedes it, so that it starts no URL.
size_t schemeStartOf(std::string_view text, size_t sep, size_t from) {
    size_t start = sep;
    while (start > from && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    return start;
}

// Every URL of `text` with its secrets masked. A URL ends where the next
// one's scheme starts and, with `blanksEnd`, at a blank, tab or line break.
std::string redactUrls(std::string_view text, bool blanksEnd) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        const size_t sep = text.find("://", search);
        if (sep == std::string_view::npos) break;
        if (schemeStartOf(text, sep, copied) == sep) {  // "://" without a scheme: not a URL
            search = sep + 3;
            continue;
        }
        const size_t urlStart = sep + 3;
        size_t urlEnd = urlStart;
        while (urlEnd < text.size() && !(blanksEnd && endsUrl(text[urlEnd]))) ++urlEnd;
        for (size_t next = text.find("://", urlStart); next < urlEnd; next = text.find("://", next + 3)) {
            const size_t scheme = schemeStartOf(text, next, urlStart);
            if (scheme < next) {
                urlEnd = scheme;
                break;
            }
        }
        out += text.substr(copied, urlStart - copied);
        appendRedacted(out, text.substr(urlStart, urlEnd - urlStart));
        copied = search = urlEnd;
    }
    out += text.substr(copied);
    return out;
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) { return redactUrls(text, true); }

std::string displayName(std::string_view name) { return redactUrls(name, false); }

std::string withoutSecretsOf(std::string_view text, std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(text);
    const UrlSecrets found = secretsOf(url.substr(sep + 3));
    // The user's name alone is no secret: the password after it is.
    std::vector<std::string> secrets;
    if (found.userInfo) {
        const size_t colon = found.userInfo->find(':');
        secrets.emplace_back(colon == std::string_view::npos ? *found.userInfo : found.userInfo->substr(colon + 1));
    }
    for (std::string_view value : found.parameterValues) secrets.emplace_back(value);
    for (size_t i = 0, n = secrets.size(); i < n; ++i) secrets.push_back(urlDecode(secrets[i]));
    std::string out(text);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t found = out.find(secret); found != std::string::npos;
             found = out.find(secret, found + kMask.size()))
            out.replace(found, secret.size(), kMask);
    }
    return out;
}

std::string shownCommandLine(std::string_view text) { return escapeControlChars(redactUrlCredentials(text)); }
