// Reads at a site from SAM fixtures made into BAM by samtools: the base a
// read shows at a position (against pysam's aligned pairs, cut where a short
// fragment ends), and AD and DP of a pileup site.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/SamReads.h"
#include "readdata/BamInputSet.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace ReadsAtSite_test {

using namespace olvex::test;

namespace {

// Deterministic bases of a given length.
std::string bases(size_t n, unsigned seed) {
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = "ACGT"[(seed >> 16) & 3];
    }
    return s;
}

std::string samRecord(const std::string& name, int flag, int pos1, const std::string& cigar, int mpos1, int tlen,
                      const std::string& seq, const char* rg = "rg1") {
    std::ostringstream o;
    o << name << '\t' << flag << "\tchr1\t" << pos1 << "\t60\t" << cigar << '\t' << (mpos1 ? "=" : "*") << '\t' << mpos1
      << '\t' << tlen << '\t' << seq << '\t' << std::string(seq.size(), 'I') << "\tRG:Z:" << rg << '\n';
    return o.str();
}

const char* const kHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\n";

// Bases inside the window a short fragment leaves are pysam's aligned bases;
// outside it a read shows no base.
TEST(ReadsAtSite, BaseAtPositionNarrowedToTheFragment) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("pysam"));
    std::string sam = kHeader;
    // Template length 80, forward read of 100 bases: cut 80 bases past its
    // start; its reverse mate is not cut (the mate starts before it).
    sam += samRecord("p80", 99, 101, "100M", 121, 80, bases(100, 1));
    sam += samRecord("p80", 147, 121, "100M", 101, -80, bases(100, 2));
    // A reverse read that starts before its forward mate: cut at the mate's
    // start; the forward mate ends at the reverse read's end.
    sam += samRecord("q60", 147, 291, "50M", 301, -60, bases(50, 3));
    sam += samRecord("q60", 99, 301, "50M", 291, 60, bases(50, 4));
    // Template length 150: not cut.
    sam += samRecord("p150", 99, 501, "20M2I20D78M", 551, 150, bases(100, 5));
    // A negative template length always counts as short.
    sam += samRecord("neg", 97, 701, "100M", 801, -80, bases(100, 6));
    // Both mates on one strand, or the mate unmapped: not cut.
    sam += samRecord("same", 65, 901, "100M", 921, 50, bases(100, 7));
    sam += samRecord("lone", 105, 1101, "100M", 1101, 50, bases(100, 8));
    // Soft clips are no aligned bases.
    sam += samRecord("soft", 0, 1301, "5S40M5S", 0, 0, bases(50, 9));
    SamReads reads(sam);

    struct Case {
        const char* read;
        int from, to;  // 0-based positions probed
        int cutFrom;   // first position with a base (inclusive)
        int cutTo;     // first position past them
    } cases[] = {
        {"p80", 95, 205, 100, 180},     {"p80/2", 115, 225, 120, 220},    {"q60/2", 285, 345, 300, 340},
        {"q60", 295, 355, 300, 350},    {"p150", 495, 625, 500, 618},     {"neg", 695, 805, 700, 780},
        {"same", 895, 1005, 900, 1000}, {"lone", 1095, 1205, 1100, 1200}, {"soft", 1295, 1345, 1300, 1340},
    };

    // pysam's base of every probed position ("-" for none).
    std::string script =
        "import pysam,sys\n"
        "want={}\n"
        "for line in sys.stdin:\n"
        "    n,a,b=line.split(); want.setdefault(n,[]).append((int(a),int(b)))\n"
        "for r in pysam.AlignmentFile(sys.argv[1]):\n"
        "    n=r.query_name+('/2' if r.is_read2 else '')\n"
        "    at={rp:r.query_sequence[qp] for qp,rp in r.get_aligned_pairs(matches_only=True)}\n"
        "    for a,b in want.get(n,[]):\n"
        "        print(n,''.join(at.get(p,'-') for p in range(a,b)))\n";
    std::string input;
    for (const Case& c : cases)
        input += std::string(c.read) + " " + std::to_string(c.from) + " " + std::to_string(c.to) + "\n";
    CommandResult oracle = run({python3(), "-c", script, reads.bam}, input);
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    std::map<std::string, std::string> pysamBases;
    std::istringstream lines(oracle.out);
    for (std::string name, seq; lines >> name >> seq;) pysamBases[name] = seq;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        ASSERT_EQ(reads.byName.count(c.read), 1u);
        const Read& read = *reads.byName.at(c.read);
        const std::string& aligned = pysamBases[c.read];
        ASSERT_EQ(aligned.size(), size_t(c.to - c.from));
        std::string expected, got;
        for (int p = c.from; p < c.to; ++p) {
            expected += p >= c.cutFrom && p < c.cutTo ? aligned[size_t(p - c.from)] : '-';
            const char b = AnnotationContext::baseAt(read, p);
            got += b ? b : '-';
        }
        EXPECT_EQ(got, expected);
        // The window itself, as the annotators narrow theirs.
        int32_t begin = 0, end = 1 << 30;
        adapterClipWindow(read, begin, end);
        EXPECT_EQ(begin, std::max(read.pos, c.cutFrom));
        EXPECT_EQ(end, std::min(read.end, c.cutTo));
    }
}

// An insertion whose first base is the reference base takes every read that
// shows that base; reads of another sample, N bases and reads cut before
// the site count for nothing.
TEST(ReadsAtSite, PileupDepthsOfAnInsertion) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bcftools"));
    std::string sam = kHeader;
    sam += samRecord("short", 99, 1, "10M", 11, 9, "CCCCCCCCCA");
    sam += samRecord("plain", 0, 6, "10M", 0, 0, "CCCCAGGGGG");
    sam += samRecord("ins", 0, 6, "5M1I4M", 0, 0, "CCCCATGGGG");
    sam += samRecord("snv", 0, 6, "10M", 0, 0, "CCCCCGGGGG");
    sam += samRecord("n", 0, 6, "10M", 0, 0, "CCCCNGGGGG");
    sam += samRecord("del", 0, 7, "2M2D8M", 0, 0, "CCGGGGGGGG");
    sam += samRecord("other", 0, 7, "10M", 0, 0, "CCCAGGGGGG", "rg2");
    sam += samRecord("after", 0, 11, "10M", 0, 0, "AAAAAAAAAA");
    SamReads reads(sam);

    ReadList pileup;
    for (auto& r : reads.reads) pileup.push_back(r.get());
    const std::string refText = "A", altText = "AT";
    Allele ref{refText.c_str(), 1, 0};
    std::vector<Allele> alts = {{altText.c_str(), 2, 0}};
    std::vector<GenotypeLikelihoods> gls = {{2, {-2, 0, -3}}};
    std::vector<std::string> samples = {"s1"};
    std::vector<int32_t> ids = {reads.set.sampleIndex.at("s1")};
    AlgoContext algoCtx;
    algoCtx.shard.contig = "chr1";
    AnnotationContext ctx;
    ctx.pos = 9;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.qual = 20;
    ctx.likelihoods = &gls;
    ctx.pileup = &pileup;
    ctx.samples = &samples;
    ctx.sampleIds = &ids;
    ctx.alleleMask = 2;
    ctx.context = &algoCtx;
    VCFRecord rec;
    ctx.setSiteFields(rec);
    ctx.setGenotypeFields(rec);
    // plain and ins show A (the insertion), snv shows C, n shows N, del has
    // no base at the site.
    EXPECT_EQ(rec.format["s1"]["AD"], (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(rec.format["s1"]["DP"], (std::vector<std::string>{"3"}));

    TempDir dir;
    const std::string path = dir.file("site.vcf");
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled likelihoods\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    rec.appendText(text, samples);
    writeFile(path, text);
    EXPECT_EQ(runOk({"bcftools", "query", "-f", "%POS %REF %ALT [%GT %AD %DP %GQ %PL]\n", path}),
              "10 A AT 0/1 0,2 3 20 20,0,30\n");
}

}  // namespace

}  // namespace ReadsAtSite_test
