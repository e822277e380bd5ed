/*
 * Turns a reference block into a GVCF record, or into one tab-separated text line and back.
 * appendFGQB and readFGQB handle the same fields in the same order, so a change to one needs the
 * matching change in the other. The length comes first because the reader sizes its vectors from
 * it, and the runs of bases, depths and GQs must then fill them exactly. A number ends only at the
 * first byte that is not a digit, so readSignedInt hands that byte back and the caller checks it
 * as the separator.
 */
#include "readdata/vcf/GQBlock.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "readdata/iohandle/IOHandle.h"

namespace {

// One byte of the input, or -1 at its end or on a read error.
int getByte(IOHandle* handle) {
    // Unsigned, so that a byte of 255 stays distinct from the -1 that means no byte.
    unsigned char c;
    return handle->read(&c, 1) == 1 ? c : -1;
}

void appendInt(std::string& out, long long v) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, r.ptr);
}

}  // namespace

void GQBlock::reset() {
    bandLow = bandHigh = -1;
    start = end;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
}

VCFRecord GQBlock::toRecord(const std::string& contig, const std::string& sample) {
    VCFRecord rec;
    rec.chrom = contig;
    rec.pos = start;
    rec.end = end;
    rec.ref = Allele{bases.data(), 1, 0};
    rec.alts.push_back(symbolicAllele(SYMBOLIC_NON_REF));

    rec.addInfoLong("END", static_cast<long>(end));

    // The upper median by selection; the smallest lies at or before it.
    int32_t minDp = 0, medianDp = 0;
    if (!DPs.empty()) {
        // Depths 30, 10, 20, 40 select index 2 of the sorted order: the median is 30, and the
        // minimum, 10, is found without looking past it.
        auto median = DPs.begin() + std::ptrdiff_t(DPs.size() / 2);
        std::nth_element(DPs.begin(), median, DPs.end());
        medianDp = *median;
        minDp = *std::min_element(DPs.begin(), median + 1);
    }
    rec.setFormatInt(sample, "MIN_DP", minDp);
    rec.setFormatInt(sample, "DP", medianDp);
    for (int32_t pl : minPL) rec.setFormatInt(sample, "PL", pl);

    // Smallest and second smallest PL; their gap is the block's GQ.
    int64_t best = INT_MAX, second = INT_MAX;
    // PLs 0, 45, 600 leave best 0 and second 45, a GQ of 45. A tie for the smallest, as in 0, 0,
    // 30, sets both to 0 and gives GQ 0.
    for (int32_t pl : minPL) {
        if (pl < best) {
            second = best;
            best = pl;
        } else if (pl < second) {
            second = pl;
        }
    }

    std::string gt;
    // With one ALT allele, ploidy P has P + 1 genotypes, so there is one zero fewer than there are
    // PLs: three PLs give 0/0, two give 0.
    for (size_t k = 1; k < minPL.size(); ++k) {
        if (k > 1) gt += '/';
        gt += '0';
    }
    rec.setFormatString(sample, "GT", gt);

    int gq = 0;
    // The cap also covers a single PL, where second is still INT_MAX.
    if (!minPL.empty()) gq = static_cast<int>(std::min<int64_t>(second - best, 99));
    rec.setFormatInt(sample, "GQ", gq);
    return rec;
}

// An empty vector writes the tab alone, which parse_gq_run_list accepts when it expects no values.
void appendRunList(std::string& out, const std::vector<int32_t>& values) {
    size_t i = 0, n = values.size();
    while (i < n) {
        size_t j = i + 1;
        while (j < n && values[j] == values[i]) ++j;
        if (i) out += '+';
        appendInt(out, values[i]);
        if (j - i > 1) {
            out += 'x';
            appendInt(out, static_cast<long long>(j - i));
        }
        i = j;
    }
    out += '\t';
}

void GQBlock::appendFGQB(std::string& out, const char* contig) const {
    out += "#FGQB\t";
    // Signed, because a waiting block has its end before its start: start 105 and end 100 write
    // -5.
    appendInt(out, static_cast<int32_t>(end - start));
    out += '\t';
    appendInt(out, bandLow);
    out += '\t';
    appendInt(out, bandHigh);
    out += '\t';
    out += contig;
    out += '\t';
    // Wraps for an undecided place: UINT32_MAX is written as 0, and the reader's subtraction of 1
    // restores it.
    appendInt(out, static_cast<uint32_t>(start + 1));
    out += '\t';
    size_t i = 0, n = bases.size();
    while (i < n) {
        size_t j = i + 1;
        while (j < n && bases[j] == bases[i]) ++j;
        out += bases[i];
        // The number counts the repeats after the first base, unlike the full count after an x in
        // a run list: AAAC becomes A2C.
        if (j - i > 1) appendInt(out, static_cast<long long>(j - i - 1));
        i = j;
    }
    out += '\t';
    appendRunList(out, DPs);
    appendRunList(out, GQs);
    for (size_t k = 0; k < minPL.size(); ++k) {
        if (k) out += ',';
        appendInt(out, minPL[k]);
    }
    out += '\n';
}

bool GQBlock::writeFGQB(IOHandle* handle, const char* contig) const {
    std::string line;
    appendFGQB(line, contig);
    ssize_t n = handle->write(line.data(), line.size());
    return n == static_cast<ssize_t>(line.size()) && handle->error() == 0;
}

int readSignedInt(IOHandle* handle, int* pending) {
    int c = *pending;
    if (c == 0) c = getByte(handle);
    int sign = 1;
    if (c == '-' || c == '+' || c == 0) {
        if (c == '-') sign = -1;
        c = getByte(handle);
    }
    // 32-bit wrap-around arithmetic, as the values were written from 32-bit
    // fields (a 1-based start of 4294967295 reads back as that pattern).
    uint32_t v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10u + static_cast<uint32_t>(c - '0');
        c = getByte(handle);
    }
    *pending = c;
    // Negating the unsigned value lets -2147483648 through without signed overflow.
    return static_cast<int32_t>(sign < 0 ? 0u - v : v);
}

bool parse_gq_run_list(IOHandle* handle, std::vector<int32_t>& values) {
    size_t filled = 0, size = values.size();
    int c = getByte(handle);
    while (c != '\t' && c != -1) {
        int value = readSignedInt(handle, &c);
        long long count = 1;
        if (c == 'x') {
            int fresh = 0;
            count = readSignedInt(handle, &fresh);
            c = fresh;
            if (count < 1) return false;
        }
        // Compared with the room left, so a run is refused before it could write past the end of
        // values.
        if (static_cast<unsigned long long>(count) > size - filled) return false;
        std::fill_n(values.begin() + filled, count, value);
        filled += count;
        // For 30x3+31 and four expected values, the plus sign leads to another pass after three
        // are filled; the tab after 31 ends the loop with all four.
        if (c != '+') break;
        c = getByte(handle);
    }
    return c == '\t' && filled == size;
}

bool GQBlock::readFGQB(IOHandle* handle, char* name, size_t size) {
    long mark = handle->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t got = handle->read_until(tag, sizeof tag, '\t');
    if (got < 0) return false;
    if (got != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        // When nothing was read there is nothing to put back, so a handle that cannot seek still
        // yields an empty block at the end of its input.
        if (got > 0 && (mark < 0 || handle->seek(mark, SEEK_SET) < 0)) return false;
        bandLow = bandHigh = -1;
        start = end;
        minPL.clear();
        GQs.clear();
        DPs.clear();
        bases.clear();
        if (size) name[0] = '\0';
        return true;
    }

    int c = 0;
    int length = readSignedInt(handle, &c);
    if (c != '\t') return false;
    // Zero makes readSignedInt fetch a new byte instead of taking the tab just checked as the
    // start of the number.
    c = 0;
    bandLow = readSignedInt(handle, &c);
    if (c != '\t') return false;
    c = 0;
    bandHigh = readSignedInt(handle, &c);
    if (c != '\t') return false;

    // The contig name: at most size - 2 bytes before its tab.
    if (size < 2) return false;
    size_t n = 0;
    for (;;) {
        c = getByte(handle);
        if (c == -1) return false;
        if (c == '\t') break;
        if (n >= size - 2) return false;
        name[n++] = static_cast<char>(c);
    }
    name[n] = '\0';

    c = 0;
    uint32_t oneBased = static_cast<uint32_t>(readSignedInt(handle, &c));
    if (c != '\t') return false;
    start = oneBased - 1;
    // Unsigned wrap-around restores a waiting block: a written start of 106 and length -5 give
    // start 105 and end 100.
    end = start + static_cast<uint32_t>(length);

    // A negative length means a waiting block, which carries one base and no depths or GQs.
    bases.assign(length < 0 ? 1 : static_cast<size_t>(length), 0);
    DPs.assign(length < 0 ? 0 : static_cast<size_t>(length), 0);
    GQs.assign(length < 0 ? 0 : static_cast<size_t>(length), 0);

    // Base runs: a byte, then the number of extra repeats when digits follow.
    size_t filled = 0;
    c = getByte(handle);
    while (c != '\t') {
        if (c == -1) return false;
        char base = static_cast<char>(c);
        int next = 0;
        int extra = readSignedInt(handle, &next);
        // The run takes extra + 1 places, so extra equal to the room left is already one too many,
        // and a base after the vector is full fails even without a count.
        if (extra < 0 || static_cast<size_t>(extra) >= bases.size() - filled) return false;
        std::fill_n(bases.begin() + filled, extra + 1, base);
        filled += static_cast<size_t>(extra) + 1;
        c = next;
    }
    if (filled != bases.size()) return false;

    if (!parse_gq_run_list(handle, DPs) || !parse_gq_run_list(handle, GQs)) return false;

    c = getByte(handle);
    if (c == '\n') return true;
    minPL.clear();
    for (;;) {
        // On the first pass c already holds the first byte of the first PL; after a comma it is 0,
        // so a new byte is read.
        int v = readSignedInt(handle, &c);
        minPL.push_back(v);
        if (c == '\n') return true;
        if (c != ',') return false;
        c = 0;
    }
}
