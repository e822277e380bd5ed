// Damaged and hostile variant inputs through the executable, one row per
// kind of damage on a small fixture: a record the run cannot trust ends it
// with a non-zero status and a message naming the file, the record and the
// field, and leaves no output behind; where a rule makes the case legal the
// run goes on with a warning that counts what was left out.
//
// The inputs are plain VCF files with the linear index olvex writes, so that
// a file can be damaged after it was indexed (as a file damaged on disk):
// tabix refuses to index what is not sorted.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/TextCodec.h"
#include "main/RunSupport.h"
#include "readdata/vcf/VCFWriter.h"

namespace DamagedVcfRun_test {

namespace {

using namespace olvex::test;

// The fixtures are stored compressed; the edits below need plain text to search and replace in, so
// each one is unpacked through the gzip program, which the tests require first.
std::string gunzipped(const std::string& name) { return runOk({"gzip", "-dc", dataPath(name)}); }

// `text` with `from` replaced by `to` (the first occurrence, which must exist).
std::string edited(std::string text, const std::string& from, const std::string& to) {
    // With repeated text only the earliest hit changes, so a caller puts enough into `from` to pin
    // the record it means, as a trailing tab does in "chr1\t500\t", which then cannot match
    // chr1:5000.
    const size_t at = text.find(from);
    // A missing `from` is reported but does not stop the test: this function returns a value,
    // where the ASSERT macros cannot be used. The text comes back unchanged, so the run that
    // follows sees sound input and its own checks will probably fail as well.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Writes `text` as `dir`/`name` with its .idx. `damage` (same length) is
// applied after the index was made, when given.
std::string indexedVcf(const TempDir& dir, const std::string& name, const std::string& text,
                       const std::pair<std::string, std::string>& damage = {}) {
    // The order of steps matters: the text is written sound, indexed, and only then overwritten.
    // The overwrite leaves the .idx alone, so the index still describes the sound text.
    const std::string path = dir.file(name);
    writeFile(path, text);
    indexVCFFile(path.c_str(), nullptr, nullptr);
    if (!damage.first.empty()) {
        // Equal lengths keep each later byte at the place the index recorded for it. "chr1\t500\t"
        // to "chr1\t5x0\t" is 9 bytes for 9, so a failure then comes from the damaged field and
        // not from an index that misses the records.
        EXPECT_EQ(damage.first.size(), damage.second.size());
        writeFile(path, edited(text, damage.first, damage.second));
    }
    // The result is the path of the VCF alone. The .idx lies beside it in the folder, so both are
    // there before a caller lists the folder's entries.
    return path;
}

// The first eight columns of every line.
std::string sitesOnly(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the end of the text; it gets a newline in the
        // output all the same.
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        size_t cut = 0;
        // Each pass moves `cut` to the next tab, so after eight passes it stands on the tab behind
        // INFO. A line with fewer than eight tabs turns `cut` into npos, which ends the search and
        // leaves that line whole.
        for (int tabs = 0; tabs < 8 && cut != std::string::npos; ++tabs) cut = line.find('\t', cut ? cut + 1 : 0);
        // Only the ## lines are exempt. The #CHROM line is cut like the records, so header and
        // records agree on eight columns and the file is well formed, merely without a sample.
        if (line.rfind("##", 0) != 0 && cut != std::string::npos) line.resize(cut);
        out += line + "\n";
        at = nl + 1;
    }
    return out;
}

// The first GVCF of the joint-genotyping fixture, and a second one that
// differs from it where a row says.
std::vector<std::string> jointcall(const TempDir& dir, const std::string& gvcf) {
    // The output path stands last, here and in the other argument builders. Rows that add an
    // option insert it before `args.end() - 1`, and would split the output from its place if
    // something else came last.
    return {"-r", simRef(), "--algo", "Jointcall", "-v", gvcf, dir.file("out.vcf.gz")};
}

// This run reads its own small reference from the metrics fixture, not the simulated one, since
// the REF column of those calls has to agree with the reference in use.
std::vector<std::string> callgauge(const TempDir& dir, const std::string& calls) {
    return {"-r",      dataPath("metrics/ref.fa"),       "--algo",      "Callgauge", "--vcf", calls,
            "--dbsnp", dataPath("metrics/dbsnp.vcf.gz"), dir.file("cg")};
}

// The tumor/normal caller with every side output, known sites from `dbsnp`.
std::vector<std::string> somapile(const TempDir& dir, const std::string& dbsnp, const std::string& pon = "") {
    // Each output goes into `dir`, the folder whose entries are compared before and after the run.
    // An output placed elsewhere would escape that comparison.
    std::vector<std::string> args = {"-r",
                                     simRef(),
                                     "-i",
                                     dataPath("somatic/tumor.bam"),
                                     "-i",
                                     dataPath("somatic/normal.bam"),
                                     "--algo",
                                     "Somapile",
                                     "--tumor_sample",
                                     "T",
                                     "--normal_sample",
                                     "N",
                                     "--dbsnp",
                                     dbsnp,
                                     "--call_stats_out",
                                     dir.file("cs.txt"),
                                     "--stdcov_out",
                                     dir.file("std.wig"),
                                     "--q20cov_out",
                                     dir.file("q20.wig"),
                                     "--power_out",
                                     dir.file("pw.wig"),
                                     "--tumor_depth_out",
                                     dir.file("td.wig"),
                                     "--normal_depth_out",
                                     dir.file("nd.wig"),
                                     dir.file("calls.vcf.gz")};
    // The panel goes in front of the final positional argument, so that calls.vcf.gz stays the
    // last word of the command line.
    if (!pon.empty()) args.insert(args.end() - 1, {"--pon", pon});
    return args;
}

// `extra` is the value of --max_gaussians, empty for the default. It is appended before
// recal.vcf.gz is pushed, which keeps the output last without an insert in the middle.
std::vector<std::string> mixscore(const TempDir& dir, const std::string& calls, const std::string& extra = "") {
    std::vector<std::string> args = {"-r",
                                     simRef(),
                                     "--algo",
                                     "Mixscore",
                                     "-v",
                                     calls,
                                     "--resource",
                                     dataPath("mixscore/truth.vcf.gz"),
                                     "--resource_param",
                                     "truth,known=false,training=true,truth=true,prior=12",
                                     "--annotation",
                                     "QD",
                                     "--annotation",
                                     "MQ",
                                     "--tranches_file",
                                     dir.file("t.tranches")};
    if (!extra.empty()) args.insert(args.end(), {"--max_gaussians", extra});
    args.push_back(dir.file("recal.vcf.gz"));
    return args;
}

// The calls to filter are always the sound fixture; only the recal file and the tranches come from
// the row. Damage therefore shows up in one of these two inputs.
std::vector<std::string> mixfilter(const TempDir& dir, const std::string& recal, const std::string& tranches) {
    return {"-r",
            simRef(),
            "--algo",
            "Mixfilter",
            "--vcf",
            dataPath("mixfilter/calls.vcf.gz"),
            "--recal",
            recal,
            "--tranches_file",
            tranches,
            "--sensitivity",
            "99",
            dir.file("out.vcf.gz")};
}

}  // namespace

// Every row starts from a fixture unpacked once here and changes a copy of its text, so rows do
// not affect one another and may be reordered or removed freely.
TEST(DamagedVcfRun, EachFaultIsNamedOrCounted) {
    for (const char* tool : {"gzip", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    const std::string gvcf = gunzipped("jointcall/a.g.vcf.gz");
    // The length runs from "#CHROM" to its newline, plus 1 to take in the newline itself. Without
    // that 1, removing the line would leave an empty line in the header, which is another kind of
    // damage.
    const std::string chromLine =
        gvcf.substr(gvcf.find("#CHROM"), gvcf.find('\n', gvcf.find("#CHROM")) - gvcf.find("#CHROM") + 1);
    const std::string calls = gunzipped("metrics/calls.vcf.gz");
    const std::string train = gunzipped("mixscore/calls.vcf.gz");
    const std::string recal = gunzipped("mixfilter/snp.recal.vcf.gz");
    // Tranche edits keep the commas around a value to hit the right column. In the out-of-order
    // row ",2.0000,0.5000," becomes ",2.0000,9.5000,": sensitivity 99.00 then has a minimum of 9.5
    // where 90.00 before it has 2.5, though a higher sensitivity needs a minimum that is no
    // higher.
    const std::string tranches = readFile(dataPath("mixfilter/snp.tranches"));
    // Stops right after ALT, without the tab. The empty ALT row replaces it with text ending in
    // the tab after REF, and the tab that follows in the file then closes a column of no
    // characters.
    const std::string variant = "chr1\t500\t.\tA\tG,<NON_REF>";
    // The END row swaps END=2000 for END=0000, the same length, so it can be applied after
    // indexing. 0 lies before POS 1, which breaks the rule that END is at or after POS.
    const std::string end = "chr3\t1\t.\tA\t<NON_REF>\t.\t.\tEND=2000";
    // The variant record at chr1:500, the same site with another genotype,
    // the reference block after it.
    const std::string site =
        variant + "\t120.3\t.\tDP=22;MQ=60.00\tGT:AD:DP:GQ:PL\t0/1:10,12,0:22:99:150,0,120,180,156,336\n";
    // Same position, REF and ALT as `site`, but called 1/1 in place of 0/1. Put right after it,
    // the two records contradict each other about one allele, which is a fault even though the
    // file is still sorted.
    const std::string siteAgain =
        variant + "\t120.3\t.\tDP=22;MQ=60.00\tGT:AD:DP:GQ:PL\t1/1:0,22,0:22:60:600,60,0,610,70,700\n";
    // The trailing tab ties the match to a complete END value. Changing it to 1600 stretches the
    // block over the variant record at chr1:1500, so that record then lies inside chr1:501-1600.
    const std::string blockTo1499 = "chr1\t501\t.\tC\t<NON_REF>\t.\t.\tEND=1499\t";
    const std::string blockTo1600 = "chr1\t501\t.\tC\t<NON_REF>\t.\t.\tEND=1600\t";
    // FORMAT and sample columns for a reference block, used to place a block with END=500 on the
    // position of the variant record. Sorting allows equal positions, so only the rule on GVCF
    // layout can refuse it.
    const std::string blockSample = "GT:DP:GQ:MIN_DP:PL\t0/0:20:60:15:0,60,600\n";
    // An insertion at chr1:500 beside the SNP, and a SNP at chr1:1502
    // inside the deletion at chr1:1500.
    const std::string split = edited(
        edited(
            gvcf, site,
            site + "chr1\t500\t.\tA\tAT,<NON_REF>\t60\t.\tDP=22\tGT:AD:DP:GQ:PL\t0/1:12,10,0:22:60:60,0,90,99,99,99\n"),
        "chr1\t1504\t",
        "chr1\t1502\t.\tT\tC,<NON_REF>\t50\t.\tDP=18\tGT:AD:DP:GQ:PL\t0/1:9,9,0:18:50:50,0,60,90,80,99\nchr1\t1504\t");

    // A row holds a way to make its inputs, not the inputs themselves, because the paths are known
    // only once the row's temporary folder exists.
    struct Case {
        const char* name;
        // Makes the inputs in the folder; the run's arguments, and the input
        // named by the message (%s in it).
        std::function<std::pair<std::vector<std::string>, std::string>(const TempDir&)> setup;
        // The exact exit status. Zero means the run must go on, and any other value also turns on
        // the check for leftover files.
        int status;
        std::string message;
    };
    // The outer lambda is called while the table is built and its parameters end there, so the
    // inner one takes copies with [=]. Capturing them by reference would leave it reading dead
    // strings when the row runs.
    auto gvcfRun = [&](std::string text, std::pair<std::string, std::string> damage = {}) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "in.g.vcf", text, damage);
            return std::make_pair(jointcall(dir, path), path);
        };
    };
    // The out-of-order row shows how to keep a length: POS 93 grows to 193 by one character, and
    // an AD of 15,10 shrinks to 15,1 by one. REF becomes N, which matches any base, so that the
    // moved record is not refused for its REF before its order is judged.
    auto callsRun = [&](std::string text, std::pair<std::string, std::string> damage = {}) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "calls.vcf", text, damage);
            return std::make_pair(callgauge(dir, path), path);
        };
    };
    // Training needs no damage after indexing: its rows break field values, add a contig or raise
    // the model's size, none of which upsets the sorting, so the edited text is indexed as it is.
    auto trainRun = [&](std::string text, std::string maxGaussians = "") {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "calls.vcf", text);
            return std::make_pair(mixscore(dir, path, maxGaussians), path);
        };
    };
    // Two inputs are made here but a message names one of them, so `damagedTranches` picks which
    // path replaces %s. A row that edits the tranches must set it, or the expected message would
    // name the recal file.
    auto filterRun = [&](std::string recalText, std::string tranchesText, bool damagedTranches = false) {
        return [=](const TempDir& dir) {
            const std::string r = indexedVcf(dir, "snp.recal.vcf", recalText);
            writeFile(dir.file("snp.tranches"), tranchesText);
            return std::make_pair(mixfilter(dir, r, dir.file("snp.tranches")),
                                  damagedTranches ? dir.file("snp.tranches") : r);
        };
    };
    // `damage` has no default here, unlike in the GVCF and call set runs, because each row of this
    // kind breaks the known sites after they were indexed. In the row of the contig length, 220000
    // and 2.2e05 both take 6 characters.
    auto somapileRun = [&](std::string text, std::pair<std::string, std::string> damage) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "dbsnp.vcf", text, damage);
            return std::make_pair(somapile(dir, path), path);
        };
    };
    // A panel of normals whose first record holds `info`.
    auto ponRun = [&](std::string info) {
        return [=](const TempDir& dir) {
            // Known sites and panel are made from the same germline fixture, and only the panel is
            // edited. A message about a bad AC must therefore name pon.vcf, the path returned
            // below.
            const std::string dbsnp = indexedVcf(dir, "dbsnp.vcf", gunzipped("somatic/germline.vcf.gz"), {});
            const std::string pon =
                indexedVcf(dir, "pon.vcf",
                           edited(gunzipped("somatic/germline.vcf.gz"), "chr1\t1923\trs1923\tT\tG\t.\t.\t.",
                                  "chr1\t1923\t.\tT\tG\t.\t.\t" + info));
            // `info` takes the place of the "." in the INFO column. With "AC=1,x" the first value
            // is sound and the second is not, so the expected message quotes only "x": each value
            // of the list is judged by itself.
            return std::make_pair(somapile(dir, dbsnp, pon), pon);
        };
    };
    // A call set on the simulated reference and the edits of one of its
    // records.
    const std::string filterCalls = gunzipped("mixfilter/calls.vcf.gz");
    // The whole record is matched up to its genotype, and the two strings below differ from it in
    // a single field: QUAL 24 becomes -1, or GT 0/1 becomes 0/2. The record has one ALT, so
    // alleles 0 and 1 exist and 2 does not.
    const std::string qualSite = "chr1\t131\t.\tA\tT\t24\t.\tDP=9;AC=1\tGT\t0/1";
    const std::string negativeQual = "chr1\t131\t.\tA\tT\t-1\t.\tDP=9;AC=1\tGT\t0/1";
    const std::string gtPastAlt = "chr1\t131\t.\tA\tT\t24\t.\tDP=9;AC=1\tGT\t0/2";
    // Both model filters take the same options, so the algo and its model file are parameters. The
    // same negative QUAL under each shows that both refuse it in the same words.
    auto modelRun = [&](std::string text, std::string model, std::string algo) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "calls.vcf", text);
            return std::make_pair(std::vector<std::string>{"-r", simRef(), "--algo", algo, "--vcf", path, "--model",
                                                           model, dir.file("out.vcf.gz")},
                                  path);
        };
    };
    // The calls are given as --eval, and the report is a plain text file in the folder, so a
    // failed run must not leave that report either.
    auto concordexRun = [&](std::string text) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "calls.vcf", text);
            return std::make_pair(
                std::vector<std::string>{"-r", simRef(), "--algo", "Concordex", "--eval", path, dir.file("report.txt")},
                path);
        };
    };
    // The haplotype rows edit BNDHAP, a sequence and a cigar joined by "|". 1S40M reads 41 bases:
    // the 40 letters and the reference base. 1S400M reads 401 and fits neither 40 nor 41, while
    // 1Q40Z fails earlier because Q and Z are no cigar operations.
    const std::string breakends = gunzipped("sv/breakends.vcf.gz");
    // In the mate rows the replaced ALT names a position on another contig. chr9 is not in the
    // reference, and chr3:60001 is one past its length of 60000, the smallest position that must
    // be refused.
    auto bndweaveRun = [&](std::string text) {
        return [=](const TempDir& dir) {
            const std::string path = indexedVcf(dir, "breakends.vcf", text);
            return std::make_pair(
                std::vector<std::string>{"-r", simRef(), "--algo", "Bndweave", "--vcf", path, dir.file("out.vcf.gz")},
                path);
        };
    };
    // Common start of the messages that name a record. The position follows directly and is quoted
    // as it stands in the file, so a POS of 5x0 is expected as "chr1:5x0".
    const std::string corrupt = "Corrupt vcf file %s: record at ";
    // Rows damage a file in two ways. A pair of strings is applied after indexing, for text the
    // index could not be made from or would describe differently; `edited` text is indexed with
    // its fault, for damage that leaves the order of records alone and may change their length.
    const std::vector<Case> cases = {
        // The header and the columns.
        {"no #CHROM line", gvcfRun(edited(gvcf, chromLine, "")), 255,
         "Corrupt vcf file %s: no #CHROM line before its records\n"},
        {"a GVCF without a sample, alone", gvcfRun(sitesOnly(gvcf)), 255,
         "Jointcall: no input file has a sample column: the call set would be empty"},
        {"a GVCF without a sample among others",
         [&](const TempDir& dir) {
             // This setup is written out because it needs a second GVCF. With one input that has a
             // sample the call set is no longer empty, so what ends the run for the file alone is
             // only a warning here.
             const std::string path = indexedVcf(dir, "in.g.vcf", sitesOnly(gvcf));
             std::vector<std::string> args = jointcall(dir, path);
             // Placed before the last argument, so that out.vcf.gz is still the output and not
             // taken for an input.
             args.insert(args.end() - 1, {"-v", dataPath("jointcall/b.g.vcf.gz")});
             // The path returned is the file stripped of its sample, the one the warning has to
             // name, not the sound file added above.
             return std::make_pair(args, path);
         },
         0, "Warning: Jointcall: input file %s has no sample column; its records are not genotyped\n"},
        {"a record without its sample column",
         callsRun(edited(calls, "\tGT:AD\t0/0:15,10\t0/1:36,2", "\tGT:AD\t0/0:15,10")), 255,
         corrupt + "chr1:93 has 10 columns where the header has 11\n"},
        // POS, ALT, END.
        {"POS 5x0", gvcfRun(gvcf, {"chr1\t500\t", "chr1\t5x0\t"}), 255,
         corrupt + "chr1:5x0 has a POS that is not a whole number from 1\n"},
        {"negative POS", gvcfRun(gvcf, {"chr1\t500\t", "chr1\t-50\t"}), 255,
         corrupt + "chr1:-50 has a POS that is not a whole number from 1\n"},
        {"empty ALT", gvcfRun(edited(gvcf, variant, "chr1\t500\t.\tA\t")), 255,
         corrupt + "chr1:500 has an empty ALT\n"},
        {"END before POS", gvcfRun(gvcf, {end, "chr3\t1\t.\tA\t<NON_REF>\t.\t.\tEND=0000"}), 255,
         corrupt + "chr3:1 has END=0000, not a position at or after POS\n"},
        // Order, contigs and the reference.
        {"a record out of order",
         callsRun(calls, {"chr1\t93\t.\tC\tA\t50\tPASS\t.\tGT:AD\t0/0:15,10\t0/1:36,2\nchr1\t140",
                          "chr1\t193\t.\tN\tA\t50\tPASS\t.\tGT:AD\t0/0:15,1\t0/1:36,2\nchr1\t140"}),
         255, corrupt + "chr1:140 is out of order after chr1:193\n"},
        {"a contig length read in part",
         somapileRun(gunzipped("somatic/germline.vcf.gz"), {"length=220000>", "length=2.2e05>"}), 255,
         "Invalid length 2.2e05 of contig chr1 in the header of vcf file %s\n"},
        {"a version read in part",
         somapileRun(gunzipped("somatic/germline.vcf.gz"), {"##fileformat=VCFv4.2\n", "##fileformat=VCFv4.x\n"}), 255,
         "Unrecognized format for vcf file %s\n"},
        {"known sites out of order under the tumor/normal caller's side outputs",
         somapileRun(gunzipped("somatic/germline.vcf.gz"), {"chr1\t3291\t", "chr1\t1291\t"}), 255,
         corrupt + "chr1:1291 is out of order after chr1:1923\n"},
        {"a record past its contig's end",
         gvcfRun(gvcf + "chr3\t60001\t.\tA\t<NON_REF>\t.\t.\tEND=60001\tGT:DP:GQ:MIN_DP:PL\t0/0:25:60:20:0,60,600\n"),
         255, corrupt + "chr3:60001 lies past the end of contig chr3 of length 60000 in the reference\n"},
        {"a REF the reference does not have", gvcfRun(edited(gvcf, variant, "chr1\t500\t.\tC\tG,<NON_REF>")), 255,
         corrupt + "chr1:500 has REF C where the reference has A\n"},
        // A GVCF gives each position once: what contradicts that is named;
        // what a writer may split (a second allele at a position, records
        // inside a deletion) is read.
        {"a GVCF record again at its position with another genotype", gvcfRun(edited(gvcf, site, site + siteAgain)),
         255, corrupt + "chr1:500 repeats the allele A>G of a record before it at the same position\n"},
        {"a GVCF record inside the reference block before it", gvcfRun(edited(gvcf, blockTo1499, blockTo1600)), 255,
         corrupt + "chr1:1500 overlaps the reference block chr1:501-1600 before it\n"},
        {"a GVCF reference block at the position of a variant record",
         gvcfRun(edited(gvcf, site, site + "chr1\t500\t.\tA\t<NON_REF>\t.\t.\tEND=500\t" + blockSample)), 255,
         corrupt + "chr1:500 is a reference block at the position of the record before it\n"},
        {"GVCF records of other alleles at a position and inside a deletion", gvcfRun(split), 0, ""},
        // (A header line for the contig would make the header merge refuse
        // the input.)
        {"records on a contig the reference lacks (joint genotyping counts them)",
         gvcfRun(gvcf + "chrUn\t1\t.\tA\t<NON_REF>\t.\t.\tEND=500\tGT:DP:GQ:MIN_DP:PL\t0/0:25:60:20:0,60,600\n"), 0,
         "Warning: vcf file %s has records on 1 contigs the reference lacks (chrUn); they are not read\n"},
        {"records on a contig the reference lacks (the call set to train on may not)",
         trainRun(train + "chrUn\t5\t.\tA\tG\t40\tPASS\tQD=2.0;MQ=60.00\n"), 1,
         "Contig chrUn from the vcf file %s is not present in the reference\n"},
        // Field values.
        {"a panel-of-normals AC that is no count", ponRun("AC=1,x"), 255,
         corrupt + "chr1:1923 has INFO AC \"x\", which is not a whole number from 0 to 2147483647\n"},
        {"a negative panel-of-normals AC", ponRun("AF=0.5;AC=-2"), 255,
         corrupt + "chr1:1923 has INFO AC \"-2\", which is not a whole number from 0 to 2147483647\n"},
        {"a negative PL", gvcfRun(edited(gvcf, "0/1:10,12,0:22:99:150,0", "0/1:10,12,0:22:99:-50,0")), 255,
         "malformed record in input file %s at chr1:500: sample 1 PL holds a negative value"},
        // The fields an algo computes with, each read by its shared reader
        // (GT, AD, DP, QUAL, a breakend ALT): one row per family of readers.
        {"a negative AD", gvcfRun(edited(gvcf, "0/1:10,12,0:22:99:150,0", "0/1:10,-12,0:22:99:150,0")), 255,
         "malformed record in input file %s at chr1:500: sample 1 FORMAT AD \"-12\" is not a whole number from 0 to "
         "2147483647\n"},
        {"an AD of another count than the alleles",
         gvcfRun(edited(gvcf, "0/1:10,12,0:22:99:150,0", "0/1:10,12:22:99:150,0")), 255,
         "malformed record in input file %s at chr1:500: sample 1 FORMAT AD \"10,12\" holds 2 values for a record of "
         "3 alleles\n"},
        {"a DP of 2x", gvcfRun(edited(gvcf, "0/1:10,12,0:22:99:150,0", "0/1:10,12,0:2x:99:150,0")), 255,
         "malformed record in input file %s at chr1:500: sample 1 FORMAT DP \"2x\" is not a whole number from 0 to "
         "2147483647\n"},
        {"a negative INFO DP in a GVCF", gvcfRun(edited(gvcf, "DP=22;MQ=60.00", "DP=-22;MQ=60.00")), 255,
         "malformed record in input file %s at chr1:500: INFO DP \"-22\" is not a whole number from 0 to "
         "2147483647\n"},
        {"a GT naming an allele the GVCF record lacks",
         gvcfRun(edited(gvcf, "0/1:10,12,0:22:99:150,0", "0/3:10,12,0:22:99:150,0")), 255,
         "malformed record in input file %s at chr1:500: sample 1 FORMAT GT \"0/3\" is not alleles of the record "
         "(\".\" or 0 to 2) separated by / or |\n"},
        {"a GT naming an allele the first GVCF record lacks (the ploidies read there)",
         gvcfRun(edited(gvcf, "0/0:20:60:15:0,60,600", "0/2:20:60:15:0,60,600")), 255,
         corrupt + "chr1:1 has FORMAT GT \"0/2\", which is not alleles of the record (\".\" or 0 to 1) separated by "
                   "/ or |\n"},
        {"an AD of another count than the alleles in a call set",
         callsRun(edited(calls, "\tGT:AD\t0/0:15,10\t0/1:36,2", "\tGT:AD\t0/0:15,10\t0/1:36,2,8")), 255,
         corrupt + "chr1:93 has FORMAT AD \"36,2,8\", which holds 3 values for a record of 2 alleles\n"},
        {"a GT naming an allele the call set's record lacks",
         callsRun(edited(calls, "\tGT:AD\t0/0:15,10\t0/1:36,2", "\tGT:AD\t0/0:15,10\t0/2:36,2")), 255,
         corrupt + "chr1:93 has FORMAT GT \"0/2\", which is not alleles of the record (\".\" or 0 to 1) separated by "
                   "/ or |\n"},
        {"a GT naming an allele the evaluated record lacks", concordexRun(edited(filterCalls, qualSite, gtPastAlt)),
         255,
         corrupt + "chr1:131 has FORMAT GT \"0/2\", which is not alleles of the record (\".\" or 0 to 1) separated by "
                   "/ or |\n"},
        {"a QUAL of -1 under the gradient-boosting filter",
         modelRun(edited(filterCalls, qualSite, negativeQual), dataPath("germboost/bundle.model"), "Germboost"), 255,
         corrupt + "chr1:131 has QUAL \"-1\", which is not a finite decimal number from 0 up\n"},
        {"a QUAL of -1 under the random-forest filter",
         modelRun(edited(filterCalls, qualSite, negativeQual), dataPath("somforest/calls.model"), "Somforest"), 255,
         corrupt + "chr1:131 has QUAL \"-1\", which is not a finite decimal number from 0 up\n"},
        {"a QUAL of -1 in the calls to train on",
         trainRun(edited(train, "chr1\t139\t.\tG\tC\t446.2\t", "chr1\t139\t.\tG\tC\t-1\t")), 255,
         corrupt + "chr1:139 has QUAL \"-1\", which is not a finite decimal number from 0 up\n"},
        {"a breakend whose mate lies on a contig the reference lacks",
         bndweaveRun(edited(breakends, "chr1\t699\t.\tC\t.C\t", "chr1\t699\t.\tC\tC[chr9:100[\t")), 255,
         corrupt + "chr1:699 has ALT C[chr9:100[, whose mate lies on contig chr9, which the reference lacks\n"},
        {"a breakend whose mate lies past its contig's end",
         bndweaveRun(edited(breakends, "chr1\t699\t.\tC\t.C\t", "chr1\t699\t.\tC\t]chr3:60001]C\t")), 255,
         corrupt + "chr1:699 has ALT ]chr3:60001]C, whose mate position 60001 lies outside contig chr3 of length 60000 "
                   "in the reference\n"},
        {"a breakend haplotype of letters that are no bases",
         bndweaveRun(edited(breakends, "BNDHAP=ACAT", "BNDHAP=XYZ!")), 255,
         corrupt +
             "chr1:699 has INFO BNDHAP \"XYZ!AGCAACGCCAGGCGCTGGAGTAGTAGGATATCATCC|1S40M\", which holds 'X' in its "
             "sequence, which is no base (A, C, G, T, N or another IUPAC code)\n"},
        {"a breakend haplotype whose cigar reads another length", bndweaveRun(edited(breakends, "|1S40M", "|1S400M")),
         255,
         corrupt +
             "chr1:699 has INFO BNDHAP \"ACATAGCAACGCCAGGCGCTGGAGTAGTAGGATATCATCC|1S400M\", which has a cigar that "
             "reads 401 bases of a haplotype of 40 or 41 (40 aligned, 0 inserted by ALT .C, its reference base)\n"},
        {"a breakend haplotype whose cigar is none", bndweaveRun(edited(breakends, "|1S40M", "|1Q40Z")), 255,
         corrupt +
             "chr1:699 has INFO BNDHAP \"ACATAGCAACGCCAGGCGCTGGAGTAGTAGGATATCATCC|1Q40Z\", which has a cigar that "
             "is no SAM cigar (counts of MIDNSHP=XB)\n"},
        // (An infinite value the training refuses by its annotation and
        // record, a NaN counts as missing: the mixture's own tests.)
        {"QD=2x3", trainRun(edited(train, "QD=23.65", "QD=2x3")), 255,
         corrupt + "chr1:139 has INFO QD \"2x3\", which is not a number\n"},
        {"a VQSLOD that is no number", filterRun(edited(recal, "VQSLOD=1.1221", "VQSLOD=abc"), tranches), 255,
         corrupt + "chr1:101 has INFO VQSLOD \"abc\", which is not a finite decimal number\n"},
        {"a VQSLOD of nan", filterRun(edited(recal, "VQSLOD=1.1221", "VQSLOD=nan"), tranches), 255,
         corrupt + "chr1:101 has INFO VQSLOD \"nan\", which is not a finite decimal number\n"},
        {"a tranche of nan", filterRun(recal, edited(tranches, ",2.0000,0.5000,", ",2.0000,nan,"), true), 255,
         "Unsupported tranche file %s\nError: %s line 5: minVQSLod \"nan\" is not a finite decimal number"},
        {"a tranche with a negative count", filterRun(recal, edited(tranches, "90.00,0,100,", "90.00,0,-100,"), true),
         255,
         "Unsupported tranche file %s\nError: %s line 4: numNovel \"-100\" is not a whole number from 0 to "
         "2147483647"},
        {"tranches out of order", filterRun(recal, edited(tranches, ",2.0000,0.5000,", ",2.0000,9.5000,"), true), 255,
         "Invalid tranche file %s: the tranche of sensitivity 99.00 on line 5 has minVQSLod 9.5000, the one of 90.00 "
         "on "
         "line 4 has 2.5000"},
        // The fixture has 15 such records already.
        {"calls without a recal record are counted",
         filterRun(edited(recal, "chr1\t131\t.\tN\t<VQSR>\t.\t.\tEND=131;VQSLOD=1.4194;culprit=FS\n", ""), tranches), 0,
         "Warning: Mixfilter: 16 SNP records of " + dataPath("mixfilter/calls.vcf.gz") +
             " have no record in the recal file %s and keep their FILTER\n"},
        // A bound on the model's size.
        {"--max_gaussians 1000000", trainRun(train, "1000000"), 1,
         "Mixscore: max_gaussians val 1000000 is out of range [1, 100]\n"},
    };
    for (const Case& c : cases) {
        // Names the row in each failure below, since the rows share the same lines of code.
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so that a file left by one run cannot count against the
        // next.
        TempDir dir;
        auto [args, input] = c.setup(dir);
        // Listed after the setup and before the run: the inputs and their indexes belong to the
        // expected entries, and whatever the run adds does not.
        const std::set<std::string> before = entries(dir.path());
        CommandResult r = runOlvex(args, {}, olvexBin());
        // Not fatal, so the message is still checked for this row and the remaining rows still
        // run.
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string message = c.message;
        // Replaces each %s in turn, as the tranche rows name their file twice. The loop ends
        // because a path in the temporary folder does not itself hold "%s".
        for (size_t at; (at = message.find("%s")) != std::string::npos;) message.replace(at, 2, input);
        // A row with an empty message passes here by itself, because an empty string is found at
        // position 0; such a row checks the exit status alone.
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << "\n" << r.err;
        // A failed run leaves nothing that could pass for a result.
        if (c.status != 0) {
            // Compares names, not contents: a new file or a vanished input is noticed, an input
            // rewritten in place is not.
            EXPECT_EQ(entries(dir.path()), before);
        }
    }
}

// A GVCF's layout is judged by whichever shard reads the records side by
// side: a record inside the reference block before it, or an allele given
// twice at a position, is named however small the shards, and the records
// a writer may split are read by every layout alike.
TEST(DamagedVcfRun, GvcfLayoutHeldWhateverTheShards) {
    ASSERT_TRUE(requireProgram("gzip"));
    const std::string gvcf = gunzipped("jointcall/a.g.vcf.gz");
    // Ends with the tab before the sample column, so that the same site can be joined with
    // different genotypes: `site + firstCall` is the record in the fixture, `site` with 1/1 its
    // contradiction.
    const std::string site = "chr1\t500\t.\tA\tG,<NON_REF>\t120.3\t.\tDP=22;MQ=60.00\tGT:AD:DP:GQ:PL\t";
    const std::string firstCall = "0/1:10,12,0:22:99:150,0,120,180,156,336\n";
    const struct {
        const char* name;
        // An empty message marks text that must be accepted; the loop then compares the records
        // between layouts where it would otherwise look for a fault.
        std::string text, message;
    } cases[] = {
        {"a record inside the block before it", edited(gvcf, "\tEND=1499\t", "\tEND=1600\t"),
         "chr1:1500 overlaps the reference block chr1:501-1600 before it\n"},
        {"a site given twice",
         edited(gvcf, site + firstCall, site + firstCall + site + "1/1:0,22,0:22:60:600,60,0,610,70,700\n"),
         "chr1:500 repeats the allele A>G of a record before it at the same position\n"},
        {"a second allele at a position",
         edited(
             gvcf, site + firstCall,
             site + firstCall +
                 "chr1\t500\t.\tA\tAT,<NON_REF>\t60\t.\tDP=22\tGT:AD:DP:GQ:PL\t0/1:12,10,0:22:60:60,0,90,99,99,99\n"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The edits were made before indexing, as they change the length of the text. One indexed
        // file serves the three layouts, so only the way it is read differs between them.
        const std::string path = indexedVcf(dir, "in.g.vcf", c.text);
        std::string firstOutput;
        int runs = 0;
        // One thread gives the reference result. The two other layouts use different
        // --traverse_param values, so that the shards are not cut at the same places and a pair of
        // neighbouring records split by one layout may stay together in the other.
        for (const std::vector<std::string>& layout : std::vector<std::vector<std::string>>{
                 {"-t", "1"}, {"-t", "8", "--traverse_param", "300/100"}, {"-t", "8", "--traverse_param", "457/61"}}) {
            // The first layout has two words and the others four, so index 3 exists only for the
            // longer ones; there it is the --traverse_param value.
            SCOPED_TRACE(layout.size() > 2 ? layout[3] : "one thread");
            std::vector<std::string> args = layout;
            // Each run writes its own file, out1.vcf to out3.vcf. With a shared name, an output
            // left by one layout could be mistaken for that of the next. The plain .vcf ending
            // lets the records be read back without unpacking.
            const std::string out = dir.file("out" + std::to_string(++runs) + ".vcf");
            // The literals are wrapped in std::string because a braced list in a range-for needs
            // elements of a single type, and the paths are strings already.
            for (const std::string& word : {std::string("-r"), simRef(), std::string("--algo"),
                                            std::string("Jointcall"), std::string("-v"), path, out})
                args.push_back(word);
            CommandResult r = runOlvex(args, {}, olvexBin());
            if (c.message.empty()) {
                // Fatal, unlike the status check for the faults below: the output is read next,
                // and there is none to compare after a failed run.
                ASSERT_EQ(r.status, 0) << r.err;
                std::string records;
                // Header lines are left out, so that only the records have to agree between the
                // layouts.
                for (const std::string& line : splitLines(readFile(out)))
                    if (line[0] != '#') records += line + "\n";
                // The first layout, with one thread, sets the expected records and is then
                // compared with itself; the two with eight threads are held to its result.
                if (firstOutput.empty()) firstOutput = records;
                EXPECT_EQ(records, firstOutput);
                // The checks below are for runs that must fail.
                continue;
            }
            EXPECT_EQ(r.status, 255) << r.err;
            // The position named must be the same in each layout: the fault is tied to the record
            // that contradicts the one before it, not to the shard that found it.
            const std::string message = "Corrupt vcf file " + path + ": record at " + c.message;
            EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << r.err;
            // The folder holds the outputs of several runs in turn, so the check asks for this
            // run's file alone and needs no list of entries.
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

// Known sites may differ from the reference: every such record is counted
// once, whether one thread reads the file or many threads read it in small
// shards (which read the records at their edges twice), and the first one
// named is the first in the file.
TEST(DamagedVcfRun, RefMismatchesCountedOnceWhateverTheShards) {
    ASSERT_TRUE(requireProgram("gzip"));
    // A REF base changed to one neither REF nor ALT has, in every fifth
    // record whose REF is one of A, C, G and T (an N matches anything).
    std::string calls;
    // `seen` counts the records that could be changed, `changed` those that were. The two differ
    // when every other base is already an ALT.
    int seen = 0, changed = 0;
    std::string first;
    for (const std::string& line : splitLines(gunzipped("metrics/calls.vcf.gz"))) {
        std::vector<std::string> cols = splitByChar(line, '\t');
        // The order of the conditions matters. The number of columns is tested before REF and ALT
        // are read, and ++seen comes last, so it counts only records that passed the rest: the
        // 5th, 10th, 15th of them are edited.
        if (line[0] != '#' && cols.size() > 4 && cols[3].size() == 1 &&
            std::string("ACGT").find(cols[3]) != std::string::npos && ++seen % 5 == 0) {
            const std::string was = cols[3];
            // No break, so the last base that fits wins. REF C with ALT A leaves G and T, and T is
            // kept. REF A with ALT C,G,T leaves none, and the record stays as it was.
            for (char b : std::string("ACGT"))
                if (b != was[0] && cols[4].find(b) == std::string::npos) cols[3] = std::string(1, b);
            // The increment is reached only if REF really changed, and the old value 0 marks the
            // first such record. Its text is built from the new REF and the old one, which relies
            // on the fixture's REF agreeing with the reference.
            if (cols[3] != was && changed++ == 0)
                first = cols[0] + ":" + cols[1] + " has REF " + cols[3] + " where the reference has " + was;
            // A tab goes before each column except the first, which is never empty in a record.
            // One base replaces one base, so positions, order and line lengths stay as they were.
            std::string joined;
            for (const std::string& c : cols) joined += (joined.empty() ? "" : "\t") + c;
            calls += joined + "\n";
            continue;
        }
        calls += line + "\n";
    }
    // Makes sure the test has enough to count: with few mismatches hardly any would fall on the
    // edge of a shard, where one could be counted twice. It also guarantees that `first` was
    // filled in.
    ASSERT_GT(changed, 50);
    TempDir dir;
    const std::string path = indexedVcf(dir, "calls.vcf", calls);
    // The number must match exactly, so a record read by two shards and counted in both would fail
    // the test, and so would a record of the fixture that differed from the reference before the
    // edits.
    const std::string warning = "Warning: vcf file " + path + " has " + std::to_string(changed) +
                                " records whose REF is not the reference's, the first at " + first + "\n";
    for (const std::vector<std::string>& layout : std::vector<std::vector<std::string>>{
             {"-t", "1"}, {"-t", "8", "--traverse_param", "300/100"}, {"-t", "8", "--traverse_param", "457/61"}}) {
        SCOPED_TRACE(layout.size() > 2 ? layout[3] : "one thread");
        std::vector<std::string> args = layout;
        // The layout options come first and the callgauge words follow, which keeps the output
        // last. The runs share the output name, since only their messages are compared.
        for (const std::string& word : callgauge(dir, path)) args.push_back(word);
        CommandResult r = runOlvex(args, {}, olvexBin());
        // A mismatch in known sites is no fault here: the run has to succeed and report it,
        // whereas the same kind of mismatch in a GVCF ends the run in the table above.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << "expected: " << warning << r.err;
        // Looks again from one character after the first hit, so a second warning, from another
        // shard for example, would be found. If there was no first hit, npos + 1 wraps to 0 and
        // the search finds nothing; the check before it has failed by then.
        EXPECT_EQ(r.err.find("whose REF", r.err.find("whose REF") + 1), std::string::npos) << r.err;
    }
}

}  // namespace DamagedVcfRun_test
