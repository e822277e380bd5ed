// The region-piece steps the tumor/normal assembly callers share.
#include "algo/onco/pair/TumorNormalRegionSteps.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AlleleHaplotype.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HapRead.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcalgo/AssemblerChoice.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "base/Logger.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/IntervalList.h"
#include "readdata/read/Read.h"

namespace {

// Records of a new piece may start this many bases before it.
constexpr uint32_t kHapBamLag = 100;
// Clip mode of the base-quality clips.
constexpr unsigned kMinbqClipMode = 2;
// Padding of the trimmed region.
constexpr int kTrimPadding = 100;

}  // namespace

// The k-mer stage runs before the feature graph stage because the fall-back counts what the first
// one left in `result`. Both stages add to the same `result`, and the debug listing at the end
// shows their joint outcome.
void assemblePiece(const PieceAssembly& settings, const Interval& window, const Haplotype& ref,
                   const std::vector<ReadClip>& clips, const std::vector<const Haplotype*>& given, bool hasGiven,
                   AssemblyResultSet& result, int depth, int debugMask) {
    // Holds 4 or 0, not 1 or 0. The same value is handed on as the assemblers' debug flags, so
    // turning it into a bool would change which bit they see.
    const int debug = debugMask & 4;
    FILE* debugFile = debug ? messageFile() : nullptr;
    Logger* log = debug ? settings.log : nullptr;
    if (debug) {
        printMessage("extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        printMessageText("refHaplotype : ");
        Haplotype::printEvents(messageFile(), ref, ref, false);
        printMessageText("\n");
    }
    const AssemblerChoice choice =
        chooseAssemblers(settings.assembleMode, depth, settings.resampleDepth, hasGiven, false);
    if (log)
        log->print(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig,
                   int(window.start), int(window.end), (unsigned long)clips.size(), choice.featureGraph ? 't' : 'f',
                   choice.kmer ? 't' : 'f');
    // An empty size list must be kept out as well as a null one: min_element would return end()
    // for it, and reading through that is undefined.
    if (choice.kmer && settings.kmerSizes && !settings.kmerSizes->empty()) {
        const std::vector<int>& sizes = *settings.kmerSizes;
        // The smallest size serves as the one k of the read list. With sizes 25 and 10, k is 10,
        // and the multi-k-mer assembler below gets 10 as both its minimum and its maximum.
        const int k = *std::min_element(sizes.begin(), sizes.end());
        // Both k-mer assemblers take the read-threading assembler's list.
        HCLocalAssembler hc;
        hc.kmerSizes = &sizes;
        hc.minBaseQuality = settings.minBaseQual;
        hc.pruneFactor = settings.pruneFactor;
        hc.debugFlags = debug;
        hc.recoverDanglingEnds = true;
        hc.minDanglingLength = settings.minDanglingLength;
        // Held here until the end of the block because the chosen assembler reads the list first
        // and printHaplotypeSupport reads it again afterwards.
        const std::unique_ptr<GRAPH::ReadSequenceList> list = hc.addReads(clips, &ref, given, debugFile, k);
        if (choice.multiKmer) {
            MultiKmerAssembler mk;
            mk.minKmerSize = mk.maxKmerSize = k;
            mk.maxIndelDifference = 100;
            mk.maxHaplotypes = 128;
            mk.maxNonPathVertices = 500;
            mk.minDepth = 10;
            mk.minBaseQuality = settings.minBaseQual;
            mk.pruneFactor = settings.pruneFactor;
            mk.debugFlags = debug;
            mk.runLocalAssembly(*list, &ref, result);
        } else {
            hc.runLocalAssembly(*list, &ref, result);
        }
        if (debug && settings.showSupport) {
            if (log)
                log->print(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d", result.getHaplotypeCount(),
                           window.contig, int(window.start), int(window.end));
            AssemblerBase::printHaplotypeSupport(messageFile(), *list, result, ref);
        }
        if (log)
            log->print(kLogInfo, "after hc assembler, got %d haplotypes on %s:%d-%d", result.getHaplotypeCount(),
                       window.contig, int(window.start), int(window.end));
    }
    // The fall-back takes the count after the k-mer stage, so 0 or 1 haplotypes start the feature
    // graph and 2 do not. If the k-mer block was skipped, the count is whatever `result` came in
    // with.
    if (choice.featureGraph || (choice.featureGraphWhenFew && result.getHaplotypeCount() < 2)) {
        OLVEX_PROFILE_SCOPE("fg_assemble");
        FeatureGraphAssembler fg(settings.featureGraph, uint32_t(debug));
        fg.assemble(&ref, clips, result);
        if (log)
            log->print(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", result.getHaplotypeCount(),
                       window.contig, int(window.start), int(window.end));
    }
    if (debug) {
        printMessage("haplotype after assembleReads:%lu\n", (unsigned long)result.haplotypeList.size());
        std::vector<const Haplotype*> sorted;
        for (const auto& h : result.haplotypeList) sorted.push_back(h.get());
        // Sorts a list of borrowed pointers, so printing for debug leaves the order of
        // result.haplotypeList as the assemblers made it.
        std::stable_sort(sorted.begin(), sorted.end(), haplotypeLess);
        for (size_t i = 0; i < sorted.size(); ++i) {
            printMessage("%d : ", int(i));
            Haplotype::printEvents(messageFile(), *sorted[i], ref, false);
            printMessageText("\n");
        }
    }
}

// Works in two passes over the map with the same test and the same size formula: the first adds up
// the bytes, the second hands out consecutive slices. New haplotypes are appended to `haps`; what
// it held before stays.
void makeGivenAlleleHaplotypes(const TumorNormalVarMap& varMap, const Haplotype& ref, std::vector<char>& buffer,
                               std::vector<std::unique_ptr<Haplotype>>& haps) {
    const uint32_t s = uint32_t(ref.genomeLoc.start), e = uint32_t(ref.genomeLoc.stop);
    // The REF span must lie wholly inside the reference haplotype. For a span of 100 to 200, an
    // entry at 198 with refLen 2 ends at 200 and fits, while refLen 3 ends at 201 and is left out.
    // The sum is made in 64 bits so that it cannot overflow an int.
    auto usable = [s, e](int p, const TumorNormalVarEntry& v) {
        return v.hapIndex < 0 && v.altLen > 0 && p >= int64_t(s) && int64_t(p) + v.refLen <= int64_t(e);
    };
    // One buffer for all of them, sized first: the haplotypes point into it.
    size_t total = 0;
    // A haplotype takes the span less REF plus ALT, and one spare byte. A span of 100 with a REF
    // of 1 and an ALT of 3 takes 102 bases and 103 bytes.
    for (const auto& [p, entries] : varMap)
        for (const TumorNormalVarEntry& v : entries)
            if (usable(p, v)) total += size_t(e - s) - size_t(v.refLen) + size_t(v.altLen) + 1;
    // Must happen before the first haplotype is made. Resizing later could move the storage and
    // leave the haplotypes pointing at freed memory; so would a second call with the same buffer
    // while the first call's haplotypes are in use.
    buffer.assign(total, '\0');
    size_t at = 0;
    for (const auto& [p, entries] : varMap)
        for (const TumorNormalVarEntry& v : entries) {
            if (!usable(p, v)) continue;
            const uint32_t r = uint32_t(v.refLen), a = uint32_t(v.altLen);
            EventType type = SNP;
            haps.push_back(makeAlleleHaplotype(ref, uint32_t(p), r, v.alt, a, buffer.data() + at, type));
            // Has to step by exactly the size counted in the first pass, or slices would overlap
            // or run past the end of the buffer.
            at += size_t(e - s) - r + a + 1;
        }
}

// `trimmed` is the caller's signal. On both early returns `callable` and `padded` keep the values
// they came in with, so they mean something new just when `trimmed` is not empty.
void trimAssembledPiece(const ActiveRegionTrimmer& trimmer, const Interval& piece, const AssemblyResultSet& result,
                        Interval& callable, Interval& padded, std::vector<std::unique_ptr<Haplotype>>& trimmed,
                        FILE* debug) {
    // No assembler ran: nothing to trim.
    if (!result.refHaplotype) return;
    std::vector<const Haplotype*> haplotypes;
    for (const auto& h : result.haplotypeList) haplotypes.push_back(h.get());
    GenomeLoc active, extended;
    trimmer.trimActiveRegionSimple(GenomeLoc{int32_t(piece.start), int32_t(piece.end), piece.contig}, kTrimPadding,
                                   result.refHaplotype, haplotypes, active, extended, trimmed, false, debug);
    if (trimmed.empty()) return;
    callable = Interval{piece.contig, uint32_t(active.start), uint32_t(active.stop)};
    padded = Interval{piece.contig, uint32_t(extended.start), uint32_t(extended.stop)};
}

// The two routes share their outputs but not their options: `minBaseQual` and `sortClips` have no
// effect on the paired route, which returns at once.
void makeRegionClips(const Interval& span, const ReadList& reads, bool byMinBaseQual, int minBaseQual, bool sortClips,
                     std::vector<ReadClip>& clips, std::vector<int>& mateIndex) {
    if (!byMinBaseQual) {
        makeReadClipsPaired(span.start, span.end, reads, clips, mateIndex);
        return;
    }
    makeReadClips(span.start, span.end, uint8_t(minBaseQual), reads, clips, kMinbqClipMode);
    // Sorted before the pairing, so that the mate indices name the clips
    // where they end up.
    if (sortClips) std::sort(clips.begin(), clips.end());
    mateIndex.assign(clips.size(), -1);
    // The keys are views of the reads' own names, so the reads must outlive this map. A null name
    // becomes the empty key, which means that clips without a name are paired with one another.
    std::unordered_map<std::string_view, int> byName;
    for (size_t i = 0; i < clips.size(); ++i) {
        const char* name = clips[i].read->name;
        // emplace leaves an existing entry alone, so the first clip of a name stays the anchor. If
        // clips 2, 5 and 9 share a name, 5 and 9 both point at 2, while 2 points first at 5 and in
        // the end at 9.
        const auto [it, added] = byName.emplace(std::string_view(name ? name : ""), int(i));
        if (added) continue;
        mateIndex[i] = it->second;
        mateIndex[size_t(it->second)] = int(i);
    }
}

// `status` needs a slot per clip before the call. The mark is ORed in, so other bits there
// survive, and a clip that fails the test keeps a mark set earlier.
void markWellModeled(const std::vector<ReadClip>& clips, const std::vector<double>& likelihoods, size_t haplotypes,
                     double maxErrorPerRead, std::vector<int>& status) {
    if (haplotypes == 0) return;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = likelihoods.data() + i * haplotypes;
        if (std::isnan(row[0])) continue;
        const ReadClip& c = clips[i];
        // The limit grows with the clip's length up to a cap. A clip of 120 bases gives ceil(2.4)
        // = 3 errors and a floor of -12; with maxErrorPerRead at 2 the floor is -8.
        const double floor = -4.0 * std::min(std::ceil(0.02 * (c.eoff - c.soff)), maxErrorPerRead);
        for (size_t h = 0; h < haplotypes; ++h)
            if (row[h] >= floor) {
                status[i] |= CLIP_WELL_MODELED;
                break;
            }
    }
}

void writeRealignedRegion(HapBamWriter& writer, const Interval& piece, const Haplotype& ref,
                          const std::vector<const Haplotype*>& haps, const std::vector<ReadClip>& clips,
                          const std::vector<double>& likelihoods, const std::vector<ReadClip>* before,
                          const std::vector<int>* status) {
    // The comparison prevents the unsigned subtraction from wrapping: a piece at 40 flushes up to
    // 0, one at 1000 up to 900.
    writer.flush(piece.start < kHapBamLag ? 0 : int(piece.start - kHapBamLag));
    const uint32_t s = uint32_t(ref.genomeLoc.start), e = uint32_t(ref.genomeLoc.stop);
    const size_t H = haps.size();
    // The first clip's read is the template for the haplotype records, which is why `clips` must
    // not be empty even when there are no reads to rewrite.
    const Read& tmpl = *clips.front().read;
    for (size_t j = 0; j < H; ++j) {
        HapRead read(*haps[j], tmpl);
        BamRecordPtr b = makeBamRecord();
        read.toBam(b.get());
        addStringTag(b.get(), "ZH", haplotypeTag(s, e, int(j)));
        writer.pushInRegion(std::move(b), s);
    }
    if (!before || !status) {
        writer.pushRealignedReads(s, e, clips, likelihoods, H, true);
        return;
    }
    for (size_t j = 0; j < clips.size(); ++j) {
        // The cast gives null for a read that realignment did not replace, so `used` needs both a
        // realigned read and the mark.
        const RealignedRead* rr = dynamic_cast<const RealignedRead*>(clips[j].read);
        const bool used = rr && ((*status)[j] & CLIP_WELL_MODELED);
        // Declared outside the branch because `rr` may point into it until the record has been
        // filled further down.
        std::unique_ptr<RealignedRead> own;
        if (!used) {
            ReadClip copy = (*before)[j];
            own = std::make_unique<RealignedRead>(copy, false);
            rr = own.get();
        }
        BamRecordPtr b = makeBamRecord();
        rr->toBam(b.get());
        const int h = rr->hapIndex;
        addStringTag(b.get(), "ZH", haplotypeTag(s, e, h));
        addStringTag(b.get(), "ZR", realignedReadTag(s, e, h, int(j)));
        // Without haplotypes there is no row and the mapping quality stays. With a usable row, a
        // clip that is not used gets 0, although its row could have given a higher value.
        const double* row = H > 0 ? likelihoods.data() + j * H : nullptr;
        // A read the filter rejected keeps its own mapping quality.
        if (row && !std::isnan(row[0])) b->core.mapq = uint8_t(used ? realignedMapq(row, H, 0, true) : 0);
        writer.pushInRegion(std::move(b), s);
    }
}

void printReadLines(FILE* out, const ReadList& reads, int normalSampleId) {
    int index = 0;
    for (const Read* read : reads) {
        fprintf(out, "R%d\t%c\t%s\t%u\t%d\t", index++, readSampleId(*read) == normalSampleId ? 'N' : 'T', read->name,
                uint32_t(read->pos + 1), int(read->mapq));
        // Bases are written by length, so they need no terminator.
        fwrite(read->getSeq(), 1, size_t(read->len), out);
        fputc('\t', out);
        const uint8_t* q = read->getQual();
        for (int i = 0; i < read->len; ++i) fputc(char(q[i] + 33), out);
        fprintf(out, "\t%s\n", read->cigarString().c_str());
    }
}

void printClips(FILE* out, const std::vector<ReadClip>& clips, int normalSampleId) {
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        printReadClipLine(out, int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff, c.read->getQual(), normalSampleId);
    }
}

std::vector<ReadClip> copyClips(const std::vector<ReadClip>& clips) {
    std::vector<ReadClip> copy = clips;
    // A mate's index is its distance from the start of the old array: a link to old entry 7
    // becomes a link to entry 7 of the copy. The links must point into `clips`. Returning the
    // vector keeps its storage, but a plain copy of the result would still link to the first one.
    for (ReadClip& c : copy)
        if (c.mate) c.mate = copy.data() + (c.mate - clips.data());
    return copy;
}

// Clips are emptied before `owned` is cleared, so that none is left holding a pointer to a deleted
// read. Slots without a realigned read leave their clip as it is.
void releaseRealigned(std::vector<ReadClip>& clips, std::vector<std::unique_ptr<RealignedRead>>& owned) {
    for (size_t i = 0; i < owned.size() && i < clips.size(); ++i)
        if (owned[i]) clips[i] = ReadClip{};
    owned.clear();
}

void printHaplotypeLines(FILE* out, const std::vector<const Haplotype*>& haps) {
    for (const Haplotype* h : haps) {
        fprintf(out, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1, (unsigned long)h->len,
                h->cigar.toString().c_str());
        fwrite(h->bases, 1, h->len, out);
        fputc('\n', out);
    }
}
