// The Python algo host and its builtin module. Most cases drive the algo in
// process over a small fixture (two contigs, reads with every flag the fetch
// mask tells apart, every aux type, clips, deletions and skips, two read
// groups and a read without one) and hold what scripts see against samtools
// and python3-pysam; the depth script runs through the shipped executable
// against `samtools depth -a`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/python/host/PythonAlgo.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace PythonAlgo_test {

using namespace olvex::test;

namespace {

// These lengths are written out again as LN:2000 and LN:600 in the SAM header below, as the contig
// tuples the protocol script logs, and as plain numbers in the region lists. A change here has to
// be carried to all of them.
const uint32_t kLenA = 2000, kLenB = 600;

// Takes the raw generator output modulo 4 rather than a std distribution. The standard fixes the
// mt19937 sequence for a given seed but leaves the distributions to each library, so the fixture
// has the same bases wherever it is built.
std::string randomBases(std::mt19937& gen, size_t n) {
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[gen() % 4];
    return s;
}

// Characters run from '#' (35 + 0) to 'H' (35 + 37), which is Phred 2 to 39 in SAM's offset-33
// text. '*' lies in that range, and a quality field of just "*" means missing, so a read of length
// 1 could lose its qualities; the shortest read here has 13.
std::string randomQuals(std::mt19937& gen, size_t n) {
    std::string s(n, 'I');
    for (char& c : s) c = char('#' + gen() % 38);
    return s;
}

// The fixture, made once per process: ref.fa (.fai) and reads.bam (.bai).
struct Fixture {
    // Owns the FASTA, SAM and BAM files and their indexes. The paths below point into it, so they
    // are good for as long as the fixture lives.
    TempDir dir;
    std::string ref, bam;

    // One generator feeds the contigs first and then the reads in the order they are added, so a
    // read inserted in the middle changes the bases of those after it. That does no harm to tests
    // that ask samtools or pysam for the expected values, but names, positions, flags and cigars
    // are repeated as literals in several tests.
    Fixture() {
        std::mt19937 gen(93);
        std::string a = randomBases(gen, kLenA), b = randomBases(gen, kLenB);
        // Lower-case stretches: fetch_ref answers in upper case.
        for (size_t i = 500; i < 560; ++i) a[i] = char(a[i] | 0x20);
        // The FASTA is wrapped at 60 bases because faidx needs every line of a contig but the last
        // to have the same length. ctgA ends in a line of 20 bases (2000 = 33 * 60 + 20), while
        // ctgB fills its last line exactly.
        ref = dir.file("ref.fa");
        std::string fasta = ">ctgA\n";
        for (size_t i = 0; i < a.size(); i += 60) fasta += a.substr(i, 60) + "\n";
        fasta += ">ctgB\n";
        for (size_t i = 0; i < b.size(); i += 60) fasta += b.substr(i, 60) + "\n";
        writeFile(ref, fasta);
        runOk({"samtools", "faidx", ref});

        // rgA has a library and rgB has none, so scripts see read groups with different sets of
        // keys. The records below are not in coordinate order, hence SO:unsorted; samtools sort
        // puts them in order before indexing.
        std::string sam =
            "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:ctgA\tLN:2000\n@SQ\tSN:ctgB\tLN:600\n"
            "@RG\tID:rgA\tSM:s1\tPL:ILLUMINA\tLB:l1\n@RG\tID:rgB\tSM:s2\tPL:ILLUMINA\n";
        auto add = [&](const std::string& name, int flag, const char* chr, int pos, int mapq, const std::string& cigar,
                       int qlen, const std::string& mate, int mpos, int tlen, const std::string& aux,
                       bool noSeq = false) {
            std::string seq = noSeq ? "*" : randomBases(gen, size_t(qlen));
            std::string qual = noSeq ? "*" : randomQuals(gen, size_t(qlen));
            sam += name + "\t" + std::to_string(flag) + "\t" + chr + "\t" + std::to_string(pos) + "\t" +
                   std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + std::to_string(mpos) + "\t" +
                   std::to_string(tlen) + "\t" + seq + "\t" + qual + (aux.empty() ? "" : "\t" + aux) + "\n";
        };
        // The integer tags are picked by size: htslib stores each in the narrowest type that holds
        // it, so -3, 200, -300, 60000 and 4000000000 become signed and unsigned 8-bit, signed and
        // unsigned 16-bit, and unsigned 32-bit values. The last is beyond a signed 32-bit integer
        // and shows up any signed reading. The floats (1.5, 0.5, -1.25) are exact in binary, so
        // their Python text compares equal on both sides.
        add("clipped", 99, "ctgA", 101, 60, "2H3S5M1I4M", 13, "=", 301, 250,
            "RG:Z:rgA\tNM:i:1\tXA:A:x\tXC:i:-3\tXU:i:200\tXS:i:-300\tXT:i:60000\tXI:i:4000000000\tXF:f:1.5\t"
            "XZ:Z:hello\tXH:H:1AE3\tXB:B:s,-1,2,-3\tXW:B:I,1,4000000000\tXG:B:f,0.5,-1.25\tXE:B:c,-1\tXK:B:C,255");
        // This read and the next two carry one mask bit each: duplicate 1024, secondary 256, QC
        // failure 512. A mask that lost one bit would therefore change a count. The secondary read
        // also has no sequence, which scripts see as None for bases and qualities.
        add("dup", 1024, "ctgA", 120, 60, "50M", 50, "*", 0, 0, "RG:Z:rgA");
        add("secondary", 256, "ctgA", 130, 60, "40M", 40, "*", 0, 0, "RG:Z:rgA", true);
        add("qcfail", 512, "ctgA", 140, 60, "30M", 30, "*", 0, 0, "RG:Z:rgB");
        // Uses 30 read bases but spans 10+5+10+2+10 = 37 reference bases. The coverage test relies
        // on the two gaps, one a deletion and one a skip.
        add("spliced", 0, "ctgA", 150, 37, "10M5D10M2N10M", 30, "*", 0, 0, "RG:Z:rgB");
        // Unmapped, yet placed on a contig, so region queries reach it and only the mask (bit 4)
        // drops it. It has no cigar, which makes it the case where the end must be reported as
        // start + 1.
        add("placed_unmapped", 4, "ctgA", 200, 0, "*", 20, "*", 0, 0, "RG:Z:rgA");
        // The mate of the first read and so of the same name, but in the other read group and on
        // the reverse strand. Tests that look for "clipped" by name have to tell the two apart by
        // flag or by region.
        add("clipped", 147, "ctgA", 301, 60, "20M", 20, "=", 101, -250, "RG:Z:rgB");
        // Its mate lies on the other contig, so the mate's contig name cannot be taken from the
        // read itself.
        add("mapq255", 0, "ctgA", 400, 255, "8S30M", 38, "ctgB", 50, 0, "RG:Z:rgA");
        // A grid of reads over both contigs, flags cycling through what the
        // default mask drops and what it keeps.
        const int flags[] = {0, 16, 1024, 256, 512, 2048, 0, 16};
        // Starts are 23 apart and reads span 58 to 63 reference bases, so neighbours overlap. The
        // last start is 5 + 84*23 = 1937, and read 84 has the 3-base deletion, ending at 1999,
        // just inside the 2000-base contig. All three cigars use 60 read bases: 30+2+28, 20+40 and
        // 60.
        for (int i = 0, pos = 5; pos < int(kLenA) - 60; ++i, pos += 23)
            add("gA" + std::to_string(i), flags[i % 8], "ctgA", pos, 20 + i % 40,
                i % 5 == 0 ? "30M2I28M" : (i % 7 == 0 ? "20M3D40M" : "60M"), 60, "*", 0, 0,
                i % 3 == 0 ? "RG:Z:rgB" : "RG:Z:rgA");
        // The flag cycle is entered at index 3, so the first read of ctgB is a secondary one that
        // the default mask drops. The last start is 1 + 18*31 = 559, and its 40 bases end at 598
        // of 600.
        for (int i = 0, pos = 1; pos < int(kLenB) - 40; ++i, pos += 31)
            add("gB" + std::to_string(i), flags[(i + 3) % 8], "ctgB", pos, 30, "40M", 40, "*", 0, 0, "RG:Z:rgA");
        // Has neither contig nor tags. Coordinate sorting puts it after all placed reads, and no
        // region query returns it.
        add("unmapped", 4, "*", 0, 0, "*", 20, "*", 0, 0, "");
        std::string samPath = dir.file("reads.sam");
        writeFile(samPath, sam);
        bam = dir.file("reads.bam");
        // --no-PG keeps samtools from adding its command line, with the temporary path in it, to
        // the header.
        runOk({"samtools", "sort", "--no-PG", "-o", bam, samPath});
        runOk({"samtools", "index", bam});
    }
};

// Built at the first call and kept until the process exits. Tests that do not call it need no
// fixture, and those that do share one read-only copy.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

// A run-wide context over the fixture, as the executable builds it.
struct RunContext {
    // The cache is built over this handle by raw pointer, so the handle has to outlive the cache.
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    FastaReference reference;
    TempDir temp;
    // Borrows the cache and the reference by raw pointer. The reference is a member of this very
    // object, which can be neither copied nor moved (unique_ptr members and a user-declared
    // destructor), so that pointer cannot go stale. An algo made from the context must be
    // destroyed before the RunContext.
    AlgoContext ctx;

    // `mode` is what the algo checks against the script's methods when it opens:
    // NON_TRAVERSAL_MODE for the passthru protocol with run, TRAVERSAL_MODE for the one with
    // engines.
    explicit RunContext(int mode) {
        ctx.mode = mode;
        ctx.commandLine = "olvex --algo Python";
        input.reset(BAMHandle::open(fixture().bam.c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.cache = cache.get();
        reference.open(fixture().ref.c_str());
        ctx.reference = &reference;
        ctx.tempDir = temp.path();
    }
    // Destroys the cache ahead of every other member, while the input it was built over and the
    // reference are still there. Member order alone would destroy the context, temp directory and
    // reference first.
    ~RunContext() { cache.reset(); }
};

// The algo from its segment words (after the name).
std::unique_ptr<Algo> makePython(AlgoContext* ctx, std::vector<std::string> words) {
    // `words` is taken by value because the parser is given writable char pointers into its
    // strings. The insertion has to come before the pointers are collected, as it moves the
    // strings; afterwards argv stays good only until this function returns.
    words.insert(words.begin(), "Python");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // The closing null follows the argv convention and is not counted: create gets words.size() as
    // its argc.
    argv.push_back(nullptr);
    // getopt keeps its position in a global. Without the reset, the second algo made in a process
    // would start parsing where the first one stopped and could skip its script or options.
    optind = 1;
    return std::unique_ptr<Algo>(algoRegistry().at("Python")->create(ctx, int(words.size()), argv.data()));
}

// A script file in `dir`.
std::string script(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    writeFile(path, text);
    return path;
}

// Runs the passthru protocol of `text` (its class Algo gets the output path)
// over the fixture; the output's lines.
std::vector<std::string> passthruLines(const std::string& text, std::vector<std::string> extra = {}) {
    // Declared ahead of everything that uses it, so the algo, which lives only inside the lambda
    // below, is gone before the cache and the reference are.
    RunContext run(NON_TRAVERSAL_MODE);
    TempDir dir;
    std::string out = dir.file("out.txt");
    // Fixes the argument order that the scripts' constructors rely on: after ctx come the output
    // path, the temp directory and then the words of `extra`.
    std::vector<std::string> words = {script(dir, "s.py", text), "Algo", out, run.temp.path()};
    words.insert(words.end(), extra.begin(), extra.end());
    // What the script prints to standard error is held back and shown only if the run fails.
    // failureOf turns an exception into text, so the capture is ended on that path too.
    testing::internal::CaptureStderr();
    std::string failure = failureOf([&] {
        auto algo = makePython(&run.ctx, words);
        algo->open();
        algo->close();
    });
    std::string err = testing::internal::GetCapturedStderr();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. A script that failed before writing gives an empty
    // list, which the callers' comparisons then report.
    EXPECT_EQ(failure, "(no failure)") << err;
    return std::filesystem::exists(out) ? splitLines(readFile(out)) : std::vector<std::string>{};
}

// A failure's what() and what went to standard error meanwhile.
struct Failure {
    std::string what, err;
};

// By the time the capture ends, the objects local to `fn` are destroyed, so text their destructors
// print is in `err` as well. gtest allows one stderr capture at a time: `fn` must not start
// another, for example through passthruLines.
Failure failing(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    Failure f;
    f.what = failureOf(fn);
    f.err = testing::internal::GetCapturedStderr();
    return f;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The length test comes first since the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// ---- the segment and the script's loading ----

void refusesBadSegmentsAndScripts() {
    TempDir dir;
    // One failing load each. `what` is compared whole, while `err` is searched for inside the
    // captured text. A null `text` writes no file, which differs from "", an empty but valid
    // script.
    struct Case {
        const char* label;
        std::vector<std::string> words;  // "{s}" is the script file, written from `text`
        const char* text;
        std::string what;
        std::string err;  // a text standard error must hold ("" none asked)
        // True only makes demands: false leaves it open whether a traceback appears, because the
        // cases that set it look for the Python error's own text instead.
        bool quiet;       // no traceback, no SystemExit on standard error
    } cases[] = {
        {"no script", {}, nullptr, "Python: missing script file", "", true},
        {"option before the script", {"-x", "{s}"}, "", "Python: unknown option", "", true},
        {"option after the script", {"{s}", "--flag"}, "", "Python: unknown option", "", true},
        {"missing file",
         {dir.file("none.py")},
         nullptr,
         "Python: Error loading script file",
         "Python: Failed to open script file " + dir.file("none.py") + ", No such file or directory\n",
         true},
        {"syntax error", {"{s}"}, "class Algo(:\n", "Python: Error loading script file", "SyntaxError", false},
        {"no such class",
         {"{s}", "Other"},
         "class Algo: pass\n",
         "Python: Error loading script file",
         "AttributeError",
         false},
        {"class not callable",
         {"{s}"},
         "Algo = 5\n",
         "Python: Error loading script file",
         "Python: Algo is not callable\n",
         true},
        {"class raises",
         {"{s}"},
         "class Algo:\n  def __init__(s, c): raise ValueError('boom')\n",
         "Python: Error loading script file",
         "ValueError: boom",
         false},
        // sys.exit fails the load without a traceback, saying what it
        // said; it does not end the process. Status 0 too: no algo is made.
        {"sys.exit at the top level",
         {"{s}"},
         "import sys\nsys.exit(0)\n",
         "Python: Error loading script file: the script exited with status 0 (sys.exit at the script's top level)",
         "",
         true},
        {"sys.exit in the class",
         {"{s}"},
         "import sys\nclass Algo:\n  def __init__(s, c): sys.exit(2)\n",
         "Python: Error loading script file: the script exited with status 2 (sys.exit in Algo())",
         "",
         true},
        {"sys.exit with a text",
         {"{s}"},
         "import sys\nsys.exit('no such sample')\n",
         "Python: Error loading script file: the script exited with status 1, saying \"no such sample\" (sys.exit at "
         "the script's top level)",
         "",
         true},
        // os._exit would end the process past the run's cleanup: it fails
        // the load as sys.exit does, also when the script catches it, and
        // whichever module the script took it from.
        {"os._exit at the top level",
         {"{s}"},
         "import os\nos._exit(2)\n",
         "Python: Error loading script file: the script exited with status 2 (os._exit at the script's top level)",
         "",
         true},
        {"posix._exit caught in the class",
         {"{s}"},
         "import posix\nclass Algo:\n  def __init__(s, c):\n    try: posix._exit(status=4)\n    except "
         "BaseException: pass\n",
         "Python: Error loading script file: the script exited with status 4 (os._exit in Algo())",
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> words = c.words;
        // The script is rewritten under one name for each case, and "{s}" can only be replaced
        // once its path is known.
        if (c.text) {
            std::string path = script(dir, "s.py", c.text);
            for (std::string& w : words)
                if (w == "{s}") w = path;
        }
        AlgoContext ctx;
        // Making the algo is enough to fail: the script is loaded and its class called during
        // creation, so open is not needed here.
        Failure f = failing([&] { makePython(&ctx, words); });
        EXPECT_EQ(f.what, c.what);
        if (!c.err.empty()) {
            EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
        }
        if (c.quiet) {
            EXPECT_EQ(f.err.find("Traceback"), std::string::npos) << f.err;
            EXPECT_EQ(f.err.find("SystemExit"), std::string::npos) << f.err;
        }
    }
}

// Without a script word, creation fails in other modes (the "no script" case above). In HELP_MODE
// it succeeds, prints the usage and leaves an algo whose mask holds the help bit.
void helpPrintsUsageAndLoadsNothing() {
    AlgoContext ctx;
    ctx.mode = HELP_MODE;
    testing::internal::CaptureStderr();
    auto algo = makePython(&ctx, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(algo->modeMask & modeBit(HELP_MODE));
    // The option table is empty: the usage is all there is to print.
    EXPECT_EQ(err,
              "Usage for Python:\n  olvex -r reference.fasta [olvex_options] \\\n"
              "         --algo Python script.py [class [args]]\n");
}

// The modes a script's methods choose, checked at open before the script
// runs anything.
void modesFollowTheScriptsMethods() {
    TempDir dir;
    // Has run but no engine, so it fits the non-traversal mode alone.
    const std::string runOnly =
        "class Only:\n  def __init__(s, c): pass\n  def open(s): pass\n  def run(s): pass\n  def close(s): pass\n";
    // Has engine but no run, and no accumulate either: open accepts it in both traversal modes all
    // the same, so a missing accumulate is not something open reports.
    const std::string engineOnly =
        "class Only:\n  def __init__(s, c): pass\n  def open(s): pass\n  def engine(s, c): pass\n"
        "  def close(s): pass\n";
    // `tail` is matched against the end of the message because the framework puts its own prefix
    // in front. Mode 5 stands for a value outside the known modes and has to be refused by number
    // instead of being taken for one of them.
    struct Case {
        const std::string* text;
        int mode;
        std::string tail;  // of the failure; "" accepted
    } cases[] = {
        {&runOnly, TRAVERSAL_MODE, "Only does not support traversal mode, Only.engine() method is not defined"},
        {&runOnly, SHARDED_TRAVERSAL_MODE,
         "Only does not support sharded traversal mode, Only.engine() method is not defined"},
        {&runOnly, NON_TRAVERSAL_MODE, ""},
        {&engineOnly, NON_TRAVERSAL_MODE, "Only does not support non-traversal mode, Only.run() method is not defined"},
        {&engineOnly, TRAVERSAL_MODE, ""},
        {&engineOnly, SHARDED_TRAVERSAL_MODE, ""},
        {&engineOnly, 5, "Only unknown mode 5"},
    };
    std::string path = script(dir, "m.py", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.text + " mode " + std::to_string(c.mode));
        writeFile(path, *c.text);
        AlgoContext ctx;
        ctx.mode = c.mode;
        // Creation and open share the lambda, but the expected refusals come from open: the class
        // itself loads and is constructed without error in every case.
        Failure f = failing([&] {
            auto algo = makePython(&ctx, {path, "Only"});
            algo->open();
        });
        if (c.tail.empty())
            EXPECT_EQ(f.what, "(no failure)") << f.err;
        else
            EXPECT_TRUE(endsWith(f.what, c.tail)) << f.what;
    }
    // A long class name makes a message of bounded length, not an overflow.
    std::string longName(5000, 'K');
    // This class defines neither run nor engine, so open has to refuse it and put the
    // 5000-character name into the message.
    writeFile(path, "class " + longName + ":\n  def __init__(s, c): pass\n");
    AlgoContext ctx;
    Failure f = failing([&] { makePython(&ctx, {path, longName})->open(); });
    EXPECT_NE(f.what.find("KKKKKKKK"), std::string::npos) << f.what.substr(0, 40);
    // The name alone is longer than this limit, so the bound holds only if the message was cut;
    // the check before it shows that part of the name survived.
    EXPECT_LE(f.what.size(), 4096u);
}

// ---- the protocol ----

const char kProtocolScript[] = R"(import os, sys
runs = globals().get('runs', 0) + 1

class Engine:
    def __init__(self, algo, ctx):
        self.algo, self.ctx, self.kept = algo, ctx, None
    def start(self):
        self.algo.log('start', self.ctx.fragment, self.ctx.contig, self.ctx.mode, self.ctx.extension)
        self.algo.fail('start')
    def step(self, a, b):
        ctx = self.ctx
        if self.kept is not None:
            try:
                self.kept.name
                self.algo.log('kept', 'alive')
            except RuntimeError as e:
                self.algo.log('kept', str(e))
        reads = ctx.fetch_reads(a, b)
        again = ctx.fetch_reads(a, b, 0)
        self.algo.log('step', a, b, ctx.fragment, len(reads), len(again), reads[0].name if reads else None)
        self.kept = reads[0] if reads else None
        if self.algo.advance is not None:
            ctx.advance(self.algo.advance)
        self.algo.fail('step')
    def stop(self):
        self.algo.fail('stop')
        return None if self.algo.none else ('result', self.ctx.fragment)

class Algo:
    def __init__(self, ctx, out, tmp, *words):
        self.out = open(out, 'a', buffering=1)
        self.words, self.failing = words, words[0] if words else ''
        self.advance = int(words[1]) if len(words) > 1 and words[1] != '-' else None
        self.none = 'none' in words
        if 'extend' in words:
            ctx.extension = (100, 200)
        self.log('class', ctx.mode, ctx.fragment, ctx.contig, words, runs,
                 [sorted(dict(g).items()) for g in ctx.read_groups])
        self.fail('class')
    def log(self, *what):
        self.out.write(repr(what) + '\n')
    def fail(self, where):
        if self.failing == where:
            raise ValueError('failing in ' + where)
        if self.failing == 'exit_' + where:
            sys.exit(3)
        if self.failing == 'exitnone_' + where:
            sys.exit()
        if self.failing == 'exittrue_' + where:
            sys.exit(True)
        if self.failing == 'exittext_' + where:
            sys.exit('stopped in ' + where)
        if self.failing == 'exitlines_' + where:
            sys.exit('stopped\x1b[31m\nin ' + where)
        if self.failing == 'osexit_' + where:
            os._exit(2)
        if self.failing == 'caughtosexit_' + where:
            try:
                os._exit(5)
            except BaseException:
                pass
    def open(self):
        self.log('open'); self.fail('open')
    def engine(self, ctx):
        self.log('engine', ctx.mode, ctx.extension); self.fail('engine')
        return Engine(self, ctx)
    def accumulate(self, result):
        self.log('accumulate', result); self.fail('accumulate')
    def run(self):
        self.log('run'); self.fail('run')
    def close(self):
        self.log('close'); self.fail('close')
)";

namespace {

// Plays one shard the way the traversal does: start, then each window
// after filling the cache from the lowest position the engine still needs.
struct Traversal {
    // Declared first and thus destroyed last: the algo holds a pointer to its context.
    RunContext run{TRAVERSAL_MODE};
    // A separate copy for the engine, so that setting the shard and the contig for it leaves the
    // run-wide context as it was. The script sees this as a fragment of None in its class and a
    // real one in start.
    AlgoContext engineCtx;
    Contig contig;
    std::unique_ptr<Algo> algo;
    // Not owned through a smart pointer: it came from the algo and goes back to it through
    // releaseEngine.
    Algo::Engine* engine = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> needs;  // after start, then after each step

    // The order is fixed: load, open, then copy the context and make the engine. If one of these
    // throws, the destructor below does not run, but there is no engine to release yet and the
    // members clean up after themselves. The failures in open and engine are tested this way.
    Traversal(const std::vector<std::string>& words) {
        algo = makePython(&run.ctx, words);
        algo->open();
        engineCtx = run.ctx;
        engine = algo->newEngine(&engineCtx, 0);
    }
    // Positions are 0-based and half-open. The engine context points at the one `contig` member,
    // which each call overwrites, so shards have to be played one after the other.
    void shard(const char* name, uint32_t length, uint32_t start, uint32_t end, uint32_t window, int seq) {
        contig.name = name;
        contig.length = int32_t(length);
        engineCtx.contig = &contig;
        engineCtx.shard.contig = name;
        engineCtx.shard.start = start;
        engineCtx.shard.end = end;
        engineCtx.shard.seq = seq;
        run.cache->setContig(name);
        engine->start();
        needs.emplace_back(engine->needFrom, engine->needTo);
        // The engine's reach past the shard is measured once, after start, and added to every
        // window. For 1000-1300 with extension (100, 200), needFrom is 900 and needTo 1500, so
        // lookAhead is 200 and the first window fills 900 to 1300. The comparison keeps the
        // unsigned subtraction from wrapping when the engine asks for nothing beyond the end.
        uint32_t needFrom = engine->needFrom, lookAhead = engine->needTo > end ? engine->needTo - end : 0;
        for (uint32_t from = start; from < end; from += window) {
            uint32_t to = std::min(end, from + window);
            // Must come before step, which fetches from the cache only what has been filled. The
            // lower bound is the one the engine left after its previous step, so what it still
            // needs is kept.
            run.cache->fill(needFrom, to + lookAhead);
            engine->step(from, to);
            needFrom = engine->needFrom;
            needs.emplace_back(engine->needFrom, engine->needTo);
        }
        // stop hands over a result that the caller owns, and release passes that ownership on to
        // accumulate.
        std::unique_ptr<Algo::Result> result(engine->stop());
        algo->accumulate(&engineCtx.shard, result.release());
    }
    // Runs before the members are destroyed, so the engine is returned while its algo and the
    // cache still exist. A failure thrown from shard passes through here as well.
    ~Traversal() {
        if (engine) algo->releaseEngine(engine);
    }
};

// samtools' count of reads over 0-based [from, to) of `contig` (none when empty).
long samtoolsCount(const std::string& contig, uint32_t from, uint32_t to, bool masked) {
    // An empty range has no samtools form: 300-300 would become 301-300.
    if (to <= from) return 0;
    std::vector<std::string> argv = {"samtools", "view", "-c"};
    // 0x704 is 4 + 256 + 512 + 1024: unmapped, secondary, QC failure and duplicate. It has to
    // equal the mask fetch_reads uses when the script gives none. Supplementary reads (2048) are
    // counted.
    if (masked) argv.insert(argv.end(), {"-F", "0x704"});
    argv.push_back(fixture().bam);
    // From 0-based half-open to samtools' 1-based inclusive: only the start moves, so 100-101
    // becomes 101-101, a single base.
    argv.push_back(contig + ":" + std::to_string(from + 1) + "-" + std::to_string(to));
    return std::stol(runOk(argv));
}

}  // namespace

void callsTheScriptInOrderWithItsContexts() {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string path = script(dir, "p.py", kProtocolScript), out = dir.file("out.txt");
    {
        // The words after the directory are the place to fail ("-" matches none), the advance
        // position ("-" for none) and "extend", which makes the script set extension to (100,
        // 200). The enclosing block ends the algo before its output is read.
        Traversal t({path, "Algo", out, dir.path(), "-", "-", "extend"});
        t.shard("ctgA", kLenA, 1000, 1300, 100, 0);
        t.shard("ctgB", kLenB, 50, 550, 250, 1);
        // needFrom lowered by 100 (not below 0), needTo raised by 200 (not
        // past the contig's end).
        EXPECT_EQ(t.needs[0], std::make_pair(900u, 1500u));
        // Index 4 is the start of the second shard: the first one recorded its start and three
        // steps. 50 - 100 stops at 0, and 550 + 200 = 750 stops at ctgB's 600.
        EXPECT_EQ(t.needs[4], std::make_pair(0u, 600u));
    }
    std::vector<std::string> lines = splitLines(readFile(out));
    std::vector<std::string> expect = {
        "('class', 'unsharded', None, None, ('-', '-', 'extend'), 1, [[('ID', 'rgA'), ('LB', 'l1'), ('PL', "
        "'ILLUMINA'), ('SM', 's1')], [('ID', 'rgB'), ('PL', 'ILLUMINA'), ('SM', 's2')]])",
        "('open',)",
        "('engine', 'unsharded', (100, 200))",
    };
    // Stops the test when lines are missing, since the loop and the iterator arithmetic below
    // would otherwise run past the end.
    ASSERT_GE(lines.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(lines[i], expect[i]);
    // start sees its shard and contig; each step fetches what samtools
    // counts over its window; a read kept from the last step is purged.
    std::vector<std::string> rest(lines.begin() + long(expect.size()), lines.end());
    std::vector<std::string> want;
    // Set once for both shards and not reset, because the same engine plays both: the first step
    // of ctgB still holds a read from the last window of ctgA and must find it purged. This counts
    // on every window having an unmasked read, as an empty one would leave nothing to keep.
    bool first = true;
    // Builds the expected log with the same window arithmetic as Traversal::shard. For ctgB,
    // 50-550 in steps of 250 gives the windows 50-300 and 300-550.
    auto shard = [&](const std::string& name, uint32_t len, uint32_t s, uint32_t e, uint32_t w) {
        want.push_back("('start', ('" + name + "', " + std::to_string(s) + ", " + std::to_string(e) + "), ('" + name +
                       "', 0, " + std::to_string(len) + "), 'unsharded', (100, 200))");
        for (uint32_t a = s; a < e; a += w) {
            uint32_t b = std::min(e, a + w);
            if (!first) want.push_back("('kept', 'The read has been purged')");
            first = false;
            // The script fetches each window twice, with the default mask and with mask 0, so a
            // line holds both counts. Equal numbers for the first and different ones for the
            // second would point to the mask.
            long n = samtoolsCount(name, a, b, true), all = samtoolsCount(name, a, b, false);
            std::string step = "('step', " + std::to_string(a) + ", " + std::to_string(b) + ", ('" + name + "', " +
                               std::to_string(s) + ", " + std::to_string(e) + "), " + std::to_string(n) + ", " +
                               std::to_string(all) + ", ";
            // The name of the first read is not known to samtools' count:
            // compared by prefix.
            want.push_back(step);
        }
        want.push_back("('accumulate', ('result', ('" + name + "', " + std::to_string(s) + ", " + std::to_string(e) +
                       ")))");
    };
    shard("ctgA", kLenA, 1000, 1300, 100);
    shard("ctgB", kLenB, 50, 550, 250);
    // Equal sizes also show that nothing extra was called. There is no close line to expect, as
    // Traversal leaves close to its caller.
    ASSERT_EQ(rest.size(), want.size()) << readFile(out);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rest[i].substr(0, want[i].size()), want[i]) << "line " << i;
}

// advance: with a position the engine keeps the reads from there on for the
// next window; without, everything before the window's end goes.
void advanceSetsTheLowestPositionKept() {
    TempDir dir;
    std::string path = script(dir, "p.py", kProtocolScript), out = dir.file("out.txt");
    // `needs` lists the range after start and after each of the three steps. No extension is set,
    // so the upper end stays at 1300. With "-", the lower end follows the windows: 1100, 1200,
    // 1300. With 1150, it jumps past the first window's end and then stays, even after the window
    // that ends at 1200, because the script asks for 1150 in every step.
    struct Case {
        const char* advance;
        std::vector<std::pair<uint32_t, uint32_t>> needs;
    } cases[] = {
        {"-", {{1000, 1300}, {1100, 1300}, {1200, 1300}, {1300, 1300}}},
        {"1150", {{1000, 1300}, {1150, 1300}, {1150, 1300}, {1150, 1300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advance);
        Traversal t({path, "Algo", out, dir.path(), "-", c.advance});
        t.shard("ctgA", kLenA, 1000, 1300, 100, 0);
        EXPECT_EQ(t.needs, c.needs);
    }
}

// A Python failure in any protocol call ends the operation with the
// framework's error; sys.exit does so without a traceback, and the message
// says what it said. A script that exits with status 0 (sys.exit() or
// sys.exit(None)) fails the run as well: the calls still to come, and with
// them the script's own output, would be missing from a run that reports
// success.
void scriptFailuresBecomeExecutionErrors() {
    TempDir dir;
    std::string path = script(dir, "p.py", kProtocolScript), out = dir.file("out.txt");
    // Each name is one that the protocol script passes to its fail method, so the word given on
    // the command line chooses where it breaks. A failure in the class is a loading error and is
    // tested with the loading cases; run belongs to the passthru mode at the end of this test.
    const char* places[] = {"open", "engine", "start", "step", "stop", "accumulate", "close"};
    for (const char* place : places) {
        for (bool exits : {false, true}) {
            // The bare place name raises ValueError there, and the exit_ form calls sys.exit(3) at
            // the same spot.
            std::string word = (exits ? "exit_" : "") + std::string(place);
            SCOPED_TRACE(word);
            // The whole life of the traversal is inside the lambda, because the failure may come
            // from its constructor (open, engine), from the shard or from the final close.
            // Unwinding then has to release the engine and the algo after a failed call.
            Failure f = failing([&] {
                Traversal t({path, "Algo", out, dir.path(), word});
                t.shard("ctgA", kLenA, 0, 200, 100, 0);
                t.algo->close();
            });
            // For an ordinary exception the message gives no reason, and the traceback on standard
            // error does. An exit has no traceback, so the message must name the status and the
            // place.
            EXPECT_EQ(f.what, "Python: python execution error" +
                                  (exits ? ": the script exited with status 3 (sys.exit in " + std::string(place) + ")"
                                         : std::string()));
            EXPECT_EQ(f.err.find("Traceback") != std::string::npos, !exits) << f.err;
            if (!exits) {
                EXPECT_NE(f.err.find("ValueError: failing in " + std::string(place)), std::string::npos);
            }
        }
    }
    // What else sys.exit may be given.
    const struct {
        const char* word;
        const char* said;
    } exits[] = {{"exitnone_step", "with status 0 (sys.exit in step)"},
                 {"exittrue_step", "with status 1 (sys.exit in step)"},
                 {"exittext_step", "with status 1, saying \"stopped in step\" (sys.exit in step)"},
                 // The message stays one line of text on a terminal.
                 {"exitlines_step", "with status 1, saying \"stopped\\x1b[31m\\nin step\" (sys.exit in step)"},
                 // os._exit: the process goes on to end the run as failed,
                 // even when the script caught what it raised.
                 {"osexit_step", "with status 2 (os._exit in step)"},
                 {"osexit_start", "with status 2 (os._exit in start)"},
                 {"caughtosexit_stop", "with status 5 (os._exit in stop)"},
                 {"caughtosexit_engine", "with status 5 (os._exit in engine)"},
                 {"caughtosexit_accumulate", "with status 5 (os._exit in accumulate)"},
                 {"osexit_close", "with status 2 (os._exit in close)"}};
    for (const auto& e : exits) {
        SCOPED_TRACE(e.word);
        Failure f = failing([&] {
            Traversal t({path, "Algo", out, dir.path(), e.word});
            t.shard("ctgA", kLenA, 0, 200, 100, 0);
            t.algo->close();
        });
        EXPECT_EQ(f.what, "Python: python execution error: the script exited " + std::string(e.said));
        EXPECT_EQ(f.err.find("Traceback"), std::string::npos) << f.err;
    }
    // In passthru mode: run.
    for (bool exits : {false, true}) {
        // A new context for each round, in the mode that calls run, which the traversal above does
        // not reach.
        RunContext run(NON_TRAVERSAL_MODE);
        Failure f = failing([&] {
            auto algo = makePython(&run.ctx, {path, "Algo", out, dir.path(), exits ? "exit_run" : "run"});
            algo->open();
            algo->close();
        });
        EXPECT_EQ(f.what, "Python: python execution error" +
                              std::string(exits ? ": the script exited with status 3 (sys.exit in run)" : ""));
        EXPECT_EQ(f.err.find("Traceback") != std::string::npos, !exits) << f.err;
    }
}

void passthruRunsOpenRunCloseAndAlgosAreIsolated() {
    TempDir dir;
    std::string path = script(dir, "p.py", kProtocolScript), a = dir.file("a.txt"), b = dir.file("b.txt");
    RunContext run(NON_TRAVERSAL_MODE);
    {
        // The same script twice: each algo's __main__ runs it afresh, so
        // both see their own module-level count of 1.
        auto first = makePython(&run.ctx, {path, "Algo", a, dir.path(), "-", "-", "none"});
        // The "--" ends the options and is itself dropped, so "-z" reaches the script as a plain
        // word instead of being refused as an unknown option. The expected output shows ('-z',)
        // alone.
        auto second = makePython(&run.ctx, {path, "Algo", b, dir.path(), "--", "-z"});
        // Both algos are open at the same time and their calls are interleaved, so state shared
        // between the two scripts would show up in the logs.
        first->open();
        second->open();
        first->close();
        second->close();
    }
    const std::string groups =
        "[[('ID', 'rgA'), ('LB', 'l1'), ('PL', 'ILLUMINA'), ('SM', 's1')], [('ID', 'rgB'), ('PL', 'ILLUMINA'), "
        "('SM', 's2')]])";
    // The whole log is compared: passthru calls open, run and close and neither engine nor
    // accumulate. Fragment and contig are None because no shard is being played.
    EXPECT_EQ(splitLines(readFile(a)),
              (std::vector<std::string>{"('class', 'passthru', None, None, ('-', '-', 'none'), 1, " + groups,
                                        "('open',)", "('run',)", "('close',)"}));
    EXPECT_EQ(splitLines(readFile(b)),
              (std::vector<std::string>{"('class', 'passthru', None, None, ('-z',), 1, " + groups, "('open',)",
                                        "('run',)", "('close',)"}));
}

// ---- the builtin module against samtools and pysam ----

const char kFetchScript[] = R"(
class Algo:
    def __init__(self, ctx, out, tmp, *regions):
        self.ctx, self.out, self.regions = ctx, out, regions
    def open(self): pass
    def run(self):
        with open(self.out, 'w') as f:
            for region in self.regions:
                contig, span = region.split(':')
                start, end = (int(x) for x in span.split('-'))
                masked = self.ctx.fetch_reads(contig, start, end)
                everything = self.ctx.fetch_reads(contig, start, end, 0)
                try:
                    ref = self.ctx.fetch_ref(contig, start, end)
                except ValueError:
                    ref = 'ValueError'
                f.write('%s\t%d\t%d\t%s\n' % (region, len(masked), len(everything), ref))
    def close(self): pass
)";

void fetchesMatchSamtools() {
    ASSERT_TRUE(requireProgram("samtools"));
    // 0-based half-open regions: a whole contig, the single base where the clipped read starts,
    // the crowded stretch of special reads, one with a margin on both sides of the lower-case
    // bases 500-559, the contig's last ten bases, an empty range and an unknown contig.
    std::vector<std::string> regions = {"ctgA:0-2000",    "ctgA:100-101", "ctgA:140-200", "ctgA:480-620",
                                        "ctgA:1990-2000", "ctgB:0-600",   "ctgB:300-300", "nosuch:0-10"};
    std::vector<std::string> lines = passthruLines(kFetchScript, regions);
    ASSERT_EQ(lines.size(), regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(regions[i]);
        std::string contig = regions[i].substr(0, regions[i].find(':'));
        // stoul stops at the '-', so the text after the colon gives the start without being cut
        // first.
        uint32_t from = uint32_t(std::stoul(regions[i].substr(contig.size() + 1)));
        uint32_t to = uint32_t(std::stoul(regions[i].substr(regions[i].find('-') + 1)));
        std::string ref;
        // samtools is not asked about the empty range or the unknown contig. For the first, an
        // empty reference is the expected answer.
        if (contig != "nosuch" && to > from) {
            for (const std::string& l :
                 splitLines(runOk({"samtools", "faidx", fixture().ref,
                                   contig + ":" + std::to_string(from + 1) + "-" + std::to_string(to)})))
                if (l[0] != '>') ref += l;
            // faidx returns bases in the case the file has them, so the expected text is raised
            // here; only the script's side is left to prove.
            for (char& c : ref) c = char(toupper(c));
        }
        // samtools would fail on an unknown contig, where the script is expected to get an empty
        // list.
        long masked = contig == "nosuch" ? 0 : samtoolsCount(contig, from, to, true);
        long all = contig == "nosuch" ? 0 : samtoolsCount(contig, from, to, false);
        // An unknown contig: no reads, and fetch_ref raises.
        if (contig == "nosuch") ref = "ValueError";
        EXPECT_EQ(lines[i], regions[i] + "\t" + std::to_string(masked) + "\t" + std::to_string(all) + "\t" + ref);
    }
}

// Every attribute of every placed read, as the script sees it and as pysam
// reads the file. The cigar blocks are walked from pysam's cigar tuples.
const char kAttributeScript[] = R"(
def row(r):
    g = r.group
    return repr((r.name, r.flags, r.cigar, r.chr, r.start, r.end, r.cigar_blocks, r.bases,
                 None if r.quals is None else list(r.quals), r.aux(), r.mate_chr, r.mate_start,
                 r.insert_size, r.map_qual, None if g is None else sorted(dict(g).items()),
                 r.aux('XB'), r.aux('ZZ')))

class Algo:
    def __init__(self, ctx, out, tmp, *contigs):
        self.ctx, self.out, self.contigs = ctx, out, contigs
    def open(self): pass
    def run(self):
        rows = []
        for c in self.contigs:
            name, length = c.split(':')
            rows += [row(r) for r in self.ctx.fetch_reads(name, 0, int(length), 0)]
        with open(self.out, 'w') as f:
            f.write(''.join(x + '\n' for x in sorted(rows)))
    def close(self): pass
)";

// Prints the same tuple, field by field, as `row` in the script above; a field added to one has to
// be added to the other at the same place. Both sides sort their lines, so fetch order does not
// matter. The string in `blocks` is indexed by BAM operation number. Hard clips are left out, as
// they use neither read nor reference. Masking the mate position turns pysam's -1 into 4294967295,
// the unsigned form the script sees.
const char kPysamOracle[] = R"(
import sys, pysam
bam = pysam.AlignmentFile(sys.argv[1])
groups = {g['ID']: sorted(g.items()) for g in bam.header.to_dict().get('RG', [])}
def blocks(a):
    out, ref, q = [], a.reference_start, 0
    for op, n in a.cigartuples or []:
        c = 'MIDNSHP=XB'[op]
        if c == 'H':
            continue
        r2 = ref + n if c in 'MDN=X' else ref
        q2 = q + n if c in 'MIS=X' else q
        out.append((c, ref, r2, q, q2))
        ref, q = r2, q2
    return out
# get_tag, not the values of get_tags: those read 'I' fields as signed.
def aux(a):
    out = []
    for tag, v, t in a.get_tags(with_value_type=True):
        v = a.get_tag(tag)
        out.append((tag, tuple(v) if t == 'B' else v))
    return out
rows = []
for a in bam.fetch(until_eof=False):
    tags = dict(aux(a))
    rows.append(repr((a.query_name, a.flag, a.cigarstring or '', a.reference_name, a.reference_start,
                      a.reference_end if a.reference_end is not None else a.reference_start + 1, blocks(a),
                      a.query_sequence, None if a.query_qualities is None else list(a.query_qualities),
                      aux(a), a.next_reference_name, a.next_reference_start & 0xffffffff,
                      a.template_length, a.mapping_quality,
                      groups.get(a.get_tag('RG')) if a.has_tag('RG') else None,
                      tags.get('XB'), tags.get('ZZ'))))
sys.stdout.write(''.join(x + '\n' for x in sorted(rows)))
)";

void readAttributesMatchPysam() {
    ASSERT_TRUE(requirePython("pysam"));
    // Each contig is passed with its length, and the script fetches with mask 0, so masked reads
    // are compared too. The unplaced read is on neither side: fetch(until_eof=False) leaves it out
    // as well.
    std::vector<std::string> lines =
        passthruLines(kAttributeScript, {"ctgA:" + std::to_string(kLenA), "ctgB:" + std::to_string(kLenB)});
    TempDir dir;
    std::string oracle = dir.file("oracle.py");
    writeFile(oracle, kPysamOracle);
    std::vector<std::string> expect = splitLines(runOk({python3(), oracle, fixture().bam}));
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(expect.empty());
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expect[i]);
    // The cigar blocks of the clipped read, as a reader would write them.
    bool seen = false;
    // Holds one read against literal values, apart from the walk in the oracle. The flag in the
    // prefix tells it from its mate, which has the same name and flag 147. From reference 100 and
    // read 0: 3S moves only the read to 3, 5M moves both to 105 and 8, 1I the read to 9, 4M both
    // to 109 and 13.
    for (const std::string& l : lines)
        if (l.rfind("('clipped', 99, '2H3S5M1I4M'", 0) == 0) {
            seen = true;
            EXPECT_NE(l.find("[('S', 100, 100, 0, 3), ('M', 100, 105, 3, 8), ('I', 105, 105, 8, 9), "
                             "('M', 105, 109, 9, 13)]"),
                      std::string::npos)
                << l;
        }
    // Without this the check would pass if the loop found no such read.
    EXPECT_TRUE(seen);
}

// Wrong arguments and values raise typed Python errors with their texts;
// the script records each outcome.
const char kErrorScript[] = R"(
import os, re
class Algo:
    def __init__(self, ctx, out, tmp):
        self.ctx, self.out, self.tmp = ctx, out, tmp
    def open(self): pass
    def run(self):
        ctx = self.ctx
        reads = ctx.fetch_reads('ctgA', 100, 200)
        kept = reads[0]
        def setext(v):
            ctx.extension = v
        def delext():
            del ctx.extension
        def made(name, *slen):
            p = ctx.tempfile(name, *slen)
            base = re.sub('_[A-Za-z0-9]{6}', '_XXXXXX', os.path.basename(p))
            return (os.path.dirname(p) == self.tmp, base, os.path.getsize(p))
        cases = [
            ('ext_triple', lambda: setext((1, 2, 3))),
            ('ext_list', lambda: setext([1, 2])),
            ('ext_text', lambda: setext((1, 'a'))),
            ('ext_float', lambda: setext((1.5, 2))),
            ('ext_del', delext),
            ('ext_zero', lambda: (setext((0, 0)), ctx.extension)[1]),
            ('ext_ok', lambda: (setext((100, 200)), ctx.extension)[1]),
            ('cov_number', lambda: ctx.coverage(100, 110, 5)),
            ('cov_element', lambda: ctx.coverage(100, 110, [reads[0], 3])),
            ('cov_backwards', lambda: ctx.coverage(110, 100, [])),
            ('cov_empty', lambda: ctx.coverage(100, 100, reads)),
            ('cov_args', lambda: ctx.coverage(100, 110)),
            ('ref_backwards', lambda: ctx.fetch_ref('ctgA', 10, 5)),
            ('ref_unknown', lambda: ctx.fetch_ref('nosuch', 0, 10)),
            ('ref_huge', lambda: ctx.fetch_ref('ctgA', 0, 2**63 - 1)),
            ('ref_negative', lambda: ctx.fetch_ref('ctgA', -1, 10)),
            ('ref_past_end', lambda: len(ctx.fetch_ref('ctgA', 1990, 4294967295))),
            ('ref_after_end', lambda: ctx.fetch_ref('ctgA', 5000, 6000)),
            ('reads_huge', lambda: ctx.fetch_reads('ctgA', 0, 2**32)),
            ('reads_backwards', lambda: ctx.fetch_reads('ctgA', 10, 5)),
            ('reads_unknown', lambda: ctx.fetch_reads('nosuch', 0, 10)),
            ('aux_absent', lambda: ctx.fetch_reads('ctgA', 100, 200)[0].aux('ZQ')),
            ('read_new', lambda: type(reads[0])()),
            ('tmp_made', lambda: made('x/y/out.vcf', 4)),
            ('tmp_default', lambda: made('x/y/out.vcf')),
            ('tmp_suffix_too_long', lambda: ctx.tempfile('out.vcf', 7)),
            ('tmp_negative', lambda: ctx.tempfile('out.vcf', -1)),
            ('tmp_unmakeable', lambda: ctx.tempfile('z' * 300 + '.vcf', 4)),
            ('purged', lambda: (ctx.fetch_reads('ctgA', 300, 400), kept.name)[1]),
        ]
        with open(self.out, 'w') as f:
            for label, fn in cases:
                try:
                    got = repr(fn())
                except Exception as e:
                    got = '%s: %s' % (type(e).__name__, e)
                f.write('%s\t%s\n' % (label, got))
    def close(self): pass
)";

// Each script case runs in its own try block and writes its label and either the repr of the
// result or the exception's type and text, so one failure does not hide the next. The `purged`
// case runs last: it fetches another region and then touches a read from the first fetch.
void badArgumentsRaiseTypedErrors() {
    std::vector<std::string> lines = passthruLines(kErrorScript);
    std::map<std::string, std::string> got;
    // Splits at the first tab only, so a tab inside an outcome would stay part of it.
    for (const std::string& l : lines) got[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    // For tempfile, the number is how much of the name's end stays behind the random part: 4 for
    // out.vcf keeps ".vcf" and gives out_XXXXXX.vcf, while 7 is the whole name and is refused. For
    // fetch_ref, 1990 to 4294967295 is cut at the contig's end, leaving 10 bases.
    struct Case {
        const char* label;
        const char* expect;  // whole outcome, or its beginning when it ends in '*'
    } cases[] = {
        {"ext_triple", "TypeError: The extension attribute value must be a tuple of size 2"},
        {"ext_list", "TypeError: The extension attribute value must be a tuple of size 2"},
        {"ext_text", "TypeError: The extension attribute values must be integers"},
        {"ext_float", "TypeError: The extension attribute values must be integers"},
        {"ext_del", "TypeError: Cannot delete the extension attribute"},
        {"ext_zero", "(0, 0)"},
        {"ext_ok", "(100, 200)"},
        {"cov_number", "TypeError: The third argument is not a sequence"},
        {"cov_element", "TypeError: Element 1 is not a Read object"},
        {"cov_backwards", "ValueError: coverage: end 100 is below start 110"},
        {"cov_empty", "()"},
        {"cov_args", "TypeError: *"},
        {"ref_backwards", "ValueError: fetch_ref: end 5 is below start 10"},
        {"ref_unknown", "ValueError: fetch_ref: the reference has no contig nosuch"},
        // Coordinates are not cut to 32 bits, and only the contig's bases
        // are ever allocated for.
        {"ref_huge", "ValueError: fetch_ref: end is not a position from 0 to 4294967295"},
        {"ref_negative", "ValueError: fetch_ref: start is not a position from 0 to 4294967295"},
        {"ref_past_end", "10"},
        {"ref_after_end", "''"},
        {"reads_huge", "ValueError: fetch_reads: end is not a position from 0 to 4294967295"},
        {"reads_backwards", "ValueError: fetch_reads: end 5 is below start 10"},
        {"reads_unknown", "[]"},
        {"aux_absent", "None"},
        {"read_new", "TypeError: *"},
        {"tmp_made", "(True, 'out_XXXXXX.vcf', 0)"},
        {"tmp_default", "(True, 'out.vcf_XXXXXX', 0)"},
        {"tmp_suffix_too_long",
         "ValueError: tempfile: the name's last component must be longer than the suffix length 7"},
        {"tmp_negative", "ValueError: tempfile: the name's last component must be longer than the suffix length -1"},
        {"tmp_unmakeable", "OSError: *"},
        {"purged", "RuntimeError: The read has been purged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed before the lookups below, because operator[] would add an empty outcome for a
        // label the script did not write.
        ASSERT_TRUE(got.count(c.label));
        std::string expect = c.expect;
        // A trailing '*' checks just the beginning, here the exception type, and leaves the rest
        // of the wording open.
        if (!expect.empty() && expect.back() == '*')
            EXPECT_EQ(got[c.label].substr(0, expect.size() - 1), expect.substr(0, expect.size() - 1));
        else
            EXPECT_EQ(got[c.label], expect);
    }
}

// Coverage counts aligned bases only: deletions, skips, clips and
// insertions add nothing, and every read counts whatever its flags.
void coverageCountsAlignedBases() {
    // Mask 0 lets the duplicate through, and the region up to 200 leaves out the mate that is also
    // called clipped. Coverage is asked for one read at a time, so each depth is a single digit
    // and the character index is the position minus 95.
    const char text[] = R"(
class Algo:
    def __init__(self, ctx, out, tmp): self.ctx, self.out = ctx, out
    def open(self): pass
    def run(self):
        reads = [r for r in self.ctx.fetch_reads('ctgA', 100, 200, 0) if r.name in ('spliced', 'clipped', 'dup')]
        with open(self.out, 'w') as f:
            for r in sorted(reads, key=lambda r: r.name):
                f.write('%s %s\n' % (r.name, ''.join(str(d) for d in self.ctx.coverage(95, 190, [r]))))
    def close(self): pass
)";
    std::vector<std::string> lines = passthruLines(text);
    // Positions 95..189: clipped (2H3S5M1I4M at 100) covers 100-108; dup
    // (50M at 119) 119-168; spliced (10M5D10M2N10M at 149) 149-158,
    // 164-173, 176-185.
    auto row = [](std::vector<std::pair<int, int>> spans) {
        // 95 characters for the positions 95 to 189, the half-open range 190 - 95 that the script
        // asks for.
        std::string s(95, '0');
        for (auto [a, b] : spans)
            for (int p = a; p < b; ++p) s[size_t(p - 95)] = '1';
        return s;
    };
    // Spans are half-open. The clipped read has 13 bases but covers 9 positions: its 5M and 4M
    // meet at 105, since the insertion between them takes no reference. For the spliced read,
    // 149+10 = 159, five deleted bases lead to 164-174 and two skipped ones to 176-186.
    EXPECT_EQ(lines, (std::vector<std::string>{"clipped " + row({{100, 109}}), "dup " + row({{119, 169}}),
                                               "spliced " + row({{149, 159}, {164, 174}, {176, 186}})}));
}

// ---- the depth script through the executable ----

void depthMatchesSamtoolsDepth() {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    const std::string path = dataPath("python/depth.py");
    const std::string bam = dataPath("sim/sim.bam");
    // `regions` must name the same stretches as the interval or shard option, in the same order,
    // because the expected text is put together from them. The first case splits its regions into
    // small shards over three threads, so results put together out of order would show in the
    // comparison.
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::vector<std::string> regions;  // samtools' 1-based regions, in output order
    } cases[] = {
        {"three threads, small shards",
         {"-t", "3", "--traverse_param", "300/100", "--interval", "chr1:1-2000,chr2:70001-71000,chr3:58001-60000"},
         {"chr1:1-2000", "chr2:70001-71000", "chr3:58001-60000"}},
        {"sharded", {"-t", "2", "--shard", "chr3:29001-31000"}, {"chr3:29001-31000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string out = dir.file("depth.txt");
        std::vector<std::string> argv = {olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", bam};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--algo", "Python", path, "Algo", out});
        CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expect;
        // One samtools call for each region, joined in order. -a prints positions of zero depth
        // too, so every position of a region has its line.
        for (const std::string& region : c.regions) expect += runOk({"samtools", "depth", "-a", "-r", region, bam});
        EXPECT_EQ(readFile(out), expect);
        // Guards against a match between two empty or nearly empty outputs.
        EXPECT_GT(expect.size(), 1000u);
    }
}

// A run that fails while a Python algo is alive keeps its exit status: the
// interpreter is not finalised under a live sub-interpreter (which aborts).
void aFailedRunKeepsItsStatus() {
    TempDir dir;
    const std::string path = dataPath("python/depth.py");
    // The first segment loads a good script and the second names a file that does not exist, so
    // the error strikes while the first algo is alive.
    CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--algo", "Python",
                           path, "Algo", dir.file("d.txt"), "--algo", "Python", dir.file("missing.py")});
    // Exactly 1, the status of a reported error; a process that aborted would not end with it.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Python: Error loading script file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Fatal Python error"), std::string::npos) << r.err;
    // Matters in builds with the leak checker, whose report at exit would appear in this text.
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;

    // A script that exits in a window: the run fails saying how it exited.
    const std::string exits = script(dir, "exits.py", R"(
import sys
class Engine:
    def start(self): pass
    def step(self, start, end): sys.exit(3)
    def stop(self): return None
class Algo:
    def __init__(self, ctx): pass
    def open(self): pass
    def engine(self, ctx): return Engine()
    def accumulate(self, result): pass
    def close(self): pass
)");
    // No class name follows the script, so the class called Algo is used. The interval keeps the
    // run to a small part of chr1.
    r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-3000",
             "--algo", "Python", exits});
    EXPECT_NE(r.status, 0) << r.err;
    // The newline is part of the searched text, so nothing may follow the closing bracket on that
    // line.
    EXPECT_NE(r.err.find("Python: python execution error: the script exited with status 3 (sys.exit in step)\n"),
              std::string::npos)
        << r.err;
}

// A context the script keeps past its engine (here in the algo object, used
// in close) reaches nothing of the engine's thread: every use raises.
void aContextKeptPastItsEngineRaises() {
    TempDir dir;
    // The algo collects the context of each engine it makes, and close uses the first of them
    // after the engines have ended. It tries two methods and two plain attributes, since both ways
    // of reaching the context have to be refused. The engine's step does a real fetch, so the
    // context is known to have worked before.
    const std::string path = script(dir, "kept.py", R"(
class Engine:
    def __init__(self, ctx): self.ctx = ctx
    def start(self): pass
    def step(self, start, end): self.ctx.fetch_reads(start, end)
    def stop(self): return None
class Algo:
    def __init__(self, ctx, out): self.out, self.kept = out, []
    def open(self): pass
    def engine(self, ctx):
        self.kept.append(ctx)
        return Engine(ctx)
    def accumulate(self, result): pass
    def close(self):
        ctx = self.kept[0]
        with open(self.out, 'w') as f:
            for label, fn in [('reads', lambda: ctx.fetch_reads(0, 10)), ('ref', lambda: ctx.fetch_ref(0, 10)),
                              ('contig', lambda: ctx.contig), ('mode', lambda: ctx.mode)]:
                try:
                    got = repr(fn())
                except Exception as e:
                    got = '%s: %s' % (type(e).__name__, e)
                f.write('%s\t%s\n' % (label, got))
)");
    CommandResult r = run({olvexBin(), "-t", "2", "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"),
                           "--interval", "chr1:1-3000", "--algo", "Python", path, "Algo", dir.file("out.txt")});
    // The run itself succeeds: the script catches each error and writes it down, so the refusals
    // are found in its output file and not in the status.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ended = "RuntimeError: The context has ended with its engine";
    EXPECT_EQ(splitLines(readFile(dir.file("out.txt"))),
              (std::vector<std::string>{"reads\t" + ended, "ref\t" + ended, "contig\t" + ended, "mode\t" + ended}));
}

// Each test binary process starts an interpreter and builds the fixture:
// related behaviours share a test.

TEST(PythonSegment, ParsesLoadsAndChoosesModes) {
    // The checks are plain functions called from the tests. A failed ASSERT leaves only the
    // function it is in, so the ones after it still run and report.
    refusesBadSegmentsAndScripts();
    helpPrintsUsageAndLoadsNothing();
    modesFollowTheScriptsMethods();
}

// Both drive the engine protocol in process through Traversal, over the shared fixture.
TEST(PythonProtocol, DrivesTheScriptThroughShardsAndWindows) {
    callsTheScriptInOrderWithItsContexts();
    advanceSetsTheLowestPositionKept();
}

// Covers the passthru mode and the failure of every protocol call. The failing scripts leave the
// process running, so later tests can go on using the interpreter.
TEST(PythonProtocol, PassthruIsolationAndFailures) {
    passthruRunsOpenRunCloseAndAlgosAreIsolated();
    scriptFailuresBecomeExecutionErrors();
}

// The expected values come from samtools for the first and from hand-worked spans for the second,
// so an error common to samtools and the module would not hide wrong coverage.
TEST(PythonModule, FetchesAndCoverageMatchSamtools) {
    fetchesMatchSamtools();
    coverageCountsAlignedBases();
}

// The first check needs pysam and fails early without it; the second needs only the fixture.
TEST(PythonModule, ReadAttributesAndArgumentErrors) {
    readAttributesMatchPysam();
    badArgumentsRaiseTypedErrors();
}

// These run the built executable on the stored simulated data and do not touch the in-process
// fixture. They cover what shows only in a whole process: threads, exit status and the
// interpreter's end.
TEST(PythonExecutable, DepthMatchesSamtoolsAndFailedRunsKeepTheirStatus) {
    depthMatchesSamtoolsDepth();
    aFailedRunKeepsItsStatus();
    aContextKeptPastItsEngineRaises();
}

}  // namespace PythonAlgo_test
