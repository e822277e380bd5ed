/*
 * Describes an input file by its kind, its size and a digest of selected content, then uses that
 * text to find inputs given twice and to replace file names in recorded options. The kinds are
 * tried in order: VCF, alignment file, and last the stored bytes as they are. An empty identity
 * means the file could not be identified; it never counts as a match, and the file's name is then
 * kept in the record. Both users of the identity remember it within one call, so a file is not
 * identified again for each comparison or option.
 */
#include "algo/partial/InputIdentity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/OptionKeys.h"
#include "base/Sha256.h"
#include "base/TextCodec.h"
#include "readdata/AlignmentKind.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The bytes read for a file of no kind the identity knows.
constexpr size_t kIdentityPrefixBytes = size_t(1) << 20;

// The first 16 bytes of the SHA-256 digest of `items`, in hexadecimal.
std::string identityDigest(const std::string& items) { return toHexLower(sha256(items).substr(0, 16)); }

// Up to `n` bytes from the start of `h`; false on a read error.
bool readPrefix(IOHandle* h, size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until n bytes or the end of
    // the data; a shorter file gives a shorter string.
    while (got < n) {
        const ssize_t r = h->read(out.data() + got, n - got);
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    out.resize(got);
    return true;
}

// Up to the first MiB of the file's bytes as stored; false when it cannot
// be read.
bool storedPrefix(const std::string& path, std::string& bytes) {
    try {
        std::unique_ptr<IOHandle> raw = openToRead(path, ReadRole(readkind::kPartial));
        return readPrefix(raw.get(), kIdentityPrefixBytes, bytes);
    } catch (const std::exception&) {
        return false;
    }
}

// The read groups and references of an alignment file's header.
bool alignmentItems(const std::string& path, FastaReference* reference, std::string& items) {
    std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), reference, false));
    const bam_header_rec* header = h ? h->getHeader() : nullptr;
    if (!header) return false;
    // Other header lines, such as @PG, are left out and so do not change the identity.
    for (const std::string& line : splitByChar(std::string(header->text, header->l_text), '\n'))
        if (line.compare(0, 4, "@RG\t") == 0 ||
            line.compare(0, sizeof kPartialBamRecordLead - 1, kPartialBamRecordLead) == 0)
            items += line + "\n";
    // Taken from the header's target table in its own order, so the same references in another
    // order give another digest.
    for (int32_t i = 0; i < header->n_targets; ++i)
        items += std::string("@SQ\t") + header->target_name[i] + "\t" + std::to_string(header->target_len[i]) + "\n";
    return true;
}

// The samples and contig lines of a VCF's header.
bool vcfItems(IOHandle* h, std::string& items) {
    VCFHeader header;
    header.read(h);
    if (h->error()) return false;
    for (const std::string& sample : header.samples) items += "sample\t" + sample + "\n";
    const auto contigs = header.definitions.find("contig");
    if (contigs != header.definitions.end())
        for (const VCFHeader::Definition& d : contigs->second) {
            items += "contig\t" + d.id;
            for (const std::string& a : d.attributes)
                if (a.compare(0, 7, "length=") == 0) items += "\t" + a;
            items += "\n";
        }
    return true;
}

// `text` with each file a key reads named by its identity and each key of a
// file written left out.
std::string identifiedKeyText(const std::string& text, const OptionKeySet& keys,
                              const std::function<const std::string&(const std::string&)>& identity) {
    // With `in` a key that reads a file and `out` one that writes, "in=a.bam,n=3,out=b.txt"
    // becomes "in=" with the identity of a.bam, then ",n=3". Identities hold no comma, so the
    // result still splits into the same items.
    std::string out;
    bool first = true;
    for (const std::string& item : splitByChar(text, ',')) {
        const size_t equals = item.find('=');
        const OptionKey* key = equals == std::string::npos ? nullptr : keys.find(item.substr(0, equals));
        std::string kept = item;
        if (key && key->file == OptionKey::WRITES_FILE) continue;
        if (key && key->file == OptionKey::READS_FILE) {
            const std::string value = item.substr(equals + 1);
            const std::vector<std::string> pieces = key->itemSeparator.empty()
                                                        ? std::vector<std::string>{value}
                                                        : splitByChar(value, key->itemSeparator[0]);
            kept = item.substr(0, equals + 1);
            for (size_t i = 0; i < pieces.size(); ++i) {
                // An empty piece stays empty, and a file without an identity keeps its spelling.
                const std::string& id = pieces[i].empty() ? pieces[i] : identity(pieces[i]);
                kept += (i ? key->itemSeparator.substr(0, 1) : "") + (id.empty() ? pieces[i] : id);
            }
        }
        // A flag is used and not out.empty(), since an empty first item still needs its comma.
        if (!first) out += ',';
        out += kept;
        first = false;
    }
    return out;
}

}  // namespace

std::string inputIdentity(const std::string& path, FastaReference* reference) {
    // "-" is standard input, which the run itself reads: never taken here.
    if (path == "-") return {};
    // A pipe is read by its reader once: it is not read here first, and has
    // no identity.
    struct stat st;
    // A path that stat cannot reach goes on, since it may be a URL.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {};
    const std::string size = std::to_string(fileSize(path.c_str()));
    try {
        std::string start;
        {
            std::unique_ptr<IOHandle> text = openToRead(path, ReadRole(readkind::kVcfStream));
            // A read that reports failure ends without an identity, while an exception falls
            // through to the stored bytes below.
            if (!readPrefix(text.get(), 16, start)) return {};
            if (start.compare(0, 16, "##fileformat=VCF") == 0) {
                // Opened again because the first stream has already consumed 16 bytes and the
                // header has to be read from its start.
                std::unique_ptr<IOHandle> again = openToRead(path, ReadRole(readkind::kVcfStream));
                std::string items;
                if (!again || !vcfItems(again.get(), items)) return {};
                return "vcf:size=" + size + ":digest=" + identityDigest(items);
            }
        }
        if (start.compare(0, 4, "BAM\1") == 0 || alignmentKindOfFile(path.c_str())) {
            std::string items;
            if (!alignmentItems(path, reference, items)) return {};
            return "bam:size=" + size + ":digest=" + identityDigest(items);
        }
    } catch (const std::exception&) {
        // A compression the text reader refuses, a damaged header: the
        // bytes themselves identify the file.
    }
    std::string bytes;
    // Bytes past the first MiB count only through the size.
    if (!storedPrefix(path, bytes)) return {};
    return "file:size=" + size + ":digest=" + identityDigest(bytes);
}

std::optional<std::pair<size_t, size_t>> repeatedInput(const std::vector<std::string>& paths,
                                                       const std::vector<long>& sizes, FastaReference* reference) {
    struct Known {
        bool stated = false;
        struct stat st {};
        bool identified = false;
        std::string identity, prefix;
    };
    std::vector<Known> known(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) known[i].stated = stat(paths[i].c_str(), &known[i].st) == 0;
    // Identities are read only for files that share a size with another.
    auto identify = [&](size_t i) -> Known& {
        Known& k = known[i];
        if (!k.identified) {
            // Set before the work, so a file that cannot be identified is not tried again for the
            // next pair.
            k.identified = true;
            k.identity = inputIdentity(paths[i], reference);
            // Without its prefix a file could not be compared in full, so its identity is dropped
            // and it matches nothing.
            if (!k.identity.empty() && !storedPrefix(paths[i], k.prefix)) k.identity.clear();
        }
        return k;
    };
    // The outer loop runs over the later position, so the repeat that shows up earliest is
    // reported: for a, b, b, a the result is (1, 2), not (0, 3).
    for (size_t later = 1; later < paths.size(); ++later)
        for (size_t first = 0; first < later; ++first) {
            if (paths[first] == paths[later]) return std::make_pair(first, later);
            const Known &a = known[first], &b = known[later];
            // An inode number is unique only within its device, so both must agree.
            if (a.stated && b.stated && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino)
                return std::make_pair(first, later);
            if (sizes[first] < 0 || sizes[first] != sizes[later]) continue;
            const Known &x = identify(first), &y = identify(later);
            // For BAM and VCF the identity covers header items and size, so two files of equal
            // size and header but other records would agree on it; the stored prefix helps to tell
            // them apart.
            if (!x.identity.empty() && x.identity == y.identity && x.prefix == y.prefix)
                return std::make_pair(first, later);
        }
    return std::nullopt;
}

void identifyInputs(std::vector<std::string>& items, const std::vector<std::string>& inputs, FastaReference* reference,
                    const RecordedKeys& keysOf) {
    // A map's entries stay in place when others are added, so the references handed out below
    // remain valid.
    std::map<std::string, std::string> known;
    auto identity = [&](const std::string& path) -> const std::string& {
        auto it = known.find(path);
        if (it == known.end()) it = known.emplace(path, inputIdentity(path, reference)).first;
        return it->second;
    };
    // The list of inputs is searched first, so an ordinary option value is not opened as a file.
    auto isInput = [&](const std::string& v) {
        return !v.empty() && std::find(inputs.begin(), inputs.end(), v) != inputs.end() && !identity(v).empty();
    };
    for (std::string& item : items) {
        // For "--ref=a.fa" equals is 5, from is 6 and the option's name is the 3 characters after
        // the dashes. A positional word gets 0 for both and is taken whole; an option without "="
        // is skipped.
        const size_t equals = item.compare(0, 2, "--") == 0 ? item.find('=') : 0;
        if (equals == std::string::npos) continue;
        const size_t from = item.compare(0, 2, "--") == 0 ? equals + 1 : 0;
        const std::string value = item.substr(from);
        const OptionKeySet* keys = from > 2 && keysOf ? keysOf(item.substr(2, from - 3), value) : nullptr;
        if (keys) {
            // Here the key set alone decides what is a file, so a file that is not among `inputs`
            // is identified too.
            item = item.substr(0, from) + identifiedKeyText(value, *keys, identity);
            continue;
        }
        // The whole value is tried before it is split, as a file name may itself contain a comma.
        if (isInput(value)) {
            item = item.substr(0, from) + identity(value);
            continue;
        }
        const std::vector<std::string> pieces = splitByChar(value, ',');
        // One piece that is no identified input leaves the whole value as it was, so a list is
        // never half replaced.
        if (pieces.size() < 2 || !std::all_of(pieces.begin(), pieces.end(), isInput)) continue;
        std::string joined;
        for (const std::string& p : pieces) joined += (joined.empty() ? "" : ",") + identity(p);
        item = item.substr(0, from) + joined;
    }
}
