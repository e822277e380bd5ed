// Indel realignment through the shipped executable: construction refusals
// with their exact texts, the realignment targets that known sites and reads
// make (read back from the position-mark and target traces), the
// streaming pass over the simulated pairs, held against the input through
// samtools and picard, and the realignment of reads around planted indels
// (samtools calmd and mpileup), its selection rules and its layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/preprocess/Indelshift.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace Indelshift_test {

using namespace olvex::test;

namespace {

// Empty fields are kept, so n separators give n + 1 parts and a text without the separator comes
// back as one part. The fixed column numbers used on SAM, VCF and pileup lines depend on this.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + 1)
        out.push_back(text.substr(at, next - at));
    out.push_back(text.substr(at));
    return out;
}

// compare clamps the length to what s holds, so an s shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A 600-base chr1 (and its .fai) without long repeats.
std::string writeReference(const TempDir& dir) {
    std::string seq;
    // The fixed seed gives the same sequence on each run, which keeps positions and alignments in
    // the tests reproducible.
    uint32_t x = 12345;
    for (int i = 0; i < 600; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 and 17 pick the base because the lowest bits of a generator modulo 2^32 repeat
        // after a few steps; bits 0 and 1 alone would give a four-base repeat.
        seq += "ACGT"[(x >> 16) & 3];
    }
    std::string text = ">chr1\n";
    // faidx needs sequence lines of equal length (the last may be shorter); 600 bases make ten
    // full lines of 60.
    for (size_t i = 0; i < seq.size(); i += 60) text += seq.substr(i, 60) + "\n";
    const std::string path = dir.file("ref.fa");
    writeFile(path, text);
    runOk({"samtools", "faidx", path});
    return path;
}

// Records "NAME FLAG POS MAPQ CIGAR" (1-based POS, unpaired), bases and
// qualities filled in; sorted and indexed with samtools.
std::string writeBam(const TempDir& dir, const std::vector<std::string>& records) {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:600\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n";
    for (const std::string& r : records) {
        std::vector<std::string> f = split(r, ' ');
        int len = 0;
        // A cigar word holds the operation in its low 4 bits and the length above them. M (0), I
        // (1) and S (4) use up read bases, so SEQ gets 8 bases for 4M2D4M and 10 for 4M2I4M. A
        // length that disagreed with the cigar would make samtools reject the record.
        for (uint32_t c : cigarFromText(f[4]))
            if ((c & 0xf) == 0 || (c & 0xf) == 1 || (c & 0xf) == 4) len += int(c >> 4);
        sam += f[0] + "\t" + f[1] + "\tchr1\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t*\t0\t0\t" +
               std::string(size_t(len), 'A') + "\t" + std::string(size_t(len), 'I') + "\tRG:Z:rg1\n";
    }
    writeFile(dir.file("in.sam"), sam);
    const std::string bam = dir.file("in.bam");
    // Sorting lets callers list reads in any order; the index below needs coordinate order.
    runOk({"samtools", "sort", "-o", bam, dir.file("in.sam")});
    runOk({"samtools", "index", bam});
    return bam;
}

// Data lines "CHROM POS ID REF ALT", bgzipped and indexed with tabix.
std::string writeKnownSites(const TempDir& dir, const std::string& name, const std::vector<std::string>& records,
                            int contigLength = 600) {
    // The length in the contig line is a parameter so that a caller can declare one that disagrees
    // with the 600 bases of the reference.
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(contigLength) +
                      ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) {
        // Fields are parted by single spaces, so none may contain one. The records are written in
        // the order given and tabix needs them sorted by position.
        std::vector<std::string> f = split(r, ' ');
        vcf += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t.\tPASS\t.\n";
    }
    const std::string plain = dir.file(name);
    writeFile(plain, vcf);
    // bgzip replaces the plain file with name.gz, which is why the returned path has that suffix;
    // -f lets both tools overwrite earlier results.
    runOk({"bgzip", "-f", plain});
    runOk({"tabix", "-f", "-p", "vcf", plain + ".gz"});
    return plain + ".gz";
}

// Each case runs the executable in a process of its own and compares the exit status and one whole
// line of stderr. The contig list, the interval lists and the output argument are each varied
// while the rest of the command stays valid, so the expected text has a single cause.
TEST(Indelshift, ConstructionRefusalsWithTheirTexts) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string ref = writeReference(dir);
    const std::string bam = writeBam(dir, {"r1 0 10 60 8M"});
    // The header declares 900 bases for chr1 where the reference has 600. The record itself would
    // fit either length, so the refusal comes from the contig line.
    const std::string badSites = writeKnownSites(dir, "long.vcf", {"chr1 5 . A C"}, 900);
    // chrX is absent from the reference, whereas the empty list next to it is refused with the
    // same text as a file that does not exist.
    writeFile(dir.file("other.bed"), "chrX\t10\t20\n");
    writeFile(dir.file("empty.bed"), "");
    const std::string out = dir.file("out.bam");
    struct Case {
        std::vector<std::string> env;  // "NAME=VALUE" before the executable
        // These words go before --algo and those of segment after the algorithm's name, which
        // decides whether the program or Indelshift receives them.
        std::vector<std::string> options;
        std::vector<std::string> segment;
        std::string error;  // empty: the run succeeds
    } cases[] = {
        {{}, {"-r", ref, "-i", bam, "--interval", "chr1:1-300"}, {out}, "Indelshift: interval is not supported"},
        {{"dbglevel=0"}, {"-r", ref, "-i", bam, "--interval", "chr1:1-300"}, {out}, ""},
        {{},
         {"-r", ref, "-i", bam},
         {"-k", badSites, out},
         "Indelshift: Contigs in vcf " + badSites + " are not compatible with reference"},
        {{},
         {"-r", ref, "-i", bam},
         {"--interval_list", dir.file("none.bed"), out},
         "Indelshift: Failed to load interval list " + dir.file("none.bed")},
        {{},
         {"-r", ref, "-i", bam},
         {"--interval_list", dir.file("empty.bed"), out},
         "Indelshift: Failed to load interval list " + dir.file("empty.bed")},
        {{},
         {"-r", ref, "-i", bam},
         {"--interval_list", dir.file("other.bed"), out},
         "Indelshift: the contig lists in target list and reference file are not matched"},
        {{}, {"-r", ref, "-i", bam}, {}, "Indelshift: missing output file"},
        {{}, {"-r", ref, "-i", bam}, {out, out + "2"}, "Indelshift: extra argument after output"},
        {{}, {"-r", ref, "-i", bam}, {"--no_such", out}, "Indelshift: unknown option"},
        {{}, {"-i", bam}, {out}, "Error: Indelshift: Missing reference"},
        {{}, {"-r", ref}, {out}, "Error: Indelshift: Missing bam input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.empty() ? "succeeds" : c.error);
        // A dbglevel inherited from the caller's environment would change the first case, so it is
        // removed before the case's own assignments are added. The first two cases differ in this
        // variable alone: --interval is refused without it and accepted once it is set, even to 0.
        std::vector<std::string> argv = {"env", "-u", "dbglevel"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(olvexBin());
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--algo");
        argv.push_back("Indelshift");
        argv.insert(argv.end(), c.segment.begin(), c.segment.end());
        CommandResult r = run(argv);
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        // The text has to equal a complete line of stderr, while other lines may stand around it.
        // A longer or reworded message therefore fails.
        std::vector<std::string> lines = splitLines(r.err);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.error), lines.end()) << r.err;
    }
}

// The mark, target and due-target trace lines (dbglevel 0x1c), without the
// per-base farthest-position updates of covering reads.
std::vector<std::string> targetTrace(const std::string& err) {
    std::vector<std::string> out;
    // Matching lines keep their order, because the expected lists are compared element by element.
    // The spelling farestPos is that of the trace and has to stay, or the per-base updates would
    // slip through the filter.
    for (const std::string& l : splitLines(err))
        if ((startsWith(l, "locus:") || startsWith(l, "Event:") || startsWith(l, "chr1:")) &&
            l.find("update farestPos") == std::string::npos)
            out.push_back(l);
    return out;
}

TEST(Indelshift, TargetsFromKnownSitesAndReads) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    // A deletion after base 305 and an insertion after base 404 (1-based),
    // in reads of mapping quality 60.
    const std::string del = "rdel 0 301 60 4M2D4M", ins = "rins 0 401 60 4M2I4M";
    // The farthest position comes from the reads or from the site itself. A read 8M at 97 ends at
    // 104, which is what the SNP at 101 reports; with 12M it ends at 108. The deletion ACG to A at
    // 201 has a REF of three bases, so 201 to 203 are marked and the read at 400 adds nothing. The
    // lines beginning with chr1: show neighbouring targets merged, here 201, 202 and 203 into
    // 201-203.
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<std::string> knownSites;
        std::vector<std::string> segment;  // extra algo options; "{bed}" names the interval list
        // The complete filtered trace in order; an empty list demands that the run marks nothing
        // and makes no target.
        std::vector<std::string> expected;
    } cases[] = {
        {"a known insertion marks its first base; stop = start + 1",
         {"cover 0 400 60 8M"},
         {"chr1 101 ins1 A AT"},
         {},
         {"locus:101 set insert by event ins1 farestPos=101",
          "locus:chr1:101-102 indel:t point:f insertion:t farestPos:101", "Event: start=101 stop=102 farestPos:101",
          "chr1:101-102"}},
        {"a known deletion marks each base of REF",
         {"cover 0 400 60 8M"},
         {"chr1 201 del1 ACG A"},
         {},
         {"locus:201 set indel by event del1 farestPos=203", "locus:202 set indel by event del1 farestPos=203",
          "locus:203 set indel by event del1 farestPos=203",
          "locus:chr1:201-201 indel:t point:f insertion:f farestPos:203", "Event: start=201 stop=201 farestPos:203",
          "locus:chr1:202-202 indel:t point:f insertion:f farestPos:203", "Event: start=202 stop=202 farestPos:203",
          "locus:chr1:203-203 indel:t point:f insertion:f farestPos:203", "Event: start=203 stop=203 farestPos:203",
          "chr1:201-203"}},
        {"a read deletion marks each deleted base, a read insertion the base before it",
         {del, ins},
         {},
         {},
         {"locus:305 set del by read rdel farestPos=310", "locus:306 set del by read rdel farestPos=310",
          "locus:404 set insertion by read rins farestPos=408",
          "locus:chr1:305-305 indel:t point:f insertion:f farestPos:310", "Event: start=305 stop=305 farestPos:310",
          "locus:chr1:306-306 indel:t point:f insertion:f farestPos:310", "Event: start=306 stop=306 farestPos:310",
          "locus:chr1:404-405 indel:t point:f insertion:t farestPos:408", "Event: start=404 stop=405 farestPos:408",
          "chr1:305-306", "chr1:404-405"}},
        {"a lone known SNP under a read makes a point-only target, never due",
         {"cover 0 97 60 8M"},
         {"chr1 101 snp1 A C"},
         {},
         {"locus:101 set point event by event snp1", "locus:chr1:101-101 indel:f point:t insertion:f farestPos:104",
          "Event: start=-1 stop=-1 farestPos:104"}},
        {"a second point event within 10 bases gives the target a span",
         {"cover 0 97 60 12M"},
         {"chr1 101 snp1 A C", "chr1 106 snp2 G T"},
         {},
         {"locus:101 set point event by event snp1", "locus:106 set point event by event snp2",
          "locus:chr1:101-101 indel:f point:t insertion:f farestPos:108", "Event: start=-1 stop=-1 farestPos:108",
          "locus:chr1:106-106 indel:f point:t insertion:f farestPos:108", "Event: start=-1 stop=-1 farestPos:108",
          "chr1:101-106"}},
        {"a known SNP without covering reads marks a point but makes no target",
         {"cover 0 400 60 8M"},
         {"chr1 101 snp1 A C"},
         {},
         {"locus:101 set point event by event snp1"}},
        {"symbolic and breakend ALTs mark nothing",
         {"cover 0 148 60 20M"},
         {"chr1 151 sv1 A <DEL>", "chr1 156 bnd1 A A[chr1:300[", "chr1 161 bnd2 A ]chr1:300]A"},
         {},
         {}},
        {"an interval list limits targets, not marks",
         {del, ins},
         {},
         {"--interval_list", "{bed}"},
         {"locus:305 set del by read rdel farestPos=310", "locus:306 set del by read rdel farestPos=310",
          "locus:404 set insertion by read rins farestPos=408",
          "locus:chr1:404-405 indel:t point:f insertion:t farestPos:408", "Event: start=404 stop=405 farestPos:408",
          "chr1:404-405"}},
        {"MAPQ 0, duplicate, secondary and unmapped reads mark nothing",
         {"mq0 0 301 0 4M2D4M", "dup 1024 301 60 4M2D4M", "sec 256 301 60 4M2D4M", "unm 4 301 0 4M2D4M"},
         {},
         {},
         {}},
    };
    TempDir dir;
    const std::string ref = writeReference(dir);
    // BED starts are 0-based and ends exclusive, so this covers the 1-based bases 400 to 450: it
    // holds the insertion target 404-405 and leaves out the deletion target 305-306.
    writeFile(dir.file("targets.bed"), "chr1\t399\t450\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case keeps the fixed names in.bam, known.vcf and out.bam from
        // colliding between cases; the reference and the interval list are shared.
        TempDir caseDir;
        const std::string bam = writeBam(caseDir, c.reads);
        // The second run reuses this vector and overwrites element 1 (dbglevel) and the last
        // element (the output), so both have to keep their places. The value 28 is 0x1c.
        std::vector<std::string> argv = {"env", "dbglevel=28", olvexBin(), "-r",        ref,
                                         "-i",  bam,           "--algo",   "Indelshift"};
        if (!c.knownSites.empty()) {
            argv.push_back("-k");
            argv.push_back(writeKnownSites(caseDir, "known.vcf", c.knownSites));
        }
        // The path of the interval list is known only at run time, so the table holds the word
        // {bed} and it is replaced here.
        for (const std::string& w : c.segment) argv.push_back(w == "{bed}" ? dir.file("targets.bed") : w);
        argv.push_back(caseDir.file("out.bam"));
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(targetTrace(r.err), c.expected) << r.err;
        // Without the mark lines (0x10) the marks are made another way; the
        // targets and their farthest positions stay the same.
        argv[1] = "dbglevel=8";
        // The second run writes elsewhere because out.bam of the first is still read for the
        // record comparison below.
        argv.back() = caseDir.file("quiet.bam");
        CommandResult quiet = run(argv);
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        // Mark lines have a number directly after "locus:" while target lines have the contig, so
        // the prefix "locus:chr" selects the targets. The merged chr1: lines are left out of this
        // comparison.
        auto targetLines = [](const std::string& err) {
            std::vector<std::string> out;
            for (const std::string& l : splitLines(err))
                if (startsWith(l, "locus:chr") || startsWith(l, "Event:")) out.push_back(l);
            return out;
        };
        EXPECT_EQ(targetLines(quiet.err), targetLines(r.err));
        // The output holds the input's records (one position sorts by
        // strand and name in the output), except the reads realigned (those
        // with OC), which appear once each.
        std::vector<std::string> got, want, realigned;
        for (const std::string& l : splitLines(samtoolsView({caseDir.file("out.bam")}))) {
            // A realigned read has a new position or cigar and cannot equal its input line, so
            // only its name is kept for comparison.
            if (l.find("\tOC:Z:") == std::string::npos)
                got.push_back(l);
            else
                realigned.push_back(l.substr(0, l.find('\t')));
        }
        // Input lines are dropped by name, which suffices because the read names within a case are
        // unique.
        for (const std::string& l : splitLines(samtoolsView({bam})))
            if (std::find(realigned.begin(), realigned.end(), l.substr(0, l.find('\t'))) == realigned.end())
                want.push_back(l);
        // A set drops repeats, so equal sizes prove that no realigned read was written twice.
        EXPECT_EQ(std::set<std::string>(realigned.begin(), realigned.end()).size(), realigned.size());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// One SAM record split into its columns.
struct SamRecord {
    // Columns as in SAM, counted from 0: name, flag, contig, position, mapping quality, cigar,
    // mate contig, mate position, insert size, bases, qualities. Optional tags start at index 11.
    std::vector<std::string> f;
    std::string tag(const std::string& name) const {
        // A tag reads like NM:i:5, so the value starts after the five characters of name, type and
        // colons. An absent tag gives an empty string, which the tests use as the sign that a tag
        // was not written.
        for (size_t i = 11; i < f.size(); ++i)
            if (startsWith(f[i], name + ":")) return f[i].substr(5);
        return "";
    }
    int flag() const { return std::stoi(f[1]); }
    int pos() const { return std::stoi(f[3]); }
    // The 1-based position of the 5' end.
    int fivePrime() const {
        // A forward read starts at its leftmost position. A reverse read (flag 16) starts at its
        // rightmost reference base: at position 100 with 4M2D4M the span is 10 and the result 109.
        // Clipped bases are not added in either case.
        if (!(flag() & 16)) return pos();
        int span = 0;
        for (uint32_t c : cigarFromText(f[5])) {
            uint32_t op = c & 0xf;
            // The operations that advance along the reference are M, D, N, = and X; insertions and
            // clips leave the span unchanged.
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) span += int(c >> 4);
        }
        return pos() + span - 1;
    }
    // The line without MC and MQ tags and with TLEN blanked (and PNEXT, for
    // a read whose mate moved); of a realigned read only its name, flag,
    // bases and qualities.
    std::string key(bool mateMoved = false, bool realigned = false) const {
        // The trailing word keeps such a key from equalling a full-line key, so a record has to be
        // classed as realigned on both sides to match.
        if (realigned) return f[0] + "\t" + f[1] + "\t" + f[9] + "\t" + f[10] + "\trealigned";
        std::string k;
        for (size_t i = 0; i < f.size(); ++i) {
            // Only indices from 11 on are tested, so a read name that begins with MC: or MQ: is
            // not mistaken for a tag.
            if (i >= 11 && (startsWith(f[i], "MC:") || startsWith(f[i], "MQ:"))) continue;
            k += (i == 8 || (i == 7 && mateMoved) ? std::string("*") : f[i]) + "\t";
        }
        return k;
    }
};

std::vector<SamRecord> records(const std::string& sam) {
    std::vector<SamRecord> out;
    // Header lines are skipped, so the output of samtools calmd, which carries a header, can be
    // read like that of a plain view. The order of the records is kept.
    for (const std::string& l : splitLines(sam))
        if (!l.empty() && l[0] != '@') out.push_back({split(l, '\t')});
    return out;
}

// The simulated pairs with their known indels: every layout writes the same
// reads, each input read once; reads not realigned change only in the mate
// fields the fixer writes, which agree with the mate's written cigar and
// mapping quality.
TEST(Indelshift, SimulatedPairsPassThroughWithFixedMates) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    ASSERT_TRUE(requireProgram("picard-tools"));
    TempDir dir;
    const std::string known = dir.file("known.vcf");
    // bgzip consumes its input file, so a copy is compressed and the shared test data stays as it
    // is.
    writeFile(known, readFile(dataPath("sim/sim.mutations.vcf")));
    runOk({"bgzip", "-f", known});
    runOk({"tabix", "-p", "vcf", known + ".gz"});
    const std::string input = dataPath("sim/sim.bam");
    // Two thread counts, and eight threads again with another traverse_param. The first layout's
    // output is the one examined in detail further down; the others have to equal it.
    const std::vector<std::vector<std::string>> layouts = {
        {"-t", "8"}, {"-t", "1"}, {"-t", "8", "--traverse_param", "100000"}};
    std::string first;
    for (size_t i = 0; i < layouts.size(); ++i) {
        const std::string out = dir.file("out" + std::to_string(i) + ".bam");
        std::vector<std::string> argv = {olvexBin()};
        argv.insert(argv.end(), layouts[i].begin(), layouts[i].end());
        // The capital words stand in for paths computed at run time, since this list holds plain
        // literals. Each replace swaps whole elements equal to the word, so options are not
        // touched.
        for (const char* w : {"-r", "REF", "-i", "IN", "--algo", "Indelshift", "-k", "KNOWN", "OUT"}) argv.push_back(w);
        std::replace(argv.begin(), argv.end(), std::string("REF"), dataPath("sim/ref.fa"));
        std::replace(argv.begin(), argv.end(), std::string("IN"), input);
        std::replace(argv.begin(), argv.end(), std::string("KNOWN"), known + ".gz");
        std::replace(argv.begin(), argv.end(), std::string("OUT"), out);
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // samtools refuses to index a BAM that is not in coordinate order, so success here is the
        // check that the output is sorted.
        CommandResult idx = run({"samtools", "index", out, dir.file("check.bai")});
        EXPECT_EQ(idx.status, 0) << idx.err;
        std::string text = samtoolsView({out});
        // Comparing inside EXPECT_TRUE keeps a failure from printing both complete outputs, which
        // EXPECT_EQ would do.
        if (i == 0)
            first = text;
        else
            EXPECT_TRUE(text == first) << "layout " << i << " differs from the first";
    }

    // The maps below hold pointers into these two vectors, so neither may grow or be reordered
    // while the maps are in use.
    std::vector<SamRecord> in = records(samtoolsView({input}));
    std::vector<SamRecord> out = records(first);
    ASSERT_EQ(out.size(), in.size());
    std::vector<std::string> inKeys, outKeys;
    std::map<std::pair<std::string, int>, const SamRecord*> primary;  // (name, first/second) -> input record
    std::map<std::pair<std::string, int>, const SamRecord*> written;  // primary output records
    // 0x900 joins the secondary (0x100) and supplementary (0x800) bits, so a read end is
    // represented by its primary record. 0xC0 keeps the two bits that tell first from second in
    // the pair.
    for (const SamRecord& r : out)
        if (!(r.flag() & 0x900)) written[{r.f[0], r.flag() & 0xC0}] = &r;
    std::map<std::pair<std::string, int>, const SamRecord*> byFlag;  // every output record
    // The key is the whole flag, which lets secondary and supplementary records be found too; of
    // two records with equal name and flag the later one stays.
    for (const SamRecord& r : out) byFlag[{r.f[0], r.flag()}] = &r;
    for (const SamRecord& r : in) {
        // The exclusive or turns first (0x40) into second (0x80) and back. An unpaired read, with
        // neither bit, looks for 0xC0 and finds no mate.
        auto mate = written.find({r.f[0], (r.flag() & 0xC0) ^ 0xC0});
        auto self = byFlag.find({r.f[0], r.flag()});
        // What to blank in an input line depends on what happened in the output: the mate's OP tag
        // says that it moved, the record's own OC tag that it was realigned. The output keys below
        // follow the same rule, so both sides leave out the same columns.
        inKeys.push_back(r.key(mate != written.end() && !mate->second->tag("OP").empty(),
                               self != byFlag.end() && !self->second->tag("OC").empty()));
        if (!(r.flag() & 0x900)) primary[{r.f[0], r.flag() & 0xC0}] = &r;
    }
    // Multisets count repeats, so a read lost and another written twice cannot cancel out.
    std::multiset<std::pair<std::string, int>> inNames, outNames;
    for (const SamRecord& r : in) inNames.insert({r.f[0], r.flag()});
    int fixed = 0;
    for (const SamRecord& r : out) {
        auto mate = written.find({r.f[0], (r.flag() & 0xC0) ^ 0xC0});
        const bool mateMoved = mate != written.end() && !mate->second->tag("OP").empty();
        outKeys.push_back(r.key(mateMoved, !r.tag("OC").empty()));
        outNames.insert({r.f[0], r.flag()});
        // The mate position was blanked in the keys for these records, so its value is checked
        // here against the position the mate was written with.
        if (mateMoved) {
            EXPECT_EQ(r.f[7], mate->second->f[3]) << r.f[0];
        }
        const std::string mq = r.tag("MQ");
        // A record without MQ did not get its mate fields from the fixer, and one without a
        // written primary mate has nothing to compare with. Both are left to the key comparison.
        if (mq.empty() || mate == written.end()) continue;
        ++fixed;
        const SamRecord& m = *mate->second;
        // A mate without an alignment has the cigar *, and then no MC tag is expected, which tag()
        // reports as an empty string.
        EXPECT_EQ(r.tag("MC"), m.f[5] == "*" ? "" : m.f[5]) << r.f[0];
        EXPECT_EQ(mq, m.f[4]) << r.f[0];
        const SamRecord* self = primary.at({r.f[0], r.flag() & 0xC0});
        // Two mapped ends of a pair on one contig whose 5' ends fall on the same base form a case
        // of their own: the insert size is 1 or -1, and either sign is accepted.
        const bool coincide = r.fivePrime() == m.fivePrime() && r.f[6] == "=" && !(r.flag() & 4) && !(m.flag() & 4);
        if (coincide) {
            EXPECT_EQ(std::abs(std::stoi(r.f[8])), 1) << r.f[0];
        } else if (!r.tag("OC").empty() || !m.tag("OC").empty()) {
            // A realigned end: the insert size follows the written 5' ends.
            const int d = m.fivePrime() - r.fivePrime();
            // The insert size counts both end bases and is signed by direction. With 5' ends at
            // 100 and 299 the difference is 199, so the left record holds 200 and the right one
            // -200.
            EXPECT_EQ(std::stoi(r.f[8]), d >= 0 ? d + 1 : d - 1) << r.f[0];
        } else {
            // With neither end realigned, the insert size has to be the one the input gave to the
            // primary record of this end.
            EXPECT_EQ(r.f[8], self->f[8]) << r.f[0];
        }
    }
    // Guards the loop above: if hardly any record carried MQ, its checks would be skipped and the
    // test would pass without having tested the fixer.
    EXPECT_GT(fixed, int(in.size()) / 2);
    EXPECT_TRUE(inNames == outNames);
    std::sort(inKeys.begin(), inKeys.end());
    std::sort(outKeys.begin(), outKeys.end());
    EXPECT_TRUE(inKeys == outKeys);

    // picard finds nothing in the output that it does not find in the input.
    auto validate = [&](const std::string& bam) {
        // ValidateSamFile exits with a nonzero status when it finds errors, so the status is
        // ignored and the summary is read instead.
        CommandResult v = run(picardTools(
            {"ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "VERBOSITY=ERROR", "IGNORE=MISSING_PLATFORM_VALUE"}));
        std::set<std::string> errors;
        // A summary line has the error type, a tab and a count. Cutting at the tab compares the
        // types alone, so a different number of the same error is accepted.
        for (const std::string& l : splitLines(v.out))
            if (startsWith(l, "ERROR:")) errors.insert(l.substr(0, l.find('\t')));
        return errors;
    };
    // The input is validated only when the output shows errors.
    std::set<std::string> outErrors = validate(dir.file("out0.bam"));
    std::set<std::string> inErrors = outErrors.empty() ? outErrors : validate(input);
    for (const std::string& e : outErrors) EXPECT_TRUE(inErrors.count(e)) << e;
}

// Pairs simulated from a copy of the reference with 4-base deletions and
// 2-base insertions planted in repeats, aligned to the original with bwa
// (indelshift_sim.py); built once per test binary.
struct RealignFixture {
    // The directory is a member, so the simulated files exist as long as the fixture does.
    TempDir dir;
    std::string error;
    RealignFixture() {
        CommandResult r =
            run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/preprocess/indelshift_sim.py", dir.path(), "16"});
        // gtest's ASSERT macros cannot be used in a constructor, so a failure is stored as text
        // for the tests to check before they use the paths. A script that fails silently still
        // gets a message, because an empty error means success.
        if (r.status != 0) error = r.err.empty() ? "indelshift_sim.py failed" : r.err;
    }
    std::string ref() const { return dir.file("ref.fa"); }
    std::string bam() const { return dir.file("in.bam"); }
    std::string known() const { return dir.file("known.vcf.gz"); }
};

const RealignFixture& realignFixture() {
    // Built at the first call and then shared by the tests that use it, since simulating and
    // aligning are costly.
    static RealignFixture fixture;
    return fixture;
}

// Runs Indelshift on the fixture with the planted indels as known sites.
std::string realign(const RealignFixture& f, const std::string& out, const std::vector<std::string>& options,
                    const std::vector<std::string>& algoOptions) {
    // The order is program options, inputs, the algorithm with its known sites, its own options,
    // and the output last, as Indelshift treats words after the output as an error.
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& w : {std::string("-r"), f.ref(), std::string("-i"), f.bam(), std::string("--algo"),
                                 std::string("Indelshift"), std::string("-k"), f.known()})
        argv.push_back(w);
    argv.insert(argv.end(), algoOptions.begin(), algoOptions.end());
    argv.push_back(out);
    CommandResult r = run(argv);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(r.status, 0) << r.err;
    return samtoolsView({out});
}

// Mismatching bases and mismatch columns (at least two mismatching bases,
// more than a tenth of the depth) of `samtools mpileup` (no BAQ, every base
// and read) within 60 bases of each planted indel.
std::pair<int, int> mismatchesAroundSites(const RealignFixture& f, const std::string& bam) {
    const std::string bed = f.dir.file("sites.bed");
    std::string regions;
    for (const std::string& line : splitLines(readFile(f.dir.file("sites.txt")))) {
        if (line.empty()) continue;
        std::vector<std::string> site = split(line, ' ');
        const int pos = std::stoi(site[1]);
        // The position is 1-based and BED starts are 0-based, so a site at 1000 gives 939 to 1060,
        // the 121 bases from 940 to 1060. A site has to lie at 61 or later, or the start would
        // become negative.
        regions += site[0] + "\t" + std::to_string(pos - 61) + "\t" + std::to_string(pos + 60) + "\n";
    }
    writeFile(bed, regions);
    int bases = 0, columns = 0;
    const std::string pileup =
        runOk({"samtools", "mpileup", "-B", "-Q", "0", "-q", "0", "-f", f.ref(), "-l", bed, bam});
    for (const std::string& col : splitLines(pileup)) {
        std::vector<std::string> c = split(col, '\t');
        // A line without the bases column holds nothing to count and would make the index below
        // run past the end.
        if (c.size() < 5) continue;
        const int depth = std::stoi(c[3]);
        int mismatching = 0;
        const std::string& b = c[4];
        for (size_t i = 0; i < b.size(); ++i) {
            const char ch = b[i];
            // A caret opens a read and the character after it encodes the mapping quality. That
            // character may be a letter: quality 32 is written as A, which would count as a
            // mismatch if it were not skipped.
            if (ch == '^') {
                ++i;
            } else if (ch == '+' || ch == '-') {
                size_t j = i + 1, n = 0;
                while (j < b.size() && isdigit(uint8_t(b[j]))) n = n * 10 + size_t(b[j++] - '0');
                // The inserted or deleted bases are letters but no mismatches. For "+2AG" with the
                // sign at i, j ends at i + 2 and n is 2, so i becomes i + 3, the G, and the loop's
                // increment goes past it.
                i = j + n - 1;
            } else if (strchr("ACGTacgt", ch)) {
                // Bases equal to the reference appear as a dot or comma because mpileup is given
                // the reference, so a letter here is a mismatch on the forward (upper case) or
                // reverse (lower case) strand. N and the deletion sign * are not counted.
                ++mismatching;
            }
        }
        bases += mismatching;
        // Integer form of the one-tenth limit: two mismatches count at depth 19 (20 > 19) but not
        // at depth 20.
        if (mismatching >= 2 && mismatching * 10 > depth) ++columns;
    }
    return {bases, columns};
}

// The reads move onto the planted indels: every realigned read carries its
// old cigar in OC, its old position in OP only when it moved, no MD, and
// the NM samtools calmd computes; the mismatches around the indels drop;
// every read is written once, sorted, also without mate fixing.
TEST(IndelshiftRealign, ReadsMoveOntoOneConsensus) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("dwgsim"));
    ASSERT_TRUE(requireProgram("bwa"));
    const RealignFixture& f = realignFixture();
    // If the fixture could not be built its paths lead nowhere, so the test stops here with the
    // script's own message.
    ASSERT_EQ(f.error, "");
    TempDir dir;
    const std::string out = dir.file("out.bam");
    const std::vector<SamRecord> realigned = records(realign(f, out, {"-t", "4"}, {}));
    const std::vector<SamRecord> in = records(samtoolsView({f.bam()}));
    runOk({"samtools", "index", out, dir.file("check.bai")});

    // Records are matched by name and complete flag, so a realigned read whose flag had changed
    // would not be found.
    std::map<std::pair<std::string, int>, const SamRecord*> byRead;
    for (const SamRecord& r : in) byRead[{r.f[0], r.flag()}] = &r;
    ASSERT_EQ(realigned.size(), in.size());
    // calmd computes NM afresh from the written cigar and the reference and keeps the record
    // order, so record i there belongs to record i here. The size check below has to come before
    // that indexing.
    const std::vector<SamRecord> calmd = records(runOk({"samtools", "calmd", "--no-PG", out, f.ref()}));
    ASSERT_EQ(calmd.size(), realigned.size());
    int moved = 0, shifted = 0;
    std::multiset<std::pair<std::string, int>> inNames, outNames;
    for (const SamRecord& r : in) inNames.insert({r.f[0], r.flag()});
    for (size_t i = 0; i < realigned.size(); ++i) {
        const SamRecord& r = realigned[i];
        outNames.insert({r.f[0], r.flag()});
        auto it = byRead.find({r.f[0], r.flag()});
        ASSERT_NE(it, byRead.end()) << r.f[0];
        const SamRecord& old = *it->second;
        // Without OC the read counts as untouched, so position and cigar have to be those of the
        // input. This catches a read that moved but was not tagged.
        if (r.tag("OC").empty()) {
            EXPECT_EQ(r.f[3], old.f[3]) << r.f[0];
            EXPECT_EQ(r.f[5], old.f[5]) << r.f[0];
            continue;
        }
        SCOPED_TRACE(r.f[0]);
        ++moved;
        EXPECT_EQ(r.tag("OC"), old.f[5]);
        EXPECT_NE(r.f[5], old.f[5]);
        // A read can get a gap and still start at the same base; then OC is written without OP.
        if (r.f[3] != old.f[3]) {
            ++shifted;
            EXPECT_EQ(r.tag("OP"), old.f[3]);
        } else {
            EXPECT_EQ(r.tag("OP"), "");
        }
        EXPECT_EQ(r.tag("MD"), "");
        // Confirms that index i names the same read in both lists, since otherwise the NM
        // comparison would mix two reads.
        ASSERT_EQ(calmd[i].f[0], r.f[0]);
        EXPECT_EQ(r.tag("NM"), calmd[i].tag("NM"));
        // Realignment adds 10 to the mapping quality with a ceiling of 254, so 60 becomes 70.
        EXPECT_EQ(std::stoi(r.f[4]), std::min(std::stoi(old.f[4]) + 10, 254));
        EXPECT_EQ(r.f[9], old.f[9]);
        EXPECT_EQ(r.f[10], old.f[10]);
    }
    // Lower bounds on realigned and on shifted reads; with none of them the checks inside the loop
    // would pass without having looked at anything.
    EXPECT_GT(moved, 15);
    EXPECT_GT(shifted, 0);
    EXPECT_TRUE(inNames == outNames);

    // The same windows are counted before and after, so a drop in mismatching bases and columns
    // comes from the new alignments.
    const auto before = mismatchesAroundSites(f, f.bam());
    const auto after = mismatchesAroundSites(f, out);
    EXPECT_LT(after.first, before.first);
    EXPECT_LT(after.second, before.second);

    // Without mate fixing the same reads are written, sorted.
    const std::string plain = dir.file("plain.bam");
    const std::vector<SamRecord> unfixed = records(realign(f, plain, {"-t", "4"}, {"--max_isize_for_matefix", "0"}));
    runOk({"samtools", "index", plain, dir.file("plain.bai")});
    std::multiset<std::pair<std::string, int>> plainNames;
    for (const SamRecord& r : unfixed) plainNames.insert({r.f[0], r.flag()});
    EXPECT_TRUE(plainNames == inNames);
}

// The serial and the pooled consensus search, any thread count and shards
// small enough to cut through targets all write the same output.
TEST(IndelshiftRealign, SameOutputWhateverTheLayout) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("dwgsim"));
    ASSERT_TRUE(requireProgram("bwa"));
    const RealignFixture& f = realignFixture();
    ASSERT_EQ(f.error, "");
    TempDir dir;
    // The options are placed before the inputs and the algoOptions after the known sites, so
    // thread count and traverse_param vary on one side and chunk_size on the other.
    struct Layout {
        std::vector<std::string> options, algoOptions;
    } layouts[] = {
        {{"-t", "8"}, {}},
        {{"-t", "8"}, {"--chunk_size", "0"}},
        {{"-t", "3", "--traverse_param", "10000"}, {"--chunk_size", "40"}},
        {{"-t", "1", "--traverse_param", "7000/300"}, {}},
    };
    std::string first;
    for (size_t i = 0; i < std::size(layouts); ++i) {
        SCOPED_TRACE(i);
        const std::string text =
            realign(f, dir.file("out" + std::to_string(i) + ".bam"), layouts[i].options, layouts[i].algoOptions);
        // The first output has to contain a realigned read, or equal outputs would say nothing
        // about the consensus search.
        if (i == 0) {
            first = text;
            EXPECT_NE(first.find("\tOC:Z:"), std::string::npos);
        } else {
            EXPECT_TRUE(text == first) << "layout " << i << " differs from the first";
        }
    }
}

// Reads of a haplotype with the bases 301..304 (1-based) of the 600-base
// reference deleted, aligned without gaps, with the deletion as a known
// site: which reads move, and their mapping qualities.
// A reference that cannot be read where a target is cleaned ends the run
// with the place: an empty window would write the reads as if nothing
// needed cleaning.
TEST(IndelshiftRealign, ReferenceFetchFailureThrows) {
    TempDir dir;
    FastaReference reference;
    reference.open(dataPath("sim/ref.fa").c_str());
    // Declared before the cache, the handle is destroyed after it, so the raw pointer in inputs
    // stays valid for the cache's whole life.
    std::unique_ptr<BAMHandle> input(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs = {input.get()};
    ReadCache cache(inputs, nullptr);
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.cache = &cache;
    // argv points into these strings, so the vector must not change and has to live as long as
    // argv is used. The closing null follows the convention of main and is not counted in the size
    // passed to create.
    std::vector<std::string> words = {"Indelshift", dir.file("out.bam")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::unique_ptr<Algo> algo(algoRegistry().at("Indelshift")->create(&ctx, int(words.size()), argv.data()));
    // The context is completed in steps: reference and cache before create, the temporary
    // directory before open and newEngine.
    ctx.tempDir = dir.path();
    algo->open();
    std::unique_ptr<Algo::Engine> base(algo->newEngine(&ctx, 0));
    // The test calls cleanReads directly, a member of Indelshift's own engine, so the base pointer
    // is cast and checked.
    auto* engine = dynamic_cast<Indelshift::Engine*>(base.get());
    ASSERT_NE(engine, nullptr);
    cache.setContig("chr1");
    // The contig is set and the range filled before reads are taken out, and the window 1000 to
    // 1200 lies inside the filled 1000 to 2000.
    cache.fill(1000, 2000);
    ReadList list;
    cache.getReads(1000, 1200, 0, list);
    // A target without reads would leave cleanReads nothing to do, so the failure looked for would
    // not be a certain outcome.
    ASSERT_FALSE(list.empty());
    const std::vector<Read*> reads(list.begin(), list.end());
    ctx.shard = Shard{};
    // The reads come from chr1, while shard and target name a contig that the reference is
    // expected to lack. The lookup of the reference bases is thus the step that fails.
    ctx.shard.contig = "chrUnknown";
    ctx.shard.start = 0;
    ctx.shard.end = 5000;
    RealignTarget target;
    target.contig = "chrUnknown";
    target.start = 1100;
    target.eventStart = 1100;
    target.eventStop = 1102;
    Indelshift::Engine::RealignedMap realigned;
    const std::string failure = failureOf([&] { engine->cleanReads(target, reads, realigned); });
    // rfind with start 0 can match only at the beginning, which makes this a prefix test; the
    // place printed after the colon is left open.
    EXPECT_EQ(failure.rfind("Indelshift: failed to read the reference at chrUnknown:", 0), 0u) << failure;
}

TEST(IndelshiftRealign, SelectionRules) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string refPath = writeReference(dir);
    std::string ref;
    for (const std::string& l : splitLines(readFile(refPath)))
        if (!l.empty() && l[0] != '>') ref += l;
    // The substr calls below use fixed offsets and would throw or give other bases on a shorter
    // sequence.
    ASSERT_EQ(ref.size(), 600u);
    // Drops the 0-based bases 300 to 303, leaving 596. The seam lies between haplotype bases 299
    // and 300.
    const std::string hap = ref.substr(0, 300) + ref.substr(304);
    // VCF writes a deletion with the base before it: REF is the five bases 300 to 304 and ALT the
    // single base 300.
    const std::string deletion = "chr1 300 del1 " + ref.substr(299, 5) + " " + ref.substr(299, 1);
    // Each case changes one condition of the first, working setup, apart from the single read of
    // the case for small improvements. In the long-span case the extra site has a REF of 502 bases
    // from 51 to 552, which encloses the planted deletion.
    struct Case {
        const char* what;
        int count;  // reads, starting at 250 + (7 i) % 45
        int mapq;
        // In SAM's offset of 33, '?' is base quality 30 and '#' is 2.
        char quality;  // of every base
        bool fromRef;  // reads of the reference instead of the haplotype
        std::vector<std::string> knownSites;
        int expectedMapq;  // of the realigned reads; 0: none moves
    } cases[] = {
        {"mapping quality 30 becomes 40", 6, 30, '?', false, {deletion}, 40},
        {"mapping quality 250 becomes 254", 6, 250, '?', false, {deletion}, 254},
        {"mapping quality 255 stays", 6, 255, '?', false, {deletion}, 255},
        {"reads matching the reference never move", 6, 60, '?', true, {deletion}, 0},
        {"an improvement below 5 moves nothing", 1, 60, '#', false, {deletion}, 0},
        {"a span of 500 bases is not cleaned",
         6,
         60,
         '?',
         false,
         {"chr1 51 long1 " + ref.substr(50, 502) + " " + ref.substr(50, 1), deletion},
         0},
        {"more than 19,999 reads are not cleaned", 20000, 60, '?', false, {deletion}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseDir;
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:600\n@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n";
        for (int i = 0; i < c.count; ++i) {
            // Starts are 0-based and lie between 250 and 294; six reads give 250, 257, 264, 271,
            // 278 and 285. A haplotype read therefore has at least 6 bases before the seam and 10
            // after it.
            const int start = 250 + (7 * i) % 45;
            const std::string bases = (c.fromRef ? ref : hap).substr(size_t(start), 60);
            // POS is 1-based, hence start + 1. The cigar 60M claims a gapless alignment, so in
            // haplotype reads the bases after the seam are compared with reference bases four
            // positions too early.
            sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(start + 1) + "\t" + std::to_string(c.mapq) +
                   "\t60M\t*\t0\t0\t" + bases + "\t" + std::string(60, c.quality) + "\tRG:Z:rg1\tNM:i:0\n";
        }
        writeFile(caseDir.file("in.sam"), sam);
        const std::string bam = caseDir.file("in.bam");
        // The starts wrap around after the seventh read (292, then 254), so the 20,000-read case
        // is not in coordinate order as written.
        runOk({"samtools", "sort", "-o", bam, caseDir.file("in.sam")});
        runOk({"samtools", "index", bam});
        const std::string known = writeKnownSites(caseDir, "known.vcf", c.knownSites);
        const std::string out = caseDir.file("out.bam");
        CommandResult r = run({olvexBin(), "-r", refPath, "-i", bam, "--algo", "Indelshift", "-k", known, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<SamRecord> written = records(samtoolsView({out}));
        // Also holds where cleaning is skipped: a target with too many reads or too wide a span
        // still passes its reads on to the output.
        ASSERT_EQ(written.size(), size_t(c.count));
        int moved = 0;
        for (const SamRecord& w : written) {
            if (w.tag("OC").empty()) {
                EXPECT_EQ(w.f[5], "60M");
                EXPECT_EQ(std::stoi(w.f[4]), c.mapq);
                continue;
            }
            ++moved;
            EXPECT_EQ(std::stoi(w.f[4]), c.expectedMapq) << w.f[0];
            // The haplotype differs from the reference by a deletion, so a realigned read has to
            // show one in its cigar.
            EXPECT_NE(w.f[5].find('D'), std::string::npos) << w.f[5];
        }
        // All or nothing: either each read of the case is realigned or none is, so a rule applied
        // to a part of the reads fails.
        if (c.expectedMapq)
            EXPECT_EQ(moved, c.count);
        else
            EXPECT_EQ(moved, 0);
    }
}

}  // namespace

}  // namespace Indelshift_test
