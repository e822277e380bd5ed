#pragma once
// One engine of a tumor/normal caller over chr1 of SAM-text reads: the
// reference and a sorted, indexed BAM of the reads in a temporary
// directory, the algo built from the words given (then --tumor_sample T,
// --normal_sample N when the input has the normal's read group "n", and
// out.vcf; a word "{dir}/NAME" names a file of the directory), its engine
// started on the whole contig with the cache filled.
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace olvex::test {

// One SAM line on chr1; `pos1` and `mpos1` 1-based (mate "=" when set);
// `rg` "t" (tumor) or "n"; `extra` more tags, each led by a tab.
inline std::string tumorNormalSam(const std::string& name, int flag, int pos1, int mapq, const std::string& cigar,
                                  int mpos1, int tlen, const std::string& seq, const std::string& qual,
                                  const std::string& rg = "t", const std::string& extra = "") {
    return name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t" + std::to_string(mapq) + "\t" +
           cigar + "\t" + (mpos1 ? "=" : "*") + "\t" + std::to_string(mpos1) + "\t" + std::to_string(tlen) + "\t" +
           seq + "\t" + qual + "\tRG:Z:" + rg + extra + "\n";
}

// A clip over the whole of the read.
inline ReadClip wholeReadClip(const Read* r) {
    ReadClip c;
    c.read = r;
    c.eoff = r->len;
    c.sloc = Locus(r->pos);
    c.eloc = Locus(r->end);
    return c;
}

template <class AlgoT>
struct TumorNormalRig {
    TumorNormalRig(const std::string& algoName, const std::string& contig, const std::string& reads,
                   std::vector<std::string> words = {}, bool normal = true) {
        const std::string length = std::to_string(contig.size());
        writeFile(dir.file("ref.fa"), ">chr1\n" + contig + "\n");
        runOk({"samtools", "faidx", dir.file("ref.fa")});
        writeFile(dir.file("in.sam"), "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + length + "\n@RG\tID:t\tSM:T\n" +
                                          (normal ? "@RG\tID:n\tSM:N\n" : "") + reads);
        runOk({"samtools", "sort", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        reference.open(dir.file("ref.fa").c_str());
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()}, nullptr);
        ctx.reference = &reference;
        ctx.cache = cache.get();
        ctx.commandLine = "olvex";
        for (std::string& w : words)
            if (w.rfind("{dir}/", 0) == 0) w = dir.file(w.substr(6));
        words.insert(words.begin(), algoName);
        words.insert(words.end(), {"--tumor_sample", "T"});
        if (normal) words.insert(words.end(), {"--normal_sample", "N"});
        words.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        algo.reset(static_cast<AlgoT*>(algoRegistry().at(algoName)->create(&ctx, int(argv.size()), argv.data())));
        algo->open();
        threadCtx = ctx;
        threadCtx.shard.contig = "chr1";
        threadCtx.shard.start = 0;
        threadCtx.shard.end = uint32_t(contig.size());
        threadCtx.contig = cache->setContig("chr1");
        engine.reset(static_cast<typename AlgoT::Engine*>(algo->newEngine(&threadCtx, 0)));
        cache->fill(0, uint32_t(contig.size()));
        engine->start();
    }
    ~TumorNormalRig() {
        delete engine->stop();
        engine.reset();
        algo->close();
    }
    TumorNormalRig(const TumorNormalRig&) = delete;
    TumorNormalRig& operator=(const TumorNormalRig&) = delete;

    TempDir dir;
    FastaReference reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx, threadCtx;
    std::unique_ptr<AlgoT> algo;
    std::unique_ptr<typename AlgoT::Engine> engine;
};

// The reference and BAMs of the test data (data paths) opened in this
// process, with a tumor/normal caller built from its words over them (the
// output out.vcf appended).
template <class AlgoT>
struct TumorNormalAlgoRig {
    TumorNormalAlgoRig(const std::string& algoName, const std::vector<std::string>& bams) : name(algoName) {
        reference.open(dataPath("sim/ref.fa").c_str());
        std::vector<BAMHandle*> handles;
        for (const std::string& b : bams) {
            inputs.emplace_back(BAMHandle::open(dataPath(b).c_str(), nullptr, true));
            handles.push_back(inputs.back().get());
        }
        cache = std::make_unique<ReadCache>(handles, nullptr);
        ctx.reference = &reference;
        ctx.cache = cache.get();
        ctx.commandLine = "olvex";
    }
    std::unique_ptr<AlgoT> build(std::vector<std::string> words) {
        words.insert(words.begin(), name);
        words.push_back(dir.file("out.vcf"));
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return std::unique_ptr<AlgoT>(
            dynamic_cast<AlgoT*>(algoRegistry().at(name)->create(&ctx, int(words.size()), argv.data())));
    }
    std::string name;
    TempDir dir;
    FastaReference reference;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx;
};

// The input sample index of the read groups named `sample`.
inline int sampleIndexOf(const Algo& a, const std::string& sample) {
    for (const ReadGroup& rg : a.ctx->cache->getInputSet()->readGroups)
        if (rg.sample && sample == rg.sample) return rg.sampleIndex;
    return -1;
}

}  // namespace olvex::test
