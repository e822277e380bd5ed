// The header merge over real BAM inputs made with samtools, checked against
// samtools merge where the inputs are consistent.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace BamInputSetFiles_test {

using namespace olvex::test;

namespace {

// A non-zero exit is recorded with EXPECT_EQ, which does not stop the test, so the caller still
// gets whatever the program wrote to its output. The message quotes the program, its subcommand if
// there is one, and its error text. `argv` must hold at least the program name.
std::string mustRun(const std::vector<std::string>& argv, const std::string& input = "") {
    CommandResult r = run(argv, input);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
    return r.out;
}

// The search resumes behind the inserted text, so a replacement may contain `from` without being
// expanded again; turning "LN:150000" into "LN:150000\tM5:aaaa" depends on this. `from` must not
// be empty, since an empty string matches at every position and the loop would not end. Text
// without a match comes back unchanged.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// The fixture as SAM text: its header, and its first `reads` records.
struct SamParts {
    // The lines that start with '@', each ending in a newline, so more header lines can be
    // appended directly.
    std::string header;
    // Record lines in file order, each ending in a newline; fewer than asked for if the fixture
    // runs out.
    std::string reads;
};

SamParts fixtureSam(size_t reads) {
    // Being static, the text is produced by samtools on the first call and parsed again from
    // memory on later ones. With --no-PG samtools adds no @PG line of its own to the header.
    static const std::string sam = mustRun({"samtools", "view", "-h", "--no-PG", dataPath("sim/sim.bam")});
    SamParts parts;
    std::istringstream in(sam);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // A SAM read name may not begin with '@', so the first character is enough to tell header
        // lines from records.
        if (line[0] == '@') {
            parts.header += line + "\n";
        } else if (n++ < reads) {
            // `n` counts records and not header lines: with `reads` at 300, the values 0 to 299
            // pass and later records are skipped.
            parts.reads += line + "\n";
        }
    }
    return parts;
}

// The SAM text reaches samtools on its standard input (the "-" argument). It is parsed on the way,
// so `sam` needs @SQ lines for the contigs its records name.
std::string writeBam(const TempDir& dir, const std::string& name, const std::string& sam) {
    std::string path = dir.file(name);
    mustRun({"samtools", "view", "-b", "--no-PG", "-o", path, "-"}, sam);
    return path;
}

// An input whose header text is exactly `header` (samtools view would add or
// fix lines; reheader keeps them as given).
std::string reheadered(const TempDir& dir, const std::string& name, const std::string& header,
                       const std::string& source) {
    // The header file's name is derived from `name`, so two calls in one directory need different
    // names to keep their files apart.
    std::string hdr = dir.file(name + ".hdr.sam");
    writeFile(hdr, header);
    // With -P no @PG line is added. The new file arrives on standard output and keeps the format
    // of `source`, so a CRAM source gives a CRAM file; the string carries it as raw bytes.
    std::string bytes = mustRun({"samtools", "reheader", "-P", hdr, source});
    std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
}

// Opens the paths in order and owns the handles, while `handles` lends the same objects as raw
// pointers in the same order, the form merge() takes. The pointers are good only while this struct
// lives. If an open throws, the handles opened before it are released with `owned`.
struct Inputs {
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> handles;
    Inputs(const std::vector<std::string>& paths, FastaReference* ref) {
        for (const auto& p : paths) {
            owned.emplace_back(BAMHandle::open(p.c_str(), ref, false));
            handles.push_back(owned.back().get());
        }
    }
};

// What one merge did: `what` stays empty unless a runtime_error was caught, and `err` holds the
// text printed to stderr in either case.
struct MergeOutcome {
    bool threw = false;
    std::string what;
    std::string err;
};

// Opening happens outside the try block and before stderr is captured, so a file that cannot be
// opened throws to the caller and is not recorded in the outcome. The handles are gone when this
// returns, yet the tests go on reading `set`, so what they read there must not depend on an open
// input.
MergeOutcome mergeFiles(BamInputSet& set, const std::vector<std::string>& paths, FastaReference* ref = nullptr) {
    Inputs in(paths, ref);
    MergeOutcome r;
    testing::internal::CaptureStderr();
    try {
        set.merge(in.handles, nullptr);
    } catch (const std::runtime_error& e) {
        r.threw = true;
        r.what = e.what();
    }
    // Reached on both paths, because a capture left running would make the next CaptureStderr
    // abort: googletest allows one at a time.
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// `type` includes the '@', as in "@RG"; the tab added to it makes the whole record type match.
// Returning a set drops order and repeats, so the callers compare only which lines are present.
std::set<std::string> headerLines(const std::string& header, const std::string& type) {
    std::set<std::string> out;
    std::istringstream in(header);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(type + "\t", 0) == 0) out.insert(line);
    return out;
}

// Three consistent inputs for the merge. Googletest builds a new fixture object for each test, so
// the files are written again each time, and a test may extend the header and reads in `sam` into
// inputs of its own.
class BamInputSetFiles : public testing::Test {
protected:
    void SetUp() override {
        // Comes first because the steps below run samtools; a fatal failure in SetUp also keeps
        // the test body from running.
        ASSERT_TRUE(requireProgram("samtools"));
        sam = fixtureSam(300);
        a = writeBam(dir, "a.bam", sam.header + "@CO\tshared comment\n" + sam.reads);
        // b: another read group and sample, and the fixture's group again.
        std::string hb =
            replaceAll(sam.header, "@RG\tID:rg1", "@RG\tID:rgB\tSM:sampleB\tPL:ILLUMINA\tLB:lib2\n@RG\tID:rg1");
        // The records move to rgB along with the new header line, while rg1 stays declared without
        // reads. So a and b both declare the same rg1, which the merge has to accept as one group.
        b = writeBam(dir, "b.bam", hb + "@CO\tshared comment\n" + replaceAll(sam.reads, "RG:Z:rg1", "RG:Z:rgB"));
        // c: fewer contigs, a third read group of the first sample, no reads.
        c = writeBam(dir, "c.bam",
                     "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:220000\tM5:0123\n@SQ\tSN:chr2\tLN:150000\n"
                     "@RG\tID:rgC\tSM:sampleA\tPU:unit7\n");
    }

    TempDir dir;
    SamParts sam;
    std::string a, b, c;
};

TEST_F(BamInputSetFiles, ThreeInputsAgreeWithSamtoolsMerge) {
    BamInputSet set;
    MergeOutcome r = mergeFiles(set, {a, b, c});
    ASSERT_FALSE(r.threw) << r.what << "\n" << r.err;
    EXPECT_EQ(r.err, "");

    std::string merged = dir.file("m.bam");
    // With -c and -p samtools keeps one copy of @RG and @PG lines whose IDs collide. Without -c
    // the rg1 of b.bam would be renamed with a suffix, and the @RG sets could not agree.
    mustRun({"samtools", "merge", "-c", "-p", "-o", merged, a, b, c});
    std::string oracle = mustRun({"samtools", "view", "-H", merged});
    std::set<std::string> ourRG(set.rgLines.begin(), set.rgLines.end());
    EXPECT_EQ(ourRG, headerLines(oracle, "@RG"));
    // Contigs are compared by name and length alone, as a set, so neither their order nor further
    // tags such as M5 take part.
    std::set<std::string> ourSQ;
    for (const Contig& contig : set.contigs)
        ourSQ.insert("SN:" + std::string(contig.name) + "\tLN:" + std::to_string(contig.length));
    std::set<std::string> theirSQ;
    for (const std::string& line : headerLines(oracle, "@SQ")) {
        std::istringstream f(line);
        std::string sn, ln;
        // Fields are found by prefix, so tag order does not matter:
        // "@SQ\tSN:chr1\tLN:220000\tM5:0123" becomes "SN:chr1\tLN:220000".
        for (std::string field; std::getline(f, field, '\t');) {
            if (field.rfind("SN:", 0) == 0) sn = field;
            if (field.rfind("LN:", 0) == 0) ln = field;
        }
        theirSQ.insert(sn + "\t" + ln);
    }
    EXPECT_EQ(ourSQ, theirSQ);

    // Groups stand in first-seen order. b.bam lists rgB before rg1, but rg1 is already known from
    // a.bam, so rgB becomes the second and rgC the third.
    ASSERT_EQ(set.readGroups.size(), 3u);
    EXPECT_STREQ(set.readGroups[0].id, "rg1");
    EXPECT_STREQ(set.readGroups[1].id, "rgB");
    EXPECT_STREQ(set.readGroups[2].id, "rgC");
    EXPECT_STREQ(set.readGroups[2].sample, "sampleA");
    // rgC names sampleA, which rg1 entered first, so it shares index 0 and no third sample
    // appears.
    EXPECT_EQ(set.readGroups[2].sampleIndex, 0);
    EXPECT_STREQ(set.readGroups[2].platformUnit, "unit7");
    ASSERT_EQ(set.samples.size(), 2u);
    EXPECT_STREQ(set.samples[1], "sampleB");
    EXPECT_EQ(set.coLines.size(), 1u);
    // Indexed by input, then by merged contig, giving the contig's position in that input: c.bam
    // has chr1 at 0, chr2 at 1 and no chr3, hence -1.
    EXPECT_EQ(set.toInputTid[2], (std::vector<int>{0, 1, -1}));
    EXPECT_EQ(set.sqTags.at("chr1").tags.at("M5"), "0123");
    EXPECT_EQ(set.inputs.size(), 3u);
}

// Each header fault is printed once, naming the failing input; the faults
// of one input's own header name a CRAM input as a CRAM file.
TEST_F(BamInputSetFiles, FailuresPrintTheirLineAndFailOnce) {
    const std::string& h = sam.header;
    struct Case {
        const char* what;
        std::string header;
        std::string err;  // with BAD standing for the failing input's path
        bool cram;        // also with the failing input as CRAM
    };
    // In the expected text "A" stands for the first input's path. Rows that say "BAM file" about
    // the failing input alone are marked for CRAM too; the others have wording that does not
    // depend on the format.
    const std::vector<Case> cases = {
        {"read-group conflict", replaceAll(h, "SM:sampleA", "SM:other"),
         "Readgroup rg1 with different attributes is present in multiple bam files: A, BAD.\n", false},
        {"unsorted", replaceAll(h, "SO:coordinate", "SO:unsorted"), "Error: BAM file BAD is not sorted by coordinate\n",
         true},
        {"no @HD", replaceAll(h, "@HD\tVN:1.6\tSO:coordinate\n", ""),
         "Error: The header line (@HD) is missing in BAM file BAD\n", true},
        {"no @RG", replaceAll(h, "@RG\tID:rg1\tSM:sampleA\tPL:ILLUMINA\tLB:lib1\n", ""),
         "Error: There is no readgroup (@RG) in BAM file BAD\n", true},
        {"contig length", replaceAll(h, "LN:60000", "LN:60001"),
         "Error: Incompatible contig length (chr3) among input BAM files\n", false},
        {"M5 mismatch", replaceAll(h, "LN:150000", "LN:150000\tM5:ffff"),
         "Error: BAM file BAD @SQ SN:chr2 M5:ffff does not match M5:aaaa from previous input files\n", true},
        {"AH mismatch", replaceAll(h, "LN:220000", "LN:220000\tAH:*"),
         "Error: Inconsistent AH tag in @SQ lines for SN:chr1 in the input headers\n", false},
    };
    const std::string refPath = dataPath("sim/ref.fa");
    FastaReference ref;
    ref.open(refPath.c_str());
    const std::string cram = dir.file("a.cram");
    // The CRAM copy is encoded against the same reference that `ref` has open, and `ref` is handed
    // to each input as it is opened.
    mustRun({"samtools", "view", "-C", "--no-PG", "-T", refPath, "-o", cram, a});
    // The first input gives chr2 an M5 so the second can disagree.
    std::string first = reheadered(dir, "first.bam", replaceAll(h, "LN:150000", "LN:150000\tM5:aaaa"), a);
    for (size_t k = 0; k < cases.size(); ++k) {
        for (const bool asCram : {false, true}) {
            if (asCram && !cases[k].cram) continue;
            SCOPED_TRACE(std::string(cases[k].what) + (asCram ? " (CRAM)" : ""));
            // Row number and extension go into the name, so no run overwrites the file of another.
            std::string bad = reheadered(dir, "bad" + std::to_string(k) + (asCram ? ".cram" : ".bam"), cases[k].header,
                                         asCram ? cram : a);
            BamInputSet set;
            MergeOutcome r = mergeFiles(set, {first, bad}, &ref);
            EXPECT_TRUE(r.threw);
            EXPECT_EQ(r.what, "Error: Invalid input BAM files");
            // "A, " is matched with its comma and space so that the letter in other words, such as
            // "BAM", is left alone. In the read-group row "A, BAD." becomes the first path, a
            // comma and the failing path.
            std::string expected = replaceAll(replaceAll(cases[k].err, "BAD", bad), "A, ", first + ", ");
            if (asCram) expected = replaceAll(expected, "BAM file", "CRAM file");
            EXPECT_EQ(r.err, expected);
        }
    }
}

TEST_F(BamInputSetFiles, NotABamFile) {
    std::string junk = dir.file("junk.bam");
    writeFile(junk, "this is not a BAM file at all, not even BGZF\n");
    // Refused as it is opened, before the header merge.
    BamInputSet set;
    EXPECT_EQ(failureOf([&] { mergeFiles(set, {a, junk}); }), "Error: " + junk + " is not a BAM/CRAM file\n");
}

TEST_F(BamInputSetFiles, CheckReferenceReordersAndReportsOrder) {
    FastaReference ref;
    ref.open(dataPath("sim/ref.fa").c_str());
    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    ref.getContigs(&refContigs, &byName);

    // c.bam lists chr1, chr2; this one lists chr2 before chr1.
    std::string swapped = reheadered(
        dir, "swapped.bam",
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr2\tLN:150000\n@SQ\tSN:chr1\tLN:220000\n@RG\tID:rgS\tSM:s\n", c);
    BamInputSet set;
    // The two inputs differ only in contig order, which the merge itself accepts; the order is
    // judged later, by checkReference.
    ASSERT_FALSE(mergeFiles(set, {swapped, c}).threw);
    EXPECT_STREQ(set.contigs[0].name, "chr2") << "first-seen order before the check";
    testing::internal::CaptureStderr();
    // The -1 reports the order of swapped.bam, but the set has been rearranged all the same, as
    // the checks below show. c.bam already follows the reference and is not named.
    EXPECT_EQ(set.checkReference(refContigs, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contigs in bam file " + swapped +
                  " are not in the same order as the reference contigs. The input bam file need be sorted in the "
                  "reference order.\n");
    EXPECT_STREQ(set.contigs[0].name, "chr1");
    EXPECT_STREQ(set.contigs[1].name, "chr2");
    // After the reordering merged contig 0 is chr1, which swapped.bam has at position 1, so its
    // row is {1, 0}.
    EXPECT_EQ(set.toInputTid[0], (std::vector<int>{1, 0}));
    EXPECT_EQ(set.toInputTid[1], (std::vector<int>{0, 1}));

    BamInputSet full;
    ASSERT_FALSE(mergeFiles(full, {a, b}).threw);
    EXPECT_EQ(full.checkReference(refContigs, false), 0);
}

TEST_F(BamInputSetFiles, FindReadGroup) {
    std::string reads = sam.reads;
    size_t firstEnd = reads.find('\n');
    std::string firstName = reads.substr(0, reads.find('\t'));
    // Only the first record is given the undeclared group; the records after it keep rg1 and serve
    // the successful lookup at the end.
    std::string ghost =
        replaceAll(reads.substr(0, firstEnd + 1), "RG:Z:rg1", "RG:Z:ghost") + reads.substr(firstEnd + 1);
    std::string withGhost = writeBam(dir, "ghost.bam", sam.header + ghost);
    std::string noRg =
        writeBam(dir, "norg.bam", sam.header + replaceAll(reads.substr(0, firstEnd + 1), "\tRG:Z:rg1", ""));

    for (const std::string& path : {withGhost, noRg}) {
        std::unique_ptr<BAMHandle> h(BAMHandle::open(path.c_str(), nullptr, false));
        BamInputSet set;
        testing::internal::CaptureStderr();
        // The handle is opened here and not through mergeFiles, because records are read from it
        // after the merge.
        set.merge({h.get()}, nullptr);
        testing::internal::GetCapturedStderr();
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        ASSERT_GT(h->readRecord(rec), 0);
        // Stays empty if nothing is thrown, so a lookup that wrongly succeeds fails the comparison
        // below.
        std::string what;
        try {
            set.findReadGroup(rec, 0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        if (path == withGhost)
            EXPECT_EQ(what, "Error: Read " + firstName + " from " + path +
                                " has a readgroup ghost not present in the BAM header\n");
        else
            EXPECT_EQ(what, "Error: Read " + firstName + " from " + path + " has no readgroup\n");
        if (path == withGhost) {
            // The next record has a declared group, which also shows that a failed lookup leaves
            // the set usable.
            ASSERT_GT(h->readRecord(rec), 0);
            auto [group, index] = set.findReadGroup(rec, 0);
            EXPECT_EQ(index, 0);
            EXPECT_STREQ(group->id, "rg1");
        }
    }
}

}  // namespace

}  // namespace BamInputSetFiles_test
