// Contig realignment: the FASTQ records whose names lead back to the
// candidates, the SAM read-back that moves them, the records the clip hits
// confirm, and the aligner's run without a shell (bwa as the real aligner).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/ContigRealign.h"
#include "algo/sv/PackedSeq.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvDetectors.h"
#include "algo/sv/SvKit.h"
#include "base/RedactUrl.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"

namespace ContigRealign_test {

using namespace olvex::test;

PointMtStruct point(SeqPool& pool, char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                    uint32_t support = 4, uint32_t mapqSum = 240) {
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.support = support;
    p.mapqSum = mapqSum;
    packPoint(p, clip, anchor, pool);
    return p;
}

ResolveCandidate candidate(const std::string& contig, uint32_t pos1, uint32_t pos2, const std::string& seq = "ACGT",
                           const std::string& seq2 = "") {
    ResolveCandidate c;
    c.contig = contig;
    c.pos1 = pos1;
    c.pos2 = pos2;
    c.seq = seq;
    c.seq2 = seq2;
    return c;
}

TEST(ContigRealign, SplitFields) {
    const struct {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"a\tb\t", {"a", "b", ""}},
        {"", {""}},
        {"\t\tx", {"", "", "x"}},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::vector<char*> fields;
        splitFields(text.data(), '\t', fields);
        std::vector<std::string> got(fields.begin(), fields.end());
        EXPECT_EQ(got, c.fields) << c.text;
    }
}

TEST(ContigRealign, FastqRecords) {
    SeqPool pool;
    PointTable table;
    // Average mapping quality 4.9 is below the floor; 5.0 passes; a short
    // clip with little support fails both limit pairs.
    table["chr1"] = {point(pool, 'L', 100, std::string(40, 'A'), "CCCCCCCCCC", 10, 49),
                     point(pool, 'L', 200, "GATTACAGATTACAGATTACA", "CCCCCCCCCC", 10, 50),
                     point(pool, 'R', 300, "TTTT", "CCCCCCCCCC", 1, 60)};
    std::vector<PointMtStruct*> points;
    for (PointMtStruct& p : table["chr1"]) points.push_back(&p);
    std::vector<PMUGroup> groups;
    std::vector<ClipContigHit> hits(5);
    hits[0].pos = 7;
    ResolveCandidateLists lists;
    lists.inversionSingle = {candidate("chr_2", 1, 2, "AAC")};
    lists.delDupPair = {candidate("chr1", 1, 2, "GG", "TT")};
    const std::string text = streamText([&](FILE* out) {
        writeSingleCandidates(lists.inversionSingle, out, "IS");
        writePairCandidates(lists.delDupPair, out, "DD");
        writeClipSequences(points, "chr1", groups, table, hits, out, {20, 2, 30, 5});
    });
    EXPECT_EQ(text,
              "@IS_chr_2_0\nAAC\n+\nAAC\n"
              "@DD_L_0\nGG\n+\nGG\n@DD_R_0\nTT\n+\nTT\n"
              "@RS_chr1_1\nGATTACAGATTACAGATTACA\n+\nGATTACAGATTACAGATTACA\n");
    ASSERT_EQ(hits.size(), 3u);
    for (const ClipContigHit& h : hits) EXPECT_EQ(h.pos, ClipContigHit::kUnset);
}

TEST(ContigRealign, ClipHitRecords) {
    const struct Case {
        const char* what;
        char side;
        const char* hitContig;
        int32_t hitPos;
        bool writeOther;
        const char* record;  // what the line holds, or "" for none
        const char* end = "";
    } cases[] = {
        {"same contig after the point: DUP", 'L', "chr1", 12000, false, "chr1\t10000\t.\tA\t<DUP>", "END=12030"},
        {"same contig before the point: DEL", 'L', "chr1", 9000, false, "chr1\t9030\t.\tA\t<DEL>", "END=10000"},
        {"another contig, writeOther clear: none", 'L', "chr2", 9000, false, ""},
        {"another contig, writeOther set: FUS", 'R', "chr2", 9000, true, "<FUS>"},
        {"beyond the size limit: none", 'L', "chr1", 500000, false, ""},
        {"unplaced: the point stays", 'L', "chr1", ClipContigHit::kUnset, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqPool pool;
        const std::string clip = "A" + std::string(29, 'C');
        PointTable table;
        table["chr1"] = {point(pool, c.side, 10000, clip, "GGGGGGGGGG")};
        RealignPoints points{{"chr1", {&table["chr1"][0]}}};
        ClipContigHits hits{{"chr1", {{c.hitContig, c.hitPos, 60}}}};
        std::vector<PMUGroup> groups;
        JoinedSeqs joined;
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f, f);
            writeClipHitRecords(points, hits, writer, groups, joined, c.writeOther, 50, 100000);
        });
        if (*c.record) {
            EXPECT_NE(out.find(c.record), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        const bool placed = c.hitPos != ClipContigHit::kUnset;
        EXPECT_EQ(table["chr1"][0].active, placed ? 0 : 1);
        ASSERT_EQ(joined.size(), placed ? 1u : 0u);
        if (placed) {
            EXPECT_EQ(joined[0].split, 10u);
        }
        EXPECT_NE(out.find(c.end), std::string::npos) << out;
    }
    // A contig of the points without hits is named and its points stay.
    SeqPool pool;
    PointTable table;
    table["chr3"] = {point(pool, 'L', 100, "ACGT", "ACGT")};
    RealignPoints points{{"chr3", {&table["chr3"][0]}}};
    std::vector<PMUGroup> groups;
    JoinedSeqs joined;
    std::string err = streamText([&](FILE* e) {
        SvRecordWriter writer(e, e);
        writeClipHitRecords(points, {}, writer, groups, joined, true, 50, 100000, e);
    });
    EXPECT_EQ(err, "Unable to find hit record for chr3\n");
    EXPECT_EQ(table["chr3"][0].active, 1);
}

// Depth files: the normal 10 throughout, the tumor 10 up to 1000 and 5
// after, so a window past 1000 has the ratio 0.5 and one before it 1.
std::vector<CoverageReader> twoSampleReaders(const TempDir& dir) {
    std::string normal, tumor;
    for (uint32_t k = 0; k < 4000; ++k) {
        const uint32_t n = 10, t = k + 1 <= 1000 ? 10 : 5;
        normal.append(reinterpret_cast<const char*>(&n), 4);
        tumor.append(reinterpret_cast<const char*>(&t), 4);
    }
    writeFile(dir.file("n_chr1.bpu"), normal);
    writeFile(dir.file("t_chr1.bpu"), tumor);
    std::vector<CoverageReader> readers;
    readers.emplace_back(dir.file("n"));
    readers.emplace_back(dir.file("t"));
    return readers;
}

// Everything the read-back may move, as one line.
std::string state(const ClipContigHits& hits, const ResolveCandidateLists& l) {
    std::string s;
    for (const auto& [contig, row] : hits)
        for (const ClipContigHit& h : row)
            s += "RS:" + (h.pos == ClipContigHit::kUnset ? std::string("-") : h.contig + ":" + std::to_string(h.pos)) +
                 " ";
    const ResolveCandidate &is = l.inversionSingle[0], &ds = l.delDupSingle[0], &id = l.inversionPair[0],
                           &dd = l.delDupPair[0];
    s += "IS:" + std::to_string(is.pos1) + " DS:" + std::to_string(ds.pos2);
    s += " ID:" + id.contig + ":" + std::to_string(id.pos1) + "-" + std::to_string(id.pos2);
    s += " DD:" + dd.contig + ":" + std::to_string(dd.pos1) + "-" + std::to_string(dd.pos2);
    return s;
}

TEST(ContigRealign, SamReadBack) {
    const std::string kUnmoved = "RS:- RS:- IS:5005 DS:900 ID:chr1:0-100000 DD:chr1:0-100000";
    const struct Case {
        const char* what;
        std::vector<std::string> lines;  // QNAME FLAG RNAME POS MAPQ; the rest is filled in
        int status;
        std::string after;
        std::string err = "";
        bool twoSample = false;
    } cases[] = {
        {"header only", {}, 0, kUnmoved},
        {"unmapped line with a bad name is skipped", {"bad 4 * 0 0"}, 0, kUnmoved},
        {"reverse or off-contig IS/DS change nothing",
         {"IS_chr1_0 16 chr1 4980 60", "IS_chr1_0 0 chr2 4980 60", "DS_chr1_0 16 chr1 700 60",
          "DS_chr1_0 0 chr2 700 60"},
         0,
         kUnmoved},
        {"DS moves to the nearer placement",
         {"DS_chr1_0 0 chr1 700 60", "DS_chr1_0 0 chr1 800 60"},
         0,
         "RS:- RS:- IS:5005 DS:700 ID:chr1:0-100000 DD:chr1:0-100000"},
        {"RS: own contig beats another, the nearest wins",
         {"RS_chr1_0 0 chr2 50 60", "RS_chr1_0 0 chr1 1500 60", "RS_chr1_0 16 chr1 990 60", "RS_chr1_0 0 chr1 1010 60"},
         0,
         "RS:chr1:990 RS:- IS:5005 DS:900 ID:chr1:0-100000 DD:chr1:0-100000"},
        {"RS on a contig named with '_'",
         {"RS_chr_un_1_0 0 chr_un_1 70 60"},
         0,
         "RS:- RS:chr_un_1:70 IS:5005 DS:900 ID:chr1:0-100000 DD:chr1:0-100000"},
        {"IS: X equal to maxSpan is used",
         {"IS_chr1_0 0 chr1 4990 60"},
         0,
         "RS:- RS:- IS:5000 DS:900 ID:chr1:0-100000 DD:chr1:0-100000"},
        {"IS: X = maxSpan + 1 is skipped", {"IS_chr1_0 0 chr1 4991 60"}, 0, kUnmoved},
        {"DD pairs a left flank with the right flank",
         {"DD_L_0 0 chr1 1000 60", "DD_R_0 0 chr1 1500 60"},
         0,
         "RS:- RS:- IS:5005 DS:900 ID:chr1:0-100000 DD:chr1:1020-1500"},
        {"ID one-sample pairs like DD",
         {"ID_L_0 0 chr1 1000 60", "ID_R_0 0 chr1 1500 60"},
         0,
         "RS:- RS:- IS:5005 DS:900 ID:chr1:1000-1500 DD:chr1:0-100000"},
        {"ID two-sample: two L lines keep the lower ratio",
         {"ID_L_0 0 chr1 1500 60", "ID_L_0 0 chr1 500 60", "ID_R_0 0 chr1 3000 60"},
         0,
         "RS:- RS:- IS:5005 DS:900 ID:chr1:1500-3000 DD:chr1:0-100000",
         "",
         true},
        {"ID two-sample: an equal ratio keeps the earlier",
         {"ID_L_0 0 chr1 1500 60", "ID_L_0 0 chr1 2000 60", "ID_R_0 0 chr1 3000 60"},
         0,
         "RS:- RS:- IS:5005 DS:900 ID:chr1:1500-3000 DD:chr1:0-100000",
         "",
         true},
        {"FS and FD are accepted and ignored; unknown prefixes warn",
         {"FS_x_0 0 chr1 10 60", "FD_x_0 0 chr1 10 60", "XX_x_0 0 chr1 10 60"},
         0,
         kUnmoved,
         "Unrecognized SV prefix: XX\n"},
        {"an index outside the list is ignored", {"DS_chr1_7 0 chr1 700 60", "RS_chr1_9 0 chr1 1000 60"}, 0, kUnmoved},
        {"a short line stops the read; earlier changes stay",
         {"DS_chr1_0 0 chr1 700 60", "!a\tb\tc", "DS_chr1_0 0 chr1 890 60"},
         -1,
         "RS:- RS:- IS:5005 DS:700 ID:chr1:0-100000 DD:chr1:0-100000",
         "Wrong line from: SAM: a b c\n"},
        {"a name of two parts stops the read",
         {"DS_0 0 chr1 700 60", "DS_chr1_0 0 chr1 700 60"},
         -1,
         kUnmoved,
         "Wrong Qname: DS 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string sam = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n";
        for (const std::string& line : c.lines) {
            if (line[0] == '!') {
                sam += line.substr(1) + "\n";
                continue;
            }
            std::string l = line;
            for (char& ch : l)
                if (ch == ' ') ch = '\t';
            sam += l + "\t*\t*\t0\t0\tACGT\tACGT\n";
        }
        const std::string samPath = dir.file("x.sam");
        writeFile(samPath, sam);

        SeqPool pool;
        PointTable table;
        table["chr1"] = {point(pool, 'L', 1000, "ACGT", "ACGT")};
        table["chr_un_1"] = {point(pool, 'L', 100, "ACGT", "ACGT")};
        RealignPoints points{{"chr1", {&table["chr1"][0]}}, {"chr_un_1", {&table["chr_un_1"][0]}}};
        ClipContigHits hits{{"chr1", {ClipContigHit{}}}, {"chr_un_1", {ClipContigHit{}}}};
        ResolveCandidateLists lists;
        lists.inversionSingle = {candidate("chr1", 5005, 2000)};
        lists.inversionSingle[0].orientation = 1;
        lists.inversionSingle[0].offset1 = 10;
        lists.delDupSingle = {candidate("chr1", 100, 900)};
        ResolveCandidate id = candidate("chr1", 0, 100000, std::string(20, 'A'), std::string(20, 'C'));
        id.coverage1 = {1, 2};
        id.ratio1 = id.ratio2 = 2;
        lists.inversionPair = {id};
        lists.delDupPair = {candidate("chr1", 0, 100000, std::string(20, 'A'), std::string(30, 'C'))};
        std::vector<CoverageReader> readers;
        if (c.twoSample) readers = twoSampleReaders(dir);

        int status = 99;
        std::string err =
            streamText([&](FILE* e) { status = loadContigAlignments(samPath, points, readers, hits, lists, 3000, e); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(state(hits, lists), c.after);
        const size_t at = err.find(samPath);
        if (at != std::string::npos) err.replace(at, samPath.size(), "SAM");
        EXPECT_EQ(err, c.err);
    }
    ClipContigHits hits;
    ResolveCandidateLists lists;
    std::vector<CoverageReader> readers;
    EXPECT_EQ(loadContigAlignments("/nonexistent/x.sam", {}, readers, hits, lists, 3000), -1);
}

// An aligner that records its arguments and standard input in `record`.
const char* const kRecorder =
    "#!/bin/sh\n"
    "rec=$1\n"
    "shift\n"
    "printf '%s\\n' \"$#\" \"$@\" > \"$rec/args\"\n"
    "cat > \"$rec/stdin\"\n"
    "printf '@HD\\tVN:1.6\\n'\n";

std::string script(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    writeFile(path, text);
    chmod(path.c_str(), 0700);
    return path;
}

TEST(ContigRealign, AlignerGetsArgumentsUntouched) {
    TempDir dir;
    const std::string hostile = "a b;$(touch pwned)`touch pwned2`";
    const std::string tmp = dir.file(hostile);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("rec").c_str(), 0700), 0);
    const std::string ref = dir.file("ref " + hostile + ".fa");
    const std::string fq = tmp + "/m.fq", sam = tmp + "/m.sam", err = tmp + "/m.err";
    const std::string fastq = "@DS_chr1_0\nACGT\n+\nACGT\n@RS_chr1_3\nGGA\n+\nGGA\n";
    writeFile(fq, fastq);
    const std::string aligner = script(dir, "rec.sh", kRecorder);
    runAligner(aligner + "  " + dir.file("rec"), ref, fq, sam, err, false);
    EXPECT_EQ(readFile(dir.file("rec/args")), "1\n" + ref + "\n");
    EXPECT_EQ(readFile(dir.file("rec/stdin")), fastq);
    EXPECT_EQ(readFile(sam), "@HD\tVN:1.6\n");
    EXPECT_NE(access(err.c_str(), F_OK), 0) << "standard error file left behind";
    for (const char* planted : {"pwned", "pwned2"}) {
        EXPECT_NE(access(dir.file(planted).c_str(), F_OK), 0);
        EXPECT_NE(access(planted, F_OK), 0);
    }
}

TEST(ContigRealign, AlignerFailures) {
    const struct Case {
        const char* what;
        const char* body;  // the aligner script, or "" for a missing program
        const char* message;
        bool plantSam = false;
    } cases[] = {
        {"cannot be started", "", "cannot be started"},
        {"non-zero exit with its standard error", "#!/bin/sh\necho 'index missing' >&2\nexit 3\n",
         "exited with status 3: index missing"},
        {"death by signal", "#!/bin/sh\nkill -9 $$\n", "died of signal 9"},
        {"a link planted at the SAM name", "#!/bin/sh\ncat\n", "Failed to open file", true},
    };
    // A usage text whose last line is longer than any message buffer: that
    // line whole, nothing of the lines before it.
    const std::string lastLine = "Note: " + std::string(5000, 'x') + " end";
    const std::string usage =
        "#!/bin/sh\nprintf 'Usage: al [options]\\n  -t INT threads\\n\\n" + lastLine + "\\n\\n' >&2\nexit 1\n";
    {
        TempDir dir;
        writeFile(dir.file("m.fq"), "@a\nA\n+\nA\n");
        const std::string command = script(dir, "al.sh", usage);
        const std::string message = failureOf([&] {
            runAligner(command, dir.file("g.fa"), dir.file("m.fq"), dir.file("m.sam"), dir.file("m.err"), false);
        });
        EXPECT_EQ(message, "Error: Aligner command '" + command + "' exited with status 1: " + lastLine);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("m.fq"), "@a\nA\n+\nA\n");
        const std::string victim = dir.file("victim");
        writeFile(victim, "keep");
        if (c.plantSam) {
            ASSERT_EQ(symlink(victim.c_str(), dir.file("m.sam").c_str()), 0);
        }
        const std::string command = *c.body ? script(dir, "al.sh", c.body) : dir.file("no-such-aligner");
        const std::string message = failureOf([&] {
            runAligner(command + " mem", dir.file("g.fa"), dir.file("m.fq"), dir.file("m.sam"), dir.file("m.err"),
                       false);
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        if (!c.plantSam) {
            EXPECT_NE(message.find(command + " mem"), std::string::npos) << message;
        }
        EXPECT_EQ(readFile(victim), "keep");
        EXPECT_NE(access(dir.file("m.err").c_str(), F_OK), 0);
    }
}

// In debug mode what the aligner says on its standard error is shown, on
// success and failure, through the printer: a secret of the run the aligner
// repeats is masked, and its file is gone.
TEST(ContigRealign, DebugShowsTheAlignersMessagesMasked) {
    noteUrlSecrets("http://alice:Debug Pw/of#the?run@h/ref.fa");
    for (const int status : {0, 4}) {
        SCOPED_TRACE(status);
        TempDir dir;
        writeFile(dir.file("m.fq"), "@a\nA\n+\nA\n");
        const std::string command =
            script(dir, "al.sh",
                   "#!/bin/sh\ncat >/dev/null\necho 'fetching http://alice:Debug Pw/of#the?run@h/ref.fa' >&2\n"
                   "printf '@HD\\tVN:1.6\\n'\nexit " +
                       std::to_string(status) + "\n");
        testing::internal::CaptureStderr();
        std::string message;
        try {
            runAligner(command, dir.file("g.fa"), dir.file("m.fq"), dir.file("m.sam"), dir.file("m.err"), true);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        const std::string shown = testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown, "fetching http://***@h/ref.fa\n");
        EXPECT_EQ(message.empty(), status == 0) << message;
        if (status) {
            EXPECT_NE(message.find("exited with status 4: fetching http://***@h/ref.fa"), std::string::npos) << message;
        }
        EXPECT_NE(access(dir.file("m.err").c_str(), F_OK), 0);
    }
}

// The trial before the traversal says which command it waits for, and one
// that never returns (here a wrapper waiting on a helper it started) is
// stopped at the limit with its helper; the message names the command, with
// the credentials of a URL among its words taken out, and the limit.
TEST(ContigRealign, AlignerTrialIsBoundedAndNamesItsCommand) {
    TempDir dir;
    writeFile(dir.file("g.fa"), ">chr1\nACGT\n");
    const std::string helper = dir.file("helper.pid");
    const std::string command = script(dir, "hang.sh", "#!/bin/sh\nsleep 1000 &\necho $! > '" + helper + "'\nwait\n") +
                                " https://bob:secret@h.example/idx";
    const std::string shown = dir.file("hang.sh") + " https://***@h.example/idx";
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const std::string message =
        failureOf([&] { checkAlignerCommand("Somscan", command, dir.file("g.fa"), dir.path(), 1); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Somscan: trying --sv_map_cmd '" + shown + "' on an empty FASTQ input (at most 1 s)\n");
    EXPECT_EQ(message.substr(0, message.find(" It must")),
              "Somscan: --sv_map_cmd '" + shown + "' did not exit within 1 s (stopped) on an empty FASTQ input.");
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_LT(seconds, 30);
    long pid = 0;
    std::istringstream(readFile(helper)) >> pid;
    ASSERT_GT(pid, 0);
    // Gone, or a zombie waiting for its reaper.
    std::string stat;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        if (!std::getline(in, stat)) stat.clear();
        if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    // Nothing of the trial stays in the scratch folder.
    EXPECT_EQ(runOk({"ls", dir.path()}), "g.fa\nhang.sh\nhelper.pid\n");
}

// bwa as the aligner, plugged in through the two-line wrapper any aligner
// uses: the deletion contig's flank lands where it came from.
TEST(ContigRealign, BwaPlacesContigs) {
    if (!requireProgram("bwa")) GTEST_SKIP() << "bwa is not installed";
    TempDir dir;
    const std::string genome = randomBases(6000, 91);
    writeFile(dir.file("g.fa"), ">chr1\n" + genome + "\n");
    runOk({"bwa", "index", dir.file("g.fa")});
    const std::string wrapper = script(dir, "bwa-wrap.sh", "#!/bin/sh\nexec bwa mem \"$1\" /dev/stdin\n");

    ResolveCandidateLists lists;
    // Its contig starts at 3001 (1-based), far nearer the anchor than 900.
    lists.delDupSingle = {candidate("chr1", 3100, 900, genome.substr(3000, 100))};
    const std::string fq = dir.file("m.fq"), sam = dir.file("m.sam");
    FILE* f = fopen(fq.c_str(), "w");
    ASSERT_NE(f, nullptr);
    writeSingleCandidates(lists.delDupSingle, f, "DS");
    fclose(f);
    runAligner(wrapper, dir.file("g.fa"), fq, sam, dir.file("m.err"), false);
    ClipContigHits hits;
    std::vector<CoverageReader> readers;
    EXPECT_EQ(loadContigAlignments(sam, {}, readers, hits, lists, 3000), 0);
    EXPECT_EQ(lists.delDupSingle[0].pos2, 3001u);
}

// The whole step with bwa and with aligners that fail or write a malformed
// line: what is written, and that no scratch file stays behind.
TEST(ContigRealign, RealignContigsStep) {
    if (!requireProgram("bwa") || !requireProgram("bcftools")) GTEST_SKIP() << "bwa or bcftools missing";
    TempDir shared;
    const std::string genome = randomBases(6000, 91);
    writeFile(shared.file("g.fa"), ">chr1\n" + genome + "\n");
    runOk({"bwa", "index", shared.file("g.fa")});
    const struct Case {
        const char* what;
        const char* aligner;  // script body
        const char* expect;   // SVTYPE POS END lines from bcftools, or the error
        bool throws = false;
    } cases[] = {
        {"bwa: the deletion contig and the clip land", "#!/bin/sh\nexec bwa mem \"$1\" /dev/stdin\n",
         "DEL 1041 3000\n"},
        {"a malformed line writes nothing", "#!/bin/sh\ncat >/dev/null\nprintf 'a\\tb\\n'\n", ""},
        {"a failing aligner is an error", "#!/bin/sh\necho 'no index' >&2\nexit 1\n", "exited with status 1: no index",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SeqPool pool;
        PointTable table;
        // Its clip came from 1001..1040: a deletion of 1041..2999.
        table["chr1"] = {point(pool, 'L', 3000, genome.substr(1000, 40), genome.substr(2999, 30))};
        std::vector<PMUGroup> groups;
        ResolveCandidateLists lists;
        JoinedSeqs joined;
        std::vector<CoverageReader> readers;
        ContigRealignment how;
        how.command = script(dir, "al.sh", c.aligner);
        how.reference = shared.file("g.fa");
        how.mapTmpPath = dir.file("x_map_tmp");
        how.limits = {20, 2, 30, 5};
        how.minSize = 50;
        how.maxSize = 100000;
        how.maxSpan = 100000;
        std::string error;
        std::string err;
        const std::string records = streamText([&](FILE* f) {
            err = streamText([&](FILE* e) {
                SvRecordWriter writer(f, e);
                error = failureOf([&] { realignContigs(how, table, groups, lists, joined, readers, writer, e); });
            });
        });
        for (const char* suffix : {".fq", ".sam", ".err"})
            EXPECT_NE(access((how.mapTmpPath + suffix).c_str(), F_OK), 0) << suffix << " left behind";
        if (c.throws) {
            EXPECT_NE(error.find(c.expect), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(error, "(no failure)");
        EXPECT_EQ(err.find("Wrong line from: ") == 0, !*c.expect) << err;
        writeFile(dir.file("out.vcf"), svRecordHeader("##contig=<ID=chr1,length=6000>\n") + records);
        EXPECT_EQ(runOk({"bcftools", "query", "-f", "%SVTYPE %POS %END\n", dir.file("out.vcf")}), c.expect);
        EXPECT_EQ(table["chr1"][0].active, *c.expect ? 0 : 1);
    }
}

// Syn mode on a small kit whose tumor lost 800 bases inside a stretch the
// reference holds twice: the junction reads have MAPQ 0, so the detectors
// keep the deletion as a candidate instead of writing it. The step then
// sends the candidates and the long clips to bwa in one FASTQ file, in tag
// order, in one run, and the deletion comes out at the planted ends in a
// record bcftools reads; no scratch file stays.
TEST(ContigRealign, SynModeKitRealignsRepeatDeletion) {
    for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim"})
        if (!requireProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    TempDir kit;
    const CommandResult made = run({python3(), dataPath("sv/make_kit.py"), kit.path(), "--scale", "0.25", "--tumor-cov",
                                    "30", "--normal-cov", "10", "--seed", "8", "--repeat-deletion"});
    ASSERT_EQ(made.status, 0) << made.err;
    long rightEnd = 0, leftEnd = 0;  // the deletion's 'R' and 'L' breakpoints
    for (const Breakpoint& b : readBreakpoints(kit.file("breakpoints.tsv")))
        if (b.event == "repeat-deletion") (b.side == 'R' ? rightEnd : leftEnd) = b.pos;
    ASSERT_GT(leftEnd, rightEnd);
    TempDir dir;
    const CommandResult scan = runSomrearr(dir, kit.file("ref.fa"), kit.file("tumor.bam"), kit.file("normal.bam"));
    ASSERT_EQ(scan.status, 0) << scan.err;

    Somrearr::OncoSVAlgoParam param;
    const int64_t maxSize = 1000000;
    VCFCache cache(dir.file("d.vcf.gz").c_str());
    SeqPool pool;
    PointTable points;
    loadClipPoints(cache, kitRegions(kit.path()), 6.0f, true, points, pool);
    std::vector<PMUGroup> groups;
    groupDuplicatePoints(points, groups, pool, false);
    ResolveCandidateLists lists;
    JoinedSeqs joined;
    std::vector<CoverageReader> readers;

    // The aligner: bwa through the wrapper, counting its runs and keeping a
    // copy of the FASTQ it reads.
    const std::string aligner = script(dir, "al.sh",
                                       "#!/bin/sh\necho run >>\"" + dir.file("runs") + "\"\ntee \"" +
                                           dir.file("seen.fq") + "\" | exec bwa mem \"$1\" /dev/stdin\n");
    ContigRealignment how;
    how.command = aligner;
    how.reference = kit.file("ref.fa");
    how.mapTmpPath = dir.file("s_map_tmp");
    how.limits = {unsigned(param.MinMutLen), unsigned(param.MinReadSupport), unsigned(param.InitMinMutLen),
                  unsigned(param.InitMinReadSupport)};
    how.minSize = param.MinSVSize;
    how.maxSize = maxSize;
    how.maxSpan = int32_t(maxSize);
    // The junction's clip points: mapping quality 0 throughout.
    size_t junctionPoints = 0;
    for (const PointMtStruct& p : points.at("chr1"))
        if (std::labs(long(p.pos) - (p.side == 'R' ? rightEnd : leftEnd)) <= 2) {
            EXPECT_EQ(p.mapqSum, 0u) << p.pos;
            ++junctionPoints;
        }
    EXPECT_GE(junctionPoints, 2u);
    testing::internal::CaptureStderr();
    const std::string detectorRecords = streamText([&](FILE* f) {
        SvRecordWriter writer(f);
        const InversionTargets inv{&writer, &joined, &readers, &lists.inversionSingle, &lists.inversionPair};
        detectInversions(points, groups, inv, uint32_t(param.gaptolinit), param.MinSVSize, maxSize);
        const JunctionTargets delDup{&writer, &joined, &lists.delDupSingle, &lists.delDupPair};
        detectDeletionsAndDuplications(points, groups, delDup, param.MinSVSize, maxSize);
    });
    // The deletion is kept as one flank-pair candidate, not written. Copies
    // widened at both ends stand for a detector that misplaced them: bwa
    // puts each flank on one of the two copies at will (MAPQ 0), and the
    // read-back pulls a copy in wherever both flanks landed on one stretch.
    ASSERT_EQ(lists.delDupPair.size(), 1u);
    EXPECT_EQ(detectorRecords.find("chr1\t" + std::to_string(rightEnd)), std::string::npos) << detectorRecords;
    const ResolveCandidate detected = lists.delDupPair[0];
    const uint32_t widenings[] = {10, 20, 30, 40, 50, 60};
    for (uint32_t w : widenings) {
        lists.delDupPair.push_back(detected);
        lists.delDupPair.back().pos1 -= w;
        lists.delDupPair.back().pos2 += w;
    }
    std::string error;
    const std::string records = streamText([&](FILE* f) {
        SvRecordWriter writer(f);
        error = failureOf([&] { realignContigs(how, points, groups, lists, joined, readers, writer); });
    });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "(no failure)");
    EXPECT_EQ(readFile(dir.file("runs")), "run\n");
    for (const char* suffix : {".fq", ".sam", ".err"})
        EXPECT_NE(access((how.mapTmpPath + suffix).c_str(), F_OK), 0) << suffix << " left behind";

    // Record names in tag order: IS, ID, DS, DD, then RS; a DD_L before its DD_R.
    const std::vector<std::string> fq = splitLines(readFile(dir.file("seen.fq")));
    ASSERT_EQ(fq.size() % 4, 0u);
    const std::string order[] = {"@IS_", "@ID_", "@DS_", "@DD_", "@RS_"};
    size_t rank = 0, candidateRecords = 0;
    for (size_t i = 0; i < fq.size(); i += 4) {
        size_t r = 0;
        while (r < 5 && fq[i].rfind(order[r], 0) != 0) ++r;
        ASSERT_LT(r, 5u) << fq[i];
        EXPECT_GE(r, rank) << fq[i] << " after a " << order[rank] << " record";
        rank = r;
        candidateRecords += r < 4;
    }
    EXPECT_GE(candidateRecords, 1u);

    std::string contigLines;
    for (const LoadRegion& r : kitRegions(kit.path()))
        contigLines += "##contig=<ID=" + r.contig + ",length=" + std::to_string(r.end) + ">\n";
    writeFile(dir.file("out.vcf"), svRecordHeader(contigLines) + records);
    const CommandResult view = run({"bcftools", "view", "-Ov", "-o", dir.file("back.vcf"), dir.file("out.vcf")});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.err, "");
    const std::string calls = runOk({"bcftools", "query", "-f", "%SVTYPE %CHROM %POS %END\n", dir.file("back.vcf")});
    bool found = false;
    std::istringstream in(calls);
    std::string type, contig;
    long pos, end;
    while (in >> type >> contig >> pos >> end)
        found |= type == "DEL" && contig == "chr1" && std::labs(pos - (rightEnd - 1)) <= 2 &&
                 std::labs(end - (leftEnd - 1)) <= 2;
    EXPECT_TRUE(found) << calls;
    ASSERT_EQ(lists.delDupPair.size(), 1 + std::size(widenings));
    size_t moved = 0;
    for (size_t i = 0; i < std::size(widenings); ++i) {
        const ResolveCandidate& c = lists.delDupPair[i + 1];
        SCOPED_TRACE(widenings[i]);
        if (c.pos2 - c.pos1 == detected.pos2 - detected.pos1 + 2 * widenings[i]) {
            EXPECT_EQ(c.contig, "chr1");  // left where it was
            continue;
        }
        ++moved;
        EXPECT_EQ(c.pos2 - c.pos1, detected.pos2 - detected.pos1);
        if (c.contig == "chr1")
            EXPECT_EQ(c.pos1, detected.pos1);
        else
            EXPECT_EQ(c.contig, "chr3");  // the other copy
    }
    EXPECT_GE(moved, 1u);
}

}  // namespace ContigRealign_test
