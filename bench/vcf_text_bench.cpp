// The VCF text model on its hot paths: filling and formatting a called site
// (one and 100 samples), turning a GVCF reference block into its record line,
// the "#FGQB" seam line, and parsing a 10,000-sample header.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace vcf_text_bench {

namespace {

// Each benchmark prepares its fixed input before the timed loop and then repeats one conversion on
// it. Those that produce text append to one string that is cleared on each pass, so its storage
// can be reused and appending starts from empty. Where a byte rate is reported, it is the
// iteration count times the size of one text, which relies on every pass handling the same text.
const char kRef[] = "ACGTTGCA";
const char kAlt[] = "T";

// Clearing comes first because the caller passes the same record on every pass. The values agree
// with each other: AC 1 of AN 2 gives AF 0.5, and the AD values 14 and 12 add up to DP 26. AD
// takes two calls and PL three, one for each allele and each diploid genotype of a site with one
// alternate. The INFO values stay the same however many samples there are.
void fillSite(VCFRecord& r, const std::vector<std::string>& samples) {
    r.clear();
    r.chrom = "chr20";
    r.pos = 1234566;
    r.end = r.pos + 1;
    r.ref = Allele{kRef, 1, 0};
    r.alts.assign(1, Allele{kAlt, 1, 0});
    r.qual = 1130.77;
    r.addInfoInt("AC", 1);
    r.addInfoDouble("AF", 0.5);
    r.addInfoInt("AN", 2);
    r.addInfoDouble("BaseQRankSum", -0.43);
    r.addInfoInt("DP", 26);
    r.addInfoDouble("FS", 2.1);
    r.addInfoDouble("MQ", 60.0);
    r.addInfoDouble("QD", 17.4);
    for (const std::string& s : samples) {
        r.setFormatString(s, "GT", "0/1");
        r.setFormatInt(s, "AD", 14);
        r.setFormatInt(s, "AD", 12);
        r.setFormatInt(s, "DP", 26);
        r.setFormatInt(s, "GQ", 99);
        r.setFormatInt(s, "PL", 337);
        r.setFormatInt(s, "PL", 0);
        r.setFormatInt(s, "PL", 392);
    }
}

void BM_RecordFillAndFormat(benchmark::State& state) {
    std::vector<std::string> samples;
    for (int i = 0; i < state.range(0); ++i) samples.push_back("SAMPLE" + std::to_string(i));
    VCFRecord r;
    std::string line;
    for (auto _ : state) {
        fillSite(r, samples);
        line.clear();
        r.appendText(line, samples);
        benchmark::DoNotOptimize(line.data());
    }
    // An item is one whole record, so the 100-sample rate counts lines and not sample columns.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RecordFillAndFormat)->Arg(1)->Arg(100);

// The three per-base vectors get one entry for each position from start to end: Arg(10) gives 1000
// to 1010 and ten entries. GQ cycles through 20 to 29, which stays within the band limits 20 and
// 30, and DP cycles through 30 to 36.
void BM_BlockToRecordLine(benchmark::State& state) {
    GQBlock block;
    block.start = 1000;
    block.end = 1000 + state.range(0);
    block.bandLow = 20;
    block.bandHigh = 30;
    for (int i = 0; i < state.range(0); ++i) {
        block.bases.push_back("ACGT"[i & 3]);
        block.DPs.push_back(30 + i % 7);
        block.GQs.push_back(20 + i % 10);
    }
    block.minPL = {0, 25, 400};
    std::vector<std::string> samples = {"NA12878"};
    std::string line;
    for (auto _ : state) {
        // The record is built anew on each pass, so its construction and destruction are timed
        // along with the formatting.
        VCFRecord r = block.toRecord("chr20", samples[0]);
        line.clear();
        r.appendText(line, samples);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockToRecordLine)->Arg(10)->Arg(1000);

// Unlike the block above, neighbouring values often repeat here: GQ is constant, bases come in
// short runs, and DP rises by one every 50 positions, from 30 to 49 over 1000 positions.
void BM_BlockLine(benchmark::State& state) {
    GQBlock block;
    block.start = 1000;
    block.end = 1000 + state.range(0);
    for (int i = 0; i < state.range(0); ++i) {
        block.bases.push_back("AACGTT"[i % 6]);
        block.DPs.push_back(30 + i / 50);
        block.GQs.push_back(99);
    }
    block.minPL = {0, 99, 990};
    std::string line;
    for (auto _ : state) {
        line.clear();
        block.appendFGQB(line, "chr20");
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_BlockLine)->Arg(1000);

void BM_HeaderParse10kSamples(benchmark::State& state) {
    std::string text = "##fileformat=VCFv4.2\n";
    // The comma inside the quoted description means that splitting the line at every comma would
    // break the field.
    for (int i = 0; i < 40; ++i)
        text += "##INFO=<ID=K" + std::to_string(i) + ",Number=1,Type=Float,Description=\"Key, number " +
                std::to_string(i) + "\">\n";
    for (int i = 0; i < 25; ++i)
        text += "##contig=<ID=chr" + std::to_string(i) + ",length=" + std::to_string(100000000 + i) + ">\n";
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (int i = 0; i < 10000; ++i) text += "\tSAMPLE" + std::to_string(i);
    // A data line follows the column line, so the parser is given text that goes on past the
    // header.
    text += "\nchr1\t1\t.\tA\tC\t.\t.\t.\tGT\n";
    VCFHeader h;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.readText(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HeaderParse10kSamples);

}  // namespace

}  // namespace vcf_text_bench

BENCHMARK_MAIN();
