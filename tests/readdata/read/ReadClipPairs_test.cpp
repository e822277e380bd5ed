// Overlapping simulated pairs (dwgsim with a short insert, bwa mem): clips of
// every 1000-base window linked by pairOverlappingClips report the overlap
// qualities that pysam computes from the two reads' alignments.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace ReadClipPairs_test {

using namespace olvex::test;

namespace {

// Soft and hard clips fail this too, because the single M must span the whole read: 101M passes
// for 101 bases, 96M5S does not. Read offset and reference offset then differ by a constant.
bool alignedWithoutIndels(const Read& r) {
    return r.nCigar == 1 && bam_cigar_op(r.cigarAt(0)) == BAM_CMATCH && int(bam_cigar_oplen(r.cigarAt(0))) == r.len;
}

}  // namespace

TEST(ReadClipPairs, OverlappingSimulatedPairsAgreeWithPysam) {
    for (const char* p : {"dwgsim", "bwa", "samtools"}) ASSERT_TRUE(requireProgram(p));
    TempDir dir;
    std::string ref = dir.file("ref.fa");
    // bwa index writes its files beside the reference, so a copy in the temporary directory is
    // indexed.
    writeFile(ref, readFile(dataPath("sim/ref.fa")));
    runOk({"bwa", "index", ref});
    // The fixed seed (-z) repeats the same pairs on each run. Two 101-base reads on a fragment of
    // about 150 bases overlap by about 52.
    runOk({"dwgsim", "-z", "11", "-N",    "1500", "-1", "101", "-2", "101", "-d",         "150",
           "-s",     "15", "-r", "0.002", "-R",   "0",  "-y",  "0",  ref,   dir.file("o")});
    std::string sam = runOk({"bwa", "mem", "-R", "@RG\\tID:o\\tSM:o", ref, dir.file("o.bwa.read1.fastq.gz"),
                             dir.file("o.bwa.read2.fastq.gz")});
    writeFile(dir.file("o.sam"), sam);
    std::string bam = dir.file("o.bam");
    runOk({"samtools", "sort", "-o", bam, dir.file("o.sam")});
    runOk({"samtools", "index", bam});

    // name TAB flag -> adjusted qualities of the whole read
    std::map<std::string, std::vector<int>> want;
    std::istringstream lines(runOk({python3(), std::string(OLVEX_TEST_SRC) + "/readdata/read/overlap_quals.py", bam}));
    for (std::string line; std::getline(lines, line);) {
        // The flag is part of the key because both mates share a name. A line "p TAB 99 TAB 37,20"
        // gives the key "p TAB 99" and the qualities 37 and 20.
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        std::vector<int> q;
        std::istringstream vals(line.substr(t2 + 1));
        for (std::string v; std::getline(vals, v, ',');) q.push_back(std::stoi(v));
        want[line.substr(0, t2)] = q;
    }
    ASSERT_GT(want.size(), 2000u);

    auto handle = openBam(bam);
    ReadCache cache({handle.get()}, nullptr);
    long linked = 0, compared = 0, overlapping = 0;
    ReadList reads;
    std::vector<ReadClip> clips;
    uint8_t buf[512];
    for (const char* contig : {"chr1", "chr2", "chr3"}) {
        const Contig* c = cache.setContig(contig);
        ASSERT_NE(c, nullptr);
        for (Locus w = 0; w < Locus(c->length); w += 1000) {
            // The cache is filled for the window before its reads are asked for. The last window
            // of a contig may reach past the contig's end.
            cache.fill(w, w + 1000);
            reads.clear();
            cache.getReads(w, w + 1000, BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY, reads);
            makeReadClips(w, w + 1000, 0, reads, clips, 0);
            pairOverlappingClips(clips);
            for (const ReadClip& clip : clips) {
                const Read& r = *clip.read;
                if (clip.mate) {
                    ++linked;
                    EXPECT_STREQ(clip.mate->read->name, r.name);
                    EXPECT_EQ(clip.mate->mate, &clip);
                    EXPECT_GT(clip.ovlLen, 0);
                    // The mate must be free of indels as well, since the adjusted qualities depend
                    // on how both reads are aligned. The link itself has been checked and counted
                    // by now.
                    if (!alignedWithoutIndels(*clip.mate->read)) continue;
                }
                // Unlinked clips are compared too: a missing link would leave
                // overlapping bases unchanged.
                if (!alignedWithoutIndels(r)) continue;
                auto it = want.find(std::string(r.name) + "\t" + std::to_string(r.flag));
                if (it == want.end()) continue;
                const uint8_t* q = clip.getQuals(buf);
                int changed = 0;
                for (int i = 0; i < clip.eoff - clip.soff; ++i) {
                    // getQuals starts at the clip's first base while `want` covers the whole read:
                    // with soff 40, q[0] is compared with entry 40.
                    ASSERT_EQ(int(q[i]), it->second[size_t(clip.soff + i)]) << r.name << " base " << clip.soff + i;
                    // Counts bases whose quality differs from the read's own, so `overlapping`
                    // counts clips where linking had an effect.
                    changed += q[i] != r.getQual()[clip.soff + i];
                }
                ++compared;
                overlapping += changed > 0;
            }
        }
    }
    // Clips are skipped in several places above. These floors keep the test from passing with
    // little or nothing compared.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(overlapping, 500);
    EXPECT_GT(linked, 1000);
}

}  // namespace ReadClipPairs_test
