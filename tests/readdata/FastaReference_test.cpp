/*
 * Compares FastaReference with samtools faidx and with index files written by hand. Most tests
 * write a FASTA file into a temporary directory, index it, open it, and check the fetched bases,
 * the return code or the exact text on stderr. A refused open is expected as
 * std::invalid_argument, in some cases with more detail on stderr. One test rests on program-wide
 * state: a release hook added during static initialisation appends to a mutex-guarded list
 * whenever a reference is destroyed, so that test looks at what was added since it began.
 */
#include "readdata/FastaReference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace FastaReference_test {

using namespace olvex::test;

namespace {

struct TestContig {
    std::string name;
    std::string bases;
};

// A FASTA file of mixed-case random bases with the given line width and
// line terminator, indexed by samtools faidx.
std::vector<TestContig> writeFasta(const std::string& path, int width, const std::string& eol, uint32_t seed) {
    // The standard fixes the output of this engine, so a seed gives the same bases on each run and
    // a failing range can be reproduced.
    std::mt19937 rng(seed);
    // The array has eleven elements with its closing NUL; the modulus of 10 below keeps the NUL
    // out of the sequence.
    const char letters[] = "ACGTacgtNn";
    // The words after c2 go into the title line but must not become part of the name that the
    // index and the lookups use.
    std::vector<TestContig> contigs = {{"c1", ""}, {"c2 extra words", ""}, {"c3", ""}};
    // At width 60 the lengths give three different endings: 10007 leaves a last line of 47 bases,
    // 4200 fills 70 lines exactly, and 61 spills a single base onto a second line.
    const int lengths[] = {10007, 4200, 61};
    std::string text;
    for (size_t i = 0; i < contigs.size(); ++i) {
        for (int k = 0; k < lengths[i]; ++k) contigs[i].bases += letters[rng() % 10];
        text += ">" + contigs[i].name + eol;
        // substr stops at the end of the string, so the last line may be short, and a length that
        // is a multiple of the width adds no blank line.
        for (size_t at = 0; at < contigs[i].bases.size(); at += size_t(width))
            text += contigs[i].bases.substr(at, size_t(width)) + eol;
        // Cut only after the title was written. A name without a space makes find return npos, and
        // substr then keeps it whole.
        contigs[i].name = contigs[i].name.substr(0, contigs[i].name.find(' '));
    }
    writeFile(path, text);
    // Leaves the index beside the FASTA as path + ".fai". The status is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    CommandResult r = run({"samtools", "faidx", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return contigs;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Sizes the buffer for the range asked for and shrinks it to what came back: 50 to 1000 on a
// contig of 61 bases allocates 950 and keeps 11. An error and an empty result both give "", so a
// caller that must tell them apart passes rc. With e not above b the size is 0, since the unsigned
// difference would wrap.
std::string fetch(FastaReference& ref, const char* contig, uint32_t b, uint32_t e, int* rc = nullptr) {
    std::string out(e > b ? e - b : 0, '\0');
    int n = ref.fetch(contig, b, e, out.data());
    if (rc) *rc = n;
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// Sequences samtools faidx prints for the regions, in order.
std::vector<std::string> faidx(const std::string& path, const std::vector<std::string>& regions) {
    std::vector<std::string> argv = {"samtools", "faidx", path};
    argv.insert(argv.end(), regions.begin(), regions.end());
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seqs;
    std::istringstream in(r.out);
    std::string line;
    // samtools wraps long sequences, so the lines after a title are joined into one string. A
    // title opens a new entry even if no bases follow, which keeps the result aligned with the
    // regions.
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>')
            seqs.emplace_back();
        else
            seqs.back() += line;
    }
    return seqs;
}

// Returns the exception text of a failed open, or "no error". Other exception types are not caught
// here and fail the test. The reference is destroyed inside the try block, so whatever its
// destructor prints is captured as well.
std::string openError(const std::string& path, std::string* printed = nullptr) {
    testing::internal::CaptureStderr();
    std::string err = "no error";
    try {
        FastaReference ref;
        ref.open(path.c_str());
    } catch (const std::invalid_argument& e) {
        err = e.what();
    }
    std::string out = testing::internal::GetCapturedStderr();
    if (printed) *printed = out;
    return err;
}

}  // namespace

// Runs the same checks over three layouts: 60 bases with LF, 70 with CRLF, and one base per line,
// where terminators take as much room as bases. An error in turning a base position into a file
// offset shows up in at least one of them.
TEST(FastaReference, RandomRangesMatchSamtoolsFaidx) {
    for (auto [width, eol] : {std::pair<int, std::string>{60, "\n"}, {70, "\r\n"}, {1, "\n"}}) {
        TempDir dir;
        std::string path = dir.file("ref.fa");
        auto contigs = writeFasta(path, width, eol, uint32_t(width));
        FastaReference ref;
        ref.open(path.c_str());
        std::mt19937 rng(7);
        std::vector<std::string> regions;
        std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> ranges;
        for (int i = 0; i < 150; ++i) {
            int c = int(rng() % contigs.size());
            uint32_t len = uint32_t(contigs[size_t(c)].bases.size());
            uint32_t b = rng() % len;
            // The range holds 1 to 300 bases and is cut at the contig end, so it is not empty
            // here; FetchEdges covers empty ranges.
            uint32_t e = std::min(len, b + 1 + uint32_t(rng() % 300));
            // samtools counts from 1 and includes the end, so [b, e) becomes b+1 to e: [0, 5) is
            // written as 1-5.
            regions.push_back(contigs[size_t(c)].name + ":" + std::to_string(b + 1) + "-" + std::to_string(e));
            ranges.push_back({c, {b, e}});
        }
        // One samtools run answers all 150 regions in the order given, which lets the loop below
        // pair them by index.
        auto theirs = faidx(path, regions);
        ASSERT_EQ(theirs.size(), regions.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            const auto& [c, be] = ranges[i];
            // samtools prints the letters as stored, while fetch gives upper case, so the samtools
            // side is raised before comparing.
            EXPECT_EQ(fetch(ref, contigs[size_t(c)].name.c_str(), be.first, be.second), upper(theirs[i]))
                << regions[i] << " width " << width;
        }
        // Whole contigs read window after window without seeking back.
        for (const auto& c : contigs) {
            std::string all;
            // For c1 this makes ten windows of 1000 bases and one of 7. At width 60 the second
            // window starts 40 bases into a line, so reading on must work from the middle of a
            // line.
            for (uint32_t b = 0; b < c.bases.size(); b += 1000)
                all += fetch(ref, c.name.c_str(), b, std::min<uint32_t>(uint32_t(c.bases.size()), b + 1000));
            EXPECT_EQ(all, upper(c.bases));
        }
    }
}

TEST(FastaReference, FixtureReferenceMatchesSamtools) {
    FastaReference ref;
    ref.open(dataPath("sim/ref.fa").c_str());
    auto theirs = faidx(dataPath("sim/ref.fa"), {"chr1:4990-5210", "chr2:29990-30310", "chr3:59950-60000"});
    EXPECT_EQ(fetch(ref, "chr1", 4989, 5210), upper(theirs[0]));
    EXPECT_EQ(fetch(ref, "chr2", 29989, 30310), upper(theirs[1]));
    // The end asked for lies past the 60000 bases of chr3; fetch must stop at the contig end and
    // give the same 51 bases as samtools.
    EXPECT_EQ(fetch(ref, "chr3", 59949, 70000), upper(theirs[2]));
}

TEST(FastaReference, FetchEdges) {
    TempDir dir;
    std::string path = dir.file("ref.fa");
    auto contigs = writeFasta(path, 60, "\n", 1);
    FastaReference ref;
    ref.open(path.c_str());
    int rc = 0;
    testing::internal::CaptureStderr();
    // Neither an empty range nor a start at the contig's length of 61 is an error: both return 0
    // and print nothing.
    EXPECT_EQ(fetch(ref, "c3", 10, 10, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fetch(ref, "c3", 61, 70, &rc), "");
    EXPECT_EQ(rc, 0);
    // An end past the contig is cut back, and the return code counts the bases delivered: 61 - 50
    // = 11.
    EXPECT_EQ(fetch(ref, "c3", 50, 1000, &rc), upper(contigs[2].bases.substr(50)));
    EXPECT_EQ(rc, 11);
    fetch(ref, "nope", 0, 10, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // an unknown contig is not reported

    // A FASTA shorter than its index promises: refused when it is opened,
    // and a file cut after that fails the fetch that reaches the cut (here
    // through a copy, which reads with a handle of its own).
    std::string text = readFile(path);
    // Opened while the file is still complete, because open checks the index against the file size
    // and would refuse the cut file.
    FastaReference whole;
    whole.open(path.c_str());
    // c3 takes the last 63 bytes: 60 bases, a newline, one base, a newline. Taking 30 away leaves
    // its first 33 bases, so a fetch of all 61 runs into the cut.
    ASSERT_EQ(truncate(path.c_str(), off_t(text.size() - 30)), 0);
    FastaReference cut;
    cut.copy(whole);
    testing::internal::CaptureStderr();
    fetch(cut, "c3", 0, 61, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Truncated contig c3 in FASTA file " + path + "\n");
    std::string printed;
    EXPECT_EQ(openError(path, &printed), "Error: Invalid input file " + path + ".fai");
    EXPECT_EQ(printed, "Error: FASTA: Index entry at line 3 lies past the end of " + path + "\n");
}

TEST(FastaReference, CopiesShareTheIndexAndReadIndependently) {
    TempDir dir;
    std::string path = dir.file("ref.fa");
    auto contigs = writeFasta(path, 60, "\n", 3);
    FastaReference ref;
    ref.open(path.c_str());
    {
        FastaReference copy;
        copy.copy(ref);
        // Both must hand out the same index, not equal copies of it.
        EXPECT_EQ(copy.fastaIndex(), ref.fastaIndex());
        // The two objects take turns on different contigs, so if they shared one file position, a
        // read through one would disturb the next read through the other.
        for (uint32_t b = 0; b < 4000; b += 500) {
            EXPECT_EQ(fetch(ref, "c1", b, b + 500), upper(contigs[0].bases.substr(b, 500)));
            EXPECT_EQ(fetch(copy, "c2", b, b + 200), upper(contigs[1].bases.substr(b, 200)));
        }
    }
    // Destroying the copy must leave the original's index and file handle usable.
    EXPECT_EQ(fetch(ref, "c3", 0, 5), upper(contigs[2].bases.substr(0, 5)));
}

namespace {

// What a release hook saw of each reference object destroyed in this
// program: the object, and its path and contig count read inside the hook.
struct Released {
    const FastaReference* ref;
    std::string path;
    size_t contigs;
};
// Guards released, because the hook runs on whichever thread destroys a reference.
std::mutex releasedMutex;
std::vector<Released> released;

// Copies the path and the contig count while the object can still be read; the stored pointer
// serves for comparing addresses and must not be followed later. A reference without an index
// counts as 0 contigs.
void noteRelease(FastaReference* ref) {
    std::lock_guard<std::mutex> lock(releasedMutex);
    released.push_back({ref, ref->path, ref->fastaIndex() ? ref->fastaIndex()->names.size() : 0});
}

// The constant exists for its initialiser, which registers the hook before the tests start. It is
// defined after the mutex and the vector because objects in one file are initialised in order of
// definition.
[[maybe_unused]] const bool kReleaseHookAdded = FastaReference::addReleaseHook(noteRelease);

}  // namespace

// Whatever another area keeps per reference object (a copy per thread
// included) can go with it: the hooks see every object destroyed, still
// whole, the copy while the index it shares is there.
TEST(FastaReference, ReleaseHooksSeeEachObjectWhole) {
    TempDir dir;
    std::string path = dir.file("ref.fa");
    writeFasta(path, 60, "\n", 5);
    // References destroyed by earlier tests are in the list too, so the checks below start at this
    // count.
    size_t before;
    {
        std::lock_guard<std::mutex> lock(releasedMutex);
        before = released.size();
    }
    const FastaReference* refAt;
    const FastaReference* copyAt;
    {
        // The mutex must not be held while these two objects die: the hook locks it on the same
        // thread, and a std::mutex locked twice by one thread is undefined behaviour, typically a
        // deadlock.
        FastaReference ref;
        ref.open(path.c_str());
        refAt = &ref;
        {
            FastaReference copy;
            copy.copy(ref);
            copyAt = &copy;
        }
    }
    std::lock_guard<std::mutex> lock(releasedMutex);
    ASSERT_EQ(released.size(), before + 2);
    // The inner scope ends first, so the copy is recorded before the reference it was made from.
    EXPECT_EQ(released[before].ref, copyAt);
    EXPECT_EQ(released[before + 1].ref, refAt);
    for (size_t k = before; k < released.size(); ++k) {
        EXPECT_EQ(released[k].path, path);
        EXPECT_EQ(released[k].contigs, 3u);
    }
}

TEST(FastaReference, IndexLookupAndContigList) {
    TempDir dir;
    std::string fa = dir.file("ref.fasta");
    writeFasta(fa, 60, "\n", 5);
    // ref.fasta is indexed by ref.fai when ref.fasta.fai is missing.
    std::rename((fa + ".fai").c_str(), dir.file("ref.fai").c_str());
    FastaReference ref;
    ref.open(fa.c_str());
    std::vector<Contig> list;
    std::map<std::string, int> byName;
    EXPECT_EQ(ref.getContigs(&list, &byName), 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[1].name, "c2");  // the name stops at the first space
    EXPECT_EQ(list[1].length, 4200);
    EXPECT_EQ(list[1].start, 0);
    EXPECT_EQ(byName["c3"], 2);
    // A second call with filled containers must replace their contents, not append to them.
    EXPECT_EQ(ref.getContigs(&list, &byName), 3);
    EXPECT_EQ(list.size(), 3u);

    // ref.fasta.fai wins over ref.fai.
    writeFile(fa + ".fai", "only\t10\t6\t60\t61\n");
    // The index naming a contig "only" does not match the titles in the FASTA, yet it opens: its
    // 10 bases from offset 6 lie inside the file, and open does not compare names.
    FastaReference both;
    both.open(fa.c_str());
    EXPECT_EQ(both.fastaIndex()->names, std::vector<std::string>{"only"});

    // The index is written in name order.
    ref.fastaIndex()->save(dir.file("saved.fai").c_str());
    std::string saved = readFile(dir.file("saved.fai"));
    // The sequence of c1 starts at offset 4, after ">c1" and its newline; 60 bases plus the
    // newline make 61 bytes a line.
    EXPECT_EQ(saved.substr(0, saved.find('\n') + 1), "c1\t10007\t4\t60\t61\n");
}

TEST(FastaReference, OpenFailures) {
    TempDir dir;
    // Writes a FASTA and its index under the given name; an empty fai text means no index file is
    // written.
    auto fasta = [&](const std::string& name, const std::string& text, const std::string& fai) {
        std::string p = dir.file(name);
        writeFile(p, text);
        if (!fai.empty()) writeFile(p + ".fai", fai);
        return p;
    };
    std::string printed;
    // Blank lines and comments may come before the first title. The offset counts them: 1 + 2 + 9
    // + 9 bytes, then 4 for the title, gives 25.
    std::string good = fasta("good.fa", "\n\r\n;comment\n;another\n>c1\nACGT\n", "c1\t4\t25\t4\t5\n");
    EXPECT_EQ(openError(good), "no error");

    std::string seqFirst = fasta("seq.fa", "\n;c\nACGT\n>c1\nACGT\n", "c1\t4\t15\t4\t5\n");
    EXPECT_EQ(openError(seqFirst, &printed), "Error: Invalid input file");
    EXPECT_EQ(printed, "Error: FASTA: Invalid header at line 3 in " + seqFirst + "\n");

    // Brackets the limit on comment length: a semicolon with 11251 characters passes, one with
    // 11253 is refused. The index offsets fit both files, so the comment alone decides.
    std::string longComment = fasta("long.fa", ";" + std::string(11251, 'x') + "\n>c1\nA\n", "c1\t1\t11257\t1\t2\n");
    EXPECT_EQ(openError(longComment), "no error");
    std::string tooLong = fasta("toolong.fa", "\n;" + std::string(11253, 'x') + "\n>c1\nA\n", "c1\t1\t11260\t1\t2\n");
    EXPECT_EQ(openError(tooLong, &printed), "Error: Invalid input file");
    EXPECT_EQ(printed, "Error: FASTA: Comment too long at line 2 in " + tooLong + "\n");

    std::string noIndex = fasta("noindex.fa", ">c1\nA\n", "");
    EXPECT_EQ(openError(noIndex), "Error: Failed to find FASTA index file for " + noIndex + "\n");
    // The start of the file is checked first: an index's lines fail there,
    // an empty one reaches the index lookup.
    std::string faiAsFasta = fasta("x.fai", "c1\t1\t4\t1\t2\n", "");
    EXPECT_EQ(openError(faiAsFasta, &printed), "Error: Invalid input file");
    EXPECT_EQ(printed, "Error: FASTA: Invalid header at line 1 in " + faiAsFasta + "\n");
    std::string emptyFai = fasta("y.fai", "", "");
    EXPECT_EQ(openError(emptyFai), "Error: FASTA input " + emptyFai + " is an index file\n");
    EXPECT_EQ(openError(dir.file("missing.fa")),
              "Error: Failed to open FASTA file " + dir.file("missing.fa") + ": No such file or directory\n");

    // Index names end at the first space as well, so "c1 again" counts as a second c1.
    std::string dup = fasta("dup.fa", ">c1\nA\n", "c1\t1\t4\t1\t2\nc1 again\t1\t4\t1\t2\n");
    EXPECT_EQ(openError(dup, &printed), "Error: Invalid input file " + dup + ".fai");
    EXPECT_EQ(printed, "Error: FASTA: Duplicate index entry at line 2\n");
    std::string bad = fasta("bad.fa", ">c1\nA\n", "c1\t1\t4\t1\t2\nc2\t1\t4\n");
    EXPECT_EQ(openError(bad, &printed), "Error: Invalid input file " + bad + ".fai");
    EXPECT_EQ(printed, "Error: FASTA: Malformed index entry at line 2\n");
}

// Separates what open can refuse from the numbers and the file size alone from what shows up when
// bases are read. With length 12 the last base would sit at 4 + 9 + 3 = 16, one past the 16-byte
// file, so open refuses it. With length 11 it falls on byte 15, the final newline: open accepts
// that, and the fetch fails.
TEST(FastaReference, IndexEntriesOfTheWrongShapeOrPastTheFileAreRefused) {
    // ">c1\nACGTACGT\nAC\n": 10 bases from offset 4 in lines of 8, 16 bytes.
    const std::string fastaText = ">c1\nACGTACGT\nAC\n";
    // {fa} stands for the row's own path, which is not known until the file is written.
    const std::string disagrees = "Error: FASTA: Index entry of contig c1 disagrees with the line layout of {fa}\n";
    const struct {
        const char* what;
        const char* fai;
        const char* printed;                 // empty: opens
        std::string fetched = "ACGTACGTAC";  // c1 whole, or the fetch's refusal
    } rows[] = {
        {"exact", "c1\t10\t4\t8\t9\n", ""},
        {"empty contig at the end", "c1\t10\t4\t8\t9\nc0\t0\t16\t0\t0\n", ""},
        // Inside the file, so only a read tells: shifted bases never pass
        // for the contig's own.
        {"offset one byte late", "c1\t10\t5\t8\t9\n", "", disagrees},
        {"offset inside the title line", "c1\t10\t2\t8\t9\n", "", disagrees},
        {"line one base narrower", "c1\t10\t4\t7\t8\n", "", disagrees},
        {"last base at the final newline", "c1\t11\t4\t8\t9\n", "", disagrees},
        {"negative offset", "c1\t10\t-4\t8\t9\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"negative length", "c1\t-10\t4\t8\t9\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"width 0", "c1\t10\t4\t0\t0\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"bases wider than the line", "c1\t10\t4\t9\t8\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"trailing text", "c1\t10\t4\t8\t9x\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"fifth number", "c1\t10\t4\t8\t9\t7\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"exponent", "c1\t1e1\t4\t8\t9\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"length beyond 32 bits", "c1\t4294967296\t4\t8\t9\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"length past 2^31 - 1", "c1\t2147483648\t4\t8\t9\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"bases past the end", "c1\t12\t4\t8\t9\n", "Error: FASTA: Index entry at line 1 lies past the end of {fa}\n"},
        {"offset past the end", "c1\t10\t4\t8\t9\nc2\t1\t99\t8\t9\n",
         "Error: FASTA: Index entry at line 2 lies past the end of {fa}\n"},
        {"huge line width", "c1\t2147483647\t4\t1\t4294967295\n",
         "Error: FASTA: Index entry at line 1 lies past the end of {fa}\n"},
    };
    TempDir dir;
    int k = 0;
    for (const auto& row : rows) {
        // A fresh name per row keeps one row's index from being found by another.
        const std::string fa = dir.file("r" + std::to_string(k++) + ".fa");
        writeFile(fa, fastaText);
        writeFile(fa + ".fai", row.fai);
        auto withPath = [&fa](std::string text) {
            if (size_t at = text.find("{fa}"); at != std::string::npos) text.replace(at, 4, fa);
            return text;
        };
        std::string printed;
        const std::string error = openError(fa, &printed);
        if (!*row.printed) {
            EXPECT_EQ(error, "no error") << row.what;
            FastaReference ref;
            ref.open(fa.c_str());
            int rc = 0;
            testing::internal::CaptureStderr();
            // Asks for 11 bases, one more than the contig really has, so that the row claiming
            // length 11 reaches its false last base; correct entries are cut back to 10.
            const std::string bases = fetch(ref, "c1", 0, 11, &rc);
            const std::string said = testing::internal::GetCapturedStderr();
            // One expected text serves both outcomes: the message when the fetch failed, the bases
            // when it worked.
            EXPECT_EQ(rc < 0 ? said : bases, withPath(row.fetched)) << row.what;
            continue;
        }
        const std::string want = withPath(row.printed);
        EXPECT_EQ(error, "Error: Invalid input file " + fa + ".fai") << row.what;
        EXPECT_EQ(printed, want) << row.what;
    }
}

}  // namespace FastaReference_test
