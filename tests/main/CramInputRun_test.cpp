// CRAM inputs end to end through the executable: the read copy of CRAM files
// that samtools wrote from the simulated fixture, for thread counts,
// intervals and shard tilings, against samtools' own reading of the same
// file; damaged, cut and unreadable inputs end the run with an error and
// leave no output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/TestSupport.h"

namespace CramInputRun_test {

namespace {

using namespace olvex::test;

// The lines of records with a contig, and those of the others.
struct Records {
    std::vector<std::string> placed;
    std::vector<std::string> unplaced;
};

Records records(const std::string& sam) {
    Records r;
    for (const std::string& l : splitLines(sam)) {
        if (l.empty() || l[0] == '@') continue;
        const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
        if (l.compare(t2 + 1, t3 - t2 - 1, "*") == 0)
            r.unplaced.push_back(l);
        else
            r.placed.push_back(l);
    }
    return r;
}

// The simulated fixture as a 3.0 CRAM, samtools' default version,
// indexed; made once for the tests that read it.
const std::string& defaultCram() {
    static TempDir dir;
    static const std::string cram = [] {
        const std::string path = dir.file("default.cram");
        runOk({"samtools", "view", "--no-PG", "-C", "-T", dataPath("sim/ref.fa"), "--output-fmt-option", "version=3.0",
               "-o", path, dataPath("sim/sim.bam")});
        runOk({"samtools", "index", path});
        return path;
    }();
    return cram;
}

}  // namespace

TEST(CramInputRun, CopiesEqualSamtoolsReadingForEveryLayout) {
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam");
    writeFile(dir.file("x.bed"), "chr1\t1000\t20000\nchr2\t5000\t9000\nchr3\t0\t400\n");
    const struct {
        const char* name;
        std::vector<std::string> options;
    } files[] = {
        // Every writer layout is read whole at the handle level; here each
        // run layout meets one.
        {"v21", {"version=2.1"}},
        {"bzip2lzma", {"version=3.0", "use_bzip2=1", "use_lzma=1", "seqs_per_slice=300"}},
        {"noref", {"version=3.0", "no_ref=1", "embed_ref=0"}},
    };
    const struct {
        const char* what;
        std::vector<std::string> run;
        bool whole;
    } runs[] = {
        {"one thread", {"-t", "1"}, true},
        {"eight threads", {"-t", "8"}, true},
        {"intervals", {"-t", "4", "--interval", dir.file("x.bed")}, false},
    };
    for (const auto& f : files) {
        const std::string cram = dir.file(std::string(f.name) + ".cram");
        std::vector<std::string> args = {"samtools", "view", "--no-PG", "-C", "-T", ref};
        for (const std::string& o : f.options) args.insert(args.end(), {"--output-fmt-option", o});
        args.insert(args.end(), {"-o", cram, bam});
        runOk(args);
        runOk({"samtools", "index", cram});
        const Records theirs = records(withoutPgTags(samtoolsView({"-T", ref, cram})));
        const Records inBed = records(withoutPgTags(samtoolsView({"-T", ref, "-M", "-L", dir.file("x.bed"), cram})));
        // One layout a file, in turn.
        {
            const auto& r = runs[size_t(&f - files) % std::size(runs)];
            const std::string out = dir.file(std::string(f.name) + ".out.bam");
            std::vector<std::string> a = {"-r", ref, "-i", cram};
            a.insert(a.end(), r.run.begin(), r.run.end());
            a.insert(a.end(), {"--algo", "Bamsink", out});
            const CommandResult res = runOlvex(a, {}, olvexBin());
            ASSERT_EQ(res.status, 0) << f.name << " " << r.what << "\n" << res.err;
            EXPECT_EQ(res.err.find("\nreads:"), std::string::npos) << f.name;
            const Records ours = records(withoutPgTags(samtoolsView({out})));
            const Records& want = r.whole ? theirs : inBed;
            EXPECT_TRUE(ours.placed == want.placed)
                << f.name << " " << r.what << ": " << ours.placed.size() << " vs " << want.placed.size();
            // Their aux fields too, which the reads without coordinates of the
            // fixture carry.
            EXPECT_TRUE(ours.unplaced == (r.whole ? theirs.unplaced : std::vector<std::string>()))
                << f.name << " " << r.what << ": " << ours.unplaced.size();
        }
    }
}

TEST(CramInputRun, ShardTilingJoinsToSamtoolsReading) {
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), cram = dir.file("in.cram");
    // Small slices and shards: windows continue, restart slices and seek.
    runOk({"samtools", "view", "--no-PG", "-C", "-T", ref, "--output-fmt-option", "version=3.0", "--output-fmt-option",
           "seqs_per_slice=200", "-o", cram, dataPath("sim/sim.bam")});
    runOk({"samtools", "index", cram});
    const std::vector<std::vector<std::string>> tiling = {
        {"--shard", "chr1:1-100000"},
        {"--shard", "chr1:100001-220000", "--shard", "chr2"},
        {"--shard", "chr3"},
        {"--shard", "NO_COOR"},
    };
    std::vector<std::string> cat = {"samtools", "cat", "-o", dir.file("joined.bam")};
    for (size_t k = 0; k < tiling.size(); ++k) {
        const std::string part = dir.file("part" + std::to_string(k) + ".bam");
        std::vector<std::string> a = {"-r", ref, "-i", cram, "-t", "3", "--traverse_param", "30000/1000"};
        a.insert(a.end(), tiling[k].begin(), tiling[k].end());
        a.insert(a.end(), {"--algo", "Bamsink", part});
        const CommandResult res = runOlvex(a, {}, olvexBin());
        ASSERT_EQ(res.status, 0) << res.err;
        cat.push_back(part);
    }
    runOk(cat);
    const Records ours = records(withoutPgTags(samtoolsView({dir.file("joined.bam")})));
    const Records theirs = records(withoutPgTags(samtoolsView({"-T", ref, cram})));
    EXPECT_TRUE(ours.placed == theirs.placed) << ours.placed.size() << " vs " << theirs.placed.size();
    EXPECT_TRUE(ours.unplaced == theirs.unplaced) << ours.unplaced.size() << " vs " << theirs.unplaced.size();
}

TEST(CramInputRun, DamagedOrCutInputsFailWithoutOutput) {
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam");
    const std::string good = defaultCram();
    const std::string bytes = readFile(good), crai = readFile(good + ".crai");
    // A 3.1 file: its slices use codecs this reader does not have.
    const std::string v31 = dir.file("v31.cram");
    run({"samtools", "view", "--no-PG", "-C", "-T", ref, "--output-fmt-option", "version=3.1", "-o", v31, bam});
    runOk({"samtools", "index", v31});
    const struct {
        const char* name;
        std::string data, crai;
        const char* message;
    } cases[] = {
        {"cut before the end-of-file container", bytes.substr(0, bytes.size() - 38), crai, "Failed to read cram file"},
        {"cut inside the last container", bytes.substr(0, bytes.size() - 38 - 200), crai, "Failed to"},
        {"a slice byte changed",
         [&] {
             std::string d = bytes;
             d[d.size() / 2] = char(d[d.size() / 2] ^ 0x5a);
             return d;
         }(),
         crai, "Failed to"},
        // Its slices would use codecs this reader does not have.
        {"version 3.1", readFile(v31), readFile(v31 + ".crai"), "version 3.1 is not supported"},
        // An index that lists nothing, or is none, must not hide every read.
        {"an empty .crai", bytes, "", "it lists no slice, but the file holds records"},
        {"a .crai compressed from nothing", bytes, runOk({"sh", "-c", "printf '' | gzip -c"}),
         "it lists no slice, but the file holds records"},
        // Lines that are no entries are damage, named with the file's line.
        {"a .crai that is no index", bytes, "not an index\n", "crai at line 1: not an index\n"},
        {"a .crai that is the BAM's index", bytes, readFile(bam + ".bai"), "crai at line 1: BAI\\x01"},
    };
    for (const auto& c : cases) {
        const std::string in = dir.file("in.cram"), out = dir.file("out.bam");
        writeFile(in, c.data);
        writeFile(in + ".crai", c.crai);
        const CommandResult res = runOlvex({"-r", ref, "-i", in, "--algo", "Bamsink", out}, {}, olvexBin());
        EXPECT_NE(res.status, 0) << c.name;
        EXPECT_NE(res.err.find(c.message), std::string::npos) << c.name << "\n" << res.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << c.name;
    }
}

TEST(CramInputRun, ReadOptionsReachTheInput) {
    TempDir dir;
    const std::string ref = dataPath("sim/ref.fa"), cram = defaultCram();
    const struct {
        const char* options;
        int status;
        const char* message;
    } cases[] = {
        {"decode_md=0,ignore_md5=1", 0, ""},
        {"foo=1,decode_md=0", 1, "Error: cram_read_options: Unknown option keys: foo\n"},
        // A number is a whole decimal number, never read as 0.
        {"ignore_crc32=x1", 1, "Error: cram_read_options: Invalid ignore_crc32 value x1\n"},
        {"ignore_crc32=0x1", 1, "Error: cram_read_options: Invalid ignore_crc32 value 0x1\n"},
        {"ignore_crc32=+1", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("out.bam");
        const CommandResult res = runOlvex(
            {"-r", ref, "-i", cram, "--cram_read_options", c.options, "--algo", "Bamsink", out}, {}, olvexBin());
        EXPECT_EQ(res.status, c.status) << c.options << "\n" << res.err;
        EXPECT_NE(res.err.find(c.message), std::string::npos) << c.options << "\n" << res.err;
        EXPECT_EQ(access(out.c_str(), F_OK) == 0, c.status == 0) << c.options;
        std::remove(out.c_str());
    }
}

}  // namespace CramInputRun_test
