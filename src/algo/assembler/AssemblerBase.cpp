/*
 * Prepares the input of an assembly and prints its graphs for debugging. buildReadSequenceList
 * enters the reference haplotype first, then the given alleles, then the reads of each clip with
 * qualities that may have been adjusted for the mate or masked at mismatches. Adjusted qualities
 * live in one buffer reused from clip to clip, so an assembler cannot build two lists at the same
 * time.
 */
#include "algo/assembler/AssemblerBase.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "algo/assembler/GraphDot.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/SeqGraph.h"
#include "base/Logger.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

// The function-local static is constructed on first use, so initialisers in other source files can
// call this whatever their order.
Logger& assemblerLogger() {
    static Logger log("HCAssembler");
    return log;
}

namespace {

// Forces that first use during static initialisation, so the logger is there even if nothing has
// been logged yet.
[[maybe_unused]] Logger& kAssemblerLoggerAtStart = assemblerLogger();

template <class G, class Write>
void printGraph(const AssemblerBase& assembler, const G& graph, const std::string& name, Write write) {
    const std::string fileName = GRAPH::flattenGraphFileName(name);
    if (assembler.debug) {
        // Best effort: a file that cannot be created (its name taken) or
        // written is skipped with a warning.
        std::ostringstream text;
        // The graph is rendered in memory first, so the file is written from complete text.
        write(graph, text, assembler.pruneFactor, true);
        if (GRAPH::writeGraphFile(fileName, text.str()))
            GRAPH::compareGraphFile(fileName.c_str());
        else
            assemblerLogger().print(kLogWarn, "cannot create debug graph file %s: %s", fileName.c_str(),
                                    strerror(errno));
    }
    // Independent of `debug`: either output can be on without the other.
    if (assembler.debugFlags & 4) {
        std::ostringstream text;
        text << fileName << '\n';
        write(graph, text, assembler.pruneFactor, true);
        printMessageText(text.str());
    }
}

// Zeroes the qualities of the clip's aligned bases that differ from the
// reference haplotype where the activity value reaches the threshold.
void maskMismatches(const ReadClip& clip, const Haplotype& ref, const std::vector<double>& activity, double threshold,
                    uint8_t* quals) {
    const Read& read = *clip.read;
    const char* seq = read.getSeq();
    const int64_t refStart = ref.genomeLoc.start;
    // The bound covers both arrays indexed by `at`, the activity values and the reference bases,
    // which may differ in length.
    const int64_t known = std::min<int64_t>(int64_t(activity.size()), int64_t(ref.len));
    CigarCursor c;
    // Only aligned blocks are visited, so inserted and soft-clipped bases keep their quality.
    CigarCursor::init(read, c, clip.sloc, clip.eloc, CIGAR_KIND_MATCH);
    while (CigarCursor::next(read, c)) {
        for (uint32_t r = c.sloc; r < c.eloc; ++r) {
            // In a block at position 1000 with query offset 20, position 1005 is query base 25;
            // with the reference haplotype starting at 990 it is compared with reference base 15.
            const int64_t q = int64_t(c.soff) + (r - c.sloc);
            const int64_t at = int64_t(r) - refStart;
            if (q < clip.soff || q >= clip.eoff || at < 0 || at >= known) continue;
            // Zero is below any positive minBaseQuality, which takes the base out of the assembly
            // without changing the sequence.
            if (seq[q] != ref.bases[at] && activity[size_t(at)] >= threshold) quals[q] = 0;
        }
    }
}

}  // namespace

void AssemblerBase::printSeqGraph(const GRAPH::SeqGraph& graph, const std::string& name) const {
    printGraph(*this, graph, name, GRAPH::writeSeqGraphDot);
}

void AssemblerBase::printKmerGraph(const GRAPH::SeqKmerGraph& graph, const std::string& name) const {
    printGraph(*this, graph, name, GRAPH::writeKmerGraphDot);
}

std::unique_ptr<GRAPH::ReadSequenceList> AssemblerBase::buildReadSequenceList(
    const std::vector<ReadClip>& clips, const Haplotype* ref, const std::vector<const Haplotype*>& given,
    FILE* debugFile, int minLength, const MismatchMask* mismatchMask) {
    auto list = std::make_unique<GRAPH::ReadSequenceList>();
    // The limits are set before the first entry goes in.
    list->minLength = minLength;
    list->minBaseQuality = int8_t(minBaseQuality);
    OLVEX_PROFILE_SCOPE("\"assemble_addRead\"");
    auto bytes = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    list->appendEntry("ref", GRAPH::kUnnamedSample, bytes(ref->bases), 0, int32_t(ref->len), 1, true);
    for (const Haplotype* h : given)
        list->appendEntry("activeAllele", GRAPH::kUnnamedSample, bytes(h->bases), 0, int32_t(h->len), 1000, false);

    const bool masking = mismatchMask && mismatchMask->mask;
    if (debugFile) {
        fputs("sorted read clips : \n", debugFile);
        if (mismatchMask) {
            fputs("active locus in active region:\n", debugFile);
            const std::vector<double>& activity = *mismatchMask->activity;
            // Lists the positions below the threshold, those where maskMismatches leaves a
            // mismatch its quality.
            for (size_t j = 0; j < activity.size(); ++j)
                if (activity[j] < mismatchMask->threshold)
                    fprintf(debugFile, "%lu:%f ", (unsigned long)(int64_t(j) + ref->genomeLoc.start), activity[j]);
            fputc('\n', debugFile);
        }
    }

    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const Read& read = *clip.read;
        // Qualities indexed by query offset, like the bases.
        const uint8_t* quals = read.getQual();
        // A clip with neither a mate nor masking uses the read's own qualities without a copy.
        // Otherwise the work is done in the buffer, so the read's qualities stay unchanged for
        // later users.
        if (clip.mate || masking) {
            if (qualBuffer_.size() < size_t(read.len)) qualBuffer_.resize(size_t(read.len));
            uint8_t* buf = qualBuffer_.data();
            // Writing starts at clip.soff to keep buffer indexes equal to query offsets. Entries
            // outside [soff, eoff) may be left over from an earlier clip and must not be read.
            if (clip.mate) {
                clip.getQuals(buf + clip.soff);
            } else {
                std::memcpy(buf + clip.soff, quals + clip.soff, size_t(clip.eoff - clip.soff));
            }
            // Must follow the fill above, which would overwrite the zeros.
            if (masking) maskMismatches(clip, *ref, *mismatchMask->activity, mismatchMask->threshold, buf);
            quals = buf;
        }
        if (debugFile) {
            const char* sample = GRAPH::readSampleName(read);
            fprintf(debugFile, "%s %d:%u:%s\n", sample ? sample : "", int(i), unsigned(clip.sloc + 1), read.name);
            fwrite(read.getSeq() + clip.soff, 1, size_t(clip.eoff - clip.soff), debugFile);
            fputs(" Q:", debugFile);
            // Printed after masking, so a masked base shows as '!' (0 + 33) and a quality of 30 as
            // '?'.
            for (int32_t p = clip.soff; p < clip.eoff; ++p) fputc(char(quals[p] + 33), debugFile);
            fputc('\n', debugFile);
        }
        // `quals` may point into the buffer, whose contents last only until the next clip is
        // prepared.
        list->addRead(read, clip.soff, clip.eoff, quals);
    }
    return list;
}
