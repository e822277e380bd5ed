// Filters over every record of the simulated BAM, against samtools view
// with the matching selection: -q for the mapping-quality filter, -F for
// flag masks, -N for the read-name filter.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/FlagFilter.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadNameFilter/ReadNameFilter.h"
#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadFilterSamtools_test {

using namespace olvex::test;

namespace {

struct Fixture {
    std::unique_ptr<BAMHandle> handle;
    BamInputSet set;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

// Every record of sim.bam as a read, in file order (read once).
const Fixture& fixture() {
    static Fixture* f = [] {
        auto* fx = new Fixture;
        std::string path = dataPath("sim/sim.bam");
        fx->handle.reset(BAMHandle::open(path.c_str(), nullptr, false));
        fx->set.merge({fx->handle.get()}, nullptr);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (fx->handle->readRecord(rec) > 0) {
            ReadGroup* group = fx->set.findReadGroup(rec, 0).first;
            fx->reads.push_back(std::make_unique<BAMRead>(rec, group, false, 0));
        }
        return fx;
    }();
    return *f;
}

std::string key(const char* name, int flag, int pos1) {
    return std::string(name) + "\t" + std::to_string(flag) + "\t" + std::to_string(pos1);
}

// Name, flag and position of every record samtools view prints with `args`.
std::vector<std::string> samtoolsKeys(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"samtools", "view", "--no-PG"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dataPath("sim/sim.bam"));
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string name, flag, rname, pos;
        std::getline(f, name, '\t');
        std::getline(f, flag, '\t');
        std::getline(f, rname, '\t');
        std::getline(f, pos, '\t');
        keys.push_back(key(name.c_str(), std::stoi(flag), std::stoi(pos)));
    }
    return keys;
}

// Keys of the reads a filter keeps (or replaces).
template <class Keep>
std::vector<std::string> keptKeys(Keep keep) {
    std::vector<std::string> keys;
    for (const auto& r : fixture().reads) {
        if (keep(r.get())) keys.push_back(key(r->name, r->flag, r->pos + 1));
    }
    return keys;
}

}  // namespace

TEST(ReadFilterSamtools, MapQualFilterMatchesMinimumQuality) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_GT(fixture().reads.size(), 20000u);
    for (int q : {0, 1, 20, 60}) {
        std::string text = "MapQualFilter,min_map_qual=" + std::to_string(q);
        std::unique_ptr<ReadFilter> f(makeReadFilter(text.c_str()));
        ASSERT_TRUE(f);
        auto ours = keptKeys([&](Read* r) { return f->filter(r) == r; });
        auto theirs = samtoolsKeys({"-q", std::to_string(q)});
        EXPECT_EQ(ours.size(), theirs.size()) << text;
        EXPECT_TRUE(ours == theirs) << text;
    }
}

// A flag given by its bits is the whole piece, decimal or "0x" hexadecimal;
// anything else is no flag.
TEST(ReadFilterSamtools, FlagBitsAreDecimalOrHexadecimal) {
    const struct {
        const char* piece;
        int mask;  // -1: refused
    } cases[] = {
        {"4", 4},     {"0x4", 4}, {"0X10", 16}, {"010", 10}, {"1024", 1024}, {"UNMAP", 4},
        {"4abc", -1}, {" 4", -1}, {"0x", -1},   {"-4", -1},  {"1e2", -1},    {"65536", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        FlagFilter f;
        testing::internal::CaptureStderr();
        const bool ok = f.parseOptions((std::string("drop=") + c.piece).c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.mask >= 0) << err;
        if (ok) {
            EXPECT_EQ(f.mask, c.mask);
        } else {
            EXPECT_NE(err.find(std::string("Unknown bam flag value ") + c.piece), std::string::npos) << err;
        }
    }
}

TEST(ReadFilterSamtools, FlagMasksMatchExcludedFlags) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        int defaultMask;
        const char* text;
    } cases[] = {
        {0x704, ""},
        {0x704, "drop=UNMAP,pass=DUP"},
        {0, "drop=REVERSE+PROPER_PAIR"},
        {0, "drop=all,pass=READ1+MUNMAP"},
        {0xf00, "pass=all,drop=0x8+SUPPLEMENTARY"},
    };
    for (const auto& c : cases) {
        int mask = parse_read_flag_mask(c.defaultMask, c.text, 0);
        auto ours = keptKeys([&](Read* r) { return (r->maskWord() & uint32_t(mask)) == 0; });
        auto theirs = samtoolsKeys({"-F", std::to_string(mask)});
        EXPECT_EQ(ours.size(), theirs.size()) << c.text;
        EXPECT_TRUE(ours == theirs) << c.text;

        // The same selection as a read filter.
        FlagFilter f;
        ASSERT_TRUE(f.parseOptions(("drop=" + std::to_string(mask)).c_str()));
        EXPECT_TRUE(keptKeys([&](Read* r) { return f.filter(r) == r; }) == theirs) << c.text;
    }
    // Pass mode keeps the reads carrying a flag.
    FlagFilter reverse;
    ASSERT_TRUE(reverse.parseOptions("drop=all,pass=reverse"));
    auto ours = keptKeys([&](Read* r) { return reverse.filter(r) == r; });
    auto theirs = samtoolsKeys({"-f", "16"});
    EXPECT_GT(theirs.size(), 1000u);
    EXPECT_TRUE(ours == theirs);
}

TEST(ReadFilterSamtools, ReadNameFilterIncludeMatchesNameList) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    // Every 13th name, with blanks and a comment that must not count.
    std::string names = "# picked names\n";
    int picked = 0;
    for (size_t i = 0; i < fixture().reads.size(); i += 13, ++picked) {
        names += std::string(i % 2 ? "  " : "") + fixture().reads[i]->name + "\n";
    }
    writeFile(dir.file("names.txt"), names);
    // samtools reads the names plain, one a line.
    std::string plainNames;
    for (size_t i = 0; i < fixture().reads.size(); i += 13) plainNames += std::string(fixture().reads[i]->name) + "\n";
    writeFile(dir.file("plain.txt"), plainNames);

    ReadNameFilter include;
    auto nameSet = std::make_unique<StringHashSet>();
    ASSERT_NO_THROW(nameSet->loadFile(dir.file("names.txt"), ""));
    include.includeSets.push_back(std::move(nameSet));
    auto ours = keptKeys([&](Read* r) { return include.filter(r) == r; });
    auto theirs = samtoolsKeys({"-N", dir.file("plain.txt")});
    EXPECT_GT(theirs.size(), size_t(picked));  // mates share names
    EXPECT_TRUE(ours == theirs);

    // The complement, with the names in an LMDB set as duplicate marking
    // writes it.
    ReadNameFilter exclude;
    {
        auto set = std::make_unique<StringMdbSet>(dir.file("dups.db"), "w", 0xa00000);
        set->open();
        ASSERT_NO_THROW(set->loadFile(dir.file("plain.txt"), ""));
    }
    auto dups = std::make_unique<StringMdbSet>(dir.file("dups.db"), "r", 0);
    dups->open();
    exclude.excludeSets.push_back(std::move(dups));
    auto rest = keptKeys([&](Read* r) { return exclude.filter(r) == r; });
    EXPECT_EQ(rest.size() + ours.size(), fixture().reads.size());
}

}  // namespace ReadFilterSamtools_test
