/*
 * Manages the bases of a haplotype and lists its differences from the reference haplotype. `bases`
 * is what readers use and `ownedBases` is what frees it, so the two change together: copies go
 * through setBases, moves hand over the array, and a borrowed text leaves the owner null.
 * getEvents walks the cigar with one position in each sequence, and printEvents adds its result to
 * the text of toString. Events hold a pointer to their haplotype and offsets into its bases, so
 * they depend on that object staying in place.
 */
#include "algo/assembler/Haplotype.h"
#include "base/Printer.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Covers all 256 byte values, so a lookup by unsigned byte needs no range check.
constexpr std::array<int32_t, 256> makeBaseCodes() {
    std::array<int32_t, 256> codes{};
    for (int c = 0; c < 256; ++c) {
        // The case bit cleared: 'a' and 'A' share a code.
        switch (c & ~0x20) {
            case 'A':
                codes[size_t(c)] = 0;
                break;
            case 'C':
                codes[size_t(c)] = 1;
                break;
            case 'G':
                codes[size_t(c)] = 2;
                break;
            case 'T':
                codes[size_t(c)] = 3;
                break;
            default:
                codes[size_t(c)] = 4;
        }
    }
    return codes;
}

constexpr std::array<int32_t, 256> kCodeOfBase = makeBaseCodes();

// A fatal invariant of well-formed haplotype cigars.
[[noreturn]] void haplotypeAssertFailed(const char* expr, const char* file, int line) {
    printMessage("Assertion failed: %s (%s:%d)\n", expr, file, line);
    abort();
}
// Stays active when NDEBUG is defined, unlike the standard assert.
#define HAPLOTYPE_ASSERT(cond) ((cond) ? (void)0 : haplotypeAssertFailed(#cond, __FILE__, __LINE__))

}  // namespace

// The table is built at compile time, so this pointer is valid even in static initialisers of
// other source files.
const int32_t* const baseToCode = kCodeOfBase.data();

const char GenomeLoc::kUnmapped[1] = {0};

std::string GenomeLoc::toString() const {
    if (!contig || !*contig) return "unmapped";
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contig, start, stop);
    return buf;
}

std::string_view Event::allele() const {
    // The view is not a copy: it lasts as long as the haplotype's bases do.
    if (!haplotype || !haplotype->bases) return {};
    return std::string_view(haplotype->bases + offset, size_t(length));
}

Haplotype::Haplotype(const char* b, uint64_t n, const GenomeLoc& loc) : bases(b), len(n), genomeLoc(loc) {}

Haplotype::Haplotype(const Haplotype& other)
    : len(0), genomeLoc(other.genomeLoc), isRef(other.isRef), score(other.score), cigar(other.cigar) {
    setBases(other.bases, other.len);
}

Haplotype& Haplotype::operator=(const Haplotype& other) {
    if (this != &other) {
        // Comes first because its allocation can throw, and at that point this object is still
        // unchanged.
        setBases(other.bases, other.len);
        genomeLoc = other.genomeLoc;
        isRef = other.isRef;
        score = other.score;
        cigar = other.cigar;
    }
    return *this;
}

Haplotype::Haplotype(Haplotype&& other) noexcept
    : bases(other.bases),
      len(other.len),
      genomeLoc(other.genomeLoc),
      isRef(other.isRef),
      score(other.score),
      cigar(std::move(other.cigar)),
      ownedBases(std::move(other.ownedBases)) {
    // The array keeps its address, so the copied pointer stays valid here. Events made from the
    // source still point at the source object, whose null bases now make allele() return an empty
    // view.
    other.bases = nullptr;
    other.len = 0;
}

Haplotype& Haplotype::operator=(Haplotype&& other) noexcept {
    if (this != &other) {
        release();
        bases = other.bases;
        len = other.len;
        genomeLoc = other.genomeLoc;
        isRef = other.isRef;
        score = other.score;
        cigar = std::move(other.cigar);
        ownedBases = std::move(other.ownedBases);
        other.bases = nullptr;
        other.len = 0;
    }
    return *this;
}

Haplotype::~Haplotype() = default;

// Leaves `len` as it was, so a caller has to set it together with the new bases.
void Haplotype::release() {
    ownedBases.reset();
    bases = nullptr;
}

Haplotype Haplotype::reference(const char* b, uint64_t n, const GenomeLoc& loc) {
    Haplotype h(b, n, loc);
    h.isRef = true;
    h.score = 0;
    // Comparing before subtracting keeps an inverted locus from becoming a huge unsigned span. A
    // locus of 100 to 350 gives 250M, packed as 250 << 4 | 0 = 4000.
    uint32_t span = loc.stop > loc.start ? uint32_t(loc.stop - loc.start) : 0;
    h.cigar.push_back(span << 4 | 0);
    return h;
}

std::unique_ptr<char[]> copyBases(const char* text, size_t n) {
    std::unique_ptr<char[]> copy(new char[n == 0 ? 2 : n + 1]);
    // Skipping the copy for zero bytes lets `text` be null then.
    if (n) memcpy(copy.get(), text, n);
    copy[n] = 0;
    if (n == 0) copy[1] = 0;
    return copy;
}

void Haplotype::setBases(const char* src, uint64_t n) {
    if (!src) n = 0;
    // The copy is made before the old array is released, so `src` may point into this haplotype's
    // own bases.
    std::unique_ptr<char[]> copy = copyBases(src, size_t(n));
    release();
    bases = copy.get();
    ownedBases = std::move(copy);
    len = n;
}

// Tracks `refPos`, an index into the reference bases, and `hapPos`, an index into this haplotype's
// bases; adding `refStart` turns the former into a contig position. An event that fails its checks
// is dropped, but the positions still advance, so later elements stay in step.
void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events) const {
    const int32_t refStart = ref.genomeLoc.start;
    const char* rb = ref.bases;
    const int64_t refLen = int64_t(ref.len);
    const int64_t hapLen = int64_t(len);
    // Bytes outside either sequence count as no base, so a cigar running past
    // its sequences yields no event there instead of reading beyond them.
    auto refByte = [&](int64_t k) -> char { return k >= 0 && k < refLen ? rb[k] : 0; };
    auto hapByte = [&](int64_t k) -> char { return k >= 0 && k < hapLen ? bases[k] : 0; };
    auto add = [&](EventType type, int64_t locStart, int64_t locStop, int64_t offset, int64_t length) {
        Event e;
        e.type = type;
        e.loc.start = int32_t(locStart);
        e.loc.stop = int32_t(locStop);
        e.loc.contig = ref.genomeLoc.contig;
        e.haplotype = this;
        e.offset = int32_t(offset);
        e.length = int32_t(length);
        events.push_back(e);
    };

    // Not zero when this haplotype starts elsewhere than the reference haplotype does.
    int64_t refPos = int64_t(genomeLoc.start) - refStart;
    int64_t hapPos = 0;
    const int n = cigar.numCigarElements();
    for (int iC = 0; iC < n; ++iC) {
        const uint32_t op = Cigar::op(cigar[size_t(iC)]);
        const int64_t L = Cigar::length(cigar[size_t(iC)]);
        switch (op) {
            case 0:  // M
            case 7:  // =
            case 8:  // X
                for (int64_t j = 0; j < L; ++j) {
                    char r = refByte(refPos + j), h = hapByte(hapPos + j);
                    // Each mismatch becomes its own event, even beside another one. An N on either
                    // side gives none.
                    if (r != h && isBase(r) && isBase(h))
                        add(SNP, refStart + refPos + j, refStart + refPos + j + 1, hapPos + j, 1);
                }
                refPos += L;
                hapPos += L;
                break;
            case 1: {  // I
                // An insertion at either end of the cigar is skipped, as is one without a
                // reference base before it. With a reference start of 100 and cigar 5M2I5M, the
                // event has locus 104-105, offset 4 and length 3.
                bool ok = iC != 0 && iC != n - 1 && refPos > 0 && isBase(refByte(refPos - 1));
                for (int64_t j = 0; ok && j < L; ++j) ok = isBase(hapByte(hapPos + j));
                if (ok) add(INSERTION, refStart + refPos - 1, refStart + refPos, hapPos - 1, L + 1);
                hapPos += L;
                break;
            }
            case 2: {  // D
                // Unlike an insertion, a deletion may be the last element. With the same start,
                // 5M3D5M gives locus 104-108, offset 4 and length 1; the deleted bases themselves
                // have to be read from the reference.
                bool ok = refPos >= 1 && isBase(refByte(refPos - 1));
                for (int64_t j = 0; ok && j < L; ++j) ok = isBase(refByte(refPos + j));
                if (ok) add(DELETION, refStart + refPos - 1, refStart + refPos + L, hapPos - 1, 1);
                refPos += L;
                break;
            }
            case 4: {  // S
                HAPLOTYPE_ASSERT(iC == 0 || iC == cigar.numCigarElements() - 1);
                // A leading clip is anchored on the reference base that follows it, a trailing
                // clip on the one before it. So a leading 3S at reference start 100 has locus
                // 100-101, and its allele is the three clipped bases plus the next one.
                const int64_t delta = iC == 0 ? 0 : -1;
                HAPLOTYPE_ASSERT(refPos + delta >= 0);
                bool ok = isBase(refByte(iC == 0 ? refPos : refPos - 1));
                for (int64_t j = 0; ok && j < L; ++j) ok = isBase(hapByte(hapPos + j));
                if (ok) add(SOFTCLIP, refStart + refPos + delta, refStart + refPos + delta + 1, hapPos + delta, L + 1);
                hapPos += L;
                break;
            }
            default:
                // The remaining operations yield no event and just move the positions they
                // consume.
                if (cigarConsumesReference(op)) refPos += L;
                if (cigarConsumesQuery(op)) hapPos += L;
        }
    }
}

std::string Haplotype::toString(bool withScore) const {
    char buf[1024];
    // The score is printed in whole thousandths, rounded to the nearest: 1.5 becomes 1500.
    long long milli = withScore ? std::llround(score * 1000) : 0;
    // The bases come first, so a haplotype longer than the buffer pushes every later field out of
    // the text.
    snprintf(buf, sizeof buf, "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", bases ? bases : "",
             int(len), genomeLoc.toString().c_str(), isRef ? 't' : 'f', int(milli), cigar.toString().c_str());
    return buf;
}

void Haplotype::printEvents(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore) {
    std::vector<Event> events;
    hap.getEvents(ref, events);
    // The length limit applies to the toString part alone; the events are appended in full.
    std::string text = hap.toString(withScore) + ",events=EventMap{";
    for (const Event& e : events) {
        text += e.loc.toString();
        text += '/';
        text += e.allele();
        text += ',';
    }
    text += '}';
    fputs(text.c_str(), out);
}
