// How the read-name filter keeps, drops and marks reads, over in-memory and
// LMDB name sets.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "readdata/ReadFilterTestUtil.h"
#include "readdata/ReadNameFilter/ReadNameFilter.h"
#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "support/TestSupport.h"

namespace ReadNameFilter_test {

using olvex::test::makeRead;
using olvex::test::TempDir;

namespace {

// "k" kept as it is, "d" dropped, "m" kept as a new read marked duplicate.
std::string outcome(ReadNameFilter& f, const char* name, uint16_t flag = 0) {
    auto read = makeRead(name, flag, 60, "20M");
    Read* out = f.filter(read.get());
    if (!out) return "d";
    if (out == read.get()) return "k";
    std::unique_ptr<Read> owned(out);
    EXPECT_STREQ(out->name, name);
    EXPECT_EQ(out->flag, flag | 0x400);
    EXPECT_EQ(out->pos, read->pos);
    EXPECT_EQ(out->cigarString(), "20M");
    return "m";
}

std::string outcomes(ReadNameFilter& f, const std::vector<const char*>& names) {
    std::string s;
    for (const char* n : names) s += outcome(f, n);
    return s;
}

using NameLists = std::vector<std::vector<const char*>>;

std::unique_ptr<StringSetBase> memorySet(const std::vector<const char*>& names) {
    auto set = std::make_unique<StringHashSet>();
    for (const char* n : names) set->insert(n);
    return set;
}

std::unique_ptr<StringSetBase> mdbSet(const std::string& path) {
    auto set = std::make_unique<StringMdbSet>(path, "r", 0);
    set->open();
    return set;
}

}  // namespace

TEST(ReadNameFilter, IncludeAndExcludeSets) {
    struct Case {
        NameLists includes, excludes;
        bool mark;
        std::string kept;  // outcome for the reads a, b, c, f1, f2, f3
    } cases[] = {
        {{{"a", "b"}}, {}, false, "kkdddd"},
        {{{"a", "b"}}, {{"c"}}, false, "kkdddd"},
        {{{"a", "c"}}, {{"c"}}, false, "kddddd"},  // excluded before included
        {{}, {{"c"}}, false, "kkdkkk"},
        {{{"c"}}, {}, false, "ddkddd"},
        {{{"a"}, {"b"}}, {}, false, "kkdddd"},  // named in any include set
        {{}, {{"f1"}, {"c"}}, false, "kkddkk"},
        {{}, {{"f1"}}, true, "kkkmkk"},
        {{}, {}, false, "kkkkkk"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ReadNameFilter f;
        for (const auto& names : c.includes) f.includeSets.push_back(memorySet(names));
        for (const auto& names : c.excludes) f.excludeSets.push_back(memorySet(names));
        if (c.mark) f.markFlags = 0x400;
        EXPECT_EQ(outcomes(f, {"a", "b", "c", "f1", "f2", "f3"}), c.kept) << "case " << i;
    }
}

TEST(ReadNameFilter, LmdbSetExcludesOrMarks) {
    TempDir dir;
    std::string db = dir.file("dups.db");
    {
        StringMdbSet set(db, "w", 0xa00000);
        set.open();
        set.insertAll({"dup1", "dup2", "dup2"});
    }
    ReadNameFilter exclude;
    exclude.excludeSets.push_back(mdbSet(db));
    EXPECT_EQ(outcomes(exclude, {"dup1", "dup2", "keep"}), "ddk");

    ReadNameFilter mark;
    mark.excludeSets.push_back(mdbSet(db));
    mark.markFlags = 0x400;
    EXPECT_EQ(outcomes(mark, {"dup1", "dup2", "keep"}), "mmk");
    EXPECT_EQ(outcome(mark, "dup1", 0x63), "m");

    ReadNameFilter include;
    include.includeSets.push_back(mdbSet(db));
    include.includeSets.push_back(memorySet({"keep"}));
    EXPECT_EQ(outcomes(include, {"dup1", "dup2", "keep", "other"}), "kkkd");
}

}  // namespace ReadNameFilter_test
