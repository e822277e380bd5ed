#include "base/RedactUrl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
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
// user information ends where urlUserInfoEnd says, as the HTTP client reads
// it, so that whatever the client would send as a password is among them.
struct UrlSecrets {
    std::optional<std::string_view> userInfo;       // before the authority's '@'
    std::vector<std::string_view> parameterValues;  // of the secret query parameters
};

// Whether `text` is a port: empty or decimal digits.
bool isPortText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// urlUserInfoEnd; with `portsToo`, also when what follows the authority's
// ':' reads as a port (a password of digits before its '/'), for noting
// secrets, where taking too much costs only a masked piece of a name.
size_t userInfoEndOf(std::string_view url, bool portsToo) {
    const size_t slash = std::min(url.find('/'), url.size());
    const size_t at = url.substr(0, slash).rfind('@');
    if (at != std::string_view::npos || slash == url.size()) return at;
    const size_t colon = url.substr(0, slash).find(':');
    if (colon == std::string_view::npos || url[0] == '[' ||
        (!portsToo && isPortText(url.substr(colon + 1, slash - colon - 1))))
        return std::string_view::npos;
    const size_t firstAt = url.find('@', slash);
    if (firstAt == std::string_view::npos) return firstAt;
    const size_t nextSlash = std::min(url.find('/', firstAt), url.size());
    return url.substr(0, nextSlash).rfind('@');
}

UrlSecrets secretsOf(std::string_view url, bool portsToo = false) {
    UrlSecrets secrets;
    const size_t at = userInfoEndOf(url, portsToo);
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
    // A value that begins with the mask was masked already, in a text that
    // ended there: what follows it ('"', ')', ',' of the message around the
    // URL) stands outside the value and stays.
    for (std::string_view value : secrets.parameterValues)
        if (value.substr(0, kMask.size()) != kMask) mask(value);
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

// Calls visit(start, end) for every URL of `text`, start after its "://".
// A URL ends where the next one's scheme starts and, with `blanksEnd`, at a
// blank, tab or line break.
template <typename Visit>
void forEachUrl(std::string_view text, bool blanksEnd, Visit&& visit) {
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
        visit(urlStart, urlEnd);
        copied = search = urlEnd;
    }
}

// Every URL of `text` with its secrets masked.
std::string redactUrls(std::string_view text, bool blanksEnd) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    forEachUrl(text, blanksEnd, [&](size_t urlStart, size_t urlEnd) {
        out += text.substr(copied, urlStart - copied);
        appendRedacted(out, text.substr(urlStart, urlEnd - urlStart));
        copied = urlEnd;
    });
    out += text.substr(copied);
    return out;
}

// ---- the noted secrets ----

constexpr std::string_view kMaskAt = "***@";
constexpr size_t kSignatureLength = 64;  // SHA-256 in hex
constexpr size_t kKeptSignatures = 4096;

// Never destroyed: messages are printed until the process ends.
struct NotedSecrets {
    std::mutex mutex;
    // Each text to mask with what it becomes, longest first, so that a
    // secret holding another is masked whole.
    std::vector<std::pair<std::string, std::string_view>> forms;
    std::unordered_set<std::string> signatures;
    std::deque<std::string> signatureOrder;  // oldest first
    std::atomic<bool> any{false};
};

NotedSecrets& notedSecrets() {
    static NotedSecrets* const noted = new NotedSecrets;
    return *noted;
}

// Under the registry's lock.
void addForm(NotedSecrets& noted, std::string form, std::string_view replacement) {
    auto at = noted.forms.begin();
    for (; at != noted.forms.end() && at->first.size() >= form.size(); ++at)
        if (at->first == form) return;
    noted.forms.emplace(at, std::move(form), replacement);
    noted.any.store(true, std::memory_order_release);
}

// The forms a secret may take in a text: as written, percent-decoded,
// percent-encoded, with its control characters escaped.
std::vector<std::string> formsOf(std::string_view secret) {
    const std::string written(secret);
    const std::string decoded = urlDecode(written);
    std::vector<std::string> forms = {written, decoded, urlEncode(decoded), escapeControlChars(written),
                                      escapeControlChars(decoded)};
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

void noteBare(NotedSecrets& noted, std::string_view secret) {
    for (std::string& form : formsOf(secret))
        if (isDistinctiveSecret(form)) addForm(noted, std::move(form), kMask);
}

// The user information with its '@', wherever it stands, and the password
// (or bare token) after the user's name on its own.
void noteUserInfo(NotedSecrets& noted, std::string_view userInfo) {
    const size_t colon = userInfo.find(':');
    const std::string_view secret = colon == std::string_view::npos ? userInfo : userInfo.substr(colon + 1);
    if (secret.empty()) return;
    for (const std::string& form : formsOf(userInfo))
        if (form.size() + 1 >= kMaskAt.size() && form.find_first_not_of("*@") != std::string::npos)
            addForm(noted, form + "@", kMaskAt);
    noteBare(noted, secret);
    const std::string written(userInfo);
    for (const std::string& basic : {base64Encode(written), base64Encode(urlDecode(written))})
        if (isDistinctiveSecret(basic)) addForm(noted, basic, kMask);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `text` with every noted secret masked.
std::string maskNoted(std::string_view text) {
    std::string out(text);
    NotedSecrets& noted = notedSecrets();
    if (!noted.any.load(std::memory_order_acquire)) return out;
    std::lock_guard<std::mutex> lock(noted.mutex);
    for (const auto& [form, replacement] : noted.forms)
        for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + replacement.size()))
            out.replace(at, form.size(), replacement);
    if (noted.signatures.empty() || out.size() < kSignatureLength) return out;
    std::string masked;
    size_t copied = 0;
    for (size_t run = 0; run < out.size();) {
        if (!isLowerHex(out[run])) {
            ++run;
            continue;
        }
        size_t end = run;
        while (end < out.size() && isLowerHex(out[end])) ++end;
        for (size_t at = run; at + kSignatureLength <= end;) {
            if (noted.signatures.count(out.substr(at, kSignatureLength))) {
                masked.append(out, copied, at - copied);
                masked += kMask;
                at += kSignatureLength;
                copied = at;
            } else {
                ++at;
            }
        }
        run = end;
    }
    if (copied == 0) return out;
    masked.append(out, copied, std::string::npos);
    return masked;
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) { return redactUrls(maskNoted(text), true); }

std::string displayName(std::string_view name) { return redactUrls(maskNoted(name), false); }

std::string withoutSecretsOf(std::string_view text, std::string_view url) {
    std::string out = maskNoted(text);
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return out;
    const UrlSecrets found = secretsOf(url.substr(sep + 3));
    // The user's name alone is no secret: the password after it is.
    std::vector<std::string> secrets;
    if (found.userInfo) {
        const size_t colon = found.userInfo->find(':');
        secrets.emplace_back(colon == std::string_view::npos ? *found.userInfo : found.userInfo->substr(colon + 1));
    }
    for (std::string_view value : found.parameterValues) secrets.emplace_back(value);
    for (size_t i = 0, n = secrets.size(); i < n; ++i) secrets.push_back(urlDecode(secrets[i]));
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t found = out.find(secret); found != std::string::npos;
             found = out.find(secret, found + kMask.size()))
            out.replace(found, secret.size(), kMask);
    }
    return out;
}

std::string shownCommandLine(std::string_view text) { return escapeControlChars(redactUrlCredentials(text)); }

size_t urlUserInfoEnd(std::string_view afterScheme) { return userInfoEndOf(afterScheme, false); }

void noteUrlSecrets(std::string_view word) {
    if (word.find("://") == std::string_view::npos) return;
    NotedSecrets& noted = notedSecrets();
    std::lock_guard<std::mutex> lock(noted.mutex);
    forEachUrl(word, false, [&](size_t urlStart, size_t urlEnd) {
        const std::string_view url = word.substr(urlStart, urlEnd - urlStart);
        for (const bool portsToo : {false, true}) {
            const UrlSecrets found = secretsOf(url, portsToo);
            if (found.userInfo) noteUserInfo(noted, *found.userInfo);
            for (std::string_view value : found.parameterValues) noteBare(noted, value);
        }
    });
}

void noteSecret(std::string_view secret) {
    NotedSecrets& noted = notedSecrets();
    std::lock_guard<std::mutex> lock(noted.mutex);
    noteBare(noted, secret);
}

void noteSignature(std::string_view signature) {
    if (signature.size() != kSignatureLength || !std::all_of(signature.begin(), signature.end(), isLowerHex)) {
        noteSecret(signature);
        return;
    }
    NotedSecrets& noted = notedSecrets();
    std::lock_guard<std::mutex> lock(noted.mutex);
    if (!noted.signatures.emplace(signature).second) return;
    noted.signatureOrder.emplace_back(signature);
    if (noted.signatureOrder.size() > kKeptSignatures) {
        noted.signatures.erase(noted.signatureOrder.front());
        noted.signatureOrder.pop_front();
    }
    noted.any.store(true, std::memory_order_release);
}

bool mayHoldSecrets(std::string_view text) {
    if (text.find("://") != std::string_view::npos) return true;
    NotedSecrets& noted = notedSecrets();
    if (!noted.any.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(noted.mutex);
    for (const auto& [form, replacement] : noted.forms)
        if (text.find(form) != std::string_view::npos) return true;
    // Any run of hex as long as a signature may be one.
    size_t run = 0;
    for (char c : text)
        if ((run = isLowerHex(c) ? run + 1 : 0) >= kSignatureLength && !noted.signatures.empty()) return true;
    return false;
}

bool isDistinctiveSecret(std::string_view secret) {
    if (secret.find_first_not_of("*@") == std::string_view::npos) return false;
    if (secret.size() >= 6) return true;
    if (secret.size() < 4) return false;
    // A short word, number or name ("data", "12.5", "x-ray") is ordinary
    // text; one mixing in a blank or punctuation ("pa ss", "p/ss") is not.
    const auto isWordByte = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    };
    return std::any_of(secret.begin(), secret.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
           !std::all_of(secret.begin(), secret.end(), isWordByte);
}
