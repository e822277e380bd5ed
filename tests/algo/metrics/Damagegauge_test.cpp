// Damagegauge: what one base of each kind of read adds (every detail row
// checked), known sites and contig ends, the tables built from set counts
// (rates, Q scores, summaries, error summary, OxoG, libraries), the
// construction texts and failures, planted G>T errors against a python3-pysam
// count, and the metrics fixture against picard-tools
// CollectSequencingArtifactMetrics and ConvertSequencingArtifactToOxoG.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/Damagegauge.h"
#include "algo/metrics/MetricsFixture.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Damagegauge_test {

namespace {

using namespace olvex::test;

using Row = std::map<std::string, std::string>;

const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};

char complement(char b) {
    switch (b) {
        case 'A':
            return 'T';
        case 'C':
            return 'G';
        case 'G':
            return 'C';
        default:
            return 'A';
    }
}

std::string reverseComplement(const std::string& s) {
    std::string out;
    for (auto it = s.rbegin(); it != s.rend(); ++it) out += complement(*it);
    return out;
}

// The rows of a table by "REF>ALT CONTEXT" (detail tables).
std::map<std::string, Row> detailRows(const std::string& path) {
    std::map<std::string, Row> out;
    for (const Row& r : tableRows(path, "SAMPLE_ALIAS"))
        out[r.at("REF_BASE") + ">" + r.at("ALT_BASE") + " " + r.at("CONTEXT")] = r;
    return out;
}

// Runs Damagegauge on `dir`'s fixture; the run's result.
CommandResult runAlgo(const TempDir& dir, const std::vector<std::string>& options, const std::string& prefix,
                      const std::vector<std::string>& runOptions = {}) {
    std::vector<std::string> argv = {olvexBin(), "-r", dir.file("ref.fa"), "-i", dir.file("in.bam")};
    argv.insert(argv.end(), runOptions.begin(), runOptions.end());
    argv.insert(argv.end(), {"--algo", "Damagegauge"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(prefix);
    return run(argv);
}

// A one-base read at 0-based `pos` of chr1.
std::string oneBase(int flag, int pos, char base, char qual = 'I', int mapq = 60, int isize = 200) {
    const bool paired = flag & 1;
    return "r\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
           "\t1M\t" + (paired ? "=" : "*") + "\t" + (paired ? std::to_string(pos + 1) : "0") + "\t" +
           std::to_string(isize) + "\t" + std::string(1, base) + "\t" + std::string(1, qual);
}

// Each case is one base of one read (a 1M alignment); `counted` says
// whether it adds anything, `pro` whether its forward context takes it with
// weight A (then the reverse-complemented context takes it with weight B).
// The cases of one option set share a run, each at its own position, and
// every row of both detail tables is checked against the sum of their
// additions.
TEST(Damagegauge, WhatOneBaseAdds) {
    ASSERT_TRUE(requireProgram("samtools"));
    const std::string contig = smallContig();
    const char kMatch = '+', kMismatch = '-';  // the read base: the reference's, or another
    struct Case {
        const char* name;
        int flag;
        std::vector<std::string> options;
        bool counted, pro;
        char base = kMatch;
        char qual = 'I';
        int mapq = 60, isize = 200;
        int pos = -1;  // -1: a position of its own past 20
    } cases[] = {
        {"first_of_pair_forward", 99, {}, true, true},
        {"second_of_pair_reverse", 147, {}, true, true, kMatch, 'I', 60, -200},
        {"first_of_pair_reverse", 83, {}, true, false, kMatch, 'I', 60, -200},
        {"second_of_pair_forward", 163, {}, true, false},
        {"mismatch_first_forward", 99, {}, true, true, kMismatch},
        {"mismatch_first_reverse", 83, {}, true, false, kMismatch},
        {"tandem_second_forward", 163, {"--tandem_reads", "true"}, true, true, kMismatch},
        {"tandem_first_reverse", 83, {"--tandem_reads", "true"}, true, false},
        // Unpaired reads have insert size 0, below the minimum of 60.
        {"unpaired", 0, {}, false, false, kMatch, 'I', 60, 0},
        {"unpaired_included", 16, {"--include_unpaired", "true"}, true, false, kMatch, 'I', 60, 0},
        {"insert_5000", 99, {}, false, false, kMatch, 'I', 60, 5000},
        {"insert_5000_included", 99, {"--include_unpaired", "true"}, true, true, kMatch, 'I', 60, 5000},
        {"insert_5000_no_maximum",
         99,
         {"--max_insert_size", "0", "--min_base_qual", "0"},
         true,
         true,
         kMatch,
         'I',
         60,
         5000},
        {"insert_600", 99, {}, true, true, kMatch, 'I', 60, -600},
        {"insert_601", 99, {}, false, false, kMatch, 'I', 60, 601},
        {"insert_60", 99, {}, true, true, kMatch, 'I', 60, 60},
        {"insert_59", 99, {}, false, false, kMatch, 'I', 60, -59},
        {"mapq_30", 99, {}, true, true, kMatch, 'I', 30},
        {"mapq_29", 99, {}, false, false, kMatch, 'I', 29},
        {"base_qual_20", 99, {}, true, true, kMatch, '5'},
        {"base_qual_19", 99, {}, false, false, kMatch, '4'},
        {"base_qual_19_allowed", 99, {"--max_insert_size", "0", "--min_base_qual", "0"}, true, true, kMatch, '4'},
        {"no_qualities", 99, {"--max_insert_size", "0", "--min_base_qual", "0"}, false, false, kMatch, '*'},
        {"duplicate", 99 | 0x400, {}, false, false},
        {"duplicate_included",
         99 | 0x400,
         {"--include_duplicates", "true", "--include_non_pf_reads", "true"},
         true,
         true},
        {"non_pf", 99 | 0x200, {}, false, false},
        {"non_pf_included", 99 | 0x200, {"--include_duplicates", "true", "--include_non_pf_reads", "true"}, true, true},
        {"secondary", 99 | 0x100, {}, false, false},
        {"supplementary", 99 | 0x800, {}, true, true},
        {"read_base_N", 99, {}, false, false, 'N'},
        {"read_base_ambiguous", 99, {}, false, false, 'R'},
        {"read_base_equals", 99, {}, false, false, '='},
        {"first_position", 99, {}, false, false, kMatch, 'I', 60, 200, 0},
        {"last_position", 99, {}, false, false, kMatch, 'I', 60, 200, 399},
        {"second_position_k2", 99, {"--context_size", "2"}, false, false, kMatch, 'I', 60, 200, 1},
        {"third_position_k2", 99, {"--context_size", "2"}, true, true, kMatch, 'I', 60, 200, 2},
    };
    std::map<std::vector<std::string>, std::vector<const Case*>> groups;
    for (const Case& c : cases) groups[c.options].push_back(&c);
    for (const auto& [options, members] : groups) {
        SCOPED_TRACE(options.empty() ? "default options" : options[0]);
        const int k = options.size() == 2 && options[0] == "--context_size" ? std::stoi(options[1]) : 1;
        std::vector<std::string> records;
        // Expected counts: "REF>ALT CONTEXT" -> PRO_REF, PRO_ALT, CON_REF,
        // CON_ALT, FWD_REF, FWD_ALT, REV_REF, REV_ALT.
        std::map<std::string, std::vector<int>> expected;
        int next = 20;
        for (const Case* c : members) {
            const int p = c->pos >= 0 ? c->pos : (next += 2 * k + 3);
            const char ref = contig[size_t(p)];
            const char base = c->base == kMatch ? ref : c->base == kMismatch ? (ref == 'A' ? 'C' : 'A') : c->base;
            records.push_back(oneBase(c->flag, p, base, c->qual, c->mapq, c->isize));
            if (!c->counted) continue;
            const std::string forward = contig.substr(size_t(p - k), size_t(2 * k + 1)),
                              backward = reverseComplement(forward);
            const char r0 = forward[size_t(k)], r1 = backward[size_t(k)];
            const bool match = base == r0;
            const int a = c->pro ? 1 : 0, b = 1 - a;
            auto add = [&](const std::string& key, const std::vector<int>& v) {
                std::vector<int>& e = expected.try_emplace(key, 8, 0).first->second;
                for (size_t i = 0; i < 8; ++i) e[i] += v[i];
            };
            for (char x : std::string("ACGT")) {
                if (x != r0 && (match || x == base))
                    add(std::string(1, r0) + ">" + x + " " + forward,
                        match ? std::vector<int>{a, 0, b, 0, 1, 0, 0, 0} : std::vector<int>{0, a, 0, b, 0, 1, 0, 0});
                if (x != r1 && (match || x == complement(base)))
                    add(std::string(1, r1) + ">" + x + " " + backward,
                        match ? std::vector<int>{b, 0, a, 0, 0, 0, 1, 0} : std::vector<int>{0, b, 0, a, 0, 0, 0, 1});
            }
        }
        TempDir dir;
        writeSmallFixture(dir, records, contig);
        CommandResult r = runAlgo(dir, options, dir.file("out"));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto pre = detailRows(dir.file("out.pre_adapter_detail_metrics"));
        const auto bait = detailRows(dir.file("out.bait_bias_detail_metrics"));
        ASSERT_EQ(pre.size(), size_t(12) << (4 * k));
        ASSERT_EQ(bait.size(), pre.size());
        size_t seen = 0;
        for (const auto& [key, row] : pre) {
            auto it = expected.find(key);
            seen += it != expected.end();
            const std::vector<int> want = it == expected.end() ? std::vector<int>(8, 0) : it->second;
            const Row& baitRow = bait.at(key);
            const std::vector<int> got = {
                std::stoi(row.at("PRO_REF_BASES")),         std::stoi(row.at("PRO_ALT_BASES")),
                std::stoi(row.at("CON_REF_BASES")),         std::stoi(row.at("CON_ALT_BASES")),
                std::stoi(baitRow.at("FWD_CXT_REF_BASES")), std::stoi(baitRow.at("FWD_CXT_ALT_BASES")),
                std::stoi(baitRow.at("REV_CXT_REF_BASES")), std::stoi(baitRow.at("REV_CXT_ALT_BASES"))};
            EXPECT_EQ(got, want) << key;
        }
        EXPECT_EQ(seen, expected.size());
    }
}

// The example of the counting rules: a reference A between C and G read
// forward as first of pair adds to A>C, A>G and A>T of CAG and, with the
// other weight, to T>A, T>C and T>G of CTG.
TEST(Damagegauge, ReferenceMatchAddsToSixRecords) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::string contig = smallContig();
    contig.replace(99, 3, "CAG");
    TempDir dir;
    writeSmallFixture(dir, {oneBase(99, 100, 'A')}, contig);
    CommandResult r = runAlgo(dir, {}, dir.file("out"));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pre = detailRows(dir.file("out.pre_adapter_detail_metrics"));
    const auto bait = detailRows(dir.file("out.bait_bias_detail_metrics"));
    int nonZero = 0;
    for (const auto& [key, row] : pre) {
        const bool forward = key == "A>C CAG" || key == "A>G CAG" || key == "A>T CAG";
        const bool backward = key == "T>A CTG" || key == "T>C CTG" || key == "T>G CTG";
        EXPECT_EQ(row.at("PRO_REF_BASES"), forward ? "1" : "0") << key;
        EXPECT_EQ(row.at("CON_REF_BASES"), backward ? "1" : "0") << key;
        EXPECT_EQ(bait.at(key).at("FWD_CXT_REF_BASES"), forward ? "1" : "0") << key;
        EXPECT_EQ(bait.at(key).at("REV_CXT_REF_BASES"), backward ? "1" : "0") << key;
        nonZero += forward || backward;
    }
    EXPECT_EQ(nonZero, 6);
}

// Bases counted by a read over the whole contig: the sum of FWD_CXT_REF_BASES
// over the records counts each matching base three times.
int64_t countedBases(const std::string& prefix) {
    int64_t sum = 0;
    for (const Row& r : tableRows(prefix + ".bait_bias_detail_metrics", "SAMPLE_ALIAS"))
        sum += std::stoll(r.at("FWD_CXT_REF_BASES")) + 3 * std::stoll(r.at("FWD_CXT_ALT_BASES"));
    return sum / 3;
}

// The first and last k positions never count; every position of a dbSNP
// record (its padding base too) is skipped; a reference N takes out every
// position whose context holds it.
TEST(Damagegauge, KnownSitesContigEndsAndReferenceN) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    std::string contig = smallContig();
    contig[300] = 'N';
    TempDir dir;
    const std::string read = "w\t99\tchr1\t1\t60\t400M\t=\t1\t400\t" + contig + "\t" + std::string(400, 'I');
    writeSmallFixture(dir, {read}, contig);
    writeFile(dir.file("known.vcf"),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t110\trs1\t" +
                  contig.substr(109, 4) + "\t" + contig.substr(109, 1) +
                  "\t.\t.\t.\n"
                  "chr1\t200\trs2\t" +
                  contig.substr(199, 1) + "\t" + (contig[199] == 'A' ? "C" : "A") + "\t.\t.\t.\n");
    runOk({"bgzip", "-f", dir.file("known.vcf")});
    runOk({"tabix", "-p", "vcf", dir.file("known.vcf.gz")});
    struct Case {
        std::vector<std::string> options;
        int64_t counted;
    } cases[] = {
        {{}, 398 - 3},
        {{"--context_size", "0"}, 400 - 1},
        {{"--dbsnp", dir.file("known.vcf.gz"), "--context_size", "2"}, 396 - 5 - 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counted);
        // Windows of 7 in shards of 60 on three threads.
        CommandResult r = runAlgo(dir, c.options, dir.file("out"), {"-t", "3", "--traverse_param", "60/7"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(countedBases(dir.file("out")), c.counted);
    }
}

// An algo over a BAM header with the given @RG lines (no reads needed).
struct InProcess {
    TempDir dir;
    FastaReference reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;

    explicit InProcess(const std::string& readGroups) {
        writeFile(dir.file("ref.fa"), ">chr1\n" + smallContig() + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        writeFile(dir.file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:400\n" + readGroups);
        runOk({"samtools", "view", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        reference.open(dir.file("ref.fa").c_str());
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.reference = &reference;
        ctx.cache = cache.get();
        ctx.commandLine = "olvex";
    }

    std::unique_ptr<Damagegauge> make(std::vector<std::string> words) {
        words.insert(words.begin(), "Damagegauge");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        auto algo = std::make_unique<Damagegauge>(&ctx, int(argv.size()), argv.data());
        // The run opens an algo once it checked the files: only then are the
        // outputs created.
        if (ctx.mode != HELP_MODE) algo->open();
        return algo;
    }
};

// The tables from set counts: the rate's single-precision rounding, integer
// Q scores in the details and OxoG, "-0" and whole numbers in the summaries,
// worst contexts and groups, the error summary's pairing, the OxoG rows from
// G>T and C>A, and two libraries in header order under one sample alias.
TEST(Damagegauge, TablesFromCounts) {
    ASSERT_TRUE(requireProgram("samtools"));
    InProcess run("@RG\tID:r1\tSM:s1\tLB:libX\n@RG\tID:r2\tSM:s2\tLB:libW\n@RG\tID:r3\tSM:s1\n");
    std::unique_ptr<Damagegauge> algo = run.make({run.dir.file("out")});
    ASSERT_EQ(algo->libraryNames, (std::vector<std::string>{"libX", "libW", "UnknownLibrary"}));
    EXPECT_EQ(algo->sampleAlias, "s1,s2");
    ASSERT_EQ(algo->libraries.size(), 3u);
    // k = 1: F = 16; index = r * 48 + a * 16 + left * 4 + right.
    auto counts = [&](size_t library, size_t index) -> Damagegauge::Counts& {
        return algo->libraries[library].records[index].counts;
    };
    // A>C in AAA: 1 in 80000 pre-adapter (12.5 per million: 0.000013), bait
    // bias 1/3 forward, 1/4 reverse.
    counts(0, 0) = {79999, 1, 0, 0, 2, 1, 3, 1};
    // C>T in ACG (index 82): only alternative bases in orientation A: rate
    // 1, Q -0; the block's total too.
    counts(0, 82) = {0, 5, 0, 0, 0, 0, 0, 0};
    // G>T in CGA (index 2 * 48 + 2 * 16 + 1 * 4 + 0 = 132) and C>A in TCG
    // (index 48 + 0 + 3 * 4 + 2 = 62): OxoG row TCG.
    counts(0, 132) = {100, 3, 90, 1, 7, 8, 9, 10};
    counts(0, 62) = {1, 1, 1, 1, 40, 2, 30, 1};
    // T>G in AAA (index 3 * 48 + 2 * 16 = 176), paired with A>C.
    counts(0, 176) = {10, 2, 20, 3, 0, 0, 0, 0};
    // Library libW: A>C in CAA, rate 2 / 10001, Q 37.
    counts(1, 4) = {9999, 2, 0, 0, 0, 0, 0, 0};

    algo->close();
    const std::string prefix = run.dir.file("out");
    std::vector<std::vector<std::string>> files;
    for (const char* suffix : kSuffixes) {
        const std::string text = readFile(prefix + suffix);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.substr(text.size() - 2), "\n\n") << suffix;
        std::vector<std::string> lines = splitLines(text);
        EXPECT_EQ(lines[0].rfind("#ZelkorinCommandLine: olvex --algo Damagegauge ", 0), 0u) << lines[0];
        lines.erase(lines.begin(), lines.begin() + 2);
        for (const std::string& l : lines) EXPECT_EQ(l.back(), '\t') << suffix;
        files.push_back(lines);
    }
    // Rows per library: 192, 12, 192, 12, 6, 16.
    const size_t perLibrary[] = {192, 12, 192, 12, 6, 16};
    for (size_t f = 0; f < 6; ++f) EXPECT_EQ(files[f].size(), 3 * perLibrary[f]) << kSuffixes[f];
    EXPECT_EQ(files[0][0], "s1,s2\tlibX\tA\tC\tAAA\t79999\t1\t0\t0\t0.000013\t49\t");
    EXPECT_EQ(files[2][0], "s1,s2\tlibX\tA\tC\tAAA\t2\t1\t3\t1\t0.333333\t0.250000\t0.083333\t11\t");
    EXPECT_EQ(files[0][82], "s1,s2\tlibX\tC\tT\tACG\t0\t5\t0\t0\t1.000000\t0\t");
    EXPECT_EQ(files[0][1], "s1,s2\tlibX\tA\tC\tAAC\t0\t0\t0\t0\t0.000000\t100\t");
    EXPECT_EQ(files[0][192], "s1,s2\tlibW\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100\t");
    EXPECT_EQ(files[0][192 + 4], "s1,s2\tlibW\tA\tC\tCAA\t9999\t2\t0\t0\t0.000200\t37\t");
    EXPECT_EQ(files[0][384], "s1,s2\tUnknownLibrary\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100\t");

    // Summaries: A>C's worst context is AAA (Q 49), its pre-group A (AAN),
    // its post-group A (NAA); C>T's total is rate 1, printed -0.
    EXPECT_EQ(files[1][0], "s1,s2\tlibX\tA\tC\t49\tAAA\t49\tAAN\t49\tNAA\t49\tNA\t");
    EXPECT_EQ(files[1][5], "s1,s2\tlibX\tC\tT\t-0\tACG\t-0\tACN\t-0\tNCG\t-0\tDeamination\t");
    EXPECT_EQ(files[1][8], "s1,s2\tlibX\tG\tT\t20\tCGA\t20\tCGN\t20\tNGA\t20\tOxoG\t");
    EXPECT_EQ(files[1][12 + 1], "s1,s2\tlibW\tA\tG\t100\tAAA\t100\tAAN\t100\tNAA\t100\tNA\t");
    EXPECT_EQ(files[1][12 + 0], "s1,s2\tlibW\tA\tC\t37\tCAA\t37\tCAN\t37\tNAA\t37\tNA\t");
    // Bait bias of A>C: 1/3 - 1/4 = 1/12, Q 11.
    EXPECT_EQ(files[3][0], "s1,s2\tlibX\tA\tC\t11\tAAA\t11\tAAN\t11\tNAA\t11\tNA\t");
    // C>A of TCG: 2/42 - 1/31; G>T of CGA: 8/15 - 10/19.
    EXPECT_EQ(files[3][3], "s1,s2\tlibX\tC\tA\t18\tTCG\t18\tTCN\t18\tNCG\t18\tCref\t");
    EXPECT_EQ(files[3][8], "s1,s2\tlibX\tG\tT\t22\tCGA\t22\tCGN\t22\tNGA\t22\tGref\t");

    // Error summary: A>C with T>G (in ATA), C>A with G>T, C>T with G>A.
    EXPECT_EQ(files[4][0], "A\tC\tA>C\t80029\t6\t0.000075\t");
    EXPECT_EQ(files[4][3], "C\tA\tC>A\t192\t6\t0.030303\t");
    EXPECT_EQ(files[4][5], "C\tT\tC>T\t0\t5\t1.000000\t");
    EXPECT_EQ(files[4][6], "A\tC\tA>C\t9999\t2\t0.000200\t");

    // OxoG: TCG takes G>T of CGA and C>A of TCG; rows in lexicographic order.
    EXPECT_EQ(files[5][0],
              "s1,s2\tlibX\tACA\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100\t");
    EXPECT_EQ(files[5][14],
              "s1,s2\tlibX\tTCG\t0\t194\t90\t100\t190\t1\t3\t0.010309\t20\t40\t30\t2\t1\t0.015361\t18\t"
              "0.007018\t22\t");
    std::vector<std::string> contexts;
    for (size_t i = 0; i < 16; ++i) contexts.push_back(splitTabs(files[5][i])[2]);
    EXPECT_TRUE(std::is_sorted(contexts.begin(), contexts.end()));
}

// Context size 0: single-letter contexts, 12/12/12/12/6/1 rows per library.
TEST(Damagegauge, ContextSizeZero) {
    ASSERT_TRUE(requireProgram("samtools"));
    InProcess run("@RG\tID:r1\tSM:s1\tLB:l1\n");
    std::unique_ptr<Damagegauge> algo = run.make({"--context_size", "0", run.dir.file("out")});
    algo->libraries[0].records[1 * 3 + 2].counts = {10, 0, 10, 0, 0, 0, 0, 0};
    algo->close();
    const size_t rows[] = {12, 12, 12, 12, 6, 1};
    for (size_t f = 0; f < 6; ++f)
        EXPECT_EQ(splitLines(readFile(run.dir.file("out") + kSuffixes[f])).size(), 2 + rows[f]) << kSuffixes[f];
    const auto summary = tableRows(run.dir.file("out.pre_adapter_summary_metrics"), "SAMPLE_ALIAS");
    EXPECT_EQ(summary[5].at("WORST_CXT"), "C");
    EXPECT_EQ(summary[5].at("WORST_PRE_CXT"), "C");
    EXPECT_EQ(summary[5].at("WORST_POST_CXT"), "C");
    const auto detail = tableRows(run.dir.file("out.pre_adapter_detail_metrics"), "SAMPLE_ALIAS");
    EXPECT_EQ(detail[5].at("CONTEXT"), "C");
    EXPECT_EQ(detail[5].at("PRO_REF_BASES"), "10");
    const auto oxog = tableRows(run.dir.file("out.oxog_metrics"), "SAMPLE_ALIAS");
    ASSERT_EQ(oxog.size(), 1u);
    EXPECT_EQ(oxog[0].at("CONTEXT"), "C");
}

// A table that cannot be written ends the run with the close-failure text
// naming the prefix; a reference that cannot deliver a contig it lists fails
// the window; the result reports the size of its counts.
TEST(Damagegauge, FailuresAndResultSize) {
    ASSERT_TRUE(requireProgram("samtools"));
    {
        InProcess run("@RG\tID:r1\tSM:s1\tLB:l1\n");
        std::unique_ptr<Damagegauge> algo = run.make({run.dir.file("out")});
        algo->streams[2].reset(fopen("/dev/full", "w"));
        ASSERT_TRUE(algo->streams[2]);
        EXPECT_EQ(failureOf([&] { algo->close(); }),
                  "Error: Damagegauge: Failed to close file " + run.dir.file("out") + ": No space left on device\n");
    }
    InProcess run("@RG\tID:r1\tSM:s1\tLB:l1\n@RG\tID:r2\tSM:s1\tLB:l2\n");
    std::unique_ptr<Damagegauge> algo = run.make({"--context_size", "2", run.dir.file("out")});
    AlgoContext threadCtx = run.ctx;
    threadCtx.shard.start = 0;
    threadCtx.shard.end = 400;
    threadCtx.shard.contig = "chr1";
    std::unique_ptr<Algo::Engine> engine(algo->newEngine(&threadCtx, 0));
    engine->start();
    engine->step(0, 400);
    std::unique_ptr<Algo::Result> result(engine->stop());
    // Two libraries of 12 x 4^4 records of eight 64-bit counts.
    EXPECT_GE(result->memoryUsage(), size_t(2 * 12 * 256 * 64));
    EXPECT_LT(result->memoryUsage(), size_t(2 * 12 * 256 * 64 + 4096));

    // A reference whose file was cut short after it was opened.
    FastaReference cut;
    writeFile(run.dir.file("cut.fa"), ">chr1\n" + std::string(400000, 'A') + "\n");
    writeFile(run.dir.file("cut.fa.fai"), "chr1\t400000\t6\t400000\t400001\n");
    cut.open(run.dir.file("cut.fa").c_str());
    std::filesystem::resize_file(run.dir.file("cut.fa"), 100);
    threadCtx.reference = &cut;
    engine->start();
    EXPECT_EQ(failureOf([&] { engine->step(300000, 301000); }), "cannot fetch ref in contig chr1");
    delete engine->stop();
    threadCtx.shard.contig = "chrX";
    engine->start();
    EXPECT_EQ(failureOf([&] { engine->step(300000, 301000); }), "(no failure)");
    delete engine->stop();
}

// The construction failures in process (each leaves none of the six files),
// then through the executable: the command-line line, a sharded run, help.
TEST(Damagegauge, ConstructionTexts) {
    ASSERT_TRUE(requireProgram("samtools"));
    InProcess algo("@RG\tID:r1\tSM:s1\tLB:l1\n");
    const TempDir& dir = algo.dir;
    const std::string out = dir.file("out");
    std::filesystem::create_directory(dir.file("busy.oxog_metrics"));
    struct Case {
        std::vector<std::string> segment;
        std::string message;
        bool withReference = true;
    } cases[] = {
        {{"--context_size", "6", out}, "Error: Damagegauge: context_size val 6 is out of range [0, 5]"},
        {{"--context_size", "-1", out}, "Error: Damagegauge: context_size val -1 is out of range [0, 5]"},
        {{"--min_insert_size", "600", "--max_insert_size", "60", out},
         "Error: Damagegauge: --min_insert_size 600 is above --max_insert_size 60"},
        {{"--min_depth", "3", out}, "Damagegauge: invalid option ?"},
        {{"--tandem_reads", "yes", out}, "Damagegauge: set true or false for argument tandem_reads"},
        // A number is a whole decimal number, never read as 0.
        {{"--min_map_qual", "abc", out}, "Error: Damagegauge: Invalid min_map_qual value abc"},
        {{"--max_insert_size", "6e2", out}, "Error: Damagegauge: Invalid max_insert_size value 6e2"},
        {{}, "Damagegauge: missing output file"},
        {{out, dir.file("more")}, "Damagegauge: extra argument after output"},
        {{out}, "Damagegauge: Missing reference", false},
        {{"--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), out},
         "Damagegauge: Contigs in vcf " + dataPath("metrics/dbsnp.vcf.gz") + " are not compatible with reference"},
        {{dir.file("none/out")}, "cannot open file " + dir.file("none/out") + ", No such file or directory"},
        // One file that cannot be made leaves none of the six behind.
        {{dir.file("busy")}, "cannot open file " + dir.file("busy") + ", Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        algo.ctx.reference = c.withReference ? &algo.reference : nullptr;
        const std::string failure = failureOf([&] { algo.make(c.segment); });
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        for (const char* suffix : kSuffixes) {
            EXPECT_FALSE(std::filesystem::exists(out + suffix));
            if (strcmp(suffix, ".oxog_metrics") != 0) {
                EXPECT_FALSE(std::filesystem::exists(dir.file("busy") + suffix));
            }
        }
    }

    TempDir runDir;
    writeSmallFixture(runDir, {oneBase(99, 150, 'A')});
    // The command-line line keeps no URL credentials: an output prefix that
    // reads as a URL, made in folders of those names.
    const std::string url = "https://user:s3cret@example.invalid/x";
    std::filesystem::create_directories(runDir.file("https:/user:s3cret@example.invalid"));
    CommandResult r = run({"/usr/bin/env", "-C", runDir.path(), olvexBin(), "-r", runDir.file("ref.fa"), "-i",
                           runDir.file("in.bam"), "--algo", "Damagegauge", url});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* suffix : kSuffixes) {
        const std::string first =
            splitLines(readFile(runDir.file("https:/user:s3cret@example.invalid/x") + suffix)).front();
        EXPECT_EQ(first.find("s3cret"), std::string::npos) << first;
        EXPECT_NE(first.find(" --algo Damagegauge https://***@example.invalid/x"), std::string::npos) << first;
    }

    r = runAlgo(runDir, {}, dir.file("sharded"), {"--shard", "chr1:1-200"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Algo Damagegauge does not support sharded traversal mode\n"), std::string::npos) << r.err;

    TempDir help;
    r = run({"/usr/bin/env", "-C", help.path(), olvexBin(), "--help", "algo", "Damagegauge"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("--algo Damagegauge [algo_options] output_prefix\n\nOptions for Damagegauge:\n"),
              std::string::npos)
        << r.out + r.err;
    EXPECT_TRUE(std::filesystem::is_empty(help.path()));
}

// argv[1] the BAM, argv[2] the reference. Prints, per record with counts,
// "REF>ALT CONTEXT" and the eight counts, by the counting rules with the
// default options and k = 1.
const char kCountPython[] = R"(
import collections, sys
import pysam
bam, ref = sys.argv[1], sys.argv[2]
fasta = pysam.FastaFile(ref)
comp = {'A': 'T', 'C': 'G', 'G': 'C', 'T': 'A'}
def rc(s):
    return ''.join(comp[c] for c in reversed(s))
counts = collections.defaultdict(lambda: [0] * 8)
for r in pysam.AlignmentFile(bam):
    if r.is_unmapped or r.is_secondary or r.is_qcfail or r.is_duplicate or r.mapping_quality < 30:
        continue
    if abs(r.template_length) < 60 or abs(r.template_length) > 600:
        continue
    second = r.is_paired and r.is_read2
    pro = r.is_reverse if second else not r.is_reverse
    contig = fasta.fetch(r.reference_name).upper()
    seq, qual = r.query_sequence, r.query_qualities
    for qpos, rpos in r.get_aligned_pairs(matches_only=True):
        if rpos < 1 or rpos + 1 >= len(contig) or qual[qpos] < 20 or seq[qpos] not in 'ACGT':
            continue
        fwd = contig[rpos - 1:rpos + 2]
        if any(c not in 'ACGT' for c in fwd):
            continue
        back = rc(fwd)
        base = seq[qpos]
        for context, read_base, weight_a, strand in ((fwd, base, pro, 0), (back, comp[base], not pro, 1)):
            ref_base = context[1]
            alts = [x for x in 'ACGT' if x != ref_base] if read_base == ref_base else [read_base]
            for x in alts:
                c = counts['%s>%s %s' % (ref_base, x, context)]
                if read_base == ref_base:
                    c[0 if weight_a else 2] += 1
                    c[4 + 2 * strand] += 1
                else:
                    c[1 if weight_a else 3] += 1
                    c[5 + 2 * strand] += 1
for key in sorted(counts):
    print(key + '\t' + '\t'.join(str(v) for v in counts[key]))
)";

// Pairs over the small contig with G>T errors planted in first-of-pair
// forward reads only: every count equals a python3-pysam count, and the
// pre-adapter G>T summary ("OxoG") has the lowest Q score.
TEST(Damagegauge, PlantedOxoGAgainstPysam) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requirePython("pysam"));
    const std::string contig = smallContig();
    std::vector<std::string> records;
    uint32_t x = 99;
    auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 120; ++i) {
        const int pos = int(next() % 300), len = 40, mate = pos + 50 + int(next() % 10);
        const bool firstForward = next() % 2;
        auto read = [&](int at, bool first, bool reverse) {
            std::string seq = contig.substr(size_t(at), size_t(len)), qual(size_t(len), 'I');
            for (int j = 0; j < len; ++j) {
                if (first && !reverse && seq[size_t(j)] == 'G' && next() % 3 == 0) seq[size_t(j)] = 'T';
                if (next() % 50 == 0) seq[size_t(j)] = "ACGT"[next() % 4];
                if (next() % 20 == 0) qual[size_t(j)] = '+';
            }
            const int flag = 1 | 2 | (first ? 0x40 : 0x80) | (reverse ? 0x10 : 0x20);
            const int isize = first == firstForward ? mate + len - pos : -(mate + len - pos);
            return "p" + std::to_string(i) + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(at + 1) +
                   "\t60\t40M\t=\t" + std::to_string((at == pos ? mate : pos) + 1) + "\t" + std::to_string(isize) +
                   "\t" + seq + "\t" + qual;
        };
        records.push_back(read(pos, firstForward, false));
        records.push_back(read(mate, !firstForward, true));
    }
    TempDir dir;
    writeSmallFixture(dir, records, contig);
    CommandResult r = runAlgo(dir, {}, dir.file("out"), {"-t", "2", "--traverse_param", "100/30"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> expected;
    for (const std::string& line :
         splitLines(runOk({python3(), "-c", kCountPython, dir.file("in.bam"), dir.file("ref.fa")}))) {
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        expected[line.substr(0, tab)] = line.substr(tab + 1);
    }
    ASSERT_GT(expected.size(), 100u);
    const auto pre = detailRows(dir.file("out.pre_adapter_detail_metrics"));
    const auto bait = detailRows(dir.file("out.bait_bias_detail_metrics"));
    for (const auto& [key, row] : pre) {
        const Row& b = bait.at(key);
        const std::string got = row.at("PRO_REF_BASES") + "\t" + row.at("PRO_ALT_BASES") + "\t" +
                                row.at("CON_REF_BASES") + "\t" + row.at("CON_ALT_BASES") + "\t" +
                                b.at("FWD_CXT_REF_BASES") + "\t" + b.at("FWD_CXT_ALT_BASES") + "\t" +
                                b.at("REV_CXT_REF_BASES") + "\t" + b.at("REV_CXT_ALT_BASES");
        auto it = expected.find(key);
        EXPECT_EQ(got, it == expected.end() ? "0\t0\t0\t0\t0\t0\t0\t0" : it->second) << key;
    }
    const auto summary = tableRows(dir.file("out.pre_adapter_summary_metrics"), "SAMPLE_ALIAS");
    ASSERT_EQ(summary.size(), 12u);
    double lowest = 1000;
    std::string worst;
    for (const Row& s : summary)
        if (std::stod(s.at("TOTAL_QSCORE")) < lowest) {
            lowest = std::stod(s.at("TOTAL_QSCORE"));
            worst = s.at("REF_BASE") + ">" + s.at("ALT_BASE") + " " + s.at("ARTIFACT_NAME");
        }
    EXPECT_EQ(worst, "G>T OxoG");
}

// argv[1] our prefix, argv[2] picard's, argv[3] the context size. Compares
// the tables keyed by sample, library, substitution and context: counts and
// Q scores exact, rates within 1e-5, the summaries' Q scores, worst contexts
// and artifact names equal (size 1 only). Picard's error summary is one for
// the whole input, ours one per library: the sums over our libraries equal
// picard's rows. The OxoG counts equal those of picard's conversion (size 1
// only). Prints each difference, then the row counts.
const char kComparePython[] = R"(
import sys
ours, picard, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
def rows(path, first):
    names, out = None, []
    for line in open(path):
        line = line.rstrip('\n')
        if names is None:
            if line.startswith(first + '\t'):
                names = [n for n in line.split('\t') if n]
            continue
        if not line:
            break
        out.append(dict(zip(names, line.split('\t'))))
    return out
keys = ['SAMPLE_ALIAS', 'LIBRARY', 'REF_BASE', 'ALT_BASE', 'CONTEXT']
summary = ['TOTAL_QSCORE', 'WORST_CXT', 'WORST_CXT_QSCORE', 'WORST_PRE_CXT', 'WORST_PRE_CXT_QSCORE',
           'WORST_POST_CXT', 'WORST_POST_CXT_QSCORE', 'ARTIFACT_NAME']
tables = [('.pre_adapter_detail_metrics', ['PRO_REF_BASES', 'PRO_ALT_BASES', 'CON_REF_BASES', 'CON_ALT_BASES',
           'QSCORE'], ['ERROR_RATE']),
          ('.bait_bias_detail_metrics', ['FWD_CXT_REF_BASES', 'FWD_CXT_ALT_BASES', 'REV_CXT_REF_BASES',
           'REV_CXT_ALT_BASES', 'QSCORE'], ['FWD_ERROR_RATE', 'REV_ERROR_RATE', 'ERROR_RATE'])]
if k == 1:
    tables += [('.pre_adapter_summary_metrics', summary, []), ('.bait_bias_summary_metrics', summary, [])]
counts = []
for suffix, exact, close in tables:
    o, p = rows(ours + suffix, 'SAMPLE_ALIAS'), rows(picard + suffix, 'SAMPLE_ALIAS')
    counts.append('%d/%d' % (len(o), len(p)))
    byKey = {tuple(r.get(n) for n in keys): r for r in p}
    for r in o:
        key = tuple(r.get(n) for n in keys)
        q = byKey.get(key)
        if q is None:
            print(suffix, 'not in picard', key)
            continue
        for c in exact:
            if r[c] != q[c]:
                print(suffix, key, c, r[c], 'picard', q[c])
        for c in close:
            if abs(float(r[c]) - float(q[c])) > 1e-5:
                print(suffix, key, c, r[c], 'picard', q[c])
if k == 1:
    o, p = rows(ours + '.error_summary_metrics', 'REF_BASE'), rows(picard + '.error_summary_metrics', 'REF_BASE')
    counts.append('%d/%d' % (len(o), len(p)))
    for i, q in enumerate(p):
        mine = [r for j, r in enumerate(o) if j % 6 == i]
        ref, alt = sum(int(r['REF_COUNT']) for r in mine), sum(int(r['ALT_COUNT']) for r in mine)
        if any(r['SUBSTITUTION'] != q['SUBSTITUTION'] for r in mine) or ref != int(q['REF_COUNT']) or \
                alt != int(q['ALT_COUNT']) or abs(alt / (alt + ref) - float(q['SUBSTITUTION_RATE'])) > 1e-6:
            print('error summary', q['SUBSTITUTION'], ref, alt, 'picard', q)
    o, p = rows(ours + '.oxog_metrics', 'SAMPLE_ALIAS'), rows(picard + '.oxog_metrics', 'SAMPLE_ALIAS')
    counts.append('%d/%d' % (len(o), len(p)))
    byKey = {(r['SAMPLE_ALIAS'], r['LIBRARY'], r['CONTEXT']): r for r in p}
    for r in o:
        q = byKey.get((r['SAMPLE_ALIAS'], r['LIBRARY'], r['CONTEXT']))
        for c in ['TOTAL_SITES', 'TOTAL_BASES', 'REF_NONOXO_BASES', 'REF_OXO_BASES', 'REF_TOTAL_BASES',
                  'ALT_NONOXO_BASES', 'ALT_OXO_BASES', 'C_REF_REF_BASES', 'G_REF_REF_BASES', 'C_REF_ALT_BASES',
                  'G_REF_ALT_BASES']:
            if q is None or r[c] != q[c]:
                print('oxog', r['LIBRARY'], r['CONTEXT'], c, r[c], 'picard', q and q[c])
print('rows', ' '.join(counts))
)";

// The metrics fixture against picard-tools CollectSequencingArtifactMetrics
// with the same dbSNP, at context size 1 (all six tables; OxoG through
// picard-tools ConvertSequencingArtifactToOxoG) and 2 (the detail tables).
TEST(Damagegauge, AgreesWithPicard) {
    ASSERT_TRUE(requireProgram("picard-tools"));
    const std::string bam = dataPath("metrics/metrics.bam"), ref = dataPath("metrics/ref.fa"),
                      dbsnp = dataPath("metrics/dbsnp.vcf.gz");
    TempDir dir;
    for (int k : {1, 2}) {
        SCOPED_TRACE(k);
        const std::string ours = dir.file("ours" + std::to_string(k)), picard = dir.file("picard" + std::to_string(k));
        CommandResult r = run({olvexBin(), "-t", "8", "-r", ref, "-i", bam, "--algo", "Damagegauge", "--dbsnp", dbsnp,
                               "--context_size", std::to_string(k), ours});
        ASSERT_EQ(r.status, 0) << r.err;
        runOk(picardTools({"CollectSequencingArtifactMetrics", "I=" + bam, "O=" + picard, "R=" + ref, "DB_SNP=" + dbsnp,
                           "CONTEXT_SIZE=" + std::to_string(k), "VALIDATION_STRINGENCY=SILENT"}));
        if (k == 1)
            runOk(picardTools(
                {"ConvertSequencingArtifactToOxoG", "INPUT_BASE=" + picard, "OUTPUT_BASE=" + picard, "R=" + ref}));
        const std::string differences = runOk({python3(), "-c", kComparePython, ours, picard, std::to_string(k)});
        // Three libraries: 192 (3072) detail rows, 12 summary rows, 6 error
        // summary rows (picard: 6 for the input), 16 OxoG rows each.
        EXPECT_EQ(differences, k == 1 ? "rows 576/576 576/576 36/36 36/36 18/6 48/48\n" : "rows 9216/9216 9216/9216\n");
    }
}

}  // namespace

}  // namespace Damagegauge_test
