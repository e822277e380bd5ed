/*
 * Turns structural-variant calls into tab-separated record lines and parses the text that selects
 * the variant kinds. A call is rounded and filtered by qualFilter where it has a score, formatted
 * into line_ through appendf, and handed to emit, which writes to the record file or, for a
 * symbolic line between two contigs, to the report stream. The candidate writers filter by size
 * and pass on to writeSymbolic. The methods share one line buffer and the counters, so one writer
 * cannot serve two threads at once.
 */
#include "algo/sv/SvRecordWriter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <limits>

namespace {

// printf onto the end of `out`, however long the result.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf consumes args, so a second pass over the same arguments needs its own
    // copy, which both exits release with va_end.
    va_copy(again, args);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // The returned length leaves out the terminator: 255 characters still fit in small, 256 do not
    // and take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        size_t at = out.size();
        // One byte more than the text, because vsnprintf writes a terminator; the second resize
        // takes it off again.
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// (int)(x + 0.5), kept inside int for scores no record can reach.
int roundHalfUp(double x) {
    double r = x + 0.5;
    // Written as a negated comparison so that NaN, which compares false, gives the lowest int
    // instead of reaching the cast.
    if (!(r > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

int floorAtZero(long long x) { return static_cast<int>(std::max(0LL, x)); }

// One breakend's ALT: ]p]t / [p[t before the point's base, t[p[ / t]p]
// after it; `before` the partner's anchor direction's bracket.
void breakendAlt(std::string& out, bool joinedBefore, char bracket, const std::string& partner, int64_t partnerPos,
                 const std::string& insert, char ref) {
    out.clear();
    if (joinedBefore) {
        out += bracket;
        out += partner;
        appendf(out, ":%lld", static_cast<long long>(partnerPos));
        out += bracket;
        out += insert;
        out += ref;
    } else {
        out += ref;
        out += insert;
        out += bracket;
        out += partner;
        appendf(out, ":%lld", static_cast<long long>(partnerPos));
        out += bracket;
    }
}

}  // namespace

int32_t svTypeOfName(std::string_view name, FILE* err) {
    std::string upper(name);
    // toupper is undefined for negative values other than EOF, which a plain char above 127 may
    // have, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "INV") return kSvTypeInv;
    if (upper == "DEL") return kSvTypeDel;
    if (upper == "DUP") return kSvTypeDup;
    if (upper == "FUS") return kSvTypeFus;
    if (upper == "ALL") return kSvTypeAll;
    fprintf(err, "Error: unrecognized SV Type: %.*s\n", static_cast<int>(name.size()), name.data());
    return 0;
}

int32_t svTypeMask(std::string_view text, FILE* err) {
    // Both readings are kept side by side until the last name picks one: "DEL,INV" gives 1 | 2 =
    // 3, "ALL,-DEL" gives -1 & ~1 = -2, and "-DEL,INV" gives 2. An unrecognized name has value 0
    // and changes neither.
    int32_t added = 0, remaining = kSvTypeAll;
    bool all = false;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        bool last = comma == std::string_view::npos;
        std::string_view name = text.substr(start, last ? std::string_view::npos : comma - start);
        bool minus = !name.empty() && name[0] == '-';
        if (minus) name.remove_prefix(1);
        int32_t value = svTypeOfName(name, err);
        bool isAll = value == kSvTypeAll;
        if (last) {
            if (isAll) return remaining;
            if (!minus) return all ? remaining : added | value;
            return all ? remaining & ~value : added;
        }
        if (isAll)
            all = true;
        else if (minus)
            remaining &= ~value;
        else
            added |= value;
        start = comma + 1;
    }
}

QualFilter qualFilter(double score, double threshold) {
    QualFilter q{roundHalfUp(score), "PASS"};
    int t = roundHalfUp(threshold);
    // Both numbers are rounded before they are compared, so 29.6 passes a threshold of 30.4 as 30
    // against 30, while 29.4 gives "q30".
    if (q.qual < t) {
        q.filter = "q";
        q.filter += std::to_string(t);
    }
    return q;
}

void SvRecordWriter::emit(FILE* f) { fwrite(line_.data(), 1, line_.size(), f); }

void SvRecordWriter::writeInsertion(char altBase, const std::string& contig, int64_t pos, char refBase, int supportA,
                                    double score, double threshold, int depthA, int supportB, int depthB) {
    QualFilter q = qualFilter(score, threshold);
    line_.clear();
    // The counter advances after use, so the first contig is ctg0. Depths 20 and 15 with supports
    // 4 and 3 give AD 28,7.
    appendf(line_, "%s\t%lld\t.\t%c\t%c<ctg%u>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig.c_str(),
            static_cast<long long>(pos), refBase, altBase, contigs_++, q.qual, q.filter.c_str(),
            floorAtZero(static_cast<long long>(depthA) + depthB - supportA - supportB), supportA + supportB,
            normalColumn_ ? "\t./.:.,." : "");
    emit(out_);
}

void SvRecordWriter::writeBreakendPair(bool firstIsLeft, bool secondIsRight, const std::string& insert1,
                                       const std::string& insert2, const std::string& contig1, double score,
                                       double threshold, const std::string& contig2, int64_t pos1, int64_t pos2,
                                       char ref1, char ref2, int support1, int depth1, int support2, int depth2) {
    QualFilter q = qualFilter(score, threshold);
    const char* normal = normalColumn_ ? "\t./.:.,." : "";
    std::string alt;
    // The lambda reads alt by reference, so breakendAlt has to fill it before each call.
    auto line = [&](const std::string& contig, int64_t pos, char ref, int support, int depth) {
        line_.clear();
        appendf(line_, "%s\t%lld\t.\t%c\t%s\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig.c_str(),
                static_cast<long long>(pos), ref, alt.c_str(), q.qual, q.filter.c_str(), "BND",
                floorAtZero(static_cast<long long>(depth) - support), support, normal);
        emit(out_);
    };
    // With both flags false, points chr1:100 and chr2:500, bases A and G and no inserts, the two
    // ALTs are A[chr2:500[ and ]chr1:100]G.
    breakendAlt(alt, firstIsLeft, secondIsRight ? ']' : '[', contig2, pos2, insert1, ref1);
    line(contig1, pos1, ref1, support1, depth1);
    breakendAlt(alt, !secondIsRight, firstIsLeft ? '[' : ']', contig1, pos1, insert2, ref2);
    line(contig2, pos2, ref2, support2, depth2);
}

void SvRecordWriter::writeSymbolic(std::string_view svType, const std::string& contig, int64_t a, int64_t b,
                                   char refBase, bool reportOther, const std::string& contig2) {
    ++records_;
    const bool sameContig = contig2 == "=" || contig2 == contig;
    if (!sameContig && !reportOther) return;
    // a = 100 and b = 199 give POS 100, END 200 and SVLEN 100: the larger input is the last base
    // of the span and END lies one past it.
    const long long pos = std::min(a, b), end = std::max(a, b) + 1;
    const int type = static_cast<int>(svType.size());
    line_.clear();
    appendf(line_, "%s\t", contig.c_str());
    if (!sameContig) appendf(line_, "%s\t", contig2.c_str());
    appendf(line_,
            "%lld\t.\t%c\t<%.*s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%.*s;SVLEN=%lld;SOMATIC;CIEND=%d,%d;END=%lld\t"
            "GT\t./.%s\n",
            pos, refBase, type, svType.data(), 100, -100, 100, type, svType.data(), end - pos, -100, 100, end,
            normalColumn_ ? "\t./." : "");
    emit(sameContig ? out_ : report_);
}

void SvRecordWriter::writeInversionCandidates(const std::vector<ResolveCandidate>& candidates, std::string_view svType,
                                              int64_t minSize, int64_t maxSize) {
    for (const ResolveCandidate& c : candidates) {
        const int64_t lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
        // An inclusive count, the same number writeSymbolic derives as SVLEN: 100..199 gives 100
        // in both.
        const int64_t size = hi - lo + 1;
        if (minSize <= size && size <= maxSize) writeSymbolic(svType, c.contig, lo, hi, c.refBase, false, "=");
    }
}

void SvRecordWriter::writeDelDupCandidates(const std::vector<ResolveCandidate>& candidates, int64_t minSize,
                                           int64_t maxSize) {
    for (const ResolveCandidate& c : candidates) {
        int64_t first = c.pos1, d = c.pos2;
        if (c.orientation == 1) std::swap(first, d);
        // The offset may hold a junction's negative shift.
        const int64_t e = first - static_cast<int32_t>(c.offset1) + 1;
        const int64_t size = e > d ? e - d : d - e;
        // The - 1 cancels the + 1 in writeSymbolic, so END is the larger of d and e, and SVLEN
        // equals size. With first = 500, d = 300 and offset 0, e is 501, size is 201, and a DEL
        // runs from 300 to 501.
        if (minSize <= size && size <= maxSize)
            writeSymbolic(d < first ? "DEL" : "DUP", c.contig, std::min(d, e), std::max(d, e) - 1, c.refBase, true,
                          "=");
    }
}
