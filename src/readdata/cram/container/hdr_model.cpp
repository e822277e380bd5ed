/*
 * Keeps a SAM header in three forms: the text, a ring of lines with their tags for each type, and
 * tables of the SQ, RG and PG lines with lookup by name. Parsing and adding both go through
 * newLine, newTag and registerLine, which fill the last two forms. Tag updates work on the tags,
 * and hdr_model_rebuild then writes the text anew from them. Lines, tags and tag strings live in
 * pools that end with the last hdr_model_release. PG lines also form chains through PP, and the
 * chain ends tell hdr_model_add_pg where to attach a new program.
 */
#include "readdata/cram/container/hdr_model.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Printer.h"
#include "base/StringUtils.h"

namespace {

// The string hash of the name maps: h = h * 31 + c over the characters as
// signed chars.
struct NameHash {
    size_t operator()(std::string_view s) const {
        uint32_t h = 0;
        // The cast to signed char gives bytes from 0x80 up the same hash on platforms where plain
        // char is unsigned. Overflow wraps at 32 bits. For example, "ab" gives 97 * 31 + 98 =
        // 3105.
        for (char c : s) h = h * 31 + uint32_t(int32_t(static_cast<signed char>(c)));
        return h;
    }
};

using Pairs = std::vector<std::pair<const char*, const char*>>;

}  // namespace

// Keys point at the table entries' own names.
struct name_map {
    // The value is an index into ref, rg or pg. The views own no characters, so a name must stay
    // allocated and unchanged as long as its key is in the map.
    std::unordered_map<std::string_view, int32_t, NameHash> map;
};

// The hash map finds a type but has no order of its own, so the vector keeps the first line of
// each type in the order that hdr_model_rebuild follows.
struct type_map {
    std::vector<std::pair<uint16_t, hdr_line*>> order;  // order of first appearance
    std::unordered_map<uint16_t, size_t> index;         // type -> place in order
};

namespace {

name_map* newNameMap() { return new (std::nothrow) name_map(); }

int32_t lookup(const name_map* m, const char* name) {
    if (!m || !name) return -1;
    auto it = m->map.find(std::string_view(name));
    return it == m->map.end() ? -1 : it->second;
}

bool put(name_map* m, const char* name, int32_t value) {
    try {
        // A repeated name keeps its first key but takes the new index, so lookups find the line
        // entered last: with SN:x at index 0 and again at 3, x gives 3.
        m->map[std::string_view(name)] = value;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

hdr_line* firstLine(const hdr_model* h, uint16_t code) {
    auto it = h->types->index.find(code);
    return it == h->types->index.end() ? nullptr : h->types->order[it->second].second;
}

// Appends raw bytes to the text, growing it to the smallest power of two
// above the size needed.
bool appendText(text_buf* buf, const char* data, size_t n) {
    // The extra 1 is for the closing NUL, which length leaves out. Adding 5 bytes to an empty
    // buffer needs 6 and allocates 8; a need of 8 allocates 16. The data must not lie inside this
    // buffer, as realloc may move it before the copy.
    const uint64_t need = buf->length + n + 1;
    if (need > buf->capacity) {
        uint64_t capacity = 1;
        while (capacity <= need) capacity <<= 1;
        char* grown = static_cast<char*>(realloc(buf->data, capacity));
        if (!grown) return false;
        buf->data = grown;
        buf->capacity = capacity;
    }
    memcpy(buf->data + buf->length, data, n);
    buf->length += n;
    buf->data[buf->length] = 0;
    return true;
}

// A new line entered last under its type, or null.
hdr_line* newLine(hdr_model* h, uint16_t code) {
    auto* line = static_cast<hdr_line*>(elem_pool_alloc(h->line_pool));
    if (!line) return nullptr;
    line->tag = nullptr;
    // The lines of a type form a ring. The first line's prev is the last line, so appending needs
    // no walk, and a walk is over when it comes back to the first line. The order field counts
    // from 0 within the type.
    hdr_line* first = firstLine(h, code);
    if (!first) {
        try {
            h->types->index.emplace(code, h->types->order.size());
            h->types->order.emplace_back(code, line);
        } catch (const std::bad_alloc&) {
            // If the vector could not grow, the index entry would point past its end. Erasing does
            // nothing when the entry itself was never made.
            h->types->index.erase(code);
            return nullptr;
        }
        line->next = line->prev = line;
        line->order = 0;
    } else {
        hdr_line* last = first->prev;
        line->order = last->order + 1;
        line->prev = last;
        line->next = first;
        last->next = line;
        first->prev = line;
    }
    return line;
}

// A new tag holding a pool copy of `text`, appended after `after` (or as the
// line's first tag); null when memory runs out.
hdr_tag* newTag(hdr_model* h, hdr_line* line, hdr_tag* after, const char* text, size_t n) {
    auto* tag = static_cast<hdr_tag*>(elem_pool_alloc(h->tag_pool));
    if (!tag) return nullptr;
    // The tag is linked only once its text is copied, so a failure leaves the line's list as it
    // was.
    tag->str = str_pool_ndup(h->strings, text, n);
    if (!tag->str) {
        elem_pool_free(h->tag_pool, tag);
        return nullptr;
    }
    tag->len = int32_t(n);
    tag->next = nullptr;
    if (after)
        after->next = tag;
    else
        line->tag = tag;
    return tag;
}

// Apart from comment lines, a tag is stored as "XX:value". The length test keeps these reads, and
// the later str + 3, inside the string.
bool hasKey(const hdr_tag* t, const char* key) { return t->len >= 3 && t->str[0] == key[0] && t->str[1] == key[1]; }

char* copyValue(const hdr_tag* t) { return strdup(t->str + 3); }

template <typename T>
bool grow(T** array, int32_t count, int32_t* cap) {
    if (count < *cap) return true;
    const int32_t next = *cap ? *cap * 2 : 16;
    // The array and its capacity change only on success, so the old entries stay usable after a
    // failure. Growth (16, 32, 64) may move the entries, which ends pointers into the table but
    // not the names, as those are allocated apart.
    T* grown = static_cast<T*>(realloc(*array, size_t(next) * sizeof(T)));
    if (!grown) return false;
    *array = grown;
    *cap = next;
    return true;
}

// The pg_end array lists the PG lines that no resolved PP names as predecessor. Each new PG line
// enters here as an end, while dropChainEnd takes out the one it follows.
bool addChainEnd(hdr_model* h, int32_t index) {
    if (h->npg_end >= h->npg_end_alloc) {
        const int32_t next = h->npg_end_alloc ? h->npg_end_alloc * 2 : 4;
        auto* grown = static_cast<int32_t*>(realloc(h->pg_end, size_t(next) * sizeof(int32_t)));
        if (!grown) return false;
        h->pg_end = grown;
        h->npg_end_alloc = next;
    }
    h->pg_end[h->npg_end++] = index;
    return true;
}

void dropChainEnd(hdr_model* h, int32_t index) {
    int32_t out = 0;
    for (int32_t i = 0; i < h->npg_end; ++i)
        if (h->pg_end[i] != index) h->pg_end[out++] = h->pg_end[i];
    h->npg_end = out;
}

// What registerLine found wrong with a line.
enum class LineFault { NONE, NO_MEMORY, BAD_LENGTH };

// Enters a parsed or added line into the tables of its type.
LineFault registerLine(hdr_model* h, uint16_t code, hdr_line* line) {
    if (code == hdr_type_code("SQ")) {
        if (!grow(&h->ref, h->nref, &h->ref_cap)) return LineFault::NO_MEMORY;
        hdr_sq& sq = h->ref[h->nref];
        sq = {nullptr, 0, line, line->tag};
        for (hdr_tag* t = line->tag; t; t = t->next) {
            if (hasKey(t, "SN")) {
                free(sq.name);
                if (!(sq.name = copyValue(t))) return LineFault::NO_MEMORY;
            } else if (hasKey(t, "LN")) {
                // From 1 to 2^31 - 1, read whole: "1e6" or "12abc" is no
                // length, never a shorter one.
                long long length = 0;
                if (!readWholeNumber(t->str + 3, size_t(t->len - 3), length) || length < 1 || length > INT32_MAX) {
                    // This entry is not yet counted in nref, so hdr_model_release would not reach
                    // its name.
                    free(sq.name);
                    sq.name = nullptr;
                    return LineFault::BAD_LENGTH;
                }
                sq.len = int32_t(length);
            }
        }
        // Counted before the name is entered, so that the name is freed on release even if put
        // fails. A line without SN still takes an index but cannot be found by name.
        const int32_t index = h->nref++;
        return !sq.name || put(h->ref_names, sq.name, index) ? LineFault::NONE : LineFault::NO_MEMORY;
    }
    if (code == hdr_type_code("RG")) {
        if (!grow(&h->rg, h->nrg, &h->rg_cap)) return LineFault::NO_MEMORY;
        hdr_rg& rg = h->rg[h->nrg];
        rg = {nullptr, line, line->tag, 0, h->nrg};
        for (hdr_tag* t = line->tag; t; t = t->next) {
            if (!hasKey(t, "ID")) continue;
            // When ID is given twice in a line, the last one counts and the earlier copy is freed.
            free(rg.name);
            if (!(rg.name = copyValue(t))) return LineFault::NO_MEMORY;
            rg.name_len = t->len - 3;
        }
        const int32_t index = h->nrg++;
        return !rg.name || put(h->rg_names, rg.name, index) ? LineFault::NONE : LineFault::NO_MEMORY;
    }
    if (code == hdr_type_code("PG")) {
        if (!grow(&h->pg, h->npg, &h->pg_cap)) return LineFault::NO_MEMORY;
        hdr_pg& pg = h->pg[h->npg];
        pg = {nullptr, line, line->tag, 0, h->npg, -1};
        for (hdr_tag* t = line->tag; t; t = t->next) {
            if (hasKey(t, "ID")) {
                free(pg.name);
                if (!(pg.name = copyValue(t))) return LineFault::NO_MEMORY;
                pg.name_len = t->len - 3;
            } else if (hasKey(t, "PP")) {
                // This finds only programs entered before this line; a PP that names a later one
                // leaves prev_id at -1 until hdr_model_link_pg runs. The line's own ID is entered
                // after the loop, so a line cannot become its own predecessor here.
                const int32_t prev = lookup(h->pg_names, t->str + 3);
                pg.prev_id = prev;
                if (prev >= 0) dropChainEnd(h, prev);
            }
        }
        const int32_t index = h->npg++;
        if (pg.name && !put(h->pg_names, pg.name, index)) return LineFault::NO_MEMORY;
        return addChainEnd(h, index) ? LineFault::NONE : LineFault::NO_MEMORY;
    }
    return LineFault::NONE;
}

void parseError(const char* message, int lineNo, const char* line, const char* end) {
    // The text goes on past the faulty line, so the message stops at the newline or, on a last
    // line without one, at the end of the input.
    const char* nl = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
    const int n = int((nl ? nl : end) - line);
    printMessage("%s at line %d: \"%.*s\"\n", message, lineNo, n, line);
}

bool validTypeChar(char c) { return c >= 'A' && c <= 'z'; }

// Adds a line of `type` with the pairs: its text to the model's text, its
// tags, its table entry. The line's number, or -1.
int addLine(hdr_model* h, const char* type, const Pairs& pairs) {
    text_buf& text = h->text;
    if (!appendText(&text, "@", 1) || !appendText(&text, type, 2)) return -1;
    for (const auto& [key, value] : pairs)
        if (text_buf_printf(&text, "\t%s:%s", key, value) < 0) return -1;
    if (!appendText(&text, "\n", 1)) return -1;
    const uint16_t code = hdr_type_code(type);
    hdr_line* line = newLine(h, code);
    if (!line) return -1;
    hdr_tag* last = nullptr;
    // Keys must have two characters, since hasKey and str + 3 rely on it. The strings behind the
    // pairs are read again here, after the text has grown, so they must not point into h->text.
    for (const auto& [key, value] : pairs) {
        std::string_view k(key), v(value);
        std::vector<char> field;
        try {
            // Room for the whole field is taken at once, so that the inserts below cannot throw
            // outside the try block.
            field.reserve(k.size() + v.size() + 1);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        field.insert(field.end(), k.begin(), k.end());
        field.push_back(':');
        field.insert(field.end(), v.begin(), v.end());
        if (!(last = newTag(h, line, last, field.data(), field.size()))) return -1;
    }
    if (registerLine(h, code, line) != LineFault::NONE) return -1;
    return line->order;
}

// Reads key and value pointers in turn up to a null key, so callers must end the list with a null
// pointer. A null value becomes an empty string. Only the pointers are stored: the strings must
// live until the caller has copied them into the model.
bool collectPairs(Pairs& pairs, va_list args) {
    try {
        while (const char* key = va_arg(args, const char*)) {
            const char* value = va_arg(args, const char*);
            pairs.emplace_back(key, value ? value : "");
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

hdr_model* hdr_model_new() {
    auto* h = static_cast<hdr_model*>(calloc(1, sizeof(hdr_model)));
    if (!h) return nullptr;
    h->id_count = 1;
    // Set before anything can fail: the release below then brings the count to 0 and frees the
    // parts made so far.
    h->ref_count = 1;
    h->types = new (std::nothrow) type_map();
    h->strings = str_pool_create(8192);
    h->line_pool = elem_pool_create(sizeof(hdr_line));
    h->tag_pool = elem_pool_create(sizeof(hdr_tag));
    h->ref_names = newNameMap();
    h->rg_names = newNameMap();
    h->pg_names = newNameMap();
    if (!h->types || !h->strings || !h->line_pool || !h->tag_pool || !h->ref_names || !h->rg_names || !h->pg_names) {
        hdr_model_release(h);
        return nullptr;
    }
    return h;
}

int hdr_model_add_text(hdr_model* h, const char* input, int64_t length) {
    // A length of 0 asks for the text to be measured, so it must then end in a NUL.
    if (length == 0) length = int64_t(strlen(input));
    // Padding after the text is NULs; a NUL with text after it would end
    // the text for every C reader while the model kept the rest.
    if (const char* nul = static_cast<const char*>(memchr(input, '\0', size_t(length)))) {
        for (const char* p = nul; p < input + length; ++p)
            if (*p) {
                printMessage("Header text holds a NUL byte at offset %ld before more text\n", long(nul - input));
                return -1;
            }
        length = nul - input;
    }
    if (length == 0) return 0;
    const uint64_t start = h->text.length;
    if (!appendText(&h->text, input, size_t(length))) return -1;
    // Taken from the model's own copy, and only after the append, which may have moved the buffer.
    // The loop never appends to the text, so p and end stay valid throughout.
    const char* text = h->text.data + start;
    const char* end = text + length;
    int lineNo = 1;
    // The loop head also counts the bare type lines that leave through continue. Numbers start at
    // 1 for each call, not for the whole model.
    for (const char* p = text; p < end; ++lineNo) {
        const char* lineStart = p;
        if (*p != '@') {
            parseError("Header line does not start with '@'", lineNo, lineStart, end);
            return -1;
        }
        if (end - p < 3 || !validTypeChar(p[1]) || !validTypeChar(p[2])) {
            parseError("Header line does not have a two character key", lineNo, lineStart, end);
            return -1;
        }
        const char type[2] = {p[1], p[2]};
        p += 3;
        if (p < end && *p == '\n') {  // a bare type line carries nothing
            ++p;
            continue;
        }
        const uint16_t code = hdr_type_code(type);
        hdr_line* line = newLine(h, code);
        if (!line) return -1;
        if (p >= end || *p != '\t') {
            parseError("Missing tab", lineNo, lineStart, end);
            return -1;
        }
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = nl ? nl : end;
        if (code == hdr_type_code("CO")) {
            // A comment becomes one tag without a key that holds the whole rest of the line, tabs
            // included.
            if (!newTag(h, line, nullptr, p + 1, size_t(lineEnd - (p + 1)))) return -1;
        } else {
            hdr_tag* last = nullptr;
            while (p < lineEnd && *p == '\t') {
                const char* field = ++p;
                while (p < lineEnd && *p != '\t') ++p;
                // An empty value passes, as "SN:" is 3 characters long. "SN" alone fails, and so
                // does the empty field between two tabs.
                if (p - field < 3 || field[2] != ':') {
                    parseError("Malformed key:value pair", lineNo, lineStart, end);
                    return -1;
                }
                if (!(last = newTag(h, line, last, field, size_t(p - field)))) return -1;
            }
        }
        const LineFault fault = registerLine(h, code, line);
        if (fault == LineFault::BAD_LENGTH) parseError("Invalid LN value", lineNo, lineStart, end);
        if (fault != LineFault::NONE) return -1;
        p = lineEnd < end ? lineEnd + 1 : end;
    }
    return 0;
}

hdr_model* hdr_model_from_text(const char* text, int64_t length) {
    hdr_model* h = hdr_model_new();
    if (!h) return nullptr;
    if (text && hdr_model_add_text(h, text, length) != 0) {
        hdr_model_release(h);
        return nullptr;
    }
    // The result is not looked at: a PP that names no known program does not reject the header.
    hdr_model_link_pg(h);
    return h;
}

hdr_model* hdr_model_dup(hdr_model* model) {
    // The copy is parsed from text, so the text must first take in any tag updates. This replaces
    // the source model's buffer, and pointers got earlier from hdr_model_text on that model end
    // here.
    if (hdr_model_rebuild(model) != 0) return nullptr;
    // A rebuilt model without lines has a null buffer, and a length of 0 would make
    // hdr_model_add_text call strlen on it.
    if (model->text.length == 0) return hdr_model_from_text(nullptr, 0);
    return hdr_model_from_text(model->text.data, int64_t(model->text.length));
}

int hdr_model_vadd_line(hdr_model* h, const char* type, va_list args, ...) {
    Pairs pairs;
    va_list direct;
    // The pairs that follow args in the call come first in the new line, then those held by args.
    va_start(direct, args);
    const bool ok = collectPairs(pairs, direct);
    va_end(direct);
    if (!ok) return -1;
    va_list rest;
    // Reading from a copy leaves the caller's own list at its place.
    va_copy(rest, args);
    const bool ok2 = collectPairs(pairs, rest);
    va_end(rest);
    if (!ok2) return -1;
    return addLine(h, type, pairs);
}

int hdr_model_add_line(hdr_model* h, const char* type, ...) {
    Pairs pairs;
    va_list args;
    va_start(args, type);
    const bool ok = collectPairs(pairs, args);
    va_end(args);
    if (!ok) return -1;
    return addLine(h, type, pairs);
}

hdr_line* hdr_model_find_line(hdr_model* h, const char* type, const char* key, const char* value) {
    const uint16_t code = hdr_type_code(type);
    if (!key) return firstLine(h, code);
    // These three keys are answered from the name maps; any other key takes a walk over the ring.
    // Among duplicates the maps give the line entered last and the walk gives the first. A null
    // value finds nothing in the maps, but the walk needs a real string for strcmp.
    const bool sqName = code == hdr_type_code("SQ") && strcmp(key, "SN") == 0;
    const bool rgId = code == hdr_type_code("RG") && strcmp(key, "ID") == 0;
    const bool pgId = code == hdr_type_code("PG") && strcmp(key, "ID") == 0;
    if (sqName) {
        const int32_t i = lookup(h->ref_names, value);
        return i < 0 ? nullptr : h->ref[i].line;
    }
    if (rgId) {
        const int32_t i = lookup(h->rg_names, value);
        return i < 0 ? nullptr : h->rg[i].line;
    }
    if (pgId) {
        const int32_t i = lookup(h->pg_names, value);
        return i < 0 ? nullptr : h->pg[i].line;
    }
    hdr_line* first = firstLine(h, code);
    if (!first) return nullptr;
    hdr_line* line = first;
    do {
        for (hdr_tag* t = line->tag; t; t = t->next)
            if (hasKey(t, key) && strcmp(t->str + 3, value) == 0) return line;
        line = line->next;
    } while (line != first);
    return nullptr;
}

char* hdr_model_line_text(hdr_model* h, const char* type, const char* key, const char* value) {
    hdr_line* line = hdr_model_find_line(h, type, key, value);
    if (!line) return nullptr;
    text_buf buf = {0, 0, nullptr};
    if (text_buf_printf(&buf, "@%.2s", type) < 0) {
        text_buf_free(&buf);
        return nullptr;
    }
    for (hdr_tag* t = line->tag; t; t = t->next) {
        if (!appendText(&buf, "\t", 1) || !appendText(&buf, t->str, size_t(t->len))) {
            text_buf_free(&buf);
            return nullptr;
        }
    }
    // The text has no newline at its end. The caller owns it and releases it with free().
    return buf.data;
}

hdr_tag* hdr_model_find_tag(hdr_model*, hdr_line* line, const char* key, hdr_tag** prev) {
    hdr_tag* before = nullptr;
    for (hdr_tag* t = line->tag; t; before = t, t = t->next) {
        if (strncmp(t->str, key, 2) == 0) {
            if (prev) *prev = before;
            return t;
        }
    }
    // Without a match, prev receives the last tag, or null for a line without tags. That is the
    // place where hdr_model_update_tags attaches a new one.
    if (prev) *prev = before;
    return nullptr;
}

int hdr_model_update_tags(hdr_model* h, hdr_line* line, ...) {
    Pairs pairs;
    va_list args;
    va_start(args, line);
    const bool ok = collectPairs(pairs, args);
    va_end(args);
    if (!ok) return -1;
    for (const auto& [key, value] : pairs) {
        hdr_tag* prev = nullptr;
        hdr_tag* tag = hdr_model_find_tag(h, line, key, &prev);
        // The field is formatted at the end of the model's text and copied from there, so the text
        // no longer mirrors the lines until hdr_model_rebuild replaces it. An offset is kept
        // rather than a pointer because the buffer may move.
        const uint64_t start = h->text.length;
        const int n = text_buf_printf(&h->text, "%2.2s:%s", key, value);
        if (n < 0) return -1;
        char* copy = str_pool_ndup(h->strings, h->text.data + start, uint64_t(n));
        if (!copy) return -1;
        if (!tag) {
            tag = static_cast<hdr_tag*>(elem_pool_alloc(h->tag_pool));
            if (!tag) return -1;
            tag->next = nullptr;
            if (prev)
                prev->next = tag;
            else
                line->tag = tag;
        }
        // The former string stays in the pool until the model ends. A key given twice in one call
        // finds the tag from its first turn: LN 5 followed by LN 7 leaves LN:7.
        tag->str = copy;
        tag->len = n;
    }
    return 0;
}

int hdr_model_rebuild(hdr_model* h) {
    // The new text is built apart and swapped in at the end, so a failure leaves the old one in
    // place.
    text_buf text = {0, 0, nullptr};
    auto writeLine = [&](const char* type, const hdr_line* line) {
        if (!appendText(&text, "@", 1) || !appendText(&text, type, 2)) return false;
        for (const hdr_tag* t = line->tag; t; t = t->next)
            if (!appendText(&text, "\t", 1) || !appendText(&text, t->str, size_t(t->len))) return false;
        return appendText(&text, "\n", 1);
    };
    const uint16_t hd = hdr_type_code("HD");
    // SAM wants @HD ahead of all other lines, whichever type was entered first. Only the first HD
    // line is written.
    if (hdr_line* first = firstLine(h, hd)) {
        if (!writeLine("HD", first)) {
            text_buf_free(&text);
            return -1;
        }
    }
    // Lines come out grouped by type, so SQ, PG, SQ turns into SQ, SQ, PG. Within a type they keep
    // their order.
    for (const auto& [code, first] : h->types->order) {
        if (code == hd) continue;
        const char type[2] = {char(code >> 8), char(code & 0xFF)};
        const hdr_line* line = first;
        do {
            if (!writeLine(type, line)) {
                text_buf_free(&text);
                return -1;
            }
            line = line->next;
        } while (line != first);
    }
    text_buf_free(&h->text);
    h->text = text;
    return 0;
}

int64_t hdr_model_text_len(const hdr_model* h) { return int64_t(h->text.length); }

// A model without text has a null buffer, and callers get an empty string instead. The pointer
// holds only until the text is next extended or rebuilt.
const char* hdr_model_text(const hdr_model* h) { return h->text.data ? h->text.data : ""; }

int hdr_model_sq_index(const hdr_model* h, const char* name) { return lookup(h->ref_names, name); }

hdr_rg* hdr_model_find_rg(hdr_model* h, const char* name) {
    const int32_t i = lookup(h->rg_names, name);
    // This points into the rg table, which may move when another RG line is added, so it must not
    // be kept across that.
    return i < 0 ? nullptr : &h->rg[i];
}

int hdr_model_link_pg(hdr_model* h) {
    // Makes room for every PG line to be an end, so the loop that refills pg_end needs no check of
    // its own.
    if (h->npg > h->npg_end_alloc) {
        auto* grown = static_cast<int32_t*>(realloc(h->pg_end, size_t(h->npg) * sizeof(int32_t)));
        if (!grown) return -1;
        h->pg_end = grown;
        h->npg_end_alloc = h->npg;
    }
    std::vector<char> named;
    try {
        named.assign(size_t(h->npg), 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int rc = 0;
    // All names are known by now, so a PP can point forward as well as back. With a (PP:b) at
    // index 0 and b at 1, prev_id of a becomes 1 and only index 0 stays an end. An unknown PP
    // turns the result into -1, but the other lines are still linked.
    for (int32_t i = 0; i < h->npg; ++i) {
        hdr_pg& pg = h->pg[i];
        for (hdr_tag* t = pg.tag; t; t = t->next) {
            if (!hasKey(t, "PP")) continue;
            const int32_t prev = lookup(h->pg_names, t->str + 3);
            if (prev >= 0) {
                pg.prev_id = h->pg[prev].id;
                named[size_t(prev)] = 1;
            } else {
                rc = -1;
            }
            break;
        }
    }
    h->npg_end = 0;
    for (int32_t i = 0; i < h->npg; ++i)
        if (!named[size_t(i)]) h->pg_end[h->npg_end++] = i;
    return rc;
}

const char* hdr_model_unique_pg_id(hdr_model* h, const char* name) {
    // An unused name is returned as it is, not as a copy. Otherwise the counter goes on from call
    // to call: with map taken, a new model gives map.1 and, on a later call, map.2. Numbers
    // already used by the header are stepped over.
    if (lookup(h->pg_names, name) < 0) return name;
    do {
        snprintf(h->id_buf, sizeof h->id_buf, "%.1000s.%d", name, h->id_count++);
    } while (lookup(h->pg_names, h->id_buf) >= 0);
    return h->id_buf;
}

int hdr_model_add_pg(hdr_model* h, const char* name, ...) {
    Pairs extra;
    va_list args;
    va_start(args, name);
    const bool ok = collectPairs(extra, args);
    va_end(args);
    if (!ok) return -1;
    auto addOne = [&](const char* prevName) {
        Pairs pairs;
        try {
            // The unique ID lives in the model's buffer until the next call:
            // addLine copies it before that.
            pairs.emplace_back("ID", hdr_model_unique_pg_id(h, name));
            pairs.emplace_back("PN", name);
            if (prevName) pairs.emplace_back("PP", prevName);
            pairs.insert(pairs.end(), extra.begin(), extra.end());
        } catch (const std::bad_alloc&) {
            return false;
        }
        return addLine(h, "PG", pairs) >= 0;
    };
    // One line is added for each chain end, so every chain grows by one. In a new model with two
    // ends and the unused name x, the first chain gets x and the second x.1. Without any end, a
    // single line with no PP is added.
    if (h->npg_end == 0) return addOne(nullptr) ? 0 : -1;
    // A copy is needed because each addLine changes pg_end: registerLine takes out the old end and
    // appends the new line.
    std::vector<int32_t> ends;
    try {
        ends.assign(h->pg_end, h->pg_end + h->npg_end);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (int32_t end : ends) {
        // A program without an ID cannot be named by PP; the new line
        // then starts a chain of its own.
        if (!addOne(h->pg[end].name)) return -1;
    }
    return 0;
}

void hdr_model_retain(hdr_model* h) { ++h->ref_count; }

void hdr_model_release(hdr_model* h) {
    if (!h || --h->ref_count > 0) return;
    text_buf_free(&h->text);
    delete h->types;
    // The counts nref, nrg and npg cover every entry whose name is still allocated, because
    // registerLine clears up after entries it did not count.
    for (int32_t i = 0; i < h->nref; ++i) free(h->ref[i].name);
    for (int32_t i = 0; i < h->nrg; ++i) free(h->rg[i].name);
    for (int32_t i = 0; i < h->npg; ++i) free(h->pg[i].name);
    free(h->ref);
    free(h->rg);
    free(h->pg);
    free(h->pg_end);
    delete h->ref_names;
    delete h->rg_names;
    delete h->pg_names;
    // Every line, tag and tag string ends with the pools, so pointers got from the find functions
    // must not be used after the last release.
    str_pool_destroy(h->strings);
    elem_pool_destroy(h->line_pool);
    elem_pool_destroy(h->tag_pool);
    free(h);
}

void hdr_model_dump(hdr_model* h) {
    printOutputText("===DUMP===\n");
    for (const auto& [code, first] : h->types->order) {
        const char type[2] = {char(code >> 8), char(code & 0xFF)};
        // Since order starts at 0, the last line's order plus 1 is the number of lines.
        printOutput("Type %.2s, count %d\n", type, first->prev->order + 1);
        const hdr_line* line = first;
        do {
            printOutput(">>>%d ", line->order);
            for (const hdr_tag* t = line->tag; t; t = t->next) {
                const int valueLen = t->len > 3 ? t->len - 3 : 0;
                printOutput("\"%.2s\":\"%.*s\"\t", t->str, valueLen, t->len > 3 ? t->str + 3 : "");
            }
            printOutputText("\n");
            line = line->next;
        } while (line != first);
    }
    printOutputText("\n@PG chains:\n");
    for (int32_t j = 0; j < h->npg_end; ++j) {
        printOutput("  %d:", j);
        const char* sep = " ";
        // PP links can lead into a ring, such as a naming b and b naming a. The step limit ends
        // the walk after at most npg + 1 entries.
        for (int32_t k = h->pg_end[j], steps = 0; k >= 0 && steps <= h->npg; k = h->pg[k].prev_id, ++steps) {
            printOutput("%s%d(%.*s)", sep, k, h->pg[k].name_len, h->pg[k].name ? h->pg[k].name : "");
            sep = "->";
        }
        printOutputText("\n");
    }
    printOutputText("===END DUMP===\n");
}
