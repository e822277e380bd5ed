// The run's reads inputs (-i), through the executable. Every algo reads
// them merged, so a file given twice, by whatever name (the same text,
// another spelling, a symbolic or hard link, a byte copy), would count its
// reads twice: the run refuses it before any output, naming both values.
// An input is known by its content, whatever its name: what is neither BAM
// nor CRAM is refused as such, and a BAM whose header is damaged is named
// as damaged, both before its index is looked for. And the one way an
// alignment file is opened to read, held by a scan of the source tree.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/SourceTree.h"

namespace AlignmentInputs_test {

namespace {

using namespace olvex::test;

const std::string& exampleRef() {
    static const std::string path = dataPath("example/ref.fa");
    return path;
}

// A small coordinate-sorted SAM on the example reference: `reads` reads of
// 50 bases on chr1 from 1001, every 37 bases, named PREFIX1, PREFIX2, ...
std::string smallSam(const std::string& prefix, int reads) {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n@RG\tID:g\tSM:s\n";
    std::string bases, quals(50, 'I');
    for (int i = 0; i < 50; ++i) bases += "ACGT"[(i * 7 + 3) % 4];
    for (int i = 0; i < reads; ++i)
        sam += prefix + std::to_string(i + 1) + "\t0\tchr1\t" + std::to_string(1001 + 37 * i) + "\t60\t50M\t*\t0\t0\t" +
               bases + "\t" + quals + "\tRG:Z:g\n";
    return sam;
}

// The SAM text as an indexed BAM at `path`, uncompressed (BGZF level 0), so
// that two texts of one length make two files of one size.
void writeBam(const TempDir& dir, const std::string& path, const std::string& sam) {
    writeFile(dir.file("in.sam"), sam);
    runOk({"samtools", "view", "--no-PG", "-b", "--output-fmt-option", "level=0", "-o", path, dir.file("in.sam")});
    runOk({"samtools", "index", path});
}

long sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
}

}  // namespace

// One file given twice, under every kind of second name, ends the run
// before anything is written; two files that only look alike (one header,
// one size) are both read.
TEST(AlignmentInputs, AFileGivenTwiceIsRefusedByWhatItIs) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir in;
    const std::string a = in.file("a.bam"), b = in.file("b.bam");
    writeBam(in, a, smallSam("r", 40));
    writeBam(in, b, smallSam("q", 40));
    // b has a's header and size but other reads: it is no copy of a.
    ASSERT_EQ(sizeOf(a), sizeOf(b));
    ASSERT_EQ(runOk({"samtools", "view", "--no-PG", "-H", a}), runOk({"samtools", "view", "--no-PG", "-H", b}));
    writeFile(in.file("copy.bam"), readFile(a));
    writeFile(in.file("copy.bam.bai"), readFile(a + ".bai"));
    ASSERT_EQ(symlink(a.c_str(), in.file("link.bam").c_str()), 0);
    ASSERT_EQ(symlink((a + ".bai").c_str(), in.file("link.bam.bai").c_str()), 0);
    ASSERT_EQ(link(a.c_str(), in.file("hard.bam").c_str()), 0);
    ASSERT_EQ(link((a + ".bai").c_str(), in.file("hard.bam.bai").c_str()), 0);
    const std::string dotted = in.path() + "/./a.bam";
    const std::string relative = "../" + in.path().substr(in.path().rfind('/') + 1) + "/a.bam";

    // A name with control bytes and blanks is shown escaped, on one line.
    const std::string odd = in.file("odd \x1b\n name.bam");
    writeFile(odd, readFile(a));
    writeFile(odd + ".bai", readFile(a + ".bai"));
    const std::string oddShown = in.file("odd \\x1b\\n name.bam");
    ASSERT_EQ(mkdir(in.file("folder.bam").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(in.file("fifo.bam").c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::string again, first;  // empty: the run reads them all
        std::string message = {};  // when not the message of `again` and `first`
    };
    const std::vector<Case> cases = {
        {"the same text twice", {a, a}, a, a},
        {"another spelling", {a, dotted}, dotted, a},
        {"a relative spelling", {a, in.path() + "/" + relative}, in.path() + "/" + relative, a},
        {"a symbolic link", {in.file("link.bam"), a}, a, in.file("link.bam")},
        {"a hard link", {a, in.file("hard.bam")}, in.file("hard.bam"), a},
        {"a byte copy under another name", {a, in.file("copy.bam")}, in.file("copy.bam"), a},
        {"the third input a copy of the first", {a, b, in.file("copy.bam")}, in.file("copy.bam"), a},
        {"the third input the second again", {b, a, a}, a, a},
        {"one header and size, other reads", {a, b}, "", ""},
        {"a name with control bytes and blanks", {odd, odd}, oddShown, oddShown},
        {"a byte copy under a name with control bytes", {odd, a}, a, oddShown},
        // A file's own fault comes first: it would end the run given once.
        {"a folder twice",
         {in.file("folder.bam"), in.file("folder.bam")},
         "",
         "",
         "Error: Failed to open " + in.file("folder.bam") + ": Is a directory\n"},
        {"a FIFO twice",
         {in.file("fifo.bam"), in.file("fifo.bam")},
         "",
         "",
         "Error: BGZF file " + in.file("fifo.bam") +
             " is a pipe or device, which cannot be read by position or twice: give a regular file\n"},
        {"a missing file twice",
         {in.file("none.bam"), in.file("none.bam")},
         "",
         "",
         "Error: Failed to open " + in.file("none.bam") + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        std::vector<std::string> args = {"-t", "2", "-r", exampleRef()};
        for (const std::string& input : c.inputs) args.insert(args.end(), {"-i", input});
        args.insert(args.end(), {"--interval", "chr1:1000-3000", "--algo", "Depthgauge", out.file("dg.txt"), "--algo",
                                 "Bamsink", out.file("o.bam")});
        const CommandResult r = runOlvex(args, {}, olvexBin());
        if (c.again.empty() && c.message.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(runOk({"samtools", "view", "-c", out.file("o.bam")}), "80\n");
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string message =
            !c.message.empty() ? c.message
                               : "Error: Input file " + c.again + " is given twice (also as " + c.first + ")\n";
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << r.err;
        EXPECT_EQ(listed(entries(out.path())), "");
    }
}

// What is neither BAM nor CRAM is named so whatever its name, with or
// without an index beside it; a BAM whose header is damaged is named as
// damaged before its index is missed; a BAM named .cram and a CRAM named
// .bam are read as what they are.
TEST(AlignmentInputs, AnInputIsKnownByItsContent) {
    for (const char* p : {"samtools", "bgzip"}) ASSERT_TRUE(requireProgram(p));
    TempDir in;
    const std::string sam = smallSam("r", 40);
    const std::string bam = in.file("real.bam");
    writeBam(in, bam, sam);
    const std::string bai = readFile(bam + ".bai");
    const std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1001\t.\tA\tC\t50\tPASS\t.\n";
    auto compressed = [&](const std::vector<std::string>& tool, const std::string& text) {
        writeFile(in.file("plain"), text);
        std::vector<std::string> argv = tool;
        argv.push_back(in.file("plain"));
        return runOk(argv);
    };
    const std::string gzipSam = compressed({"gzip", "-c"}, sam), bgzfSam = compressed({"bgzip", "-c"}, sam);
    const std::string bgzfVcf = compressed({"bgzip", "-c"}, vcf);
    // A block-compressed file that begins as a BAM and whose header length
    // runs past its end.
    const char kBrokenHeader[] = "BAM\1\x40\x42\x0f\0@HD\tVN:1.6\n";
    const std::string brokenHeader = compressed({"bgzip", "-c"}, std::string(kBrokenHeader, sizeof kBrokenHeader - 1));

    struct Case {
        const char* what;
        std::string name, content;
        const char* index;    // written beside the input with the real BAM's index; null: none
        std::string message;  // %s: the input
    };
    const std::string notAlignment = "Error: %s is not a BAM/CRAM file\n";
    const std::vector<Case> cases = {
        {"SAM text named .bam, an index beside it", "text.bam", sam, ".bai", notAlignment},
        {"SAM text named .sam", "text.sam", sam, nullptr, notAlignment},
        {"SAM text named .cram", "text.cram", sam, ".crai", notAlignment},
        {"gzip-compressed SAM named .bam", "gzip.bam", gzipSam, nullptr, notAlignment},
        {"BGZF-compressed SAM named .bam, an index beside it", "bgzf.bam", bgzfSam, ".bai", notAlignment},
        {"an empty file named .bam", "empty.bam", "", ".bai", notAlignment},
        {"an empty file named .cram", "empty.cram", "", nullptr, notAlignment},
        {"a VCF named .bam", "calls.bam", vcf, ".bai", notAlignment},
        {"a bgzipped VCF named .cram", "calls.cram", bgzfVcf, nullptr, notAlignment},
        {"a FASTA named .cram", "ref.cram", readFile(exampleRef()), nullptr, notAlignment},
        {"a FASTA named .bam", "ref.bam", readFile(exampleRef()), ".bai", notAlignment},
        {"a BAM whose header runs past its end, no index", "broken.bam", brokenHeader, nullptr,
         "Error: Failed to read %s: corrupted or truncated\n"},
        {"a BAM cut inside its header, no index", "cut.bam", readFile(bam).substr(0, 60), nullptr,
         "Error: Failed to read %s: truncated file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        const std::string input = in.file(c.name);
        writeFile(input, c.content);
        if (c.index) writeFile(input + c.index, bai);
        const CommandResult r = runOlvex({"-t", "2", "-r", exampleRef(), "-i", input, "--algo", "Depthgauge",
                                          out.file("dg.txt"), "--algo", "Bamsink", out.file("o.bam")},
                                         {}, olvexBin());
        std::string message = c.message;
        for (size_t at; (at = message.find("%s")) != std::string::npos;) message.replace(at, 2, input);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << r.err;
        EXPECT_EQ(r.err.find("index"), std::string::npos) << r.err;
        EXPECT_EQ(listed(entries(out.path())), "");
    }

    // What the name says does not matter: a BAM named .cram, a CRAM named
    // .bam, each with its own kind of index.
    writeFile(in.file("bam.cram"), readFile(bam));
    writeFile(in.file("bam.cram.bai"), bai);
    runOk({"samtools", "view", "-C", "-T", exampleRef(), "-o", in.file("cram.bam"), bam});
    runOk({"samtools", "index", "-c", in.file("cram.bam"), in.file("cram.bam.crai")});
    for (const std::string& input : {in.file("bam.cram"), in.file("cram.bam")}) {
        SCOPED_TRACE(input);
        TempDir out;
        const CommandResult r = runOlvex(
            {"-t", "2", "-r", exampleRef(), "-i", input, "--algo", "Bamsink", out.file("o.bam")}, {}, olvexBin());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(runOk({"samtools", "view", "-c", out.file("o.bam")}), "40\n");
    }
}

// ------------------------------------------------------------------ scan

namespace {

using olvex::test::LineAllowance;
using olvex::test::Token;

// An alignment handle's openFile takes its mode alone; a reading one is
// made only by the openers BAMHandle::open reaches, which know the file by
// its content before they look for its index.
const LineAllowance kAlignmentReaders[] = {
    {"readdata/AlignmentKind.cpp", "openFile", "h->openFile(\"r\");",
     "BAMHandle::open: a file no other kind recognises, refused unless it holds a BAM's magic and header"},
    {"readdata/cram/CramKind.cpp", "openFile", "h->openFile(\"r\");",
     "the CRAM kind's openInput, reached through BAMHandle::open once the content is CRAM's"},
    {"readdata/bamimpl/BamIndexHelper.cpp", "openFile", "bam.openFile(\"r\");",
     "BamIndex::build reads a BAM to index it: its readHeader refuses a file without a BAM's magic"},
    {"readdata/Bamsink.cpp", "openFile", "bam->openFile(mode);", "a writer's output: its mode is \"w\" or \"wx\""},
};

// Each openFile call with one argument (an alignment handle's) whose mode
// may read: a mode that is no text, or a text that does not begin with 'w'.
std::vector<std::pair<int, std::string>> alignmentReaders(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 1; k + 1 < tokens.size(); ++k) {
        if (tokens[k].text != "openFile" || tokens[k + 1].text != "(") continue;
        if (tokens[k - 1].text != "." && tokens[k - 1].text != "->") continue;
        const auto args = olvex::test::argumentsOf(tokens, k + 1);
        if (args.size() != 1) continue;
        bool writes = false, reads = false;
        for (const Token& t : args[0])
            if (t.kind == Token::kString) (t.text.compare(0, 2, "\"w") == 0 ? writes : reads) = true;
        if (writes && !reads) continue;
        found.emplace_back(tokens[k].line, "openFile: an alignment file opened to read outside BAMHandle::open");
        names.push_back("openFile");
    }
    return found;
}

}  // namespace

// BAMHandle::open is the one opener of an alignment file to read (the
// PartialDoors test names any other call of it, and the kinds' handles made
// outside readdata/); here, any other handle opened to read inside.
TEST(AlignmentOpeners, AnAlignmentFileIsOpenedToReadByContentOnly) {
    const olvex::test::UseCase cases[] = {
        {"a reading mode", "void f(BAMHandle* h) {\n  h->openFile(\"r\");\n}\n", {"2: openFile"}},
        {"a mode that is no text", "void f(BAMImpl& b, const char* m) { b.openFile(m); }\n", {"1: openFile"}},
        {"a text of either kind", "void f(CRAMImpl* c, bool w) { c->openFile(w ? \"w\" : \"r\"); }\n", {"1: openFile"}},
        {"writing modes only", "void f(CRAMImpl* c, bool x) { c->openFile(x ? \"wx\" : \"w\"); }\n", {}},
        {"a stream's openFile, with its path", "void f(BGZFHandle* s) { s->openFile(p, \"r\"); }\n", {}},
        {"the declaration", "int openFile(const char* mode) override;\n", {}},
    };
    olvex::test::expectUseLines(alignmentReaders, cases);
    for (const char* door : {"readdata/AlignmentKind.cpp", "readdata/cram/CramKind.cpp"})
        ASSERT_TRUE(olvex::test::sourceExists(door));
    olvex::test::expectCleanTree(
        olvex::test::checkTree(olvex::test::sourceRoot(), "", kAlignmentReaders, {"openFile"}, alignmentReaders),
        "an alignment file opened to read outside BAMHandle::open, which knows it by its content before its index");
}

}  // namespace AlignmentInputs_test
