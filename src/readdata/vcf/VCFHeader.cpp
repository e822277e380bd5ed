/*
 * Holds a VCF header in memory: parses it, edits it, merges two of them and writes the result back
 * as text. Both readers clear the object and pass one line after another to addHeaderLine, which
 * sorts it into plain meta lines, definitions grouped by kind, or sample names, until a line
 * without "#" ends the header. A definition keeps its ID apart and its other attributes as raw
 * "key=value" text, so lookups return pointers into that text and writing only joins it again.
 * Searches take a cursor that the caller starts at 0 and passes back to get the next match.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

constexpr std::string_view kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
// The closing tab makes the match require a sample column after FORMAT. A #CHROM line without one
// falls through to the ignored single-hash lines and leaves the sample list empty.
constexpr std::string_view kFormatColumn = "\tFORMAT\t";

struct StandardFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};
// The descriptions carry their own quotation marks because attributes are stored and written
// exactly as given.
constexpr StandardFormat kStandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True when `s` begins with `key` followed by "=".
bool startsWithKey(std::string_view s, std::string_view key) {
    return s.size() > key.size() && s.compare(0, key.size(), key) == 0 && s[key.size()] == '=';
}

// The text after "key=" in the first attribute that begins with it, or null.
const char* attributeValue(const VCFHeader::Definition& d, std::string_view key) {
    // The result points into the definition's own string, so it lasts only until that definition
    // is changed or removed. Quotation marks around a value are part of it.
    for (const std::string& a : d.attributes)
        if (startsWithKey(a, key)) return a.c_str() + key.size() + 1;
    return nullptr;
}

}  // namespace

// One header line, without its line terminator. Returns false for a data
// line (one that does not begin with "#").
static bool addHeaderLine(VCFHeader& h, std::string_view line) {
    if (line.empty() || line[0] != '#') return false;

    // The prefix test has to come first: compare throws when its start position lies past the end
    // of a shorter line.
    if (startsWith(line, kColumns) && line.compare(kColumns.size(), kFormatColumn.size(), kFormatColumn) == 0) {
        // The column line: the sample names follow the FORMAT column. A
        // carriage return before the newline is not part of the last name.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t p = kColumns.size() + kFormatColumn.size();
        for (;;) {
            // Names are cut at each tab, so two tabs in a row give an empty name and the later
            // samples keep their column positions.
            size_t tab = line.find('\t', p);
            if (tab == std::string_view::npos) {
                h.samples.emplace_back(line.substr(p));
                break;
            }
            h.samples.emplace_back(line.substr(p, tab - p));
            p = tab + 1;
        }
        return true;
    }

    while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '#') return true;  // a single-hash line: ignored
    std::string_view body = line.substr(2);
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
        // A line without "=" has no key, so findMeta reaches it only with a null key and
        // removeMeta never matches it.
        h.lines.emplace_back(body);
        return true;
    }
    std::string_view key = body.substr(0, eq);
    if (eq + 1 < body.size() && body[eq + 1] == '<' && body.back() == '>') {
        // Drops "=<" in front and ">" behind. For "INFO=<ID=DP>", eq is 4 and the size 12, so the
        // content starts at 6 and is 12 - 4 - 3 = 5 characters long: "ID=DP".
        std::string_view content = body.substr(eq + 2, body.size() - eq - 3);
        auto& defs = h.definitions[std::string(key)];
        VCFHeader::Definition& d = defs.emplace_back();
        size_t p = 0;
        for (;;) {
            // The split takes no notice of quotation marks. A quoted text with a comma becomes
            // several attributes, which appendText joins with commas again in the same order.
            size_t comma = content.find(',', p);
            std::string_view piece =
                content.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
            if (startsWith(piece, "ID="))
                d.id.assign(piece.substr(3));
            else
                d.attributes.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            p = comma + 1;
        }
        return true;
    }
    // The version line is never carried over: writing supplies its own.
    if (key != "fileformat") h.lines.emplace_back(body);
    return true;
}

static void clearHeader(VCFHeader& h) {
    h.lines.clear();
    h.samples.clear();
    h.definitions.clear();
}

// Returns the offset of the first line that is not part of the header, or the size of the text
// when all of it is. An empty line ends the header too.
size_t VCFHeader::readText(std::string_view text) {
    clearHeader(*this);
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(p, (nl == std::string_view::npos ? text.size() : nl) - p);
        if (!addHeaderLine(*this, line)) return p;
        p = next;
    }
    return text.size();
}

void VCFHeader::read(IOHandle* handle) {
    clearHeader(*this);
    std::string line;
    char buf[4096];
    for (;;) {
        // Remembers where the line starts, so that the first data line can be given back to the
        // handle for whoever reads the records next.
        long mark = handle->seek(0, SEEK_CUR);
        // One whole line, however long: pieces are appended until the newline.
        line.clear();
        for (;;) {
            ssize_t n = handle->read_until(buf, sizeof buf, '\n');
            if (n <= 0) break;
            line.append(buf, n);
            if (buf[n - 1] == '\n') break;
        }
        // Empty here means that no byte was read. A blank line in the file still holds its newline
        // at this point and is refused by addHeaderLine instead.
        if (line.empty()) return;
        if (line.back() == '\n') line.pop_back();
        if (!addHeaderLine(*this, line)) {
            handle->seek(mark, SEEK_SET);
            return;
        }
    }
}

// Appends to what `out` already holds. Not const, because the INFO and FORMAT definitions are
// sorted by ID in place; other kinds, contigs among them, keep their order.
void VCFHeader::appendText(std::string& out) {
    out += "##fileformat=VCFv4.2\n";
    for (auto& [kind, defs] : definitions) {
        if (kind == "FORMAT" || kind == "INFO")
            std::stable_sort(defs.begin(), defs.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        for (const Definition& d : defs) {
            out += "##";
            out += kind;
            // The ID is written first, wherever it stood in the line that was read.
            out += "=<ID=";
            out += d.id;
            for (const std::string& a : d.attributes) {
                out += ',';
                out += a;
            }
            out += ">\n";
        }
    }
    for (const std::string& l : lines) {
        out += "##";
        out += l;
        out += '\n';
    }
    out += kColumns;
    // FORMAT is written only together with samples; without them the column line ends at INFO.
    if (!samples.empty()) {
        out += "\tFORMAT";
        for (const std::string& s : samples) {
            out += '\t';
            out += s;
        }
    }
    out += '\n';
}

void VCFHeader::write(IOHandle* handle) {
    std::string text;
    appendText(text);
    handle->write(text.data(), text.size());
}

// Does not look for an existing line: adding a key twice gives two lines, and findMeta returns
// them one after the other. To replace a value, call removeMeta first.
void VCFHeader::addMeta(const std::string& key, const std::string& value) {
    std::string l;
    l.reserve(key.size() + 1 + value.size());
    l += key;
    l += '=';
    l += value;
    lines.push_back(std::move(l));
}

// With a key, returns the text after "key="; with a null key, the next whole line. For "source=a"
// and "source=b", a cursor from 0 gives "a" (cursor 1), "b" (cursor 2), then null with the cursor
// left at 2. The pointer reaches into `lines`, so do not add or remove lines while using it.
const char* VCFHeader::findMeta(const char* key, int& cursor) const {
    if (cursor < 0) cursor = 0;
    if (!key) {
        if (static_cast<size_t>(cursor) >= lines.size()) return nullptr;
        return lines[cursor++].c_str();
    }
    size_t klen = strlen(key);
    for (size_t i = cursor; i < lines.size(); ++i) {
        if (startsWithKey(lines[i], std::string_view(key, klen))) {
            cursor = static_cast<int>(i + 1);
            return lines[i].c_str() + klen + 1;
        }
    }
    return nullptr;
}

void VCFHeader::removeMeta(const char* key) {
    std::string_view k(key);
    std::erase_if(lines, [&](const std::string& l) { return startsWithKey(l, k); });
}

void VCFHeader::addSample(const std::string& name) { samples.push_back(name); }

// An existing definition with this ID keeps its place in the list but loses all its old
// attributes; they are replaced, not merged.
void VCFHeader::addDefinition(const std::string& kind, const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto& defs = definitions[kind];
    Definition* d = nullptr;
    for (Definition& e : defs)
        if (e.id == id) {
            d = &e;
            d->attributes.clear();
            break;
        }
    if (!d) {
        d = &defs.emplace_back();
        d->id = id;
    }
    for (const auto& [k, v] : pairs) d->attributes.push_back(k + "=" + v);
}

// Takes key and value pointers in turn, up to a null pointer that the caller must pass last. A key
// left without a value at the end is dropped.
void VCFHeader::addDefinition(const char* kind, const char* id, ...) {
    std::vector<const char*> args;
    va_list ap;
    va_start(ap, id);
    while (const char* a = va_arg(ap, const char*)) args.push_back(a);
    va_end(ap);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i + 1 < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
    // The std::string conversions select the overload that takes pairs. With plain pointers, the
    // first two arguments would match this variadic function better.
    addDefinition(std::string(kind), std::string(id), pairs);
}

// A null argument ends the variadic list early: with a null `type`, only Number is stored. The
// description needs its own quotation marks if the written header is to have them.
void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
    addDefinition("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

// An ID that is not in the table leaves the header unchanged.
void VCFHeader::addStandardFormat(const char* id) {
    for (const StandardFormat& f : kStandardFormats)
        if (strcmp(f.id, id) == 0) {
            addFormat(f.id, f.number, f.type, f.description);
            return;
        }
}

// A null `id` matches every definition of the kind, which lets a caller walk them all. The cursor
// moves just past a match and stays as it was when null is returned.
const VCFHeader::Definition* VCFHeader::findDefinition(const char* kind, const char* id, int& cursor) const {
    auto it = definitions.find(kind);
    if (it == definitions.end()) return nullptr;
    const auto& defs = it->second;
    for (size_t i = cursor < 0 ? 0 : cursor; i < defs.size(); ++i) {
        if (!id || defs[i].id == id) {
            cursor = static_cast<int>(i + 1);
            return &defs[i];
        }
    }
    return nullptr;
}

VCFHeader::Definition* VCFHeader::findDefinition(const char* kind, const char* id, int& cursor) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away is allowed because the object here is not const.
    return const_cast<Definition*>(std::as_const(*this).findDefinition(kind, id, cursor));
}

// A null `id` removes the whole kind. Otherwise the kind goes only once its last definition has
// been erased.
void VCFHeader::removeDefinition(const char* kind, const char* id) {
    auto it = definitions.find(kind);
    if (it == definitions.end()) return;
    if (id) {
        std::erase_if(it->second, [&](const Definition& d) { return d.id == id; });
        if (!it->second.empty()) return;
    }
    definitions.erase(it);
}

// On false the three outputs are left untouched. On true, each one whose attribute is absent is
// set to null, so callers have to test them one by one.
static bool getDefinition(const VCFHeader& h, const char* kind, const char* id, const char*& number, const char*& type,
                          const char*& description) {
    int cursor = 0;
    const VCFHeader::Definition* d = h.findDefinition(kind, id, cursor);
    if (!d) return false;
    number = attributeValue(*d, "Number");
    type = attributeValue(*d, "Type");
    description = attributeValue(*d, "Description");
    return true;
}

bool VCFHeader::getInfo(const char* id, const char*& number, const char*& type, const char*& description) const {
    return getDefinition(*this, "INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const char* id, const char*& number, const char*& type, const char*& description) const {
    return getDefinition(*this, "FORMAT", id, number, type, description);
}

// Fills sampleMap with the merged index of each of the other header's samples: with two samples
// here, its first two become 2 and 3. Equal names are appended again rather than joined;
// makeSamplesUnique can rename them later without moving an index.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap) {
    sampleMap.assign(other.samples.size(), -1);
    for (size_t i = 0; i < other.samples.size(); ++i) {
        sampleMap[i] = static_cast<int>(samples.size());
        samples.push_back(other.samples[i]);
    }
    // Lines are compared as whole text, so the same key with another value is kept as a further
    // line.
    std::set<std::string> present(lines.begin(), lines.end());
    for (const std::string& l : other.lines)
        if (present.insert(l).second) lines.push_back(l);
    for (const auto& [kind, defs] : other.definitions) {
        auto& mine = definitions[kind];
        for (const Definition& d : defs) {
            bool have = false;
            // Only the ID is compared. When both headers define it, this header's attributes stay
            // and the other's are ignored, even if they differ.
            for (const Definition& e : mine)
                if (e.id == d.id) {
                    have = true;
                    break;
                }
            if (have) continue;
            // A contig that only the other header has makes the merge fail, while one that only
            // this header has is accepted. By now the other's samples and lines have been added,
            // so a false result leaves this header changed.
            if (kind == "contig") return false;
            mine.push_back(d);
        }
    }
    return true;
}

// Groups the contigs by their assembly attribute, with those that have none under the empty name;
// inside a group they keep header order. `file` is used only to name the file in an error and may
// be null.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigs(const char* file) const {
    std::map<std::string, std::vector<Contig>> out;
    auto it = definitions.find("contig");
    if (it == definitions.end()) return out;
    for (const Definition& d : it->second) {
        Contig c;
        c.name = d.id.c_str();
        const char* length = attributeValue(d, "length");
        // Stays -1 when the contig gives no length, which marks it as unknown.
        long long n = -1;
        // A length read in part ("1e6", "12abc") would be another contig's.
        if (length && (!readWholeNumber(length, strlen(length), n) || n < 1 || n > INT32_MAX)) {
            const std::string shown = escapeControlChars(length);
            if (file)
                throw std::runtime_error(errorMessage("Invalid length %s of contig %s in the header of vcf file %s\n",
                                                      shown.c_str(), escapeControlChars(d.id).c_str(), file));
            throw std::runtime_error(errorMessage("Invalid length %s of contig %s in a vcf header\n", shown.c_str(),
                                                  escapeControlChars(d.id).c_str()));
        }
        c.length = static_cast<int32_t>(n);
        const char* assembly = attributeValue(d, "assembly");
        out[assembly ? assembly : ""].push_back(c);
    }
    return out;
}

bool VCFHeader::makeSamplesUnique() {
    // Names present from the start are never given to a renamed sample, so
    // the result is unique whatever the input (A, A, A:1 becomes A, A:2, A:1).
    std::set<std::string> taken(samples.begin(), samples.end());
    std::map<std::string, int> seen;
    bool repeated = false;
    for (std::string& s : samples) {
        // Counts by the original name, so the first bearer keeps it and A, A, A becomes A, A:1,
        // A:2.
        int n = seen[s]++;
        if (n == 0) continue;
        repeated = true;
        std::string candidate;
        for (;; ++n) {
            candidate = s + ":" + std::to_string(n);
            if (!taken.count(candidate)) break;
        }
        // Later repeats must see this name as used. In A, A, A:1, A the second sample becomes A:2;
        // the last one also starts its search at A:2 and moves on to A:3 only because of this
        // entry.
        taken.insert(candidate);
        s = std::move(candidate);
    }
    return repeated;
}

// Judges by the first 12 bytes alone, without looking at the version. A file that cannot be
// opened, or is shorter than that, gives false instead of an error.
bool isVcfFile(const char* path) {
    std::unique_ptr<IOHandle> handle;
    try {
        handle.reset(openToReadOrErrno(path, ReadRole(readkind::kVcfStream)));
    } catch (const std::exception&) {
        return false;
    }
    if (!handle) return false;
    char head[12];
    size_t got = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or nothing more comes.
    while (got < sizeof head) {
        ssize_t n = handle->read(head + got, sizeof head - got);
        if (n <= 0) break;
        got += n;
    }
    handle->close();
    return got == sizeof head && memcmp(head, "##fileformat", sizeof head) == 0;
}
