// The record lines of the structural-variant resolution, byte for byte and
// read back by bcftools, and the sv_type mask.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "algo/sv/SvRecordWriter.h"
#include "support/TestSupport.h"

namespace SvRecordWriter_test {

using namespace olvex::test;

struct Written {
    std::string out, report;
};

// What `write` sends to the record file and to the report stream.
Written capture(bool normalColumn, const std::function<void(SvRecordWriter&)>& write) {
    Written w;
    // The streams are nested because the writer needs both open at once; the inner call has filled
    // w.out by the time the outer one returns the report.
    w.report = streamText([&](FILE* report) {
        w.out = streamText([&](FILE* out) {
            SvRecordWriter writer(out, report);
            // Set before the first record, since it decides whether each line gets a second sample
            // column.
            writer.setNormalColumn(normalColumn);
            write(writer);
        });
    });
    return w;
}

ResolveCandidate candidate(uint32_t pos1, uint32_t pos2, int32_t orientation = 0, int32_t offset1 = 0) {
    ResolveCandidate c;
    c.contig = "chr1";
    c.pos1 = pos1;
    c.pos2 = pos2;
    c.orientation = orientation;
    // A negative offset wraps around on purpose: -3 is stored as 4294967293, and the subtraction
    // in the DUP case below still yields 2001 + 3 = 2004.
    c.offset1 = static_cast<uint32_t>(offset1);
    c.refBase = 'C';
    return c;
}

// Follows the fixed QUAL of 100 and stops at SVTYPE=, so a case appends its type and sizes. For
// writeSymbolic the lower position becomes POS and END is one past the higher: 10 and 20 give
// SVLEN=11 and END=21.
const char* const kSymbolicInfo = "\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=";

TEST(SvRecordWriter, Lines) {
    struct Case {
        const char* what;
        bool normal;
        std::function<void(SvRecordWriter&)> write;
        // Defaults to empty, so a case that names no report also asserts that nothing reached the
        // report stream.
        std::string out, report = {};
    };
    // Declared ahead of the cases because both a lambda, by reference, and the expected text use
    // it.
    const std::string longInsert(3000, 'T');
    const Case cases[] = {
        {"insertion, rounded up to PASS, AD 0,24", true,
         [](SvRecordWriter& w) { w.writeInsertion('A', "chr1", 1000, 'G', 15, 29.5, 30, 10, 9, 12); },
         "chr1\t1000\t.\tG\tA<ctg0>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,24\t./.:.,.\n"},
        {"insertions number their contigs; 29.4 fails q30; no normal column", false,
         [](SvRecordWriter& w) {
             // The alternate depth is 3 + 2 = 5 and the reference depth what remains of 20 + 10,
             // so AD is 25,5. In the case above, 15 + 9 = 24 exceeds 10 + 12 = 22 and the
             // reference depth stops at 0.
             w.writeInsertion('A', "chr1", 1000, 'G', 3, 50, 30, 20, 2, 10);
             // QUAL and FILTER follow the first score: 29.4 gives 29 and q30, where the 29.6 after
             // it would have rounded to 30 and passed.
             w.writeInsertion('T', "chr2", 7, 'T', 1, 29.4, 29.6, 5, 1, 5);
         },
         "chr1\t1000\t.\tG\tA<ctg0>\t50\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:25,5\n"
         "chr2\t7\t.\tT\tT<ctg1>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:8,2\n"},
        {"breakend pair, left-clipped with right-clipped", true,
         [](SvRecordWriter& w) {
             // A left-clipped end puts the mate before its base, a right-clipped end after it, and
             // the bracket tells the mate's side: ']' for right-clipped, '[' for left-clipped. AD
             // is support and depth per end: 5 of 12 gives 7,5, while 7 of 3 is floored to 0,7.
             w.writeBreakendPair(true, true, "", "", "chr1", 40, 30, "chr2", 1000, 5000, 'A', 'G', 5, 12, 7, 3);
         },
         "chr1\t1000\t.\tA\t]chr2:5000]A\t40\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:7,5\t./.:.,.\n"
         "chr2\t5000\t.\tG\tG[chr1:1000[\t40\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,7\t./.:.,.\n"},
        {"breakend pair, both left-clipped, with inserts", false,
         [](SvRecordWriter& w) {
             // Each insert stands between the mate text and the reference base of its own record:
             // CC before A, GG before G. The score 12.2 fails both records.
             w.writeBreakendPair(true, false, "CC", "GG", "chr1", 12.2, 30, "chr2", 1000, 5000, 'A', 'G', 5, 12, 7, 9);
         },
         "chr1\t1000\t.\tA\t[chr2:5000[CCA\t12\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:7,5\n"
         "chr2\t5000\t.\tG\t[chr1:1000[GGG\t12\tq30\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:2,7\n"},
        {"breakend pair, right-clipped with left-clipped", false,
         [](SvRecordWriter& w) {
             // After a right-clipped end the insert follows the reference base, so A and T give AT
             // before the bracket. Both ends may lie on one contig.
             w.writeBreakendPair(false, false, "T", "", "chr1", 30, 30, "chr1", 1000, 5000, 'A', 'G', 1, 1, 1, 1);
         },
         "chr1\t1000\t.\tA\tAT[chr1:5000[\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,1\n"
         "chr1\t5000\t.\tG\t]chr1:1000]G\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,1\n"},
        {"long inserts are never cut", false,
         [&](SvRecordWriter& w) {
             w.writeBreakendPair(false, true, longInsert, "", "chr1", 30, 30, "chr2", 10, 20, 'A', 'G', 1, 1, 1, 1);
         },
         "chr1\t10\t.\tA\tA" + longInsert + "]chr2:20]\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,1\n" +
             "chr2\t20\t.\tG\tG]chr1:10]\t30\tPASS\tSVTYPE=BND;SOMATIC\tGT:AD\t./.:0,1\n"},
        {"symbolic, a above b", true,
         [](SvRecordWriter& w) { w.writeSymbolic("DEL", "chr1", 2000, 1000, 'C', false, "="); },
         std::string("chr1\t1000\t.\tC\t<DEL>\t100") + kSymbolicInfo +
             "DEL;SVLEN=1001;SOMATIC;CIEND=-100,100;END=2001\tGT\t./.\t./.\n"},
        {"symbolic, second contig equal to the first", false,
         [](SvRecordWriter& w) { w.writeSymbolic("DUP", "chr2", 10, 20, 'G', true, "chr2"); },
         std::string("chr2\t10\t.\tG\t<DUP>\t100") + kSymbolicInfo +
             "DUP;SVLEN=11;SOMATIC;CIEND=-100,100;END=21\tGT\t./.\n"},
        {"symbolic between two contigs, not reported: written nowhere", true,
         [](SvRecordWriter& w) { w.writeSymbolic("FUS", "chr1", 10, 20, 'G', false, "chr3"); }, ""},
        {"symbolic between two contigs, reported", true,
         [](SvRecordWriter& w) { w.writeSymbolic("FUS", "chr1", 10, 20, 'G', true, "chr3"); }, "",
         std::string("chr1\tchr3\t10\t.\tG\t<FUS>\t100") + kSymbolicInfo +
             "FUS;SVLEN=11;SOMATIC;CIEND=-100,100;END=21\tGT\t./.\t./.\n"},
        {"inversion candidates within the size limits", false,
         [](SvRecordWriter& w) {
             // Sizes 101 (kept), 99 (too small), 1001 (too large), 500.
             std::vector<ResolveCandidate> c = {candidate(200, 100), candidate(100, 198), candidate(100, 1100),
                                                candidate(1000, 1499)};
             // The size counts both ends, so 200 and 100 give 101 and pass the minimum of 100,
             // while 100 and 198 give 99. Kept candidates are written in input order, lower
             // position first.
             w.writeInversionCandidates(c, "INV", 100, 1000);
         },
         std::string("chr1\t100\t.\tC\t<INV>\t100") + kSymbolicInfo +
             "INV;SVLEN=101;SOMATIC;CIEND=-100,100;END=201\tGT\t./.\n" + "chr1\t1000\t.\tC\t<INV>\t100" +
             kSymbolicInfo + "INV;SVLEN=500;SOMATIC;CIEND=-100,100;END=1500\tGT\t./.\n"},
        {"deletion/duplication candidates", false,
         [](SvRecordWriter& w) {
             // Here c is pos1 and d is pos2, and e is c + 1 - offset1. The record runs between d
             // and e, so its length is their distance, e.g. 1001 - 500 = 501.
             std::vector<ResolveCandidate> c = {
                 // d 500 < c 1000: DEL between 500 and e = 1001 - 0.
                 candidate(1000, 500),
                 // orientation 1 exchanges: c 2000, d 3000, offset -3 (a
                 // junction shift): e 2004, DUP between 2004 and 3000.
                 candidate(3000, 2000, 1, -3),
                 // |e - d| = 50 < 100: nothing.
                 candidate(1000, 951),
             };
             // No type is passed: the order of c and d chooses between DEL and DUP.
             w.writeDelDupCandidates(c, 100, 10000);
         },
         std::string("chr1\t500\t.\tC\t<DEL>\t100") + kSymbolicInfo +
             "DEL;SVLEN=501;SOMATIC;CIEND=-100,100;END=1001\tGT\t./.\n" + "chr1\t2004\t.\tC\t<DUP>\t100" +
             kSymbolicInfo + "DUP;SVLEN=996;SOMATIC;CIEND=-100,100;END=3000\tGT\t./.\n"},
    };
    for (const Case& c : cases) {
        // Each case gets its own writer, so contig numbers start again at ctg0.
        Written w = capture(c.normal, c.write);
        EXPECT_EQ(w.out, c.out) << c.what;
        EXPECT_EQ(w.report, c.report) << c.what;
    }

    // The record counter advances for written and suppressed records alike.
    unsigned records = 0;
    capture(true, [&](SvRecordWriter& w) {
        w.writeSymbolic("FUS", "chr1", 10, 20, 'G', false, "chr3");
        w.writeSymbolic("DEL", "chr1", 10, 20, 'G', false, "=");
        w.writeInsertion('A', "chr1", 5, 'A', 1, 1, 1, 1, 1, 1);
        // Three calls give 2: the unreported FUS counts, the DEL counts, and the insertion
        // advances the contig counter instead.
        records = w.recordCount();
        EXPECT_EQ(w.contigCount(), 1u);
    });
    EXPECT_EQ(records, 2u);

    // Two passes of one run, one with a normal sample and one without, each
    // keep their own switch and counters.
    std::string second;
    std::string first = streamText([&](FILE* f1) {
        second = streamText([&](FILE* f2) {
            // Both writers are alive together and their calls alternate. With a shared switch the
            // later false would remove the first writer's normal column, and with a shared counter
            // its second insertion would not be ctg1.
            SvRecordWriter withNormal(f1), tumorOnly(f2);
            withNormal.setNormalColumn(true);
            tumorOnly.setNormalColumn(false);
            withNormal.writeInsertion('A', "chr1", 5, 'A', 1, 30, 30, 1, 1, 1);
            tumorOnly.writeInsertion('A', "chr1", 5, 'A', 1, 30, 30, 1, 1, 1);
            withNormal.writeInsertion('A', "chr1", 6, 'A', 1, 30, 30, 1, 1, 1);
        });
    });
    EXPECT_EQ(first,
              "chr1\t5\t.\tA\tA<ctg0>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,2\t./.:.,.\n"
              "chr1\t6\t.\tA\tA<ctg1>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,2\t./.:.,.\n");
    // The tumor-only pass starts at ctg0 too, although the other writer has already used that
    // number.
    EXPECT_EQ(second, "chr1\t5\t.\tA\tA<ctg0>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,2\n");
}

// Declares every filter, key and contig the records use, since bcftools warns on standard error
// about undeclared ones and the test demands that it stay empty. AD has Number=R: one value for
// REF and one for the single ALT.
const char* const kHeader =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=q30,Description=\"QUAL below 30\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"SV type\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"CI around POS\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"CI around END\">\n"
    "##INFO=<ID=SVLEN,Number=1,Type=Integer,Description=\"SV length\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##contig=<ID=chr2,length=100000>\n";

TEST(SvRecordWriter, BcftoolsReadsEveryWriter) {
    ASSERT_TRUE(requireProgram("bcftools"));
    // Runs once without and once with the normal column, as the two layouts differ in every record
    // line.
    for (bool normal : {false, true}) {
        Written w = capture(normal, [](SvRecordWriter& w) {
            w.writeInsertion('A', "chr1", 1000, 'G', 15, 29.5, 30, 10, 9, 12);
            // Unlike in the line cases, the insert belongs to the second end here, so it must come
            // back as GAC before the bracket, and 29.4 must come back as 29 with q30.
            w.writeBreakendPair(true, true, "", "AC", "chr1", 29.4, 30, "chr2", 1000, 5000, 'A', 'G', 5, 12, 7, 3);
            w.writeSymbolic("DEL", "chr1", 2000, 1000, 'C', false, "=");
            w.writeInversionCandidates({candidate(200, 100)}, "INV", 1, 1000);
            w.writeDelDupCandidates({candidate(3000, 2000, 1, -3)}, 1, 10000);
        });
        TempDir dir;
        std::string columns = normal ? "\tFORMAT\ttumor\tnormal\n" : "\tFORMAT\ttumor\n";
        // The column line must name as many samples as the records carry, otherwise bcftools
        // cannot parse them.
        writeFile(dir.file("sv.vcf"),
                  std::string(kHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + columns + w.out);
        CommandResult view = run({"bcftools", "view", "-Ov", "-o", dir.file("back.vcf"), dir.file("sv.vcf")});
        ASSERT_EQ(view.status, 0) << view.err;
        // A zero exit status is not enough: bcftools can accept a file and still print warnings
        // about it.
        EXPECT_EQ(view.err, "");
        std::string fields =
            runOk({"bcftools", "query", "-f", "%CHROM %POS %REF %ALT %QUAL %FILTER %SVTYPE %SVLEN %END[ %GT:%AD]\n",
                   dir.file("back.vcf")});
        // Insertions and breakends carry AD, so an absent normal reads ".,."; symbolic records
        // have GT alone, and the query prints a single "." for their AD.
        std::string normalGt = normal ? " ./.:.,." : "", normalMissing = normal ? " ./.:." : "";
        // Five calls give six lines, as the breakend pair writes two. Records without an END key
        // show their POS as the end because REF is one base long, and "." where SVLEN is absent.
        EXPECT_EQ(fields, "chr1 1000 G A<ctg0> 30 PASS INS . 1000 ./.:0,24" + normalGt + "\n" +
                              "chr1 1000 A ]chr2:5000]A 29 q30 BND . 1000 ./.:7,5" + normalGt + "\n" +
                              "chr2 5000 G GAC[chr1:1000[ 29 q30 BND . 5000 ./.:0,7" + normalGt + "\n" +
                              "chr1 1000 C <DEL> 100 PASS DEL 1001 2001 ./.:." + normalMissing + "\n" +
                              "chr1 100 C <INV> 100 PASS INV 101 201 ./.:." + normalMissing + "\n" +
                              "chr1 2004 C <DUP> 100 PASS DUP 996 3000 ./.:." + normalMissing + "\n")
            << "normal column " << normal;
    }
}

TEST(SvRecordWriter, SvTypeMask) {
    struct Case {
        const char* text;
        // DEL is bit 1, INV bit 2 and DUP bit 4, so DEL,DUP gives 5. ALL sets every bit, which
        // reads as -1 in a signed integer, and a leading minus on INV then clears its bit: ~2.
        int32_t mask;
        // An unknown name is echoed as typed and skipped; the names before or after it still
        // count, so DEL,BOGUS gives 1 and bogus,INV gives 2.
        const char* message;
    };
    const Case cases[] = {
        {"DEL,DUP", 5, ""},
        {"ALL,-INV", ~2, ""},
        {"DEL,-DUP", 1, ""},
        {"-DUP,DEL", 1, ""},
        {"INV,ALL", -1, ""},
        {"del", 1, ""},
        {"ALL", -1, ""},
        {"-ALL", -1, ""},
        {"ALL,DEL", -1, ""},
        {"-FUS", 0, ""},
        {"DEL,BOGUS", 1, "Error: unrecognized SV Type: BOGUS\n"},
        {"bogus,INV", 2, "Error: unrecognized SV Type: bogus\n"},
    };
    for (const Case& c : cases) {
        int32_t mask = 0;
        // The mask leaves the lambda by reference, because streamText returns the text written to
        // the stream.
        std::string message = streamText([&](FILE* err) { mask = svTypeMask(c.text, err); });
        EXPECT_EQ(mask, c.mask) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

}  // namespace SvRecordWriter_test
