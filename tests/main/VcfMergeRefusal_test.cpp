// Every merge that joins VCF or GVCF partial files (the callers' --merge,
// Jointcall's over sample sets, Somapile's, Somscan's calls and its two
// evidence merges), given the partial files of real sharded runs that do not
// belong together or are not whole: each is refused before its output is
// made, naming the partial file and what is wrong, with exit status 1; no
// output is left and every partial file and index keeps its bytes. So is a
// file that is no shard of one run by its record: a byte copy (its regions
// counted twice), a shard of a run with other options, a file an older olvex
// or a whole run wrote, and a set with a shard left out. The same runs' own
// partial files, in any order, whatever their thread counts and shard sizes
// and however their inputs' paths are spelled, join into the records of one
// run over the whole genome.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace VcfMergeRefusal_test {

using namespace olvex::test;

namespace {

// The partial files, by key, of sharded runs over the bundled fixtures, and
// files made from them; made once for the binary.
struct Fixture {
    TempDir dir;
    std::map<std::string, std::string> path;
    bool made = true;  // every run that makes a file succeeded

    std::string add(const std::string& key, const std::string& file) { return path[key] = dir.file(file); }

    // An olvex run that must succeed, in the folder `cwd` when one is given,
    // `input` on its standard input.
    void make(const std::vector<std::string>& words, const std::string& cwd = "", const std::string& input = "") {
        std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd.empty() ? "." : cwd,
                                         olvexBin()};
        args.insert(args.end(), words.begin(), words.end());
        const CommandResult r = runOlvex(args, {}, "/bin/sh", input);
        EXPECT_EQ(r.status, 0) << r.err;
        made = made && r.status == 0;
    }

    // `key` holding the partial `from` cut at the last line end before the
    // middle of what follows its header, bgzipped again, beside a copy of
    // the partial's index.
    void cutAtLineEnd(const std::string& key, const std::string& from) {
        const std::string text = runOk({"bgzip", "-dc", path.at(from)});
        const size_t body = text.find('\n', text.find("\n#CHROM\t") + 1) + 1;
        const std::string plain = dir.file(key + ".vcf");
        writeFile(plain, text.substr(0, text.rfind('\n', body + (text.size() - body) / 2 - 1) + 1));
        runOk({"bgzip", "-f", plain});
        path[key] = plain + ".gz";
        std::filesystem::copy_file(path.at(from) + ".tbi", path.at(key) + ".tbi");
    }

    // `key` holding the partial `from` up to the start of its last data
    // block (or, for a file of one data block, of its end-of-file block):
    // what a copy stopped between two blocks leaves.
    void cutAtBlock(const std::string& key, const std::string& from) {
        const std::string bytes = readFile(path.at(from));
        std::vector<size_t> starts;
        for (size_t at = 0; at + 18 <= bytes.size();
             at += size_t(uint8_t(bytes[at + 16]) | uint8_t(bytes[at + 17]) << 8) + 1)
            starts.push_back(at);
        // The last start is the end-of-file block's.
        const size_t cut = starts.size() > 2 ? starts[starts.size() - 2] : starts.back();
        writeFile(add(key, key + ".vcf.gz"), bytes.substr(0, cut));
        std::filesystem::copy_file(path.at(from) + ".tbi", path.at(key) + ".tbi");
    }

    Fixture() {
        const std::string example = dataPath("example/ref.fa"), sim = dataPath("sim/ref.fa"),
                          sv = dataPath("sv/ref.fa");
        // The germline callers' base: example's reads over chr2 in two
        // shards, calls and GVCF, bgzipped and plain; the second shard also
        // without QD, of example2's reads, and over a reference with a
        // contig more; and one run over all of chr2.
        const std::string halfA = "chr2:1-20000", halfB = "chr2:20001-40000";
        auto assemcall = [&](const std::string& ref, const std::string& bam, const std::string& shard,
                             const std::vector<std::string>& outputs, const std::vector<std::string>& extra = {},
                             const std::string& cwd = "") {
            std::vector<std::string> words = {"-t", "2", "-r", ref, "-i", bam};
            words.insert(words.end(), extra.begin(), extra.end());
            words.insert(words.end(), {"--interval", "chr2"});
            if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
            for (const std::string& o : outputs) {
                words.insert(words.end(), {"--algo", "Assemcall"});
                if (o.find(".g.") != std::string::npos) words.insert(words.end(), {"--emit_mode", "gvcf"});
                if (o.find("noqd") != std::string::npos) words.insert(words.end(), {"--annotation", "!QD"});
                words.push_back(add(o, o));
            }
            make(words, cwd);
        };
        const std::string sim1 = dataPath("example/sim.bam"), sim2 = dataPath("example/sim2.bam");
        assemcall(example, sim1, halfA, {"a1.vcf.gz", "a1.g.vcf.gz", "a1.g.vcf"});
        assemcall(example, sim1, halfB, {"a2.vcf.gz", "a2.g.vcf.gz", "a2.g.vcf", "a2.noqd.vcf.gz"});
        assemcall(example, sim2, halfB, {"example2.vcf.gz"});
        assemcall(example, sim1, "", {"whole.vcf.gz", "whole.g.vcf.gz"});
        const std::string withChr3 = dir.file("chr3.fa");
        writeFile(withChr3, readFile(example) + ">chr3\n" + randomBases(600, 3) + "\n");
        runOk({"samtools", "faidx", withChr3});
        assemcall(withChr3, sim1, halfB, {"chr3.vcf.gz"});
        // The second shard again, with options a partial does not record.
        const std::string temp = dir.file("tmp");
        std::filesystem::create_directory(temp);
        assemcall(example, sim1, halfB, {"a2.sizes.vcf.gz"},
                  {"-t", "3", "--traverse_param", "457/61", "--temp_dir", temp, "--progress", "2"});
        // One BAM named a.bam, its copy in one/ and another BAM of the same
        // header (fewer reads) in two/: the first shard run in one/ as
        // "a.bam", the second in the fixture's folder as "./one/a.bam" and in
        // two/ as "a.bam".
        for (const char* folder : {"one", "two"}) std::filesystem::create_directory(dir.file(folder));
        std::filesystem::copy_file(sim1, dir.file("one/a.bam"));
        std::filesystem::copy_file(sim1 + ".bai", dir.file("one/a.bam.bai"));
        runOk({"samtools", "view", "-b", "-o", dir.file("two/a.bam"), sim1, "chr1", "chr2:1-30000"});
        runOk({"samtools", "index", dir.file("two/a.bam")});
        assemcall(example, "a.bam", halfA, {"a1.cwd.vcf.gz"}, {}, dir.file("one"));
        assemcall(example, "./one/a.bam", halfB, {"a2.spelled.vcf.gz"}, {}, dir.path());
        assemcall(example, "a.bam", halfB, {"a2.otherbam.vcf.gz"}, {}, dir.file("two"));

        // Joint calling of NA1 with NA2 and NA3 in two shards; the second
        // also of NA1 with NA4.
        const std::string na1 = dataPath("jointcall/a.g.vcf.gz");
        auto jointcall = [&](const std::string& shard, const std::string& out, const std::string& other) {
            std::vector<std::string> words = {"-r", sim};
            if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
            words.insert(words.end(), {"--algo", "Jointcall", "-v", na1, add(out, out), dataPath(other)});
            make(words);
        };
        jointcall("chr1,chr2", "j1.vcf.gz", "jointcall/b.g.vcf.gz");
        jointcall("chr3", "j2.vcf.gz", "jointcall/b.g.vcf.gz");
        jointcall("chr3", "na4.vcf.gz", "jointcall/c.g.vcf.gz");
        jointcall("", "jwhole.vcf.gz", "jointcall/b.g.vcf.gz");
        // The second shard with its other GVCF listed on standard input, from
        // lists/ where it lies under another spelling; and with a GVCF of the
        // same sample but other records (a few calls of chr1 gone) so listed.
        const std::string lists = dir.file("lists");
        std::filesystem::create_directory(lists);
        for (const char* suffix : {"", ".tbi"})
            std::filesystem::copy_file(dataPath("jointcall/b.g.vcf.gz") + suffix, lists + "/b.g.vcf.gz" + suffix);
        std::string fewer;
        int dropped = 0;
        for (const std::string& line : splitLines(runOk({"bgzip", "-dc", dataPath("jointcall/b.g.vcf.gz")})))
            if (line.rfind("chr1\t", 0) == 0 && dropped < 3)
                ++dropped;
            else
                fewer += line + "\n";
        writeFile(lists + "/other.g.vcf", fewer);
        runOk({"bgzip", "-f", lists + "/other.g.vcf"});
        runOk({"tabix", "-p", "vcf", lists + "/other.g.vcf.gz"});
        auto listed = [&](const std::string& out, const std::string& list) {
            make({"-r", sim, "--shard", "chr3", "--algo", "Jointcall", "-v", na1, add(out, out), "-"}, lists, list);
        };
        listed("j2.stdin.vcf.gz", "./b.g.vcf.gz\n");
        listed("j2.stdin.other.vcf.gz", "other.g.vcf.gz\n");

        // Calibration by a model whose files a key text names: the first
        // shard run here as model/..., the second in model/ as ./... and a
        // bare name; the second again after the tranches file changed in
        // place, named as the first shard named it; one run over the whole
        // genome.
        const std::string model = dir.file("model");
        std::filesystem::create_directory(model);
        for (const char* f : {"snp.recal.vcf.gz", "snp.recal.vcf.gz.tbi", "snp.tranches"})
            std::filesystem::copy_file(dataPath(std::string("mixfilter/") + f), model + "/" + f);
        auto mixfilter = [&](const std::string& shard, const std::string& out, const std::string& recal,
                             const std::string& tranches, const std::string& cwd) {
            std::vector<std::string> words = {"-r", sim};
            if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
            words.insert(
                words.end(),
                {"--algo", "Mixfilter", "--vcf", dataPath("mixfilter/calls.vcf.gz"), "--vqsr_model",
                 "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches + ",sensitivity=99", add(out, out)});
            make(words, cwd);
        };
        mixfilter("chr1", "f1.vcf.gz", "model/snp.recal.vcf.gz", "model/snp.tranches", dir.path());
        mixfilter("chr2,chr3", "f2.vcf.gz", "./snp.recal.vcf.gz", "snp.tranches", model);
        mixfilter("", "fwhole.vcf.gz", dataPath("mixfilter/snp.recal.vcf.gz"), dataPath("mixfilter/snp.tranches"),
                  dir.path());
        std::string tranches = readFile(model + "/snp.tranches");
        // One tranche's novel Ti/Tv changed, the file's size and what the
        // output's header says of the tranches unchanged.
        tranches.replace(tranches.find(",2.0000,"), 8, ",2.0001,");
        writeFile(model + "/snp.tranches", tranches);
        mixfilter("chr2,chr3", "f2.changed.vcf.gz", "model/snp.recal.vcf.gz", "model/snp.tranches", dir.path());

        // The pileup caller on the tumor/normal pair in two shards, and the
        // second with the two samples' roles swapped.
        auto somapile = [&](const std::string& shard, const std::string& out, const char* tumor, const char* normal,
                            const std::vector<std::string>& extra = {}) {
            std::vector<std::string> words = {
                "-t", "2", "-r", sim, "-i", dataPath("somatic/tumor.bam"), "-i", dataPath("somatic/normal.bam")};
            words.insert(words.end(), extra.begin(), extra.end());
            if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
            words.insert(words.end(),
                         {"--algo", "Somapile", "--tumor_sample", tumor, "--normal_sample", normal, add(out, out)});
            make(words);
        };
        somapile("chr1", "s1.vcf.gz", "T", "N");
        somapile("chr2,chr3", "s2.vcf.gz", "T", "N");
        somapile("chr2,chr3", "swapped.vcf.gz", "N", "T");
        somapile("chr2,chr3", "s2.filtered.vcf.gz", "T", "N", {"--read_filter", "MapQualFilter,min_map_qual=20"});
        somapile("", "swhole.vcf.gz", "T", "N");

        // The combined caller on the structural-variant kit: calls and both
        // evidence files in two shards, the second with the roles swapped,
        // and one run over the whole genome. The whole run also calls the
        // structural variants into its output; its small-variant calls, what
        // the shards' partial files hold, go to --pre_output.
        auto somscan = [&](const std::string& shard, const std::string& tag, const char* tumor, const char* normal) {
            std::vector<std::string> words = {
                "-t", "2", "-r", sv, "-i", dataPath("sv/tumor.bam"), "-i", dataPath("sv/normal.bam")};
            if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
            words.insert(words.end(), {"--algo", "Somscan", "--tumor_sample", tumor, "--normal_sample", normal,
                                       "--sv_data_tmp_output", add("d" + tag, "d" + tag + ".vcf.gz"),
                                       "--sv_mate_tmp_output", add("m" + tag, "m" + tag + ".vcf.gz")});
            if (shard.empty())
                words.insert(words.end(),
                             {"--pre_output", add("k" + tag, "k" + tag + ".vcf.gz"), dir.file("sv" + tag + ".vcf.gz")});
            else
                words.push_back(add("k" + tag, "k" + tag + ".vcf.gz"));
            make(words);
        };
        somscan("chr1", "1", "T", "N");
        somscan("chr2,chr3", "2", "T", "N");
        somscan("chr2,chr3", "swapped", "N", "T");
        somscan("", "whole", "T", "N");

        writeFile(add("empty", "empty.vcf.gz"), "");
        for (const char* p : {"a1.vcf.gz", "a2.vcf.gz"}) {
            const std::string copy = add(std::string("unindexed.") + p, std::string("unindexed.") + p);
            std::filesystem::copy_file(path.at(p), copy);
        }
        cutAtLineEnd("a2.g.cutline", "a2.g.vcf.gz");
        cutAtLineEnd("s2.cutline", "s2.vcf.gz");
        cutAtLineEnd("d2.cutline", "d2");
        const std::string calls = runOk({"bgzip", "-dc", path.at("a2.vcf.gz")});
        writeFile(add("a2.cutheader", "a2.cutheader.vcf"), calls.substr(0, calls.find("\n##contig") + 1));
        runOk({"bgzip", "-f", path.at("a2.cutheader")});
        path["a2.cutheader"] += ".gz";
        std::filesystem::copy_file(path.at("a2.vcf.gz") + ".tbi", path.at("a2.cutheader") + ".tbi");
        // Byte copies, with their indexes.
        for (const char* key : {"a1.vcf.gz", "d1"}) {
            const std::string copy = add(std::string(key) + ".copy", std::string(key) + ".copy.vcf.gz");
            std::filesystem::copy_file(path.at(key), copy);
            std::filesystem::copy_file(path.at(key) + ".tbi", copy + ".tbi");
        }
        // The second shard as an older olvex wrote it: no record of its run.
        std::string older;
        for (const std::string& line : splitLines(calls))
            if (line.rfind("##ZelkorinPartial=", 0) != 0) older += line + "\n";
        writeFile(add("a2.older", "a2.older.vcf"), older);
        runOk({"bgzip", "-f", path.at("a2.older")});
        path["a2.older"] += ".gz";
        runOk({"tabix", "-p", "vcf", path.at("a2.older")});
        cutAtBlock("a2.g.cutblock", "a2.g.vcf.gz");
        cutAtBlock("j2.cutblock", "j2.vcf.gz");
        cutAtBlock("m2.cutblock", "m2");
    }
};

const Fixture& fixture() {
    static const Fixture made;
    return made;
}

struct MergeCase {
    const char* what;
    std::vector<std::string> words;     // the algo segment before the output
    std::string output;                 // its name in the case's folder
    std::vector<std::string> partials;  // fixture keys
    int status;
    // Expected in standard error, a line whole or, ending in '*', its start;
    // "{KEY}" stands for a fixture file's path, "{out}" for the output's. A
    // run that succeeds names instead the key of the whole run its output
    // must equal.
    std::string message;
};

const std::vector<std::string> kAssemcall = {"--algo", "Assemcall", "--merge"};
const std::vector<std::string> kJointcall = {"--algo", "Jointcall", "--merge"};
const std::vector<std::string> kMixfilter = {"--algo", "Mixfilter", "--merge"};
const std::vector<std::string> kSomapile = {"--algo", "Somapile", "--merge"};
const std::vector<std::string> kSomscan = {"--algo", "Somscan", "--merge"};
const std::vector<std::string> kSvData = {"--algo", "Somscan", "--merge_sv_data"};
const std::vector<std::string> kSvMate = {"--algo", "Somscan", "--merge_sv_mate"};

const std::string kCalls = "out.vcf.gz";

// Partial files of other runs.
std::vector<MergeCase> otherRuns() {
    return {
        {"another sample",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "example2.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {example2.vcf.gz} differs from {a1.vcf.gz} in its samples (example2 where "
         "{a1.vcf.gz} has example)"},
        {"another sample set",
         kJointcall,
         kCalls,
         {"j1.vcf.gz", "na4.vcf.gz"},
         1,
         "Jointcall: --merge: partial file {na4.vcf.gz} differs from {j1.vcf.gz} in its samples (NA1, NA4 where "
         "{j1.vcf.gz} has NA1, NA2, NA3)"},
        {"the samples' roles swapped",
         kSomapile,
         kCalls,
         {"s1.vcf.gz", "swapped.vcf.gz"},
         1,
         "Somapile: --merge: partial file {swapped.vcf.gz} differs from {s1.vcf.gz} in its samples (N, T where "
         "{s1.vcf.gz} has T, N)"},
        {"calls with the samples' roles swapped",
         kSomscan,
         kCalls,
         {"k1", "kswapped"},
         1,
         "Somscan: --merge: partial file {kswapped} differs from {k1} in its samples (N, T where {k1} has T, N)"},
        {"evidence with the samples' roles swapped",
         kSvData,
         kCalls,
         {"d1", "dswapped"},
         1,
         "Somscan: --merge_sv_data: partial file {dswapped} differs from {d1} in its header lines (##tumor_sample=N, "
         "##normal_sample=T where {d1} has ##tumor_sample=T, ##normal_sample=N)"},
        {"mate evidence with the samples' roles swapped",
         kSvMate,
         kCalls,
         {"mswapped", "m1"},
         1,
         "Somscan: --merge_sv_mate: partial file {m1} differs from {mswapped} in its header lines (##tumor_sample=T, "
         "##normal_sample=N where {mswapped} has ##tumor_sample=N, ##normal_sample=T)"},
        {"another contig set",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "chr3.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {chr3.vcf.gz} differs from {a1.vcf.gz} in its contigs (chr1 of length "
         "60000, chr2 of length 40000, chr3 of length 600 where {a1.vcf.gz} has chr1 of length 60000, chr2 of "
         "length 40000)"},
        {"other INFO definitions",
         kAssemcall,
         kCalls,
         {"a2.noqd.vcf.gz", "a1.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {a1.vcf.gz} differs from {a2.noqd.vcf.gz} in its INFO definitions "
         "(##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by Depth\"> where "
         "{a2.noqd.vcf.gz} has no INFO QD)"},
        {"a VCF beside a GVCF",
         kAssemcall,
         kCalls,
         {"a1.g.vcf.gz", "a2.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {a2.vcf.gz} is a VCF where {a1.g.vcf.gz} is a GVCF"},
        {"a GVCF beside a VCF",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.g.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {a2.g.vcf.gz} is a GVCF where {a1.vcf.gz} is a VCF"},

    };
}

// Partial files named twice, empty or cut, or stored otherwise than the output.
std::vector<MergeCase> notWhole() {
    return {
        {"the same file twice",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.vcf.gz", "a1.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {a1.vcf.gz} is given twice"},
        {"the same evidence twice",
         kSvData,
         kCalls,
         {"d1", "d2", "d1"},
         1,
         "Somscan: --merge_sv_data: partial file {d1} is given twice"},
        {"an empty partial file",
         kJointcall,
         kCalls,
         {"j1.vcf.gz", "empty"},
         1,
         "Jointcall: --merge: partial file {empty} is empty"},
        {"an empty evidence file",
         kSvMate,
         kCalls,
         {"empty", "m1"},
         1,
         "Somscan: --merge_sv_mate: partial file {empty} is empty"},
        {"a GVCF cut at a line end",
         kAssemcall,
         kCalls,
         {"a1.g.vcf.gz", "a2.g.cutline"},
         1,
         "Assemcall: --merge: partial file {a2.g.cutline} is truncated: it does not end with the closing #FGQB line "
         "of a partial file"},
        {"a VCF cut at a line end",
         kSomapile,
         kCalls,
         {"s1.vcf.gz", "s2.cutline"},
         1,
         "Somapile: --merge: partial file {s2.cutline} is truncated: its index holds records past its end"},
        {"evidence cut at a line end",
         kSvData,
         kCalls,
         {"d1", "d2.cutline"},
         1,
         "Somscan: --merge_sv_data: partial file {d2.cutline} is truncated: its index holds records past its end"},
        {"calls cut in their header",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.cutheader"},
         1,
         "Assemcall: --merge: partial file {a2.cutheader} is truncated or not a VCF: its header does not reach the "
         "column line (#CHROM ...)"},
        {"a GVCF cut at a BGZF block",
         kAssemcall,
         kCalls,
         {"a1.g.vcf.gz", "a2.g.cutblock"},
         1,
         "Assemcall: --merge: partial file {a2.g.cutblock} is truncated: it lacks the BGZF end-of-file block"},
        {"joint calls cut at a BGZF block",
         kJointcall,
         kCalls,
         {"j2.cutblock", "j1.vcf.gz"},
         1,
         "Jointcall: --merge: partial file {j2.cutblock} is truncated: it lacks the BGZF end-of-file block"},
        {"evidence cut at a BGZF block",
         kSvMate,
         kCalls,
         {"m1", "m2.cutblock"},
         1,
         "Somscan: --merge_sv_mate: partial file {m2.cutblock} is truncated: it lacks the BGZF end-of-file block"},
        {"plain partial files into a .gz output",
         kAssemcall,
         kCalls,
         {"a1.g.vcf", "a2.g.vcf"},
         1,
         "Assemcall: --merge: partial file {a1.g.vcf} differs from the output {out} in its compression (plain text "
         "where the output is bgzipped)"},
        {"bgzipped partial files into a plain output",
         kSomscan,
         "out.vcf",
         {"k1", "k2"},
         1,
         "Somscan: --merge: partial file {k1} differs from the output {out} in its compression (bgzipped where the "
         "output is plain text)"},
        {"the first partial file without its index",
         kAssemcall,
         kCalls,
         {"unindexed.a1.vcf.gz", "a2.vcf.gz"},
         1,
         "Assemcall: Failed to load index for file {unindexed.a1.vcf.gz}"},
        {"a later partial file without its index",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "unindexed.a2.vcf.gz"},
         1,
         "Assemcall: Failed to load index for file {unindexed.a2.vcf.gz}"},

    };
}

// Files that are no shards of one run by their records.
std::vector<MergeCase> otherRegionsOrRuns() {
    const std::string older =
        " records neither its regions nor its options: it is no partial file of a --shard run, or an older olvex "
        "wrote it";
    return {
        {"a byte copy of a partial",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.vcf.gz", "a1.vcf.gz.copy"},
         1,
         "Assemcall: --merge: partial files {a1.vcf.gz} and {a1.vcf.gz.copy} overlap: both cover chr2:1-20000"},
        {"a byte copy of evidence, whose records interleave",
         kSvData,
         kCalls,
         {"d1.copy", "d2", "d1"},
         1,
         "Somscan: --merge_sv_data: partial files {d1.copy} and {d1} overlap: both cover chr1:1-40000"},
        {"a shard of a run with a read filter more",
         kSomapile,
         kCalls,
         {"s1.vcf.gz", "s2.filtered.vcf.gz"},
         1,
         "Somapile: --merge: partial file {s2.filtered.vcf.gz} differs from {s1.vcf.gz} in its options (..., "
         "--read_filter=MapQualFilter,min_map_qual=20, --algo=Somapile, ... where {s1.vcf.gz} has ..., "
         "--algo=Somapile, --tumor_sample=T, ...)"},
        {"a partial an older olvex wrote",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.older"},
         1,
         "Assemcall: --merge: partial file {a2.older}" + older},
        {"the output of a whole run",
         kJointcall,
         kCalls,
         {"j1.vcf.gz", "jwhole.vcf.gz"},
         1,
         "Jointcall: --merge: partial file {jwhole.vcf.gz}" + older},
        {"shards run with other thread counts and sizes",
         kAssemcall,
         kCalls,
         {"a2.sizes.vcf.gz", "a1.vcf.gz"},
         0,
         "whole.vcf.gz"},
        {"a shard left out",
         kAssemcall,
         kCalls,
         {"a2.vcf.gz"},
         1,
         "Assemcall: --merge: the partial files leave a gap in their run's cover: none covers chr2:1-20000"},
        {"the last shard of joint calls left out",
         kJointcall,
         kCalls,
         {"j1.vcf.gz"},
         1,
         "Jointcall: --merge: the partial files leave a gap in their run's cover: none covers chr3:1-60000"},
        {"a shard of somatic calls left out",
         kSomscan,
         kCalls,
         {"k2"},
         1,
         "Somscan: --merge: the partial files leave a gap in their run's cover: none covers chr1:1-40000"},
        {"a shard of another BAM by the same name, of the same read groups",
         kAssemcall,
         kCalls,
         {"a1.cwd.vcf.gz", "a2.otherbam.vcf.gz"},
         1,
         "Assemcall: --merge: partial file {a2.otherbam.vcf.gz} differs from {a1.cwd.vcf.gz} in its options "
         "(--reference=file:size=*"},
        {"shards of one BAM spelled otherwise, run from other folders",
         kAssemcall,
         kCalls,
         {"a2.spelled.vcf.gz", "a1.cwd.vcf.gz"},
         0,
         "whole.vcf.gz"},
        {"a shard with its GVCFs listed on standard input, spelled otherwise, from another folder",
         kJointcall,
         kCalls,
         {"j2.stdin.vcf.gz", "j1.vcf.gz"},
         0,
         "jwhole.vcf.gz"},
        {"a shard over another GVCF of the same sample, listed on standard input",
         kJointcall,
         kCalls,
         {"j1.vcf.gz", "j2.stdin.other.vcf.gz"},
         1,
         "Jointcall: --merge: partial file {j2.stdin.other.vcf.gz} differs from {j1.vcf.gz} in its options (*"},
        {"calibration shards whose model files are spelled otherwise, run from other folders",
         kMixfilter,
         kCalls,
         {"f2.vcf.gz", "f1.vcf.gz"},
         0,
         "fwhole.vcf.gz"},
        {"a calibration shard after its tranches file changed in place",
         kMixfilter,
         kCalls,
         {"f1.vcf.gz", "f2.changed.vcf.gz"},
         1,
         "Mixfilter: --merge: partial file {f2.changed.vcf.gz} differs from {f1.vcf.gz} in its options (*"},
        {"a calibration shard left out",
         kMixfilter,
         kCalls,
         {"f2.vcf.gz"},
         1,
         "Mixfilter: --merge: the partial files leave a gap in their run's cover: none covers chr1:1-220000"},
        {"shards of one BAM by another name",
         kAssemcall,
         kCalls,
         {"a1.vcf.gz", "a2.spelled.vcf.gz"},
         0,
         "whole.vcf.gz"},
    };
}

// The runs' own partial files, in any order.
std::vector<MergeCase> ownPartials() {
    return {
        {"calls", kAssemcall, kCalls, {"a2.vcf.gz", "a1.vcf.gz"}, 0, "whole.vcf.gz"},
        {"a GVCF", kAssemcall, kCalls, {"a2.g.vcf.gz", "a1.g.vcf.gz"}, 0, "whole.g.vcf.gz"},
        {"a plain GVCF", kAssemcall, "out.vcf", {"a1.g.vcf", "a2.g.vcf"}, 0, "whole.g.vcf.gz"},
        {"joint calls", kJointcall, kCalls, {"j2.vcf.gz", "j1.vcf.gz"}, 0, "jwhole.vcf.gz"},
        {"somatic pileup calls", kSomapile, kCalls, {"s2.vcf.gz", "s1.vcf.gz"}, 0, "swhole.vcf.gz"},
        {"somatic calls", kSomscan, kCalls, {"k2", "k1"}, 0, "kwhole"},
        {"evidence", kSvData, kCalls, {"d2", "d1"}, 0, "dwhole"},
        {"mate evidence", kSvMate, kCalls, {"m1", "m2"}, 0, "mwhole"},
    };
}

std::string withPaths(std::string text, const std::string& out) {
    for (size_t at = 0; (at = text.find('{', at)) != std::string::npos;) {
        const size_t end = text.find('}', at);
        const std::string key = text.substr(at + 1, end - at - 1);
        const std::string path = key == "out" ? out : fixture().path.at(key);
        text.replace(at, end - at + 1, path);
        at += path.size();
    }
    return text;
}

// A VCF's text without the lines that record each run's command.
std::string callText(const std::string& path) {
    const std::string text = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0
                                 ? runOk({"bgzip", "-dc", path})
                                 : readFile(path);
    std::string kept;
    for (const std::string& line : splitLines(text))
        if (line.rfind("##ZelkorinCommandLine", 0) != 0) kept += line + "\n";
    return kept;
}

// Every fixture file with its index, by path, with its bytes.
std::map<std::string, std::string> fixtureBytes() {
    std::map<std::string, std::string> bytes;
    for (const auto& [key, path] : fixture().path)
        for (const std::string& p : {path, path + ".tbi", path + ".idx"})
            if (std::filesystem::exists(p)) bytes[p] = readFile(p);
    return bytes;
}

// Runs each case in a folder of its own and checks what it left.
void expectMergeCases(const std::vector<MergeCase>& cases) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(fixture().made);
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> before = fixtureBytes();
        TempDir dir;
        const std::string out = dir.file(c.output);
        std::vector<std::string> words = c.words;
        words.push_back(out);
        for (const std::string& key : c.partials) words.push_back(fixture().path.at(key));
        const CommandResult r = runOlvex(words, {}, olvexBin());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(fixtureBytes(), before);
        if (c.status != 0) {
            std::string message = withPaths(c.message, out);
            if (message.back() == '*')
                message.pop_back();
            else
                message += "\n";
            EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << "\n" << r.err;
            EXPECT_EQ(entries(dir.path()), std::set<std::string>());
        } else if (!c.message.empty()) {
            EXPECT_EQ(callText(out), callText(fixture().path.at(c.message)));
        }
    }
}

}  // namespace

// A partial of another sample, sample set, contig set or INFO set, a VCF
// beside a GVCF: refused naming the partial and what differs from the first.
TEST(VcfMergeRefusal, PartialsOfOtherRuns) { expectMergeCases(otherRuns()); }

// One file named twice, an empty file, one cut at a line end or between two
// BGZF blocks, plain files into a bgzipped output and the reverse, a file
// without its index (the first or a later one alike): refused naming it.
TEST(VcfMergeRefusal, PartialsNamedTwiceEmptyOrCut) { expectMergeCases(notWhole()); }

// A byte copy of a partial, a shard of a run with other options or of
// another BAM by the same name, a file an older olvex or a whole run wrote,
// a set with a shard left out: refused by the records, naming both files
// where two are at odds and the first gap in the run's cover; shards that
// differ only in what a record leaves out (thread counts, shard sizes, how
// an input's path is spelled, the folder run from) join.
TEST(VcfMergeRefusal, PartialsOfOtherRegionsOrRuns) { expectMergeCases(otherRegionsOrRuns()); }

// A partial records its run in a header line that bcftools reads and tabix
// reads past; a whole run's output and a merge's have none.
TEST(VcfMergeRefusal, RecordLineReadsBack) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    ASSERT_TRUE(fixture().made);
    const std::string a1 = fixture().path.at("a1.vcf.gz");
    const std::string head = runOk({"bcftools", "view", "-h", "--no-version", a1});
    EXPECT_NE(head.find("\n##ZelkorinPartial=regions=chr2:1-20000;cover=chr2:1-40000;options=--reference=file:size="),
              std::string::npos)
        << head;
    // What identifies the inputs stands for their names.
    const size_t record = head.find("\n##ZelkorinPartial=");
    const std::string recordLine = head.substr(record, head.find('\n', record + 1) - record);
    EXPECT_EQ(recordLine.find("sim.bam"), std::string::npos) << recordLine;
    EXPECT_NE(recordLine.find(",--input=bam:size="), std::string::npos) << recordLine;
    EXPECT_EQ(runOk({"tabix", "-l", a1}), "chr2\n");
    EXPECT_NE(runOk({"tabix", a1, "chr2:1-20000"}), "");
    EXPECT_EQ(runOk({"bcftools", "view", "-h", fixture().path.at("whole.vcf.gz")}).find("ZelkorinPartial"),
              std::string::npos);
    TempDir dir;
    const std::string out = dir.file("out.g.vcf.gz");
    const CommandResult r = runOlvex(
        {"--algo", "Assemcall", "--merge", out, fixture().path.at("a1.g.vcf.gz"), fixture().path.at("a2.g.vcf.gz")}, {},
        olvexBin());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(runOk({"bcftools", "view", "-h", out}).find("ZelkorinPartial"), std::string::npos);
}

// What the refusals must not touch: the runs' own partial files join into
// the records of the whole run.
TEST(VcfMergeRefusal, OwnPartialsJoinAsOneRun) { expectMergeCases(ownPartials()); }

}  // namespace VcfMergeRefusal_test
