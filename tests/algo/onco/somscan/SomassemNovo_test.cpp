// The novo engine as an algo object: its construction checks with their
// texts, what construction derives (debug regions, the quality-30 terms, the
// syn mode override, the likelihood model's fields), the VCF header as
// bcftools reads it after open and close, and, through the test executable's
// NovoProbe, the joining of shard parts and the realigned-read BAM as
// samtools reads them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/PairHMMModel.h"
#include "support/TestSupport.h"

namespace SomassemNovo_test {

using namespace olvex::test;

namespace {

const std::string kTumor = "somatic/tumor.bam", kNormal = "somatic/normal.bam", kThird = "sim/sim.bam";

// Construction, open and the header need no engine.
struct Novo : SomassemNovo {
    using SomassemNovo::SomassemNovo;
    Algo::Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

// The inputs of the test data opened in this process.
struct Inputs : TumorNormalAlgoRig<SomassemNovo> {
    explicit Inputs(const std::vector<std::string>& bams) : TumorNormalAlgoRig("Somscan", bams) {}
};

SomassemNovoBase::Inputs names(const std::string& tumor, const std::string& normal, const std::string& out) {
    SomassemNovoBase::Inputs in;
    in.tumorSample = tumor;
    in.normalSample = normal;
    in.outputVcf = out;
    return in;
}

// A BAM whose two read groups both carry sample T, beside the normal's.
std::string twoTumorGroups(const TempDir& dir) {
    writeFile(dir.file("rg.fa"), ">chr1\n" + std::string(100, 'A') + "\n");
    writeFile(dir.file("rg.sam"),
              "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100\n@RG\tID:a\tSM:T\n@RG\tID:b\tSM:T\n@RG\tID:n\tSM:N\n" +
                  tumorNormalSam("r1", 0, 1, 60, "10M", 0, 0, "AAAAAAAAAA", "IIIIIIIIII", "a"));
    runOk({"samtools", "sort", "-o", dir.file("rg.bam"), dir.file("rg.sam")});
    runOk({"samtools", "index", dir.file("rg.bam")});
    return dir.file("rg.bam");
}

// The header's definition IDs of one kind, as bcftools prints them.
std::string definitions(const std::string& head, const std::string& kind) {
    std::string out;
    for (const std::string& l : splitLines(head))
        if (l.rfind("##" + kind + "=", 0) == 0)
            out += l.substr(l.find("ID=") + 3, l.find(',') - l.find("ID=") - 3) + " ";
    return out;
}

}  // namespace

// Every construction failure with its text (the shared input checks and the
// read-mask parser lead with the run's error prefix), and the inputs that
// construct.
TEST(SomassemNovoConstruction, SampleAndInputChecks) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf");
    const std::string foreign = writeIndexedVcf(dir, "foreign",
                                                "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                "chr1\t10\t.\tA\tC\t50\tPASS\t.\n");
    Inputs pair({kTumor, kNormal}), tumorOnly({kTumor}), three({kTumor, kNormal, kThird});
    // Two read groups of T over the pair's reference: only the samples count.
    Inputs groups({kTumor});
    std::unique_ptr<BAMHandle> rgBam(BAMHandle::open(twoTumorGroups(dir).c_str(), nullptr, true));
    ReadCache rgCache({rgBam.get()}, nullptr);
    groups.ctx.cache = &rgCache;

    enum Context { PAIR, TUMOR_ONLY, THREE, GROUPS, NO_REFERENCE, NO_READS, NEITHER };
    struct Case {
        std::string what;
        Context context;
        std::string tumor, normal;
        std::string text = {};  // empty: constructs
        std::string readFlagMask = {}, given = {}, areaInfo = {};
    };
    const std::vector<Case> cases = {
        {"the pair", PAIR, "T", "N", ""},
        {"tumor only, the normal name empty", TUMOR_ONLY, "T", "", ""},
        {"the normal left unnamed", PAIR, "T", "", "Somscan: the input bam file has SM tags that are not being used"},
        {"two read groups of the tumor, one sample index", GROUPS, "T", "N", ""},
        {"a third sample", THREE, "T", "N", "Somscan: the input bam file has SM tags that are not being used"},
        {"missing normal beside a third sample", THREE, "T", "X",
         "Somscan: normal sample SM tag \"X\" is not present in the bam file"},
        {"missing tumor", PAIR, "Y", "N", "Somscan: tumor sample SM tag \"Y\" is not present in the bam file"},
        {"no reference", NO_REFERENCE, "T", "N", "Error: Somscan: Missing reference"},
        {"no reads", NO_READS, "T", "N", "Error: Somscan: Missing bam input"},
        {"neither", NEITHER, "T", "N", "Error: Somscan: Missing reference and bam input"},
        {"a bad read_flag_mask before the input checks", NEITHER, "T", "N",
         "Error: read_flag_mask: Invalid value \"bogus\"\n", "bogus"},
        {"given sites on other contigs", PAIR, "T", "N",
         "Somscan: contigs in vcf " + foreign + " are not compatible with the reference", "", foreign},
        {"area information in a missing directory", PAIR, "T", "N",
         "Somscan: failed to create area info file. " + dir.file("no/such/area.txt") + ": No such file or directory",
         "", "", dir.file("no/such/area.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlgoContext ctx = c.context == THREE        ? three.ctx
                          : c.context == TUMOR_ONLY ? tumorOnly.ctx
                          : c.context == GROUPS     ? groups.ctx
                                                    : pair.ctx;
        if (c.context == NO_REFERENCE || c.context == NEITHER) ctx.reference = nullptr;
        if (c.context == NO_READS || c.context == NEITHER) ctx.cache = nullptr;
        SomassemNovo::Param param;
        param.read_flag_mask = c.readFlagMask;
        SomassemNovoBase::Inputs in = names(c.tumor, c.normal, out);
        in.givenAlleles = c.given;
        in.areaInfo = c.areaInfo;
        std::unique_ptr<Novo> algo;
        testing::internal::CaptureStderr();
        const std::string text = failureOf([&] { algo = std::make_unique<Novo>(&ctx, "Somscan", param, in); });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.text.empty() ? "(no failure)" : c.text);
        if (!algo) continue;
        EXPECT_EQ(algo->tumorSampleId, sampleIndexOf(*algo, "T"));
        EXPECT_EQ(algo->normalSampleId, c.normal.empty() ? -1 : sampleIndexOf(*algo, "N"));
        EXPECT_EQ(algo->param.read_mask, 0x40704);
    }
}

// What construction derives beyond the samples.
TEST(SomassemNovoConstruction, DerivedSettings) {
    ASSERT_TRUE(requireProgram("python3"));
    Inputs pair({kTumor, kNormal});
    const SomassemNovoBase::Inputs in = names("T", "N", pair.dir.file("out.vcf"));

    // dbgloc: a region and "*" with level 6; "*" gives every region the
    // level, and a list with no region that parses leaves none.
    setenv("dbgloc", "chr1:100-200,*#6", 1);
    SomassemNovo::Param param;
    param.min_normal_lod = 5;  // a caller's own values stay
    Novo debugged(&pair.ctx, "Somscan", param, in);
    EXPECT_EQ(SomassemNovoBase::debugLocations().regions.size(), 2u);
    EXPECT_EQ(debugged.param.min_normal_lod, 5);
    for (const DebugRegion& r : {DebugRegion{"chr1", 150, 160}, DebugRegion{"chr2", 0, 10}})
        EXPECT_EQ(SomassemNovoBase::regionDebugMask(r), 6) << r.contig;
    setenv("dbgloc", "chr1:100-200,chr1:x-y", 1);
    Novo skipped(&pair.ctx, "Somscan", SomassemNovo::Param(), in);
    EXPECT_EQ(SomassemNovoBase::debugLocations().regions.size(), 1u);
    EXPECT_EQ(SomassemNovoBase::regionDebugMask({"chr1", 200, 300}), 0);
    EXPECT_EQ(SomassemNovoBase::regionDebugMask({"chr1", 199, 300}), 1);
    unsetenv("dbgloc");

    // syndbgmode is read once per run, by the combined caller that fills
    // syn_mode: the engine keeps the level it is given.
    for (const char* env : {"3", "0", "5", "x"}) {
        setenv("syndbgmode", env, 1);
        SomassemNovo::Param p;
        p.syn_mode = 2;
        EXPECT_EQ(Novo(&pair.ctx, "Somscan", p, in).novoParam.syn_mode, 2) << env;
    }
    unsetenv("syndbgmode");

    // The likelihood model: mapQualCap 60 only with no_mapq_cap, and the
    // novo engine keeps poorly modelled reads.
    for (bool cap : {false, true}) {
        SomassemNovo::Param p;
        p.no_mapq_cap = cap;
        Novo algo(&pair.ctx, "Somscan", p, in);
        const auto& model = dynamic_cast<const TumorNormalModel&>(*algo.hmm->model);
        EXPECT_EQ(model.tumorModel.mapQualCap, cap ? 60 : 0);
        EXPECT_EQ(model.normalModel.mapQualCap, 60);
        EXPECT_EQ(model.tumorModel.filterPoorlyModeledRead, 0);
        EXPECT_EQ(model.normalModel.filterPoorlyModeledRead, 0);
        EXPECT_EQ(model.normalSampleIndex, sampleIndexOf(algo, "N"));
    }

    // The quality-30 terms against numpy; c1 goes through log10AddApprox.
    const std::string numpy =
        runOk({python3(), "-c",
               "import numpy as np\ne=10**-3.0\n"
               "for v in [np.log10(1-e), np.log10(0.5*(1-e)+0.5*e/3), np.log10(e/3), 1-e, (1-e)/3, e/3, "
               "np.log10(2*(1-e)/3)]: print(repr(float(v)))"});
    const std::vector<std::string> expected = splitLines(numpy);
    ASSERT_EQ(expected.size(), 7u);
    for (size_t i = 0; i < 7; ++i)
        EXPECT_NEAR(SomassemNovoBase::QualTable()[i], std::stod(expected[i]), i == 1 ? 2.5e-5 : 1e-15) << i;
    const uint8_t* index = SomassemNovoBase::baseIndex();
    EXPECT_EQ(std::string({char('0' + index['A']), char('0' + index['C']), char('0' + index['G']),
                           char('0' + index['T']), char('0' + index['a']), char('0' + index['N'])}),
              "012344");
}

// After open and close, the header as bcftools reads it: the engine's own
// FILTER, FORMAT and INFO lines, the selected annotations' rows and no other,
// the removed defaults left out but FS and SOR, the command-line and
// reference lines, the sample columns. URL credentials of the command line
// reach neither the VCF nor the realigned-read BAM.
TEST(SomassemNovoOutputs, HeaderAfterOpenAndClose) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("samtools"));
    Inputs pair({kTumor, kNormal}), tumorOnly({kTumor});
    const std::string filters =
        "PASS alt_allele_in_normal clustered_events germline_risk homologous_mapping_event "
        "multi_event_alt_allele_in_normal panel_of_normals str_contraction t_lod_fstar triallelic_site "
        "low_t_alt_frac ";
    const std::vector<std::string> format = {"AF",   "AFDP",      "AFDPLOWMQ", "AFLOWMQ", "ALTHC", "ALTHCLOWMQ",
                                             "DPHC", "DPHCLOWMQ", "GQ",        "GT",      "PL"};
    const std::vector<std::string> info = {"DB",    "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD",
                                           "NLODF", "PON",  "PV",   "PV2",    "TLOD"};
    // Every syn level writes the LODs of the low-mapping-quality reads; 3
    // and 4 also the p-values of the records they test.
    const std::vector<std::string> lowmqLods = {"NLODFLOWMQ", "NLODLOWMQ", "TLODLOWMQ"};
    const std::vector<std::string> lowmqPValues = {"PVLOWMQ", "PVLOWMQ2"};
    struct Case {
        std::string what;
        bool normal = true;
        bool phasing = true;
        int synMode = 0;
        bool entropy = false;
        int mode = TRAVERSAL_MODE;
    };
    const std::vector<Case> cases = {
        {"defaults"},
        {"no normal", false},
        {"unphased", true, false},
        {"syn mode 1", true, true, 1},
        {"syn mode 2", true, true, 2},
        {"syn mode 3", true, true, 3},
        {"syn mode 4, sharded", true, true, 4, false, SHARDED_TRAVERSAL_MODE},
        {"haplotype entropy", true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        AlgoContext ctx = c.normal ? pair.ctx : tumorOnly.ctx;
        ctx.mode = c.mode;
        ctx.commandLine = "olvex -i https://user:secret@example.org/t.bam";
        SomassemNovo::Param param;
        param.phasing = c.phasing;
        param.syn_mode = c.synMode;
        param.ann_entropy = c.entropy;
        SomassemNovoBase::Inputs in = names("T", c.normal ? "N" : "", dir.file("out.vcf.gz"));
        in.hapBam = dir.file("hap.bam");
        in.commandLine = ctx.commandLine + " --algo Somscan";
        {
            Novo algo(&ctx, "Somscan", param, in);
            algo.open();
            for (const char* key : {"FS", "SOR", "RPA", "RU", "STR"}) EXPECT_EQ(algo.infoAnnotations.count(key), 1u);
            for (const char* key : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "BaseQRankSum",
                                    "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
                EXPECT_EQ(algo.infoAnnotations.count(key), 0u) << key;
            for (const char* key : {"PID", "PGT"}) EXPECT_EQ(algo.formatAnnotations.count(key), c.phasing ? 1u : 0u);
            algo.close();
            const std::string head = runOk({"bcftools", "view", "--no-version", "-h", dir.file("out.vcf.gz")});
            // Every row is the engine's own or a selected annotation's.
            auto expect = [&](const std::string& kind, std::vector<std::string> own, const std::set<std::string>& sel) {
                std::vector<std::string> seen;
                for (std::istringstream ids(definitions(head, kind)); ids >> seen.emplace_back();) {
                }
                seen.pop_back();
                for (const std::string& id : own)
                    EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << kind << " " << id;
                for (const std::string& id : seen)
                    EXPECT_TRUE(std::find(own.begin(), own.end(), id) != own.end() || sel.count(id))
                        << kind << " " << id;
            };
            std::vector<std::string> ownFormat = format, ownInfo = info;
            if (c.entropy) ownFormat.push_back("HENTROPY");
            if (c.synMode > 0) ownInfo.insert(ownInfo.end(), lowmqLods.begin(), lowmqLods.end());
            if (c.synMode > 2) ownInfo.insert(ownInfo.end(), lowmqPValues.begin(), lowmqPValues.end());
            EXPECT_EQ(definitions(head, "FILTER"), filters);
            expect("FORMAT", ownFormat, algo.formatAnnotations);
            expect("INFO", ownInfo, algo.infoAnnotations);
            for (const std::string& id : lowmqLods)
                EXPECT_EQ(head.find("##INFO=<ID=" + id + ",") != std::string::npos, c.synMode > 0) << id;
            for (const std::string& id : lowmqPValues)
                EXPECT_EQ(head.find("##INFO=<ID=" + id + ",") != std::string::npos, c.synMode > 2) << id;
            for (const char* id : {"PID", "PGT"})
                EXPECT_EQ(head.find("##FORMAT=<ID=" + std::string(id) + ",") != std::string::npos, c.phasing);
            EXPECT_EQ(head.find("HENTROPY") != std::string::npos, c.entropy);
            EXPECT_NE(head.find("##ZelkorinCommandLine.Somscan=<ID=Somscan,"), std::string::npos);
            EXPECT_NE(head.find("##reference=file://"), std::string::npos);
            EXPECT_NE(head.find("##contig=<ID=chr1,"), std::string::npos);
            EXPECT_EQ(head.find("LowQual"), std::string::npos);
            EXPECT_EQ(head.find("secret"), std::string::npos);
            EXPECT_NE(head.find("example.org/t.bam"), std::string::npos);
            EXPECT_TRUE(head.ends_with(c.normal ? "\tFORMAT\tT\tN\n" : "\tFORMAT\tT\n")) << head;
        }
        runOk({"samtools", "quickcheck", dir.file("hap.bam")});
        const std::string bamHead = runOk({"samtools", "view", "--no-PG", "-H", dir.file("hap.bam")});
        EXPECT_NE(bamHead.find("@PG\tID:zelkorin-Somscan\t"), std::string::npos) << bamHead;
        EXPECT_EQ(bamHead.find("secret"), std::string::npos);
    }
}

// Non-traversal and help modes open nothing; a temporary output name puts
// the VCF in the run's temporary directory under that name.
TEST(SomassemNovoOutputs, WhereOpenWrites) {
    Inputs pair({kTumor, kNormal});
    for (int mode : {NON_TRAVERSAL_MODE, HELP_MODE}) {
        TempDir dir;
        AlgoContext ctx = pair.ctx;
        ctx.mode = mode;
        SomassemNovoBase::Inputs in = names("T", "N", dir.file("out.vcf.gz"));
        in.hapBam = dir.file("hap.bam");
        in.areaInfo = dir.file("area.txt");
        Novo algo(&ctx, "Somscan", SomassemNovo::Param(), in);
        algo.open();
        algo.close();
        EXPECT_EQ(runOk({"ls", "-A", dir.path()}), "") << mode;
    }
    TempDir dir, temp;
    AlgoContext ctx = pair.ctx;
    ctx.tempDir = temp.path();
    SomassemNovoBase::Inputs in = names("T", "N", dir.file("out.vcf.gz"));
    in.tempOutputVcf = "/elsewhere/part.vcf.gz";
    Novo algo(&ctx, "Somscan", SomassemNovo::Param(), in);
    algo.open();
    algo.close();
    EXPECT_EQ(runOk({"ls", "-A", dir.path()}), "");
    EXPECT_EQ(algo.outputPath.rfind(temp.path() + "/part_", 0), 0u) << algo.outputPath;
    EXPECT_TRUE(algo.outputPath.ends_with(".vcf.gz")) << algo.outputPath;
    EXPECT_EQ(algo.outputPath.size(), temp.path().size() + std::string("/part_XXXXXX.vcf.gz").size());
    runOk({"bcftools", "view", "--no-version", "-h", algo.outputPath});
}

// Shards joined in shard order through the test executable: the area
// information's header line, then the rows of the shards that wrote one; no
// part is left, empty ones included; the BAM passes samtools; one thread and
// two give the same files.
TEST(SomassemNovoOutputs, ShardPartsJoinedInOrder) {
    ASSERT_TRUE(requireProgram("samtools"));
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        CommandResult r = run({olvexTestBin(),
                               "-r",
                               dataPath("sim/ref.fa"),
                               "-i",
                               dataPath(kTumor),
                               "-i",
                               dataPath(kNormal),
                               "-t",
                               threads,
                               "--interval",
                               "chr1:1-6000",
                               "--traverse_param",
                               "1000/100",
                               "--algo",
                               "NovoProbe",
                               "--tumor_sample",
                               "T",
                               "--normal_sample",
                               "N",
                               "--bam_output",
                               dir.file("hap.bam"),
                               "--area_info",
                               dir.file("area.txt"),
                               dir.file("out.vcf.gz")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string area = readFile(dir.file("area.txt"));
        EXPECT_EQ(area.find('\n'), 120u);
        EXPECT_EQ(area.substr(121), "chr1\t0\t1000\nchr1\t2000\t3000\nchr1\t4000\t5000\n");
        EXPECT_EQ(runOk({"ls", "-A", dir.path()}), "area.txt\nhap.bam\nhap.bam.bai\nout.vcf.gz\nout.vcf.gz.tbi\n");
        runOk({"samtools", "quickcheck", dir.file("hap.bam")});
        EXPECT_NE(runOk({"samtools", "view", "--no-PG", "-H", dir.file("hap.bam")}).find("@PG\tID:zelkorin-Somscan\t"),
                  std::string::npos);
        EXPECT_EQ(runOk({"bcftools", "view", "--no-version", "-H", dir.file("out.vcf.gz")}), "");
    }
}

}  // namespace SomassemNovo_test
