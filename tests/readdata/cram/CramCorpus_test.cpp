// The file layer against CRAM files that samtools writes: every container
// and block of files in versions 2.0, 2.1 and 3.0, with each compression
// option, is listed, every block expands (rANS included) and every CRC32
// checks; the header text and record counts agree with samtools, and the
// gzip, bzip2 and LZMA blocks expand to what gzip, bzip2 and xz make of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramWalk.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/ioh.h"
#include "support/TestSupport.h"

namespace CramCorpus_test {

using namespace olvex::test;

namespace {

// A few hundred reads of the simulated fixture on two contigs, and some
// unmapped ones, as SAM; slices of 150 records make several containers.
class Corpus {
public:
    // The fixture is built on the first call and shared by the tests in this program, so a CRAM
    // one test has made is there for the next.
    static Corpus& get() {
        static Corpus corpus;
        return corpus;
    }
    std::string ref() const { return dataPath("sim/ref.fa"); }
    std::string sam() const { return dir_.file("small.sam"); }
    // A CRAM of the reads written by samtools with the given options.
    std::string cram(const std::vector<std::string>& options) {
        // The file name is made of the options in the order given, so "version=2.1", "level=1"
        // gives "version=2.1_level=1_.cram". The same options in another order make a second file.
        std::string name;
        for (const std::string& o : options) name += o + "_";
        const std::string path = dir_.file(name + ".cram");
        // samtools runs once per path; later calls return the file already made, so callers must
        // not change it in place.
        if (!made_.count(path)) {
            // --no-PG stops samtools from adding a @PG line for this command, which would put the
            // temporary paths into the header text.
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
    // Builds the SAM text in coordinate order: the chr1 region, the chr2 region, then reads
    // without a position, which a sorted file holds last.
    Corpus() {
        const std::string bam = dataPath("sim/sim.bam");
        std::string text = runOk({"samtools", "view", "--no-PG", "-h", bam, "chr1:10000-12000", "chr2:10000-10600"});
        // The region "*" selects the unmapped reads at the end of the BAM. They come without a
        // header, so their lines can be appended to the text as they are.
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

// The header is a plain copy of a struct that list() frees, so use its numbers and not its
// pointers.
struct Container {
    cram_container header;
    std::vector<Block> blocks;
};

// Every container of the file with its blocks, each expanded. Failures are
// test failures; `records` adds up num_records.
struct Listing {
    std::string headerText;
    // Major times 256 plus minor: 2.1 is 2 * 256 + 1 = 513.
    int version = 0;
    std::vector<Container> containers;
    int64_t records = 0;
    // Taken from the reader after its last container: true when that one was the empty container
    // that ends a file.
    bool endSeen = false;
};

// Checks here are EXPECT with a return or break by hand, since a gtest ASSERT needs a function
// that returns void. After a failure the listing holds what was read up to then.
Listing list(const std::string& path) {
    Listing out;
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    EXPECT_NE(fd, nullptr) << path;
    if (!fd) return out;
    out.version = fd->version;
    // The text is copied because the header goes away with fd at the end of this function.
    out.headerText.assign(hdr_model_text(fd->header), size_t(hdr_model_text_len(fd->header)));
    // This must come before the first container is read, while the file still stands where opening
    // left it.
    EXPECT_EQ(fd->first_container, ioh_tell(fd->fp)) << "first data container";
    for (;;) {
        // Null means the end of the file as well as a failed read; the checks of err and
        // cram_file_eof after the loop tell the two apart.
        cram_container* c = cram_container_read(fd);
        if (!c) break;
        Container entry{*c, {}};
        // The array belongs to c, which is freed below, so the copy must not keep the pointer. The
        // landmarks are copied on their own for the comparison.
        entry.header.landmark = nullptr;
        std::vector<int32_t> landmarks(c->landmark, c->landmark + c->num_landmarks);
        int64_t used = 0;
        // Blocks are read until their sizes add up to the container's length. A block that runs
        // past it leaves used greater than length, and the check after the loop fails.
        while (used < c->length) {
            cram_block* b = cram_block_read(fd);
            EXPECT_NE(b, nullptr) << path << " container at " << c->file_pos;
            if (!b) break;
            // The stored form is recorded before cram_uncompress_block, which works in place:
            // afterwards b->data holds the expanded bytes. The offset is the value of used before
            // this block is added.
            Block blk{b->method, b->content_type, b->content_id, used, {}, {}};
            // A raw block's data is as long as its expanded size; for other methods the stored
            // bytes are the compressed ones.
            const size_t stored = size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
            blk.stored.assign(reinterpret_cast<const char*>(b->data), stored);
            // The size in the file is added while the block is still in its stored form.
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
        // Both lists count from the end of the container header and both are in file order, so a
        // missing, extra or swapped landmark shows as a difference.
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

// Each version and option is written by samtools, read by list() and compared with what samtools
// reports. The methods met are gathered over the whole table and checked once at the end, so a
// single case need not contain a certain method.
TEST(CramCorpus, EveryContainerAndBlockOfSamtoolsFiles) {
    ASSERT_TRUE(requireProgram("samtools"));
    Corpus& corpus = Corpus::get();
    const int64_t expectedRecords = std::stoll(runOk({"samtools", "view", "-c", corpus.sam()}));
    // With slices of 150 records, more than 200 records are sure to need a second slice.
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
        // The version is read by position, one digit on either side of the dot: "3.0" gives 3 and
        // 0, and list() must report 768.
        const int major = c.version[0] - '0', minor = c.version[2] - '0';
        EXPECT_EQ(l.version, major * 256 + minor);
        EXPECT_EQ(l.headerText, runOk({"samtools", "view", "-H", "--no-PG", path}));
        EXPECT_EQ(l.records, expectedRecords);
        EXPECT_GE(l.containers.size(), 4u);
        ASSERT_FALSE(l.containers.empty());
        EXPECT_TRUE(l.endSeen);

        for (const Container& k : l.containers) {
            // A container without records, such as the one that ends the file, is left out of
            // these checks.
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
                // The key holds the version above the low eight bits and the method within them,
                // so each method is tried once per version. Raw and rANS blocks have no entry in
                // tools and are passed over.
                if (tool == tools.end() || dumped.count(l.version << 8 | b.method)) continue;
                ASSERT_TRUE(requireProgram(tool->second));
                dumped.insert(l.version << 8 | b.method);
                const std::string dump = corpus.dir().file("block.bin");
                // The stored bytes alone, without the block's header, are a complete stream for
                // the tool, so -dc can expand them from a plain file.
                writeFile(dump, b.stored);
                EXPECT_EQ(runOk({tool->second, "-dc", dump}), b.expanded) << tool->second;
            }
    }
    // The sets must be equal, so a method outside this list fails the test just as a missing one
    // does.
    EXPECT_EQ(methodsSeen, (std::set<int>{CRAM_RAW, CRAM_GZIP, CRAM_BZIP2, CRAM_LZMA, CRAM_RANS0}));
    std::set<int> dumpedMethods;
    // Masking with 0xff drops the version from the key and leaves the method.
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
        // The blocks lie from pos + offset up to pos + offset + length, which is where the next
        // container starts.
        int64_t pos, offset, length;
        std::vector<std::pair<int64_t, int>> blocks;
    };
    // Reads the bytes back through a probe file, as the reader opens paths. The cut and patch
    // positions below come from these spans and not from fixed numbers, so they hold for whatever
    // layout samtools chose.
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
                // The position is noted before the read, since cram_block_read moves on to the
                // next block.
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
    // Three containers are needed because the cases index s3[1] and s3[2], and so that the second
    // is not the last one.
    ASSERT_GE(s3.size(), 3u);
    ASSERT_GE(s21.size(), 3u);
    ASSERT_GE(s20.size(), 3u);
    // Damage goes into the second container, so the reader has taken one good container before it
    // meets the fault.
    const Span& second3 = s3[1];
    const Span& second21 = s21[1];

    // A 2.1 GZIP block whose stated size is one more than its data expands to.
    auto statedSizePlusOne = [&]() {
        // Blocks of version 2.1 carry no CRC32, so the changed size is met when the block is
        // expanded and not by a checksum before that.
        std::string s = v21;
        for (const auto& [at, method] : second21.blocks) {
            if (method != CRAM_GZIP) continue;
            // Skips the method and content type bytes. Each number after them is ITF-8, whose
            // first byte tells its length. With a one-byte id and two-byte sizes, p goes from at +
            // 2 to at + 3, at + 5 and then at + 6, the last byte of the expanded size.
            size_t p = size_t(at) + 2;
            p += size_t(itf8_length(uint8_t(s[p])));  // content id
            p += size_t(itf8_length(uint8_t(s[p])));  // compressed size
            p += size_t(itf8_length(uint8_t(s[p]))) - 1;
            // Adding one must not carry: 0xff would wrap to 0, and a one-byte 0x7f would become
            // 0x80, which announces a longer number. Such a block is passed over for the next gzip
            // block.
            if (uint8_t(s[p]) == 0xff || uint8_t(s[p]) == 0x7f) continue;
            s[p] = char(s[p] + 1);
            return s;
        }
        ADD_FAILURE() << "no gzip block to patch";
        return s;
    };
    // The string is taken by value, so the good file's bytes stay as they are for the other cases.
    auto withByte = [](std::string s, int64_t at, char value) {
        s[size_t(at)] = value;
        return s;
    };

    struct Case {
        const char* what;
        std::string bytes;
        bool complete;
        // The step at which walk() stopped, empty when it reached the end. The value "open" also
        // means that the file must be refused before any container is read.
        const char* failure;
        // Text expected in the messages; when empty, the messages are not checked.
        const char* message;
    };
    // Cuts at s21.back().pos and s20.back().pos both drop the last container, with opposite
    // results: the end-of-file container came with version 2.1, so a 2.0 file without it still
    // counts as complete. The impossible method is written at a block's first byte, where the
    // method is stored.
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
        // Its blocks use newer methods: refused as it is opened.
        {"3.1", readFile(corpus.cram({"version=3.1"})), false, "open", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = corpus.dir().file("damaged.cram");
        unlink(path.c_str());
        writeFile(path, c.bytes);
        const Walk w = walk(path);
        EXPECT_EQ(w.opened, std::string(c.failure) != "open");
        EXPECT_EQ(w.complete, c.complete) << w.failure << " / " << w.messages;
        EXPECT_EQ(w.failure, c.failure) << w.messages;
        if (*c.message) {
            EXPECT_NE(w.messages.find(c.message), std::string::npos) << w.messages;
            // The message must name the file as well as the fault.
            EXPECT_NE(w.messages.find(path), std::string::npos) << w.messages;
        }
    }
}

// Many small contigs with read pairs (most mates in the same slice), a few
// unpaired reads, two read groups and a mismatch per read: slices of 100
// records hold several references, and lossy names drop the pairs' names.
class ManyContigs {
public:
    static ManyContigs& get() {
        static ManyContigs fixture;
        return fixture;
    }
    std::string ref() const { return dir_.file("many.fa"); }
    // The entry at i is the original name of the file's record i, which lets a test find mates in
    // a lossy file whose own names are gone.
    std::string sam() const { return dir_.file("many.sam"); }
    // Records in file order: original names.
    const std::vector<std::string>& names() const { return names_; }
    // Nothing is cached here: a name used twice is written again, so callers give each set of
    // options its own name.
    std::string cram(const std::string& name, const std::vector<std::string>& options) {
        const std::string path = dir_.file(name);
        std::vector<std::string> argv = {"samtools", "view", "--no-PG", "-C", "-T", ref(), "-o", path};
        for (const std::string& o : options) argv.insert(argv.end(), {"--output-fmt-option", o});
        argv.push_back(sam());
        runOk(argv);
        return path;
    }

private:
    ManyContigs() {
        // The fixed seed gives the same contigs and positions on each run.
        std::mt19937 rng(86);
        std::string fa, header = "@HD\tVN:1.6\tSO:coordinate\n";
        std::vector<std::string> contigs;
        for (int c = 0; c < 40; ++c) {
            std::string s(400, 'A');
            for (char& b : s) b = "ACGT"[rng() % 4];
            contigs.push_back(s);
            fa += ">c" + std::to_string(c) + "\n" + s + "\n";
            header += "@SQ\tSN:c" + std::to_string(c) + "\tLN:400\n";
        }
        header += "@RG\tID:g1\tSM:x\n@RG\tID:g2\tSM:y\n";
        writeFile(ref(), fa);
        std::string body;
        // Counts pairs over all contigs, which makes their names unique and alternates the read
        // groups g1 and g2.
        int n = 0;
        // Each contig gets three pairs and one unpaired read, so 40 contigs give 280 records, and
        // a slice of 100 spans about 14 contigs.
        for (int c = 0; c < 40; ++c) {
            std::vector<std::pair<int, std::string>> recs;
            // Positions count from 1 as in SAM, hence pos - 1 for the substring. An mpos of 0
            // means no mate and writes "*" for the mate's contig.
            auto read = [&](const std::string& name, int flag, int pos, int mpos, int tlen) {
                std::string seq = contigs[size_t(c)].substr(size_t(pos - 1), 50);
                // The eleventh base is always changed to one that differs from the reference, so
                // each read carries exactly one mismatch.
                seq[10] = seq[10] == 'A' ? 'C' : 'A';
                const std::string contig = "c" + std::to_string(c);
                recs.push_back({pos, name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) +
                                         "\t60\t50M\t" + (mpos ? "=" : "*") + "\t" + std::to_string(mpos) + "\t" +
                                         std::to_string(tlen) + "\t" + seq + "\t" + std::string(50, 'I') + "\tRG:Z:g" +
                                         std::to_string(1 + n % 2) + "\n"});
            };
            for (int k = 0; k < 3; ++k, ++n) {
                // p1 is 1 to 150 and p2 lies 50 to 149 after it, so mates do not overlap and the
                // last base is at most 299 + 49 = 348, inside the 400 of the contig.
                const int p1 = 1 + int(rng() % 150), p2 = p1 + 50 + int(rng() % 100);
                const std::string name = "p" + std::to_string(n);
                // Flags 99 and 147 are the two ends of a proper pair. With p1 = 10 and p2 = 80 the
                // template length is 120 here and -120 for the mate.
                read(name, 99, p1, p2, p2 + 50 - p1);
                read(name, 147, p2, p1, -(p2 + 50 - p1));
            }
            read("u" + std::to_string(c), 0, 300, 0, 0);
            // The header claims coordinate order, so the reads are sorted within the contig. The
            // stable sort keeps reads with equal positions in the order they were made.
            std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& r : recs) {
                body += r.second;
                // Filled in the same loop as the text, after the sort, so that names and records
                // stay in step.
                names_.push_back(r.second.substr(0, r.second.find('\t')));
            }
        }
        writeFile(sam(), header + body);
        runOk({"samtools", "faidx", ref()});
    }
    TempDir dir_;
    std::vector<std::string> names_;
};

struct SliceSummary {
    int32_t ref_seq_id;
    int32_t records;
    int64_t counter;
    cram_slice* slice;  // blocks expanded; owned by Decoded
};

// Every container's compression header and slices of a file, decoded.
struct Decoded {
    // headers[k] and slices[k] belong to the same container; a container without slices has an
    // empty entry.
    std::vector<cram_compression_header*> headers;
    std::vector<std::vector<SliceSummary>> slices;  // per container
    std::string prefix;
    // Borrowed from fd and valid until the file is closed, so it is not freed here.
    hdr_model* header = nullptr;
    cram_fd* fd = nullptr;
    // Runs after a failed decode too and frees what had been gathered by then. The file is closed
    // last.
    ~Decoded() {
        for (cram_compression_header* h : headers) cram_compression_header_free(h);
        for (auto& v : slices)
            for (SliceSummary& s : v) cram_slice_free(s.slice);
        if (fd) cram_file_close(fd);
    }
};

// Returns void so that ASSERT can leave it early. The result goes through out, whose fd is set
// first, so the file is closed even when a check fails midway.
void decodeAll(const std::string& path, Decoded* out) {
    cram_fd* fd = out->fd = cram_file_open(path.c_str(), "rb");
    ASSERT_NE(fd, nullptr) << path;
    out->prefix = fd->prefix;
    out->header = fd->header;
    while (cram_container* c = cram_container_read(fd)) {
        // The end of the container header, from which landmarks and the container's length are
        // counted.
        const int64_t start = ioh_tell(fd->fp);
        cram_block* b = cram_block_read(fd);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->content_type, CRAM_COMPRESSION_HEADER);
        ASSERT_EQ(cram_uncompress_block(b), 0);
        cram_compression_header* h = cram_decode_compression_header(fd, b);
        cram_block_free(b);
        ASSERT_NE(h, nullptr) << path << " container at " << c->file_pos;
        out->headers.push_back(h);
        // Every known series and every tag has its decoder.
        for (cram_map* chain : h->ds_map)
            for (cram_map* m = chain; m; m = m->next) {
                // The key packs two characters into one number: "BF" is 0x4246, split here into
                // 0x42 and 0x46.
                const char key[3] = {char(m->key >> 8), char(m->key), 0};
                int series = 0;
                while (series < CRAM_DS_END && strcmp(cram_data_series_key(series), key) != 0) ++series;
                // A key that is not in the table leaves series at CRAM_DS_END and is accepted
                // without a check.
                if (series < CRAM_DS_END) {
                    EXPECT_NE(h->ds_codecs[series], nullptr) << key;
                }
            }
        for (cram_map* chain : h->tag_map)
            for (cram_map* m = chain; m; m = m->next) EXPECT_NE(m->codec, nullptr);
        out->slices.emplace_back();
        int64_t records = 0;
        for (int i = 0; i < c->num_landmarks; ++i) {
            EXPECT_EQ(ioh_tell(fd->fp) - start, c->landmark[i]);
            cram_slice* s = cram_slice_read(fd);
            ASSERT_NE(s, nullptr) << path;
            // The blocks stay expanded in the slice, which decodeAlone and cram_to_bam rely on
            // later.
            for (int32_t k = 0; k < s->hdr->num_blocks; ++k) ASSERT_EQ(cram_uncompress_block(s->block[k]), 0);
            // The content-id list names the external blocks.
            std::vector<int32_t> listed(s->hdr->block_content_ids, s->hdr->block_content_ids + s->hdr->num_content_ids),
                external;
            for (int32_t k = 0; k < s->hdr->num_blocks; ++k)
                if (s->block[k]->content_type == CRAM_EXTERNAL) external.push_back(s->block[k]->content_id);
            // The order is compared too: ids must be listed as their blocks follow one another.
            EXPECT_EQ(listed, external);
            EXPECT_EQ(s->hdr->ref_seq_id, c->ref_seq_id);
            records += s->hdr->num_records;
            // From here the slice belongs to out, whose destructor frees it.
            out->slices.back().push_back({s->hdr->ref_seq_id, s->hdr->num_records, s->hdr->record_counter, s});
        }
        EXPECT_EQ(records, c->num_records);
        EXPECT_EQ(ioh_tell(fd->fp) - start, c->length) << "slices fill their container";
        cram_container_free(c);
    }
    EXPECT_EQ(fd->err, 0);
}

// A series decoded on its own from its external block (or a one-symbol
// code), when no other series or tag reads that block; false otherwise.
bool decodeAlone(const cram_compression_header* h, int series, cram_slice* s, std::vector<int32_t>* values) {
    const cram_codec* mine = h->ds_codecs[series];
    if (!mine) return false;
    // A value of -1 means the series cannot be read on its own. An id of 0 or more is its external
    // block; other negative values read no such block and skip the search for sharing.
    const int id = cram_codec_to_id(mine, nullptr);
    if (id == -1) return false;
    if (id >= 0) {
        // Values of several series in one block are interleaved record by record, so reading one
        // series alone would pick up the others' values.
        for (int other = 0; other < CRAM_DS_END; ++other) {
            int second;
            // A codec may read two blocks, so both ids are compared. The call comes first in the
            // condition because it sets second.
            if (other != series && h->ds_codecs[other] &&
                (cram_codec_to_id(h->ds_codecs[other], &second) == id || second == id))
                return false;
        }
        for (cram_map* chain : h->tag_map)
            for (cram_map* m = chain; m; m = m->next) {
                int second;
                if (m->codec && (cram_codec_to_id(m->codec, &second) == id || second == id)) return false;
            }
    }
    // Room for one value per record, which suits series such as BF and RL that each record carries
    // once.
    values->assign(size_t(s->hdr->num_records), 0);
    int n = s->hdr->num_records;
    cram_codec* c = h->ds_codecs[series];
    return c->decode(s, c, s->block[0], reinterpret_cast<char*>(values->data()), &n) == 0;
}

// Compression headers and slice headers of samtools files in every version
// and option, slices over several references and files with lossy names:
// each decodes, record counts add up, and the flags and read lengths that
// their own blocks carry equal samtools' records.
TEST(CramCorpus, CompressionAndSliceHeaders) {
    // The checks by series depend on how samtools laid out the blocks, so a case may pass some of
    // them over; the totals at the end make sure that enough of them ran.
    ASSERT_TRUE(requireProgram("samtools"));
    Corpus& corpus = Corpus::get();
    ManyContigs& many = ManyContigs::get();
    struct Case {
        std::string what, path, ref;
    };
    std::vector<Case> cases;
    for (const char* version : {"2.0", "2.1", "3.0"}) {
        for (const char* option : {"level=1", "no_ref=1", "embed_ref=1"})
            cases.push_back({std::string(version) + " " + option,
                             corpus.cram({std::string("version=") + version, option, "seqs_per_slice=150"}),
                             corpus.ref()});
        cases.push_back({std::string(version) + " many contigs",
                         many.cram(std::string("multi_") + version + ".cram",
                                   {std::string("version=") + version, "seqs_per_slice=100", "multi_seq_per_slice=1"}),
                         many.ref()});
        cases.push_back({std::string(version) + " lossy names",
                         many.cram(std::string("lossy_") + version + ".cram",
                                   {std::string("version=") + version, "lossy_names=1", "seqs_per_slice=100"}),
                         many.ref()});
    }
    int seriesChecked = 0, multiRefSlices = 0, generatedNames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decodeAll(c.path, &d);
        // An ASSERT inside decodeAll ends only that function, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        std::vector<std::string> flags, lengths, names;
        for (const std::string& line : splitLines(runOk({"samtools", "view", "-T", c.ref, c.path}))) {
            std::vector<std::string> f;
            // Cuts out the first ten SAM columns: f[0] is the name, f[1] the flags and f[9] the
            // sequence. An eleventh column follows, so each of the ten ends in a tab.
            for (size_t at = 0, tab; f.size() < 10; at = tab + 1) {
                tab = line.find('\t', at);
                f.push_back(line.substr(at, tab - at));
            }
            names.push_back(f[0]);
            flags.push_back(f[1]);
            // A sequence of "*" has no bases, so its length is 0 and not 1.
            lengths.push_back(f[9] == "*" ? "0" : std::to_string(f[9].size()));
        }
        // The number of the slice's first record within the file. It must equal the slice's record
        // counter, and it leads from a place in the slice to the line samtools printed.
        size_t next = 0;
        for (size_t k = 0; k < d.slices.size(); ++k)
            for (const SliceSummary& s : d.slices[k]) {
                EXPECT_EQ(s.counter, int64_t(next)) << "record counter";
                multiRefSlices += s.ref_seq_id == -2;
                std::vector<int32_t> values;
                if (decodeAlone(d.headers[k], CRAM_DS_BF, s.slice, &values)) {
                    ++seriesChecked;
                    for (size_t i = 0; i < values.size() && next + i < flags.size(); ++i)
                        ASSERT_EQ(std::to_string(values[i]), flags[next + i]) << "BF of record " << next + i;
                }
                if (decodeAlone(d.headers[k], CRAM_DS_RL, s.slice, &values)) {
                    ++seriesChecked;
                    for (size_t i = 0; i < values.size() && next + i < lengths.size(); ++i)
                        ASSERT_EQ(std::to_string(values[i]), lengths[next + i]) << "RL of record " << next + i;
                }
                // Names samtools generates for a lossy file: ours, given
                // each record's earlier mate in the slice.
                if (c.what.find("lossy") != std::string::npos) {
                    for (int i = 0; i < s.records; ++i) {
                        const std::string& want = names[next + size_t(i)];
                        // Names without the prefix were kept in the file and not generated, so
                        // there is nothing to compare.
                        if (want.rfind(d.prefix + ":", 0) != 0) continue;
                        // The record stays zero, its name length included, but for the two fields
                        // where 0 would be a real index: -1 says no read group and no mate.
                        cram_record r{};
                        r.read_group = -1;
                        r.mate_index = -1;
                        // The mate is found by the original name among the earlier records of this
                        // slice. If records 2 and 5 are a pair, record 5 gets mate_index 2 and
                        // must come out with the name of record 2.
                        for (int j = 0; j < i; ++j)
                            if (many.names()[next + size_t(j)] == many.names()[next + size_t(i)]) r.mate_index = j;
                        bam1_t b{};
                        ASSERT_GT(cram_to_bam(d.header, d.fd, s.slice, &r, i, &b), 0);
                        // A BAM record's data starts with its name, ended by a zero byte. The
                        // buffer was allocated by cram_to_bam and is freed here for each record.
                        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data)), want);
                        free(b.data);
                        ++generatedNames;
                    }
                }
                next += size_t(s.records);
            }
        EXPECT_EQ(next, flags.size()) << "slice records add up to samtools view -c";
    }
    // Without these lower bounds the test would pass even if decodeAlone refused each series or no
    // name had been generated.
    EXPECT_GT(seriesChecked, 20);
    EXPECT_GT(multiRefSlices, 0);
    EXPECT_GT(generatedNames, 100);
}

}  // namespace CramCorpus_test
