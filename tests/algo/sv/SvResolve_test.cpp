// The resolution pass as one call on the evidence files Somrearr writes for
// the committed kit: what it prints, the header and columns of the VCF it
// sorts (read back by bcftools and tabix), which steps run in which mode,
// and the scratch files it leaves behind (none).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/Somrearr.h"
#include "algo/sv/SvKit.h"
#include "algo/sv/SvResolve.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace SvResolve_test {

using namespace olvex::test;

namespace {

// Somrearr's evidence files of the committed kit, and a data file with its
// header and no record, made once per test binary.
struct Evidence {
    TempDir dir;
    std::string data, mates, empty;
    Evidence() {
        const CommandResult r =
            runSomrearr(dir, dataPath("sv/ref.fa"), dataPath("sv/tumor.bam"), dataPath("sv/normal.bam"));
        EXPECT_EQ(r.status, 0) << r.err;
        data = dir.file("d.vcf.gz");
        mates = dir.file("m.vcf.gz");
        empty = dir.file("empty.vcf.gz");
        runOk({"bcftools", "view", "-h", "-Oz", "-o", empty, data});
        runOk({"tabix", "-p", "vcf", empty});
    }
};
const Evidence& evidence() {
    static const Evidence e;
    return e;
}

const std::string kHeaderStart =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
const std::string kFusionAlts =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";
const std::string kSymbolicAlts =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";
const std::string kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

uint64_t calls(const char* timer) { return ProfileTimer::lookup(timer)->calls; }

struct Pass {
    int status = 0;
    std::string err;  // standard error of the pass
    std::string error;
};

struct PassSetup {
    bool emptyData = false;
    int syn = 0;
    int pairend = 0;
    std::string normal = "N";
    std::string svType = "";
    int secondary = -1000;
    bool debug = false;
    int threads = 0;            // 0: no pool
    std::string dataPath = "";  // instead of the kit's data file
};

Pass resolve(const PassSetup& s, const std::string& out, const std::string& mapTmp) {
    Somrearr::OncoSVAlgoParam param;
    param.syn_mode = s.syn;
    param.pairend_mode = s.pairend;
    param.sv_type = s.svType;
    param.secondary_min_read_support = s.secondary;
    FastaReference reference;
    reference.open(dataPath("sv/ref.fa").c_str());
    std::vector<Contig> regions;
    std::map<std::string, int> byName;
    reference.getContigs(&regions, &byName);
    std::unique_ptr<BAMHandle> tumor(BAMHandle::open(dataPath("sv/tumor.bam").c_str(), nullptr, true));
    std::unique_ptr<BAMHandle> normal(BAMHandle::open(dataPath("sv/normal.bam").c_str(), nullptr, true));
    ReadCache reads({tumor.get(), normal.get()}, nullptr);
    std::unique_ptr<WorkerPool> workers = s.threads > 0 ? std::make_unique<WorkerPool>(s.threads - 1) : nullptr;
    TempDir tmp;
    Pass p;
    testing::internal::CaptureStderr();
    try {
        p.status =
            ResolveStructuralVariants("Somscan", workers ? &workers->coop : nullptr,
                                      !s.dataPath.empty() ? s.dataPath
                                      : s.emptyData       ? evidence().empty
                                                          : evidence().data,
                                      evidence().mates, out, param, {s.normal, "T"}, nullptr, dataPath("sv/ref.fa"),
                                      mapTmp, {}, regions, s.debug, &reference, reads, 0, param, tmp.path());
    } catch (const std::exception& e) {
        p.status = -1;
        p.error = e.what();
    }
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// The pass's cases, each through one call: the detections line on every
// run, the header constant and the sample columns, records that bcftools
// and tabix read, the steps that run, and no scratch file left.
TEST(SvResolve, Cases) {
    for (const char* tool : {"bcftools", "tabix", "bgzip"}) ASSERT_TRUE(requireProgram(tool));
    struct Case {
        std::string what;
        PassSetup setup;
        std::string detections;
        std::string alts;
        std::string columns;            // after FORMAT
        std::string types;              // the SVTYPEs written, in name order
        bool insertionPairing = false;  // INSTrav runs
        std::vector<std::string> debugLines = {};
    };
    const std::vector<Case> cases = {
        {"empty data file", {.emptyData = true, .syn = 1}, "DEL INV DUP ", kSymbolicAlts, "\tT\tN", ""},
        {"syn mode selects DEL, INV and DUP; no insertion pairing or read pairs",
         {.syn = 1, .pairend = 1},
         "DEL INV DUP ",
         kSymbolicAlts,
         "\tT\tN",
         "DEL,DUP,INV"},
        {"empty normal name", {.syn = 1, .normal = ""}, "DEL INV DUP ", kSymbolicAlts, "\tT", "DEL,DUP,INV"},
        {"outside syn mode only FUS", {.pairend = 0}, "FUS ", kFusionAlts, "\tT\tN", "BND,INS", true},
        {"read pairs counted outside syn mode", {.pairend = 1}, "FUS ", kFusionAlts, "\tT\tN", "BND,INS", true},
        // Selecting DEL runs the duplication loop too.
        {"sv_type picks the kinds",
         {.syn = 1, .svType = "DEL,FUS"},
         "DEL FUS ",
         kSymbolicAlts,
         "\tT\tN",
         "BND,DEL,DUP"},
        {"effective maximum size and support level from the data",
         {.syn = 1, .debug = true},
         "DEL INV DUP ",
         kSymbolicAlts,
         "\tT\tN",
         "DEL,DUP,INV",
         false,
         {"\tMaxSVSize=1000000", "\rmin_read_support = 3" + std::string(16, ' ')}},
        {"secondary_min_read_support -999 replaces the level",
         {.pairend = 0, .secondary = -999, .debug = true},
         "FUS ",
         kFusionAlts,
         "\tT\tN",
         "BND",
         true,
         {"\tMaxSVSize=2147483647", "\rmin_read_support = -999" + std::string(16, ' ')}},
        {"on the pool", {.pairend = 0, .threads = 4}, "FUS ", kFusionAlts, "\tT\tN", "BND,INS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string out = dir.file("sv.vcf.gz"), mapTmp = dir.file("sv_map_tmp");
        // The run's own temporary name (Somscan makes it); a file of that
        // name the run did not make would stay.
        ASSERT_EQ(close(createOutput(mapTmp)), 0);
        const uint64_t ins = calls("INSTrav"), cluster = calls("DCResolve");
        const Pass p = resolve(c.setup, out, mapTmp);
        ASSERT_EQ(p.status, 0) << p.error << p.err;
        EXPECT_NE(p.err.find("SV detections with " + c.detections + "\n"), std::string::npos) << p.err;
        EXPECT_EQ(calls("INSTrav") - ins, c.insertionPairing ? 1u : 0u);
        EXPECT_EQ(calls("DCResolve") - cluster, !c.setup.syn && c.setup.pairend ? 1u : 0u);
        for (const std::string& line : c.debugLines) EXPECT_NE(p.err.find(line + "\n"), std::string::npos) << line;

        // The record file starts with the constant header; the sorter keeps
        // its lines (in its own order) in the sorted file.
        const std::string header = kHeaderStart + c.alts + kColumns + c.columns + "\n";
        EXPECT_EQ(svResolveHeader(c.setup.syn != 0, "T", c.setup.normal), header);
        const std::string text = runOk({"bgzip", "-dc", out});
        for (const std::string& line : splitLines(header))
            if (line.rfind("##fileformat", 0) != 0) {
                EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
            }
        const CommandResult view = run({"bcftools", "view", "-H", out});
        ASSERT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(run({"tabix", "-l", out}).status, 0);
        const std::vector<std::string> lines = splitLines(view.out);
        std::set<std::string> types;
        for (const std::string& line : lines) {
            const size_t at = line.find("SVTYPE=");
            if (at != std::string::npos) types.insert(line.substr(at + 7, line.find_first_of(";\t", at) - at - 7));
        }
        std::string written;
        for (const std::string& t : types) written += (written.empty() ? "" : ",") + t;
        EXPECT_EQ(written, c.types) << view.out;
        const size_t columns = c.setup.normal.empty() ? 10 : 11;
        for (const std::string& line : lines) {
            EXPECT_EQ(size_t(std::count(line.begin(), line.end(), '\t')) + 1, columns) << line;
            if (c.setup.syn) {
                EXPECT_EQ(line.find("SVTYPE=INS"), std::string::npos) << line;
            }
        }
        for (const std::string& gone : {mapTmp, mapTmp + ".fq", mapTmp + ".sam", out + ".unsorted"})
            EXPECT_FALSE(exists(gone)) << gone;
    }
}

// The debug lines come in the pass's order, each once.
TEST(SvResolve, DebugLinesInOrder) {
    TempDir dir;
    const Pass p = resolve({.pairend = 0, .debug = true}, dir.file("sv.vcf.gz"), dir.file("map_tmp"));
    ASSERT_EQ(p.status, 0) << p.error << p.err;
    size_t at = 0;
    for (const char* line : {"Input params: \n", "\tsyn_mode=0\n", "\tNormal sample=N\n", "\tTumor_sample=T\n",
                             "\tmin_read_support=-1000\n", "SV detections with FUS \n", "Read ",
                             "With default min_read_support (3), there are ", "\rDetecting",
                             "\rmin_read_support = ", "Elapsed time in preparation ", "Final params: \n",
                             "\tmin_mapQ=6\n", "After BND pairng: Current mem: ", "Elapsed time in BND pairing ",
                             "After INS pairng: Current mem: ", "\rIdentified "}) {
        const size_t found = p.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << p.err;
        at = found + 1;
    }
}

// Without the debug switch the detections line is all the pass prints.
TEST(SvResolve, QuietWithoutDebug) {
    TempDir dir;
    const Pass p = resolve({.syn = 1}, dir.file("sv.vcf.gz"), dir.file("map_tmp"));
    ASSERT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(p.err, "SV detections with DEL INV DUP \n");
}

// The record file is created new: a link planted at its name is removed,
// not written through.
TEST(SvResolve, UnsortedFileIsCreatedNew) {
    TempDir dir;
    const std::string out = dir.file("sv.vcf.gz"), victim = dir.file("victim");
    writeFile(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), (out + ".unsorted").c_str()), 0);
    const Pass p = resolve({.syn = 1}, out, dir.file("map_tmp"));
    ASSERT_EQ(p.status, 0) << p.error;
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_FALSE(exists(out + ".unsorted"));
}

// A data file that cannot be read ends the pass with an error and leaves
// no output.
TEST(SvResolve, UnreadableDataFails) {
    TempDir dir;
    const std::string out = dir.file("sv.vcf.gz");
    const Pass p = resolve({.syn = 1, .dataPath = dir.file("none.vcf.gz")}, out, dir.file("map_tmp"));
    EXPECT_EQ(p.status, -1);
    EXPECT_NE(p.error.find("none.vcf.gz"), std::string::npos) << p.error;
    EXPECT_FALSE(exists(out));
}

// With debug lines the regions are the contigs the data file's index lists;
// a data file whose header gives no contig lengths still loads its points
// (over the reference contig's length), so the records are those of the
// quiet run.
TEST(SvResolve, DebugRegionsWithoutHeaderLengths) {
    TempDir dir;
    const std::string bare = dir.file("bare.vcf.gz");
    const CommandResult plain = run({"bcftools", "view", evidence().data});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string text;
    for (const std::string& line : splitLines(plain.out))
        if (line.rfind("##contig", 0) != 0) text += line + "\n";
    writeFile(dir.file("bare.vcf"), text);
    runOk({"bgzip", "-f", dir.file("bare.vcf")});
    runOk({"tabix", "-p", "vcf", bare});
    std::string records[2];
    for (bool debug : {false, true}) {
        const std::string out = dir.file(debug ? "debug.vcf.gz" : "quiet.vcf.gz");
        const Pass p = resolve({.syn = 1, .debug = debug, .dataPath = bare}, out, dir.file("map_tmp"));
        ASSERT_EQ(p.status, 0) << p.error << p.err;
        records[debug] = runOk({"bcftools", "view", "-H", out});
    }
    EXPECT_NE(records[0].find("SVTYPE=DEL"), std::string::npos) << records[0];
    EXPECT_EQ(records[1], records[0]);
}

// The derived settings of the parameter block.
TEST(SvResolve, Settings) {
    struct Case {
        int syn = 0;
        bool maxGiven = false;
        bool mapqGiven = false;
        std::string svType;
        int64_t maxSize = 0;
        float mapq = 0;
        int32_t kinds = 0;
    };
    const std::vector<Case> cases = {
        {0, false, false, "", 2147483647, 6.0f, kSvTypeFus},
        {1, false, false, "", 1000000, -1.0f, kSvTypeDel | kSvTypeInv | kSvTypeDup},
        {1, true, true, "", 5000, 20.0f, kSvTypeDel | kSvTypeInv | kSvTypeDup},
        {0, true, false, "INV", 5000, 6.0f, kSvTypeInv},
    };
    for (const Case& c : cases) {
        Somrearr::OncoSVAlgoParam p;
        p.syn_mode = c.syn;
        p.MaxSVSize = 5000;
        p.MaxSVSize_given = c.maxGiven;
        p.min_maq_sv = 20;
        p.min_map_qual_given = c.mapqGiven;
        p.sv_type = c.svType;
        const SvResolveSettings s = svResolveSettings(p);
        EXPECT_EQ(s.maxSize, c.maxSize);
        EXPECT_EQ(s.mapqThreshold, c.mapq);
        EXPECT_EQ(s.kinds, c.kinds);
    }
    Somrearr::OncoSVAlgoParam p;
    EXPECT_EQ(effectiveMinReadSupport(p, 7), 7);
    p.secondary_min_read_support = -999;
    EXPECT_EQ(effectiveMinReadSupport(p, 7), -999);
}

}  // namespace SvResolve_test
