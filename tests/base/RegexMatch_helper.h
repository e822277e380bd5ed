#pragma once
// POSIX extended regular expressions for the tests of the runtime's text
// lines (std::regex draws false -Wmaybe-uninitialized warnings from GCC 12).
#include <regex.h>

#include <string>
#include <vector>

namespace olvex::test {

// True when the whole of `text` matches `pattern` (anchored by the caller
// with ^ and $); `groups` receives the sub-matches (0 = the whole match).
inline bool regexMatch(const std::string& text, const std::string& pattern,
                       std::vector<std::string>* groups = nullptr) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) return false;
    std::vector<regmatch_t> m(re.re_nsub + 1);
    bool ok = regexec(&re, text.c_str(), m.size(), m.data(), 0) == 0;
    if (ok && groups) {
        groups->clear();
        for (const regmatch_t& g : m)
            groups->push_back(g.rm_so < 0 ? std::string() : text.substr(g.rm_so, g.rm_eo - g.rm_so));
    }
    regfree(&re);
    return ok;
}

}  // namespace olvex::test
