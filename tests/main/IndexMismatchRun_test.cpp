// Inputs whose index or reference is not the one of the file, through the
// executable: the run ends with a non-zero status naming both files and
// the likely cause (a stale index, another reference), never as a damaged
// data file, and leaves no output; a data file damaged after it was indexed
// is still worded as damage of the data file. Fixtures are made from the
// simulated BAM with samtools, bgzip and tabix.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "main/RunSupport.h"

namespace IndexMismatchRun_test {

namespace {

using namespace olvex::test;

// `text` with every character that means something in a regular
// expression escaped.
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The whole message of an index that does not match its file: `what` is a
// regular expression (numbers as \d+).
std::string mismatchMessage(const std::string& index, const std::string& data, const std::string& what) {
    return "Error: Index " + literal(index) + " does not match " + literal(data) + ": " + what +
           literal(" (is the index stale? rebuild it)") + "\n";
}

// The first line of standard error that begins "Error: ", with its line
// end.
std::string errorLine(const std::string& err) {
    size_t at = err.rfind("Error: ", 0) == 0 ? 0 : err.find("\nError: ");
    if (at == std::string::npos) return "";
    if (at > 0 || err[0] == '\n') ++at;
    const size_t end = err.find('\n', at);
    return err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// A bgzipped VCF of known sites across the simulated reference (a site
// every 40 bases, so that its data spans many blocks), indexed by tabix.
std::string knownSites(const TempDir& dir) {
    const std::string fasta = readFile(simRef());
    std::string vcf = "##fileformat=VCFv4.2\n";
    std::vector<std::pair<std::string, std::string>> contigs;
    for (size_t at = fasta.find('>'); at != std::string::npos;) {
        const size_t nameEnd = fasta.find_first_of(" \t\n", at);
        const size_t next = fasta.find('>', nameEnd);
        std::string bases = fasta.substr(nameEnd, next == std::string::npos ? std::string::npos : next - nameEnd);
        bases.erase(0, bases.find('\n') + 1);
        std::string clean;
        for (char b : bases)
            if (b != '\n') clean += b;
        contigs.emplace_back(fasta.substr(at + 1, nameEnd - at - 1), clean);
        at = next;
    }
    for (const auto& [name, bases] : contigs)
        vcf += "##contig=<ID=" + name + ",length=" + std::to_string(bases.size()) + ">\n";
    vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& [name, bases] : contigs)
        for (size_t pos = 40; pos <= bases.size(); pos += 40) {
            const char b = char(std::toupper(static_cast<unsigned char>(bases[pos - 1])));
            vcf += name + "\t" + std::to_string(pos) + "\t.\t" + b + "\t" + (b == 'A' ? "C" : "A") + "\t.\t.\t.\n";
        }
    const std::string path = dir.file("known.vcf.gz");
    writeFile(dir.file("known.vcf"), vcf);
    runOk({"bgzip", "-f", dir.file("known.vcf")});
    runOk({"tabix", "-p", "vcf", path});
    return path;
}

struct Inputs {
    std::vector<std::string> args;  // before the output
    std::string message;            // the first error line, a regular expression
    int status = 255;
};

}  // namespace

TEST(IndexMismatchRun, NamedAsSuchWhileDamageStaysDamage) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    const std::string ref = simRef();
    auto depth = [&](const std::string& input, const std::string& interval) {
        return std::vector<std::string>{"-r", ref, "-i", input, "--interval", interval, "--algo", "Depthgauge"};
    };
    ASSERT_TRUE(requireProgram("tabix"));
    const std::string known = knownSites(dir);
    auto recal = [&](const std::string& vcf) {
        return std::vector<std::string>{"-r",           ref,      "-i",        simBam(), "--interval",
                                        "chr1:1-20000", "--algo", "Phredmend", "-k",     vcf};
    };
    const struct {
        const char* name;
        std::function<Inputs()> setup;
    } cases[] = {
        {"BAM recompressed, the old index beside it",
         [&] {
             const std::string bam = dir.file("lvl0.bam");
             runOk({"samtools", "view", "-b", "--output-fmt-option", "level=0", "-o", bam, simBam()});
             writeFile(bam + ".bai", readFile(simBam() + ".bai"));
             return Inputs{depth(bam, "chr1:20000-22000"),
                           mismatchMessage(bam + ".bai", bam, R"(offset \d+ is not the start of a block)")};
         }},
        {"complete BAM shorter than what its index points at",
         [&] {
             const std::string bam = dir.file("chr1only.bam");
             runOk({"samtools", "view", "-b", "-o", bam, simBam(), "chr1"});
             writeFile(bam + ".bai", readFile(simBam() + ".bai"));
             return Inputs{depth(bam, "chr3:10000-12000"),
                           mismatchMessage(bam + ".bai", bam, R"(offset \d+ lies past the end of the data)")};
         }},
        {"BAM index of a file with other contigs",
         [&] {
             const std::string bam = dir.file("other.bam");
             writeFile(bam, readFile(simBam()));
             writeFile(dir.file("one.sam"), "@SQ\tSN:c1\tLN:1000\nr\t0\tc1\t1\t0\t4M\t*\t0\t0\tACGT\t*\n");
             runOk({"samtools", "view", "-b", "-o", dir.file("one.bam"), dir.file("one.sam")});
             runOk({"samtools", "index", dir.file("one.bam")});
             writeFile(bam + ".bai", readFile(dir.file("one.bam.bai")));
             return Inputs{
                 depth(bam, "chr1:20000-22000"),
                 mismatchMessage(bam + ".bai", bam, literal("the index lists 1 contigs, the file's header 3")), 1};
         }},
        {"BAM cut after it was indexed: damage",
         [&] {
             const std::string bam = dir.file("cut.bam"), whole = readFile(simBam());
             // Whole blocks up to half of the file, no end-of-file marker.
             size_t cut = 0;
             while (cut < whole.size() / 2) cut += size_t(uint8_t(whole[cut + 16]) | uint8_t(whole[cut + 17]) << 8) + 1;
             writeFile(bam, whole.substr(0, cut));
             writeFile(bam + ".bai", readFile(simBam() + ".bai"));
             return Inputs{depth(bam, "chr3:10000-12000"),
                           literal("Error: Failed to read " + bam +
                                   ": its index points past the end of the data; the file is probably truncated\n")};
         }},
        {"bgzipped VCF recompressed, the old .tbi beside it",
         [&] {
             const std::string vcf = dir.file("stale.vcf.gz");
             runOk({"sh", "-c", "bgzip -d -c '" + known + "' | bgzip -l 0 -c > '" + vcf + "'"});
             writeFile(vcf + ".tbi", readFile(known + ".tbi"));
             return Inputs{recal(vcf), mismatchMessage(vcf + ".tbi", vcf, R"(offset \d+ is not the start of a block)"),
                           1};
         }},
        {"bgzipped VCF cut after it was indexed: damage",
         [&] {
             const std::string vcf = dir.file("cut.vcf.gz"), whole = readFile(known);
             size_t cut = 0;
             while (cut < whole.size() / 2) cut += size_t(uint8_t(whole[cut + 16]) | uint8_t(whole[cut + 17]) << 8) + 1;
             writeFile(vcf, whole.substr(0, cut));
             writeFile(vcf + ".tbi", readFile(known + ".tbi"));
             return Inputs{recal(vcf),
                           literal("Error: Failed to read vcf file " + vcf +
                                   ": its index points past the end of the data; the file is probably truncated\n"),
                           1};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Inputs s = c.setup();
        std::vector<std::string> args = s.args;
        const std::string out = dir.file("out.txt");
        args.push_back(out);
        const CommandResult r = runOlvex(args, {}, olvexBin());
        EXPECT_EQ(r.status, s.status) << r.err;
        EXPECT_TRUE(std::regex_match(errorLine(r.err), std::regex(s.message))) << "expected: " << s.message << "\n"
                                                                               << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// A CRAM read with a reference other than the one it was written against
// (its @SQ M5) names the reference, the contig and the CRAM before any slice
// decodes; the other contigs read as they are, and ignore_md5 reads anyway.
// A stale .crai is named as such.
TEST(IndexMismatchRun, CramWithAnotherReferenceOrAStaleCrai) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string ref = simRef(), cram = dir.file("sim.cram");
    runOk({"samtools", "view", "--no-PG", "-C", "-T", ref, "-o", cram, simBam()});
    runOk({"samtools", "index", cram});
    // The reference with a few bases of chr1 changed.
    std::string fasta = readFile(ref);
    const size_t chr1 = fasta.find('\n', fasta.find(">chr1")) + 1;
    for (size_t at : {chr1 + 100, chr1 + 2000, chr1 + 5000}) fasta[at] = fasta[at] == 'A' ? 'C' : 'A';
    const std::string alt = dir.file("alt.fa");
    writeFile(alt, fasta);
    runOk({"samtools", "faidx", alt});
    auto m5 = [](const std::string& text, const std::string& contig) {
        const size_t sq = text.find("SN:" + contig + "\t");
        const size_t tag = text.find("M5:", sq);
        return text.substr(tag + 3, 32);
    };
    const std::string headerM5 = m5(runOk({"samtools", "view", "-H", cram}), "chr1");
    const std::string altM5 = m5(runOk({"samtools", "dict", alt}), "chr1");
    ASSERT_NE(headerM5, altM5);

    // The same reads in smaller slices: the old .crai's offsets no longer
    // start its containers.
    const std::string resliced = dir.file("resliced.cram");
    runOk({"samtools", "view", "--no-PG", "-C", "-T", ref, "--output-fmt-option", "seqs_per_slice=300", "-o", resliced,
           simBam()});
    writeFile(resliced + ".crai", readFile(cram + ".crai"));

    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;  // the first error line, a regular expression; "" for none
    } cases[] = {
        {"another reference",
         {"-r", alt, "-i", cram, "--interval", "chr1:1000-3000"},
         255,
         literal("Error: Reference " + alt + " differs from the one cram file " + cram +
                 " was written against: contig chr1 has MD5 " + altM5 + " in the reference, " + headerM5 +
                 " in the cram file's header (@SQ M5)\n")},
        {"another reference, a contig it does not change",
         {"-r", alt, "-i", cram, "--interval", "chr2:1000-3000"},
         0,
         ""},
        {"another reference, ignore_md5",
         {"-r", alt, "-i", cram, "--interval", "chr1:1000-3000", "--cram_read_options", "ignore_md5=1"},
         0,
         ""},
        {"a stale .crai",
         {"-r", ref, "-i", resliced, "--interval", "chr2:100000-102000"},
         255,
         mismatchMessage(resliced + ".crai", resliced,
                         R"((offset \d+ is not the start of a container|the container at offset \d+ has no slice at )"
                         R"(byte \d+|the slice at offset \d+ holds .*))")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        const std::string out = dir.file("out.txt");
        for (const char* a : {"--algo", "Depthgauge"}) args.push_back(a);
        args.push_back(out);
        const CommandResult r = runOlvex(args, {}, olvexBin());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(std::regex_match(errorLine(r.err), std::regex(c.message))) << "expected: " << c.message << "\n"
                                                                                   << r.err;
            EXPECT_EQ(r.err.find("md5sum reference mismatch"), std::string::npos) << r.err;
            EXPECT_NE(access(out.c_str(), F_OK), 0);
        }
        unlink(out.c_str());
    }
}

}  // namespace IndexMismatchRun_test
