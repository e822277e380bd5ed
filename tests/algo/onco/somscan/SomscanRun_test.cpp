// The combined caller through the executable on the structural-variant kit
// (tests/data/sv): the run kinds and their errors, sharded runs joined by
// the three merge runs against one run over the whole genome, and a solver
// run that must leave the evidence files it was given untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace SomscanRun_test {

using namespace olvex::test;

namespace {

std::vector<std::string> kitRun(const std::vector<std::string>& before, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {
        olvexBin(), "-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.insert(argv.end(), {"--algo", "Somscan", "--tumor_sample", "T", "--normal_sample", "N"});
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// A VCF as bcftools prints it, without the lines that name the run.
std::string vcfText(const std::string& path) {
    std::string out;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "--no-version", path})))
        if (line.rfind("##ZelkorinCommandLine", 0) != 0) out += line + "\n";
    return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A whole-genome run of the kit that several tests check, made once in the
// test binary: kitRun(before, words) with an output of its own after the
// words, in a directory kept while the binary runs.
struct KitOutput {
    CommandResult result;
    std::string out;
};
const KitOutput& sharedKitRun(const std::vector<std::string>& before, const std::vector<std::string>& words) {
    static const TempDir dir;
    static std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, KitOutput> runs;
    const auto key = std::make_pair(before, words);
    if (auto it = runs.find(key); it != runs.end()) return it->second;
    KitOutput made;
    made.out = dir.file("kit" + std::to_string(runs.size()) + ".vcf.gz");
    std::vector<std::string> withOut = words;
    withOut.push_back(made.out);
    made.result = run(kitRun(before, withOut));
    return runs.emplace(key, std::move(made)).first->second;
}

// The runs shared: without the sv detector; with it, its files kept; and
// in syn mode, its files kept.
const KitOutput& smallVariantsRun() { return sharedKitRun({"-t", "4"}, {"--disable_detector", "sv"}); }
const KitOutput& structuralRun() { return sharedKitRun({"-t", "8"}, {"--keep_tmp_output"}); }
const KitOutput& synModeRun() { return sharedKitRun({"-t", "8"}, {"--syn_mode", "--keep_tmp_output"}); }

// A run without a temporary directory (whose files beside the output then
// carry fixed names) with a second algo writing `other`.
std::vector<std::string> withOtherAlgo(std::vector<std::string> argv, const std::string& other) {
    argv.insert(argv.begin(), {"env", "-u", "ZELKORIN_TMPDIR"});
    argv.insert(argv.end(), {"--algo", "Pileupcall", other});
    return argv;
}

// Sharded runs over `tiles` (each a list of --shard options) with `extra`
// options: their small-variant parts and evidence files, in tile order.
struct ShardedFiles {
    std::vector<std::string> parts, data, mates;
};
ShardedFiles shardedRuns(const TempDir& dir, const std::vector<std::vector<std::string>>& tiles,
                         const std::vector<std::string>& extra) {
    ShardedFiles f;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const std::string n = std::to_string(i);
        f.parts.push_back(dir.file("part" + n + ".vcf.gz"));
        f.data.push_back(dir.file("d" + n + ".vcf.gz"));
        f.mates.push_back(dir.file("m" + n + ".vcf.gz"));
        std::vector<std::string> words = extra;
        words.insert(words.end(),
                     {"--sv_data_tmp_output", f.data.back(), "--sv_mate_tmp_output", f.mates.back(), f.parts.back()});
        const CommandResult r = run(kitRun(tiles[i], words));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return f;
}

}  // namespace

// Without the sv detector the novo output is the output: a VCF bcftools and
// tabix read, the tumor column first; with it, the structural variants join
// it.
TEST(SomscanRun, SingleRuns) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    const CommandResult& r = smallVariantsRun().result;
    const std::string& out = smallVariantsRun().out;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("output file size"), std::string::npos) << r.err;
    const std::string header = runOk({"bcftools", "view", "-h", out});
    EXPECT_NE(header.find("\tFORMAT\tT\tN\n"), std::string::npos);
    EXPECT_NE(header.find("##ZelkorinCommandLine.Somscan=<ID=Somscan"), std::string::npos);
    EXPECT_NE(header.find("--algo Somscan --tumor_sample T --normal_sample N --disable_detector sv " + out),
              std::string::npos);
    EXPECT_EQ(run({"tabix", "-l", out}).status, 0);
    EXPECT_TRUE(exists(out + ".tbi"));

    // With the sv detector on: the translocation as breakend pairs between
    // chr2 and chr3 in the indexed output. The insertion (QUAL 26 with its
    // read pairs, FILTER q30) stays in the kept SV VCF: the merge takes
    // only PASS lines.
    const CommandResult& sv = structuralRun().result;
    const std::string& merged = structuralRun().out;
    ASSERT_EQ(sv.status, 0) << sv.err;
    EXPECT_NE(sv.err.find("SV detections with FUS \n"), std::string::npos) << sv.err;
    EXPECT_EQ(run({"tabix", "-l", merged}).status, 0);
    const std::string records = runOk({"bcftools", "view", "-H", merged});
    int across = 0;
    for (const std::string& line : splitLines(records))
        if (line.find("SVTYPE=BND") != std::string::npos &&
            ((line.rfind("chr2\t", 0) == 0 && line.find("chr3:") != std::string::npos) ||
             (line.rfind("chr3\t", 0) == 0 && line.find("chr2:") != std::string::npos)))
            ++across;
    EXPECT_EQ(across, 4) << records;
    const std::string svRecords = runOk({"bcftools", "view", "-H", merged + "_sv.vcf.gz"});
    EXPECT_NE(svRecords.find("\tC<ctg0>\t"), std::string::npos) << svRecords;
    EXPECT_NE(svRecords.find("SVTYPE=INS"), std::string::npos) << svRecords;
}

// With the sv detector on, in syn mode: one indexed VCF holding the small
// variants and the planted inversion as a symbolic record; the kept SV VCF
// declares the pass's constant header lines and bcftools reads it.
TEST(SomscanRun, StructuralVariantsInSynMode) {
    for (const char* tool : {"bcftools", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    const CommandResult& r = synModeRun().result;
    const std::string& out = synModeRun().out;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("SV detections with DEL INV DUP \n"), std::string::npos) << r.err;
    EXPECT_EQ(run({"tabix", "-l", out}).status, 0);
    const std::string records = runOk({"bcftools", "view", "-H", out});
    EXPECT_NE(records.find("\t<INV>\t"), std::string::npos) << records;
    const std::string sv = out + "_sv.vcf.gz";
    ASSERT_TRUE(exists(sv)) << r.err;
    const CommandResult view = run({"bcftools", "view", sv});
    ASSERT_EQ(view.status, 0) << view.err;
    for (const char* line : {"##ALT=<ID=INV,Description=\"Inversion\">", "##ALT=<ID=DEL,Description=\"Deletion\">",
                             "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">",
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"})
        EXPECT_NE(view.out.find(line), std::string::npos) << line;
    EXPECT_EQ(view.out.find("ID=BND"), std::string::npos);
}

// Sharded runs joined by the merge runs, then a solver run on the joined
// evidence, give the single run's records; so do 1 and 8 threads. In syn
// mode (symbolic records) and outside it (breakend pairs, the read-pair
// stage reading the run's reads).
TEST(SomscanRun, ShardedThenSolverEqualsSingle) {
    ASSERT_TRUE(requireProgram("bcftools"));
    for (const auto& [mode, expected] : {std::pair{std::vector<std::string>{"--syn_mode"}, "<INV>"},
                                         std::pair{std::vector<std::string>{}, "SVTYPE=BND"}}) {
        SCOPED_TRACE(expected);
        TempDir dir;
        const ShardedFiles f = shardedRuns(dir, {{"--shard", "chr1"}, {"--shard", "chr2", "--shard", "chr3"}}, mode);
        for (const auto& [option, out, partials] : {std::tuple{"--merge", dir.file("small.vcf.gz"), f.parts},
                                                    std::tuple{"--merge_sv_data", dir.file("d.vcf.gz"), f.data},
                                                    std::tuple{"--merge_sv_mate", dir.file("m.vcf.gz"), f.mates}}) {
            std::vector<std::string> argv = {olvexBin(), "--algo", "Somscan", option, out};
            argv.insert(argv.end(), partials.begin(), partials.end());
            const CommandResult r = run(argv);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string solved = dir.file("solved.vcf.gz");
        std::vector<std::string> words = mode;
        words.insert(words.end(), {"--sv_solver", "--pre_output", dir.file("small.vcf.gz"), "--sv_data_tmp_output",
                                   dir.file("d.vcf.gz"), "--sv_mate_tmp_output", dir.file("m.vcf.gz"), solved});
        const CommandResult solver = run(kitRun({"-t", "2"}, words));
        ASSERT_EQ(solver.status, 0) << solver.err;
        // The run on 8 threads is the one the single-run tests check, its
        // files kept.
        std::string first;
        for (const char* threads : {"1", "8"}) {
            CommandResult own;
            std::string single = dir.file("single1.vcf.gz");
            if (threads == std::string("8")) {
                const KitOutput& shared = mode.empty() ? structuralRun() : synModeRun();
                own = shared.result;
                single = shared.out;
            } else {
                std::vector<std::string> singleWords = mode;
                singleWords.push_back(single);
                own = run(kitRun({"-t", threads}, singleWords));
            }
            const CommandResult& r = own;
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string records = runOk({"bcftools", "view", "-H", single});
            EXPECT_NE(records.find(expected), std::string::npos) << records;
            if (first.empty()) first = records;
            EXPECT_EQ(records, first) << threads;
        }
        EXPECT_EQ(runOk({"bcftools", "view", "-H", solved}), first);
    }
}

// The given sites without the small-variant detector: no engine at all, the
// record-free output still written.
TEST(SomscanRun, GivenSitesWithoutEngines) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const CommandResult r = run({olvexBin(),
                                 "-r",
                                 dataPath("sim/ref.fa"),
                                 "-i",
                                 dataPath("somatic/tumor.bam"),
                                 "-i",
                                 dataPath("somatic/normal.bam"),
                                 "-t",
                                 "2",
                                 "--algo",
                                 "Somscan",
                                 "--tumor_sample",
                                 "T",
                                 "--normal_sample",
                                 "N",
                                 "--given",
                                 dataPath("somatic/germline.vcf.gz"),
                                 "--disable_detector",
                                 "snv_indel",
                                 out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runOk({"bcftools", "view", "-H", out}), "");
}

TEST(SomscanRun, RunKindErrors) {
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    struct Case {
        std::string what;
        std::vector<std::string> argv;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no output", kitRun({}, {}), "Somscan: missing output file"},
        {"two outputs", kitRun({}, {out, dir.file("b.vcf.gz")}), "Somscan: extra argument after output"},
        {"an option missing its value", kitRun({}, {"--min_isize"}), "Somscan: unknown option "},
        {"solver in sharded mode",
         kitRun({"--shard", "chr1"},
                {"--sv_solver", "--pre_output", "p", "--sv_data_tmp_output", "d", "--sv_mate_tmp_output", "m", out}),
         "Somscan: --sv_solver and sharded mode are exclusive"},
        {"sharded without evidence names", kitRun({"--shard", "chr1"}, {"--sv_data_tmp_output", "d", out}),
         "Somscan: sharded mode needs --sv_data_tmp_output and --sv_mate_tmp_output"},
        {"sharded with a pre-output",
         kitRun({"--shard", "chr1"}, {"--disable_detector", "sv", "--pre_output", "p", out}),
         "Somscan: sharded mode doesn't need --pre_output\n"},
        {"merge without partial files",
         {olvexBin(), "--algo", "Somscan", "--merge", out},
         "Somscan: no partial files for merge"},
        {"merge of evidence that is not there",
         {olvexBin(), "--algo", "Somscan", "--merge_sv_data", out, dir.file("none.vcf.gz")},
         "Failed to open file " + dir.file("none.vcf.gz") + ": No such file or directory"},
        // Files the run would write twice, refused before the traversal.
        {"the small-variant VCF named as the output", kitRun({}, {"--pre_output", out, out}),
         "Output file " + out + " of Somscan is also the output file " + out + " of Somscan"},
        {"the small-variant VCF named as an evidence file",
         kitRun({}, {"--pre_output", dir.file("p.vcf.gz"), "--sv_data_tmp_output", dir.file("p.vcf.gz"), out}),
         "Output file " + dir.file("p.vcf.gz") + " of Somscan is also the output file " + dir.file("p.vcf.gz") +
             " of Somscan"},
        {"another algo's output where the small variants wait", withOtherAlgo(kitRun({}, {out}), out + "_pre.vcf.gz"),
         "Output file " + out + "_pre.vcf.gz of Pileupcall is also the output file " + out + "_pre.vcf.gz of Somscan"},
        {"another algo's output where the structural variants wait",
         withOtherAlgo(kitRun({}, {out}), out + "_sv.vcf.gz"),
         "Output file " + out + "_sv.vcf.gz of Pileupcall is also the output file " + out + "_sv.vcf.gz of Somscan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult r = run(c.argv);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Nothing written: neither the output nor any file beside it.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// What the run is given beside its reads is held to its role before the
// traversal: the sample names, the known sites and the first stage's
// evidence against the reference, and the aligner command tried once on an
// empty input (the realignment runs only after the whole traversal). Each
// refusal leaves nothing behind.
TEST(SomscanRun, InputsRefusedBeforeTheTraversal) {
    for (const char* tool : {"bgzip", "tabix", "bwa", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    auto somscan = [](std::vector<std::string> words) {
        return [=](const TempDir& dir) {
            std::vector<std::string> argv = kitRun({}, words);
            argv.erase(argv.begin());
            argv.push_back(dir.file("out.vcf.gz"));
            return argv;
        };
    };
    // kitRun names the pair; a later name replaces it.
    auto named = [](const std::string& tumor, const std::string& normal) {
        return [=](const TempDir& dir) {
            return std::vector<std::string>{"-r",
                                            dataPath("sv/ref.fa"),
                                            "-i",
                                            dataPath("sv/tumor.bam"),
                                            "-i",
                                            dataPath("sv/normal.bam"),
                                            "--algo",
                                            "Somscan",
                                            "--tumor_sample",
                                            tumor,
                                            "--normal_sample",
                                            normal,
                                            dir.file("out.vcf.gz")};
        };
    };
    const std::string contract =
        " on an empty FASTQ input. It must read FASTQ on standard input, take the reference path as its last "
        "argument and write SAM on standard output.";
    const std::string past = "chr1\t40001\t.\tA\tG\t.\t.\t.";
    std::vector<RunCase> cases = {
        {"tumor and normal named alike", named("T", "T"), 1,
         "Somscan: --tumor_sample and --normal_sample both name sample \"T\": the tumor and the normal must be "
         "different samples"},
        {"no tumor named", named("", "N"), 1,
         "Somscan: --tumor_sample is required: give the SM name of the tumor's read groups"},
        {"an aligner command of blanks", somscan({"--sv_map_cmd", "  "}), 255,
         "Somscan: --sv_map_cmd '  ' names no program. It must read FASTQ"},
        {"an aligner that is not there", somscan({"--sv_map_cmd", "no-such-aligner-here mem"}), 255,
         "Somscan: --sv_map_cmd 'no-such-aligner-here mem' cannot be started: No such file or directory" + contract},
        // bwa mem takes the reads as a file argument: its usage, and the
        // usage's last line.
        {"bwa mem without a wrapper", somscan({"--sv_map_cmd", "bwa mem"}), 255,
         "Somscan: --sv_map_cmd 'bwa mem' exited with status 1" + contract + " Its standard error ended with: "},
        {"a command that writes the reference back", somscan({"--sv_map_cmd", "cat"}), 255,
         "Somscan: --sv_map_cmd 'cat' wrote a line that is no SAM header line for an empty FASTQ input (\">chr1\"). "
         "It must read FASTQ"},
        {"a panel of normals past its contig's end",
         [&](const TempDir& dir) {
             return somscan({"--pon", writeIndexedVcf(dir, "pon", sitesVcf("", {past}))})(dir);
         },
         255,
         "Corrupt vcf file {dir}/pon.vcf.gz: record at chr1:40001 lies past the end of contig chr1 of length 40000 in "
         "the reference"},
        {"evidence of another reference for the solver",
         [&](const TempDir& dir) {
             const std::string data = writeIndexedVcf(dir, "d", sitesVcf("", {"chrQ\t10\t.\tA\tG\t.\t.\t."}));
             const std::string mates = writeIndexedVcf(dir, "m", sitesVcf("", {"chr1\t10\t.\tA\tG\t.\t.\t."}));
             return somscan({"--sv_solver", "--pre_output", dir.file("small.vcf.gz"), "--sv_data_tmp_output", data,
                             "--sv_mate_tmp_output", mates})(dir);
         },
         255, "Contig chrQ from the vcf file {dir}/d.vcf.gz is not present in the reference"},
    };
    expectRunCases(cases);
}

// Known sites on a contig the reference lacks are counted in one warning,
// however many steps of the run read the file.
TEST(SomscanRun, KnownSitesElsewhereCountedOnce) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    const std::string known = writeIndexedVcf(
        dir, "known",
        sitesVcf("##contig=<ID=chr1,length=220000>\n", {"chr1\t100\t.\tA\tG\t.\t.\t.", "chrUn\t5\t.\tA\tG\t.\t.\t."}));
    const std::string warning =
        "Warning: vcf file " + known + " has records on 1 contigs the reference lacks (chrUn); they are not read\n";
    for (const char* option : {"--dbsnp", "--cosmic", "--pon"}) {
        SCOPED_TRACE(option);
        const CommandResult r = runOlvex(
            somaticPairRun(dir, "Somscan",
                           {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "sv", option, known}),
            {}, olvexBin());
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t first = r.err.find(warning);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
    }
}

// The aligner of the documentation, bwa behind its two-line wrapper, passes
// the check and maps the candidates after the traversal; syn mode sends it
// the symbolic candidates, whose realigned records reach the output.
TEST(SomscanRun, WrappedBwaPassesTheCheckAndMaps) {
    for (const char* tool : {"bwa", "samtools", "bcftools"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    writeFile(dir.file("ref.fa"), readFile(dataPath("sv/ref.fa")));
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    runOk({"bwa", "index", dir.file("ref.fa")});
    // Counts its runs: the check's and the pass's.
    const std::string wrapper = dir.file("bwa-wrap.sh");
    writeFile(wrapper, "#!/bin/sh\necho run >> \"" + dir.file("runs") + "\"\nexec bwa mem \"$1\" /dev/stdin\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    const std::string out = dir.file("out.vcf.gz");
    std::vector<std::string> argv =
        kitRun({"-t", "4"}, {"--syn_mode", "--disable_detector", "snv_indel", "--sv_map_cmd", wrapper, out});
    argv[2] = dir.file("ref.fa");
    const CommandResult r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("runs")), "run\nrun\n");
    EXPECT_NE(runOk({"bcftools", "view", "-H", out}).find("\t<INV>\t"), std::string::npos);
}

// Each syn level declares every INFO key its records carry, as bcftools
// reads them: levels 1 and 2 the LODs of the low-mapping-quality reads.
TEST(SomscanRun, EverySynLevelDeclaresWhatItWrites) {
    ASSERT_TRUE(requireProgram("bcftools"));
    for (const char* level : {"1", "2"}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string out = dir.file("calls.vcf.gz");
        std::vector<std::string> argv = {"env", std::string("syndbgmode=") + level, olvexBin()};
        for (const std::string& word :
             somaticPairRun(dir, "Somscan", {"--tumor_sample", "T", "--normal_sample", "N", "--disable_detector", "sv"},
                            "", "chr1:1-3000"))
            argv.push_back(word);
        const CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const CommandResult view = run({"bcftools", "view", "-H", out});
        ASSERT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(view.err.find("is not defined in the header"), std::string::npos) << view.err;
        EXPECT_NE(view.out.find("TLODLOWMQ="), std::string::npos) << view.out;
        // Declared as numbers: the query reads them as such.
        const std::string values = runOk({"bcftools", "query", "-f", "%TLODLOWMQ %NLODLOWMQ %NLODFLOWMQ\n", out});
        for (const std::string& line : splitLines(values)) {
            std::istringstream in(line);
            double tlod = 0, nlod = 0, nlodf = 0;
            EXPECT_TRUE(in >> tlod >> nlod >> nlodf) << line;
        }
    }
}

// Three sharded runs tiling the genome, joined by --merge, --merge_sv_data
// and --merge_sv_mate, give what one run over the whole genome gives: the
// small-variant VCF of the run without the sv detector and the evidence
// files of the first stage.
TEST(SomscanRun, ShardedRunsJoinedByMergeRuns) {
    ASSERT_TRUE(requireProgram("bcftools"));
    TempDir dir;
    const ShardedFiles f = shardedRuns(
        dir, {{"--shard", "chr1:1-20000"}, {"--shard", "chr1:20001-40000", "--shard", "chr2"}, {"--shard", "chr3"}},
        {});
    const std::vector<std::string>&parts = f.parts, &data = f.data, &mates = f.mates;
    auto mergeRun = [&](const char* option, const std::string& out, const std::vector<std::string>& partials) {
        std::vector<std::string> argv = {olvexBin(), "--algo", "Somscan", option, out};
        argv.insert(argv.end(), partials.begin(), partials.end());
        const CommandResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    };
    mergeRun("--merge", dir.file("small.vcf.gz"), parts);
    const CommandResult dataMerge = mergeRun("--merge_sv_data", dir.file("data.vcf.gz"), data);
    EXPECT_NE(dataMerge.err.find("hdr contig set size 1\n"), std::string::npos) << dataMerge.err;
    mergeRun("--merge_sv_mate", dir.file("mate.vcf.gz"), mates);

    // The whole genome's run is the one SingleRuns checks.
    const CommandResult& single = smallVariantsRun().result;
    ASSERT_EQ(single.status, 0) << single.err;
    const CommandResult stage =
        run({olvexBin(), "-r", dataPath("sv/ref.fa"), "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam"),
             "--algo", "Somrearr", "--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output",
             dir.file("sd.vcf.gz"), "--mate_tmp_output", dir.file("sm.vcf.gz"), dir.file("base")});
    ASSERT_EQ(stage.status, 0) << stage.err;
    EXPECT_EQ(vcfText(dir.file("small.vcf.gz")), vcfText(smallVariantsRun().out));
    const std::string data1 = vcfText(dir.file("data.vcf.gz")), mate1 = vcfText(dir.file("mate.vcf.gz"));
    EXPECT_EQ(data1, vcfText(dir.file("sd.vcf.gz")));
    EXPECT_EQ(mate1, vcfText(dir.file("sm.vcf.gz")));
    EXPECT_GT(splitLines(runOk({"bcftools", "view", "-H", dir.file("data.vcf.gz")})).size(), 10u);
    EXPECT_GT(splitLines(runOk({"bcftools", "view", "-H", dir.file("mate.vcf.gz")})).size(), 100u);
    for (const char* f : {"small.vcf.gz", "data.vcf.gz", "mate.vcf.gz"})
        EXPECT_EQ(run({"tabix", "-l", dir.file(f)}).status, 0) << f;
}

// A solver run opens the first stage only to learn the samples: the
// evidence files it was given stay byte for byte as they were. Its small
// VCF is the sharded run's partial joined by a merge run (the partial
// itself holds seam lines no VCF reader takes).
TEST(SomscanRun, SolverRunLeavesItsInputsAlone) {
    TempDir dir;
    const std::string data = dir.file("d.vcf.gz"), mate = dir.file("m.vcf.gz"), small = dir.file("p.vcf.gz");
    const std::string dataPart = dir.file("d.part.vcf.gz"), matePart = dir.file("m.part.vcf.gz");
    const CommandResult first =
        run(kitRun({"--interval", "chr3", "--shard", "chr3"},
                   {"--sv_data_tmp_output", dataPart, "--sv_mate_tmp_output", matePart, dir.file("part.vcf.gz")}));
    ASSERT_EQ(first.status, 0) << first.err;
    // The shard's evidence is a part of its run, refused as a whole file:
    // the solver reads the run's joined evidence.
    const CommandResult refused =
        run(kitRun({"-t", "2"}, {"--sv_solver", "--pre_output", dir.file("part.vcf.gz"), "--sv_data_tmp_output",
                                 dataPart, "--sv_mate_tmp_output", matePart, dir.file("refused.vcf.gz")}));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("is a part of a --shard run, not a whole file"), std::string::npos) << refused.err;
    for (const auto& [option, part, whole] :
         {std::tuple{"--merge", dir.file("part.vcf.gz"), small}, std::tuple{"--merge_sv_data", dataPart, data},
          std::tuple{"--merge_sv_mate", matePart, mate}}) {
        const CommandResult join = run({olvexBin(), "--algo", "Somscan", option, whole, part});
        ASSERT_EQ(join.status, 0) << option << ": " << join.err;
    }
    ASSERT_GT(splitLines(runOk({"bcftools", "view", "-H", small})).size(), 1u) << "chr3's small variants";
    const std::string dataBytes = readFile(data), mateBytes = readFile(mate), smallBytes = readFile(small);
    const std::string out = dir.file("out.vcf.gz");
    const CommandResult r = run(kitRun({"-t", "2"}, {"--sv_solver", "--pre_output", small, "--sv_data_tmp_output", data,
                                                     "--sv_mate_tmp_output", mate, out}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(data), dataBytes);
    EXPECT_EQ(readFile(mate), mateBytes);
    EXPECT_EQ(readFile(small), smallBytes);
    EXPECT_EQ(run({"tabix", "-l", out}).status, 0);
}

}  // namespace SomscanRun_test
