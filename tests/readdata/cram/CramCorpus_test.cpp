// The file layer against CRAM files that samtools writes: every container
// and block of files in versions 2.0, 2.1 and 3.0, with each compression
// option, is listed, every block expands (rANS included) and every CRC32
// checks; the header text and record counts agree with samtools, and the
// gzip, bzip2 and LZMA blocks expand to what gzip, bzip2 and xz make of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/CramWalk.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/ioh.h"
#include "support/TestSupport.h"

namespace CramCorpus_test {

using namespace olvex::test;

namespace {

// A few hundred reads of the simulated fixture on two contigs, and some
// unmapped ones, as SAM; slices of 150 records make several containers.
class Corpus {
public:
    static Corpus& get() {
        static Corpus corpus;
        return corpus;
    }
    std::string ref() const { return dataPath("sim/ref.fa"); }
    std::string sam() const { return dir_.file("small.sam"); }
    // A CRAM of the reads written by samtools with the given options.
    std::string cram(const std::vector<std::string>& options) {
        std::string name;
        for (const std::string& o : options) name += o + "_";
        const std::string path = dir_.file(name + ".cram");
        if (!made_.count(path)) {
            std::vector<std::string> argv = {"samtools", "view", "--no-PG", "-C", "-T", ref(), "-o", path};
            for (const std::string& o : options) {
                argv.push_back("--output-fmt-option");
                argv.push_back(o);
            }
            argv.push_back(sam());
            runOk(argv);
            made_.insert(path);
        }
        return path;
    }
    TempDir& dir() { return dir_; }

private:
    Corpus() {
        const std::string bam = dataPath("sim/sim.bam");
        std::string text = runOk({"samtools", "view", "--no-PG", "-h", bam, "chr1:10000-12000", "chr2:10000-10600"});
        const std::vector<std::string> unmapped = splitLines(runOk({"samtools", "view", bam, "*"}));
        for (size_t i = 0; i < 120 && i < unmapped.size(); ++i) text += unmapped[i] + "\n";
        writeFile(sam(), text);
    }
    TempDir dir_;
    std::set<std::string> made_;
};

struct Block {
    int method;  // as stored
    int content_type;
    int content_id;
    int64_t offset;  // from the end of the container header
    std::string stored;
    std::string expanded;
};

struct Container {
    cram_container header;
    std::vector<Block> blocks;
};

// Every container of the file with its blocks, each expanded. Failures are
// test failures; `records` adds up num_records.
struct Listing {
    std::string headerText;
    int version = 0;
    std::vector<Container> containers;
    int64_t records = 0;
    bool endSeen = false;
};

Listing list(const std::string& path) {
    Listing out;
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    EXPECT_NE(fd, nullptr) << path;
    if (!fd) return out;
    out.version = fd->version;
    out.headerText.assign(hdr_model_text(fd->header), size_t(hdr_model_text_len(fd->header)));
    EXPECT_EQ(fd->first_container, ioh_tell(fd->fp)) << "first data container";
    for (;;) {
        cram_container* c = cram_container_read(fd);
        if (!c) break;
        Container entry{*c, {}};
        entry.header.landmark = nullptr;
        std::vector<int32_t> landmarks(c->landmark, c->landmark + c->num_landmarks);
        int64_t used = 0;
        while (used < c->length) {
            cram_block* b = cram_block_read(fd);
            EXPECT_NE(b, nullptr) << path << " container at " << c->file_pos;
            if (!b) break;
            Block blk{b->method, b->content_type, b->content_id, used, {}, {}};
            const size_t stored = size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
            blk.stored.assign(reinterpret_cast<const char*>(b->data), stored);
            used += cram_block_size(fd, b);
            EXPECT_EQ(cram_uncompress_block(b), 0) << path << " block " << cram_method_name(b->method);
            blk.expanded.assign(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size));
            entry.blocks.push_back(std::move(blk));
            cram_block_free(b);
        }
        EXPECT_EQ(used, c->length) << path;
        // Landmarks are where the slice header blocks start.
        std::vector<int32_t> sliceHeaders;
        for (const Block& b : entry.blocks)
            if (b.content_type == CRAM_MAPPED_SLICE || b.content_type == CRAM_UNMAPPED_SLICE)
                sliceHeaders.push_back(int32_t(b.offset));
        EXPECT_EQ(sliceHeaders, landmarks) << path;
        out.records += c->num_records;
        out.containers.push_back(std::move(entry));
        cram_container_free(c);
    }
    EXPECT_EQ(fd->err, 0) << path;
    EXPECT_EQ(cram_file_eof(fd), 1) << path;
    out.endSeen = fd->empty_container;
    EXPECT_EQ(cram_file_close(fd), 0);
    return out;
}

TEST(CramCorpus, EveryContainerAndBlockOfSamtoolsFiles) {
    ASSERT_TRUE(requireProgram("samtools"));
    Corpus& corpus = Corpus::get();
    const int64_t expectedRecords = std::stoll(runOk({"samtools", "view", "-c", corpus.sam()}));
    ASSERT_GT(expectedRecords, 200);

    struct Case {
        const char* version;
        const char* option;
    };
    const Case cases[] = {
        {"2.0", "level=1"},     {"2.0", "level=9"},     {"2.0", "use_bzip2=1"}, {"2.0", "use_lzma=1"},
        {"2.0", "embed_ref=1"}, {"2.0", "no_ref=1"},    {"2.1", "level=1"},     {"2.1", "level=9"},
        {"2.1", "use_bzip2=1"}, {"2.1", "use_lzma=1"},  {"2.1", "embed_ref=1"}, {"2.1", "no_ref=1"},
        {"2.1", "use_rans=1"},  {"3.0", "level=1"},     {"3.0", "level=9"},     {"3.0", "use_bzip2=1"},
        {"3.0", "use_lzma=1"},  {"3.0", "embed_ref=1"}, {"3.0", "no_ref=1"},
    };
    // Which methods samtools picks is up to its libraries; over the whole
    // corpus every method must have been read (and the general-purpose ones
    // checked against their own tools).
    std::set<int> methodsSeen, dumped;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.option);
        const std::string path = corpus.cram({std::string("version=") + c.version, c.option, "seqs_per_slice=150"});
        const Listing l = list(path);
        const int major = c.version[0] - '0', minor = c.version[2] - '0';
        EXPECT_EQ(l.version, major * 256 + minor);
        EXPECT_EQ(l.headerText, runOk({"samtools", "view", "-H", "--no-PG", path}));
        EXPECT_EQ(l.records, expectedRecords);
        EXPECT_GE(l.containers.size(), 4u);
        ASSERT_FALSE(l.containers.empty());
        EXPECT_TRUE(l.endSeen);

        for (const Container& k : l.containers) {
            if (k.header.num_records == 0) continue;
            ASSERT_FALSE(k.blocks.empty());
            EXPECT_EQ(k.blocks[0].content_type, CRAM_COMPRESSION_HEADER);
            for (const Block& b : k.blocks) methodsSeen.insert(b.method);
        }

        // The first block of each general-purpose method in each version,
        // expanded by its own tool.
        const std::map<int, std::string> tools = {{CRAM_GZIP, "gzip"}, {CRAM_BZIP2, "bzip2"}, {CRAM_LZMA, "xz"}};
        for (const Container& k : l.containers)
            for (const Block& b : k.blocks) {
                auto tool = tools.find(b.method);
                if (tool == tools.end() || dumped.count(l.version << 8 | b.method)) continue;
                ASSERT_TRUE(requireProgram(tool->second));
                dumped.insert(l.version << 8 | b.method);
                const std::string dump = corpus.dir().file("block.bin");
                writeFile(dump, b.stored);
                EXPECT_EQ(runOk({tool->second, "-dc", dump}), b.expanded) << tool->second;
            }
    }
    EXPECT_EQ(methodsSeen, (std::set<int>{CRAM_RAW, CRAM_GZIP, CRAM_BZIP2, CRAM_LZMA, CRAM_RANS0}));
    std::set<int> dumpedMethods;
    for (int d : dumped) dumpedMethods.insert(d & 0xff);
    EXPECT_EQ(dumpedMethods, (std::set<int>{CRAM_GZIP, CRAM_BZIP2, CRAM_LZMA}));
}

}  // namespace

// samtools files cut or patched: each ends in an error, never in a
// shorter file read as complete.
TEST(CramCorpus, DamagedSamtoolsFilesFail) {
    using namespace cram_walk;
    ASSERT_TRUE(requireProgram("samtools"));
    Corpus& corpus = Corpus::get();
    const std::string v3 = readFile(corpus.cram({"version=3.0", "seqs_per_slice=150"}));
    const std::string v21 = readFile(corpus.cram({"version=2.1", "seqs_per_slice=150"}));
    const std::string v20 = readFile(corpus.cram({"version=2.0", "seqs_per_slice=150"}));

    // The containers of a file: where each starts, its header size and
    // length, and where its blocks start with their methods.
    struct Span {
        int64_t pos, offset, length;
        std::vector<std::pair<int64_t, int>> blocks;
    };
    auto containers = [&](const std::string& bytes) {
        const std::string path = corpus.dir().file("probe.cram");
        unlink(path.c_str());
        writeFile(path, bytes);
        std::vector<Span> spans;
        cram_fd* fd = cram_file_open(path.c_str(), "rb");
        EXPECT_NE(fd, nullptr);
        while (cram_container* ct = cram_container_read(fd)) {
            Span s{ct->file_pos, ct->offset, ct->length, {}};
            for (int64_t used = 0; used < ct->length;) {
                const int64_t at = ioh_tell(fd->fp);
                cram_block* b = cram_block_read(fd);
                if (!b) break;
                s.blocks.emplace_back(at, b->method);
                used += cram_block_size(fd, b);
                cram_block_free(b);
            }
            spans.push_back(s);
            cram_container_free(ct);
        }
        cram_file_close(fd);
        return spans;
    };
    const std::vector<Span> s3 = containers(v3), s21 = containers(v21), s20 = containers(v20);
    ASSERT_GE(s3.size(), 3u);
    ASSERT_GE(s21.size(), 3u);
    ASSERT_GE(s20.size(), 3u);
    const Span& second3 = s3[1];
    const Span& second21 = s21[1];

    // A 2.1 GZIP block whose stated size is one more than its data expands to.
    auto statedSizePlusOne = [&]() {
        std::string s = v21;
        for (const auto& [at, method] : second21.blocks) {
            if (method != CRAM_GZIP) continue;
            size_t p = size_t(at) + 2;
            p += size_t(itf8_length(uint8_t(s[p])));  // content id
            p += size_t(itf8_length(uint8_t(s[p])));  // compressed size
            p += size_t(itf8_length(uint8_t(s[p]))) - 1;
            if (uint8_t(s[p]) == 0xff || uint8_t(s[p]) == 0x7f) continue;
            s[p] = char(s[p] + 1);
            return s;
        }
        ADD_FAILURE() << "no gzip block to patch";
        return s;
    };
    auto withByte = [](std::string s, int64_t at, char value) {
        s[size_t(at)] = value;
        return s;
    };

    struct Case {
        const char* what;
        std::string bytes;
        bool complete;
        const char* failure;
        const char* message;
    };
    const Case cases[] = {
        {"3.0 as written", v3, true, "", ""},
        {"3.0 cut inside a container header", v3.substr(0, size_t(second3.pos + 7)), false, "container",
         "ends inside a container header"},
        {"3.0 cut inside a block", v3.substr(0, size_t(second3.blocks[1].first + 3)), false, "block",
         "ends inside a block"},
        {"3.0 cut inside a block's data", v3.substr(0, size_t(second3.pos + second3.offset + second3.length / 2)),
         false, "block", "ends inside a block"},
        {"3.0 cut at a container boundary", v3.substr(0, size_t(s3.back().pos)), false, "container",
         "ends without its end-of-file container"},
        {"3.0 cut after a data container", v3.substr(0, size_t(s3[2].pos)), false, "container",
         "ends without its end-of-file container"},
        {"2.1 cut at a container boundary", v21.substr(0, size_t(s21.back().pos)), false, "container",
         "ends without its end-of-file container"},
        {"2.0 ends after a data container", v20.substr(0, size_t(s20.back().pos)), true, "", ""},
        {"2.1 impossible block method", withByte(v21, second21.blocks[0].first, 9), false, "expanding a ? block", ""},
        {"2.1 gzip block short of its stated size", statedSizePlusOne(), false, "expanding a GZIP block", ""},
        {"3.1 with blocks of newer methods", readFile(corpus.cram({"version=3.1"})), false, "expanding a ? block", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = corpus.dir().file("damaged.cram");
        unlink(path.c_str());
        writeFile(path, c.bytes);
        const Walk w = walk(path);
        EXPECT_TRUE(w.opened);
        EXPECT_EQ(w.complete, c.complete) << w.failure << " / " << w.messages;
        EXPECT_EQ(w.failure, c.failure) << w.messages;
        if (*c.message) {
            EXPECT_NE(w.messages.find(c.message), std::string::npos) << w.messages;
            EXPECT_NE(w.messages.find(path), std::string::npos) << w.messages;
        }
    }
}

}  // namespace CramCorpus_test
