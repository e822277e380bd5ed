/*
 * Turns the text of VCF columns into typed values in two stages: finders cut the view of one INFO,
 * FORMAT or sample value out of a record, and readers parse that view and hand text they cannot
 * accept to the DataPlace, which raises the error. The record-level readers chain the two stages
 * and pass an absent field on as nullopt or false. Walks over separated lists share pieceOf, whose
 * cursor becomes npos after the last piece. Returned views point into the text they were cut from,
 * so they must not outlive it.
 */
#include "algo/VcfFields.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/StringUtils.h"
#include "base/TextCodec.h"

namespace {

// A column's text up to its end (a tab or the line's NUL).
std::string_view columnRest(const char* p) { return std::string_view(p, strcspn(p, "\t")); }

// The piece of `text` before the first of `separators` from `from` on, and
// where the next piece begins (npos after the last).
std::string_view pieceOf(std::string_view text, size_t from, const char* separators, size_t& next) {
    // `from` is taken by value, so callers may pass one variable as both `from` and `next`. On
    // "a;b" the first call gives "a" and next 2, the second gives "b" and npos. A trailing
    // separator yields one last empty piece, and an empty text yields one empty piece; `from` must
    // not exceed the text's size, or substr throws.
    const size_t sep = text.find_first_of(separators, from);
    next = sep == std::string_view::npos ? sep : sep + 1;
    return text.substr(from, sep == std::string_view::npos ? sep : sep - from);
}

std::string alleleCountText(size_t alleles) {
    return std::to_string(alleles) + (alleles == 1 ? " allele" : " alleles");
}

}  // namespace

// Starts from REF and the first ALT and adds one for each comma: "A,T" gives 3. The AD and GT
// readers check their values against this count.
size_t vcfAlleleCount(const VCFCache::Event& event) {
    const std::string_view alt = columnRest(event.column(VCFCache::Event::ALT));
    if (alt == ".") return 1;
    size_t alleles = 2;
    for (char c : alt) alleles += c == ',';
    return alleles;
}

// The first item with the key wins. A null value marks a flag, which comes back as an empty view
// so that callers can tell it from nullopt, the key being absent.
std::optional<std::string_view> vcfInfoValue(const VCFCache::Event& event, std::string_view key) {
    for (VCFCache::FieldIterator it(&event, -1); it.index >= 0; it.next()) {
        if (std::string_view(it.key, size_t(it.keyLength)) != key) continue;
        if (!it.value) return std::string_view();
        return std::string_view(it.value, size_t(it.valueLength));
    }
    return std::nullopt;
}

std::optional<std::string_view> vcfInfoValue(std::string_view info, std::string_view key) {
    if (info == ".") return std::nullopt;
    for (size_t from = 0; from != std::string_view::npos;) {
        const std::string_view item = pieceOf(info, from, ";", from);
        // For a flag `eq` is npos, so substr(0, eq) compares the whole item. The split is at the
        // first '=', so a value may hold further ones: "K=a=b" gives "a=b". `continue` is enough
        // to move on because pieceOf has already advanced `from`.
        const size_t eq = item.find('=');
        if (item.substr(0, eq) != key) continue;
        return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string_view> vcfSampleColumn(const VCFCache::Event& event, int sample) {
    const char* column = event.column(VCFCache::Event::SAMPLES);
    if (sample < 0 || !*column) return std::nullopt;
    // Steps over one tab per preceding sample, so the cost grows with the sample number;
    // forEachVcfSampleColumn avoids the repeated walk when every sample is read.
    for (int k = 0; k < sample; ++k) {
        const char* tab = strchr(column, '\t');
        if (!tab) return std::nullopt;
        column = tab + 1;
    }
    return columnRest(column);
}

std::optional<std::string_view> vcfSampleValue(const VCFCache::Event& event, std::string_view column,
                                               std::string_view key) {
    const std::string_view format = columnRest(event.column(VCFCache::Event::FORMAT));
    // FORMAT keys and sample values are walked in step, each with its own cursor, since a column
    // may stop early. With FORMAT "GT:AD:DP" and column "0/1:3,4", the value cursor is npos when
    // DP comes up, so DP gives nullopt while AD gives "3,4".
    size_t keyFrom = 0, valueFrom = 0;
    while (keyFrom != std::string_view::npos) {
        // Must be taken before pieceOf moves the cursor: afterwards npos would also describe the
        // last value that is really there.
        const bool present = valueFrom != std::string_view::npos;
        const std::string_view k = pieceOf(format, keyFrom, ":", keyFrom);
        const std::string_view v = present ? pieceOf(column, valueFrom, ":", valueFrom) : std::string_view();
        if (k != key) continue;
        // Past the column's last value a key has no value text at all.
        if (!present) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<std::string_view> vcfSampleValue(const VCFCache::Event& event, int sample, std::string_view key) {
    const std::optional<std::string_view> column = vcfSampleColumn(event, sample);
    return column ? vcfSampleValue(event, *column, key) : std::nullopt;
}

std::optional<double> readVcfQual(const DataPlace& at, std::string_view text) {
    if (text == ".") return std::nullopt;
    // A quality is a Phred-scaled probability: never below 0.
    return at.finite("QUAL", text, 0);
}

std::optional<long long> readVcfDepth(const DataPlace& at, std::string_view name, std::string_view text) {
    if (text == ".") return std::nullopt;
    return at.count(name, text, INT32_MAX);
}

bool readVcfAlleleDepths(const DataPlace& at, std::string_view text, size_t alleles, std::vector<long long>& out) {
    // Cleared before any return, so a vector reused from the previous record holds no stale
    // depths.
    out.clear();
    if (text == ".") return false;
    for (size_t from = 0; from != std::string_view::npos;) {
        const std::string_view piece = pieceOf(text, from, ",", from);
        // The -1 keeps a missing count in its allele's place: "3,.,4" becomes 3, -1, 4. Code that
        // sums `out` must skip it.
        out.push_back(piece == "." ? -1 : at.count("FORMAT AD", piece, INT32_MAX));
    }
    if (out.size() != alleles)
        at.refuse("FORMAT AD", text,
                  "holds " + std::to_string(out.size()) + " values for a record of " + alleleCountText(alleles));
    return true;
}

// An empty list counts as missing too, which is the state readVcfSampleGenotype leaves when FORMAT
// has no GT.
bool VcfGenotype::missing() const {
    for (int a : alleles)
        if (a >= 0) return false;
    return true;
}

void readVcfGenotype(const DataPlace& at, std::string_view text, size_t alleles, VcfGenotype& out) {
    out.alleles.clear();
    // One '|' anywhere marks the whole genotype as phased, so "0/1|1" is phased.
    out.phased = text.find('|') != std::string_view::npos;
    // Handled apart because the loop below would see one empty allele and refuse it.
    if (text.empty()) {
        out.alleles.push_back(-1);
        return;
    }
    for (size_t from = 0; from != std::string_view::npos;) {
        const std::string_view allele = pieceOf(text, from, "/|", from);
        if (allele == ".") {
            out.alleles.push_back(-1);
            continue;
        }
        long long index = 0;
        // The '-' test keeps "-0" from passing as index 0, and the empty test refuses a dangling
        // separator as in "0/". `index` is checked for a negative value before the cast, which
        // would turn it into a huge unsigned number. With 2 alleles, 0 and 1 pass and 2 is
        // refused.
        if (allele.empty() || allele[0] == '-' || !readWholeNumber(allele.data(), allele.size(), index) || index < 0 ||
            static_cast<unsigned long long>(index) >= alleles)
            at.refuse(
                "FORMAT GT", text,
                "is not alleles of the record (\".\" or 0 to " + std::to_string(alleles - 1) + ") separated by / or |");
        out.alleles.push_back(int(index));
    }
}

VcfSvType readVcfSvType(const DataPlace& at, std::string_view text) {
    static const struct {
        const char* word;
        VcfSvType type;
    } kSvTypes[] = {{"DEL", VcfSvType::kDel}, {"INS", VcfSvType::kIns}, {"DUP", VcfSvType::kDup},
                    {"INV", VcfSvType::kInv}, {"CNV", VcfSvType::kCnv}, {"BND", VcfSvType::kBnd}};
    // The match is exact and case-sensitive: "del" or "DUP:TANDEM" is refused. A new type needs
    // its row here, its enum value and its word in the message below.
    for (const auto& t : kSvTypes)
        if (text == t.word) return t.type;
    at.refuse("INFO SVTYPE", text, "is none of DEL, INS, DUP, INV, CNV, BND");
}

long long readVcfSvLength(const DataPlace& at, std::string_view text, VcfSvType type) {
    if (type != VcfSvType::kDel) return at.count("INFO SVLEN", text, INT32_MAX);
    // The lower bound is -INT32_MAX and not INT32_MIN, so the length returned after the sign is
    // dropped stays within INT32_MAX: -50 and 50 both give 50.
    const long long v = at.whole("INFO SVLEN", text, -INT32_MAX, INT32_MAX);
    return v < 0 ? -v : v;
}

std::string_view readVcfMateId(const DataPlace& at, std::string_view text) {
    // The blank, tab, comma and semicolon would mean a list or a broken column. The cast to
    // unsigned char matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative and be taken for control characters.
    if (text.empty() || text == "." || text.find_first_of(" \t,;") != std::string_view::npos ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        at.refuse("INFO MATEID", text, "is not the ID of one record");
    return text;
}

VcfInterval readVcfInterval(const DataPlace& at, std::string_view name, std::string_view text) {
    const size_t comma = text.find(',');
    VcfInterval out;
    // The missing comma is tested first because its position serves as the length of LOW. The
    // split is at the first comma, so anything after it, a second comma included, belongs to the
    // text parsed as HIGH. "-10,20" passes; "5,10" is refused because LOW is above 0.
    if (comma == std::string_view::npos || !readWholeNumber(text.data(), comma, out.low) ||
        !readWholeNumber(text.data() + comma + 1, text.size() - comma - 1, out.high) || out.low < -INT32_MAX ||
        out.low > 0 || out.high < 0 || out.high > INT32_MAX)
        at.refuse(name, text, "is not two whole numbers LOW,HIGH with LOW <= 0 <= HIGH");
    return out;
}

bool readVcfBreakendAlt(const DataPlace& at, std::string_view allele,
                        const std::function<long long(std::string_view contig)>& contigLength, VcfBreakend& out) {
    const size_t open = allele.find_first_of("[]");
    if (open == std::string_view::npos) return false;
    const std::string shown(allele);
    // The second bracket must be the same character as the first, so "A[chr2:500]" has no match
    // and fails below.
    const size_t close = allele.find(allele[open], open + 1);
    const bool leading = open == 0;
    // With the bracket first, bases must follow the second one; otherwise the second must end the
    // allele, and `open` above 0 already ensures bases before it. The last two tests refuse a
    // third bracket, between the pair or after it. In "A[chr2:500[" open is 1 and close is 10, the
    // last of 11 characters.
    if (close == std::string_view::npos || (leading ? close + 1 >= allele.size() : close + 1 != allele.size()) ||
        allele.find_first_of("[]", open + 1) != close ||
        allele.find_first_of("[]", close + 1) != std::string_view::npos)
        at.fail("has ALT " + shown + ", which is no breakend");
    const std::string_view mate = allele.substr(open + 1, close - open - 1);
    // The last colon splits the mate because a contig name may hold colons itself: "x:y:7" is
    // contig "x:y" at position 7.
    const size_t colon = mate.rfind(':');
    long long pos = 0;
    if (colon == std::string_view::npos || colon == 0 ||
        !readWholeNumber(mate.data() + colon + 1, mate.size() - colon - 1, pos))
        at.fail("has ALT " + shown + ", whose mate is no CONTIG:POS");
    // These views point into `allele`, not into the copy `shown`, which is local and serves the
    // messages. "A[chr2:500[" gives bases "A", contig "chr2", pos 500, and both flags true.
    out.bases = leading ? allele.substr(close + 1) : allele.substr(0, open);
    out.contig = mate.substr(0, colon);
    out.pos = pos;
    out.basesFirst = !leading;
    out.mateForward = allele[open] == '[';
    const std::string contig(out.contig);
    // Returns before `contigLength` is asked, so the position on an assembly contig is not checked
    // against any range.
    if (contig.size() >= 2 && contig.front() == '<' && contig.back() == '>') return true;
    const long long length = contigLength(out.contig);
    if (length < 0)
        at.fail("has ALT " + shown + ", whose mate lies on contig " + contig + ", which the reference lacks");
    // Positions are 1-based, so `length` itself is the last one allowed.
    if (pos < 1 || pos > length)
        at.fail("has ALT " + shown + ", whose mate position " + std::to_string(pos) + " lies outside contig " + contig +
                " of length " + std::to_string(length) + " in the reference");
    return true;
}

std::optional<double> readVcfQual(const DataPlace& at, const VCFCache::Event& event) {
    return readVcfQual(at, columnRest(event.column(VCFCache::Event::QUAL)));
}

std::optional<long long> readVcfInfoDepth(const DataPlace& at, const VCFCache::Event& event) {
    const std::optional<std::string_view> text = vcfInfoValue(event, "DP");
    return text ? readVcfDepth(at, "INFO DP", *text) : std::nullopt;
}

std::optional<long long> readVcfSampleDepth(const DataPlace& at, const VCFCache::Event& event,
                                            std::string_view column) {
    const std::optional<std::string_view> text = vcfSampleValue(event, column, "DP");
    return text ? readVcfDepth(at, "FORMAT DP", *text) : std::nullopt;
}

std::optional<long long> readVcfSampleDepth(const DataPlace& at, const VCFCache::Event& event, int sample) {
    return readVcfSampleDepth(at, event, vcfSampleColumn(event, sample).value_or(std::string_view()));
}

bool readVcfSampleAlleleDepths(const DataPlace& at, const VCFCache::Event& event, std::string_view column,
                               std::vector<long long>& out) {
    // Needed although readVcfAlleleDepths clears too: without an AD value the && below skips that
    // call.
    out.clear();
    const std::optional<std::string_view> text = vcfSampleValue(event, column, "AD");
    return text && readVcfAlleleDepths(at, *text, vcfAlleleCount(event), out);
}

bool readVcfSampleAlleleDepths(const DataPlace& at, const VCFCache::Event& event, int sample,
                               std::vector<long long>& out) {
    return readVcfSampleAlleleDepths(at, event, vcfSampleColumn(event, sample).value_or(std::string_view()), out);
}

bool readVcfSampleGenotype(const DataPlace& at, const VCFCache::Event& event, std::string_view column,
                           VcfGenotype& out) {
    out.alleles.clear();
    out.phased = false;
    const std::string_view format = columnRest(event.column(VCFCache::Event::FORMAT));
    bool hasKey = false;
    // The key is looked for in FORMAT itself because vcfSampleValue returns nullopt both for a
    // record without GT and for a column that ends before it. The first must return false, the
    // second must read as one missing allele.
    for (size_t from = 0; from != std::string_view::npos && !hasKey;) hasKey = pieceOf(format, from, ":", from) == "GT";
    if (!hasKey) return false;
    readVcfGenotype(at, vcfSampleValue(event, column, "GT").value_or(std::string_view()), vcfAlleleCount(event), out);
    return true;
}

// A sample number without a column becomes an empty column, so it reads as one missing allele as
// long as FORMAT has GT.
bool readVcfSampleGenotype(const DataPlace& at, const VCFCache::Event& event, int sample, VcfGenotype& out) {
    return readVcfSampleGenotype(at, event, vcfSampleColumn(event, sample).value_or(std::string_view()), out);
}

std::optional<VcfInterval> readVcfInfoCiPos(const DataPlace& at, const VCFCache::Event& event) {
    return readVcfInfoCiPos(at, columnRest(event.column(VCFCache::Event::INFO)));
}

std::optional<VcfInterval> readVcfInfoCiEnd(const DataPlace& at, const VCFCache::Event& event) {
    return readVcfInfoCiEnd(at, columnRest(event.column(VCFCache::Event::INFO)));
}

// Absence of the key is what gives none: a "." value has no comma, so readVcfInterval refuses it.
// readVcfInfoCiEnd behaves the same way.
std::optional<VcfInterval> readVcfInfoCiPos(const DataPlace& at, std::string_view info) {
    const std::optional<std::string_view> text = vcfInfoValue(info, "CIPOS");
    return text ? std::optional<VcfInterval>(readVcfInterval(at, "INFO CIPOS", *text)) : std::nullopt;
}

std::optional<VcfInterval> readVcfInfoCiEnd(const DataPlace& at, std::string_view info) {
    const std::optional<std::string_view> text = vcfInfoValue(info, "CIEND");
    return text ? std::optional<VcfInterval>(readVcfInterval(at, "INFO CIEND", *text)) : std::nullopt;
}

namespace {

// The IUPAC nucleotide codes a haplotype's bases are written in, of either
// case as VCF bases are.
bool isVcfHaplotypeBase(char c) { return c != '\0' && std::strchr("ACGTNMRWSYKVHDBacgtnmrwsykvhdb", c) != nullptr; }

// The bases a SAM cigar text reads (M, I, S, = and X), or -1 for a text
// that is no cigar: whole counts up to INT32_MAX, each followed by one of
// "MIDNSHP=XB".
long long vcfCigarQueryLength(std::string_view cigar) {
    long long query = 0;
    size_t at = 0;
    while (at < cigar.size()) {
        size_t digits = at;
        while (digits < cigar.size() && cigar[digits] >= '0' && cigar[digits] <= '9') ++digits;
        long long count = 0;
        // The order counts: `digits` is checked against the end before cigar[digits] is read. The
        // NUL test is there because strchr also matches the terminator of its string.
        if (digits == at || digits == cigar.size() || !std::strchr("MIDNSHP=XB", cigar[digits]) ||
            cigar[digits] == '\0' || !readWholeNumber(cigar.data() + at, digits - at, count) || count > INT32_MAX)
            return -1;
        // Operations that consume no haplotype bases add nothing: "10M2D5S" reads 15. An empty
        // cigar reads 0.
        if (std::strchr("MIS=X", cigar[digits])) query += count;
        at = digits + 1;
    }
    return query;
}

// The size test keeps a lone ".", the missing ALT, from counting as a breakend.
bool isVcfSingleBreakend(std::string_view allele) {
    return allele.size() >= 2 && (allele.front() == '.' || allele.back() == '.');
}

// Item `k` (from 0) of a comma-separated list; none past its last.
std::optional<std::string_view> vcfListItem(std::string_view list, size_t k) {
    size_t from = 0;
    for (size_t i = 0; i < k; ++i) {
        const size_t comma = list.find(',', from);
        if (comma == std::string_view::npos) return std::nullopt;
        from = comma + 1;
    }
    // For the last item find gives npos, and npos - from is still larger than what remains, so
    // substr stops at the end of the list. An empty item is returned as empty text, not as none:
    // item 1 of "a,,c" is "".
    return list.substr(from, list.find(',', from) - from);
}

}  // namespace

VcfBreakendHaplotype readVcfBreakendHaplotype(const DataPlace& at, std::string_view text, std::string_view allele) {
    VcfBreakendHaplotype out;
    out.text = text;
    if (text.empty() || text == ".") return out;
    const size_t bar = text.find('|');
    // Without a '|' `bar` is npos and the whole value is the sequence.
    out.sequence = text.substr(0, bar);
    if (out.sequence == ".") out.sequence = {};
    for (char c : out.sequence)
        if (!isVcfHaplotypeBase(c))
            at.refuse("INFO BNDHAP", text,
                      "holds '" + escapeControlChars(std::string_view(&c, 1)) +
                          "' in its sequence, which is no base (A, C, G, T, N or another IUPAC code)");
    if (bar == std::string_view::npos) return out;
    out.cigar = text.substr(bar + 1);
    const long long query = vcfCigarQueryLength(out.cigar);
    if (query < 0) at.refuse("INFO BNDHAP", text, "has a cigar that is no SAM cigar (counts of MIDNSHP=XB)");
    // The haplotype runs from the bases the allele inserts between its '.'
    // and its reference base through that base into the aligned part,
    // which writers begin (or end) with the reference base or not.
    const long long inserted = isVcfSingleBreakend(allele) ? (long long)allele.size() - 2 : 0;
    const long long aligned = (long long)out.sequence.size();
    // Two lengths pass because the aligned part may or may not include the reference base. With
    // ALT "ACG." two bases are inserted (4 characters less the '.' and the reference base), so
    // with 10 aligned bases the cigar must read 12 or 13.
    if (query != aligned + inserted && query != aligned + inserted + 1)
        at.refuse("INFO BNDHAP", text,
                  "has a cigar that reads " + std::to_string(query) + " bases of a haplotype of " +
                      std::to_string(aligned + inserted) + " or " + std::to_string(aligned + inserted + 1) + " (" +
                      std::to_string(aligned) + " aligned, " + std::to_string(inserted) + " inserted by ALT " +
                      std::string(allele) + ", its reference base)");
    return out;
}

std::optional<VcfBreakendHaplotype> readVcfInfoBreakendHaplotype(const DataPlace& at, const VCFCache::Event& event,
                                                                 size_t alt) {
    // BNDHAP is a list in step with ALT, so the same index picks from both. With ALT "T,ACG." and
    // BNDHAP ".,GGT|5M", allele 1 gets "GGT|5M", whose 5 bases are 3 aligned and 2 inserted;
    // allele 0 gives none because "T" is no single breakend. A list too short for `alt` also gives
    // none.
    const std::optional<std::string_view> allele = vcfListItem(columnRest(event.column(VCFCache::Event::ALT)), alt);
    if (!allele || !isVcfSingleBreakend(*allele)) return std::nullopt;
    const std::optional<std::string_view> value = vcfInfoValue(event, "BNDHAP");
    if (!value) return std::nullopt;
    const std::optional<std::string_view> item = vcfListItem(*value, alt);
    if (!item) return std::nullopt;
    return readVcfBreakendHaplotype(at, *item, *allele);
}
