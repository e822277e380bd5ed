#pragma once
// Helpers shared by the tests of the assembly callers: the simulated fixture
// opened in the test process with callers built over it, a clip over a whole
// read, and the bit pattern of a likelihood (the exclusion marks are NaNs
// told apart by their bits).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/vcall/Assemcall.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace olvex::test {

// The simulated fixture (one sample, "sampleA") opened in this process, and
// callers built from their option words over it.
struct CallerRig {
    explicit CallerRig(const char* commandLine = "olvex") {
        reference.open(dataPath("sim/ref.fa").c_str());
        input.reset(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.reference = &reference;
        ctx.cache = cache.get();
        ctx.commandLine = commandLine;
    }
    // `algo` built from `words` and an output path in `dir`.
    std::unique_ptr<AssemblyCaller> build(const std::string& algo, std::vector<std::string> words) {
        words.insert(words.begin(), algo);
        words.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return std::unique_ptr<AssemblyCaller>(
            dynamic_cast<AssemblyCaller*>(algoRegistry().at(algo)->create(&ctx, int(words.size()), argv.data())));
    }
    TempDir dir;
    FastaReference reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

// A clip over every base of `r`, untrimmed.
inline ReadClip clipOf(const Read& r) {
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = Locus(r.pos);
    c.eloc = Locus(r.end);
    c.readSloc = c.sloc;
    c.readEloc = c.eloc;
    return c;
}

inline uint64_t bitsOf(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace olvex::test
