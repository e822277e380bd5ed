// Read-name set lookups, the per-read cost of the read-name filter: the
// in-memory set (names packed in blocks) against a plain
// std::unordered_set<std::string> as the peer, and the LMDB set that
// duplicate marking writes. Names look like Illumina read names.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "readdata/ReadNameFilter/StringSet.h"

namespace read_name_bench {

namespace {

constexpr int kNames = 1000000;

const std::vector<std::string>& names() {
    static std::vector<std::string> v = [] {
        std::vector<std::string> out;
        out.reserve(2 * kNames);
        unsigned x = 12345;
        for (int i = 0; i < 2 * kNames; ++i) {
            x = x * 1103515245 + 12345;
            char buf[64];
            snprintf(buf, sizeof buf, "HWI-ST1234:8:%u:%u:%u", 1101 + (x >> 20) % 1200, (x >> 8) % 21000, i);
            out.emplace_back(buf);
        }
        return out;
    }();
    return v;
}

// Looks up every other name, half of them stored (the first kNames are).
template <class Contains>
void lookups(benchmark::State& state, Contains contains) {
    const auto& n = names();
    size_t i = 0;
    long hits = 0;
    for (auto _ : state) {
        hits += contains(n[i].c_str());
        i = (i + 7919) % n.size();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}

void BM_StringHashSetContains(benchmark::State& state) {
    static StringHashSet* set = [] {
        auto* s = new StringHashSet;
        for (int i = 0; i < kNames; ++i) s->insert(names()[i].c_str());
        return s;
    }();
    lookups(state, [](const char* name) { return set->contains(name); });
}
BENCHMARK(BM_StringHashSetContains);

void BM_StdUnorderedSetContains(benchmark::State& state) {
    static auto* set = [] {
        auto* s = new std::unordered_set<std::string>;
        for (int i = 0; i < kNames; ++i) s->insert(names()[i]);
        return s;
    }();
    // The peer builds a std::string per lookup, as a caller holding a
    // record's name pointer would.
    lookups(state, [](const char* name) { return set->count(name) != 0; });
}
BENCHMARK(BM_StdUnorderedSetContains);

void BM_StringMdbSetContains(benchmark::State& state) {
    static StringMdbSet* set = [] {
        std::string dir = "/tmp/olvex-bench-XXXXXX";
        if (!mkdtemp(dir.data())) abort();
        std::string path = dir + "/names.db";
        {
            StringMdbSet w(path, "w", 0xa00000);
            w.open();
            std::vector<const char*> batch;
            for (int i = 0; i < kNames; ++i) batch.push_back(names()[i].c_str());
            w.insertAll(batch);
        }
        auto* r = new StringMdbSet(path, "r", 0);
        r->open();
        // The map stays valid after the file is unlinked.
        unlink(path.c_str());
        rmdir(dir.c_str());
        return r;
    }();
    lookups(state, [](const char* name) { return set->contains(name); });
}
BENCHMARK(BM_StringMdbSetContains);

}  // namespace

}  // namespace read_name_bench

BENCHMARK_MAIN();
