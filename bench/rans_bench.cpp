// rANS order-0 and order-1 encode and decode rates on 4 MB of quality-like
// bytes, beside zlib level-1 deflate and inflate of the same bytes (no peer
// binary ships a standalone rANS coder, so zlib is the baseline). Every
// round trip is checked before timing; the driver prints MB/s ratios.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "RateReporter.h"
#include "readdata/cram/codec/rans.h"

namespace rans_bench {

namespace {

using Bytes = std::vector<uint8_t>;

// Base qualities as an Illumina run gives them: high, drifting down along
// 150-cycle reads, with a few low outliers.
const Bytes& input() {
    // Built on the first call and shared from then on, so every coder works on the same 4194304
    // bytes. roundTrips makes that first call, which keeps the generation out of the timed loops.
    static const Bytes data = [] {
        std::mt19937 rng(42);
        std::normal_distribution<double> noise(0, 3);
        Bytes q(4 << 20);
        for (size_t i = 0; i < q.size(); ++i) {
            // The drift is an integer division, one step down per 15 cycles: cycles 0 to 14 centre
            // on 38, cycles 135 to 149 on 29. For i = 1000 the cycle is 100, the centre 38 - 6 =
            // 32, and with noise of 1 the stored byte is 33 + 33 = 66.
            int v = 38 - int(i % 150) / 15 + int(noise(rng));
            if (rng() % 50 == 0) v = 2;
            // The clamp bounds the noise, so stored bytes stay within 35 to 74.
            q[i] = uint8_t(33 + std::clamp(v, 2, 41));
        }
        return q;
    }();
    return data;
}

// Copies the coder's buffer into a vector and releases it with free, so callers have nothing to
// release.
Bytes ransCompress(int order) {
    size_t n = 0;
    uint8_t* s = order ? rans_compress_O1(input().data(), input().size(), &n)
                       : rans_compress_O0(input().data(), input().size(), &n);
    Bytes out(s, s + n);
    free(s);
    return out;
}

Bytes deflated() {
    // compressBound gives the worst-case size, so the output always fits. compress2 takes n as the
    // capacity and returns the written length in it, which the resize then applies.
    uLongf n = compressBound(uLong(input().size()));
    Bytes out(n);
    if (compress2(out.data(), &n, input().data(), uLong(input().size()), 1) != Z_OK) abort();
    out.resize(n);
    return out;
}

// Call this after the timing loop, when the iteration count is final. Decoders are also rated on
// the uncompressed size, which makes all the rates comparable. One pass is 4.194 MB, so 10 ms per
// iteration reads as about 419 MB/s.
void rate(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input().size()));
    state.counters["MB/s"] =
        benchmark::Counter(double(input().size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RansEncode(benchmark::State& state) {
    const int order = int(state.range(0));
    for (auto _ : state) {
        size_t n = 0;
        uint8_t* s = order ? rans_compress_O1(input().data(), input().size(), &n)
                           : rans_compress_O0(input().data(), input().size(), &n);
        benchmark::DoNotOptimize(s);
        // Each call hands back a buffer to release, so the free is part of the timed work; the
        // zlib benchmarks reuse one output buffer instead.
        free(s);
    }
    rate(state);
}

// The same bytes in 8 KB pieces, the size of a slice's smaller series
// blocks, where the per-call work (tables, buffers) shows.
void BM_RansEncodeSmall(benchmark::State& state) {
    const int order = int(state.range(0));
    constexpr size_t kPiece = 8192;
    for (auto _ : state) {
        // 4194304 / 8192 is exactly 512 pieces. An input size that is not a multiple of kPiece
        // would make the last call read past the end.
        for (size_t at = 0; at < input().size(); at += kPiece) {
            size_t n = 0;
            uint8_t* s = order ? rans_compress_O1(input().data() + at, kPiece, &n)
                               : rans_compress_O0(input().data() + at, kPiece, &n);
            benchmark::DoNotOptimize(s);
            free(s);
        }
    }
    rate(state);
}

void BM_RansDecode(benchmark::State& state) {
    const Bytes stream = ransCompress(int(state.range(0)));
    for (auto _ : state) {
        size_t n = 0;
        // The first byte of the stream holds its order, and it picks the matching decoder.
        uint8_t* d = stream[0] == 0 ? rans_uncompress_O0(stream.data(), stream.size(), &n)
                                    : rans_uncompress_O1(stream.data(), stream.size(), &n);
        benchmark::DoNotOptimize(d);
        free(d);
    }
    rate(state);
}

void BM_ZlibDeflate(benchmark::State& state) {
    Bytes out(compressBound(uLong(input().size())));
    for (auto _ : state) {
        // Reset on every pass, because compress2 replaces the capacity in n with the compressed
        // length.
        uLongf n = uLongf(out.size());
        compress2(out.data(), &n, input().data(), uLong(input().size()), 1);
        benchmark::DoNotOptimize(out.data());
    }
    rate(state);
}

void BM_ZlibInflate(benchmark::State& state) {
    const Bytes stream = deflated();
    Bytes out(input().size());
    for (auto _ : state) {
        // The capacity is the exact input size, which is all the stream expands to.
        uLongf n = uLongf(out.size());
        uncompress(out.data(), &n, stream.data(), uLong(stream.size()));
        benchmark::DoNotOptimize(out.data());
    }
    rate(state);
}

bool roundTrips() {
    for (int order : {0, 1}) {
        const Bytes s = ransCompress(order);
        size_t n = 0;
        uint8_t* d = order ? rans_uncompress_O1(s.data(), s.size(), &n) : rans_uncompress_O0(s.data(), s.size(), &n);
        // The length is compared before memcmp, so the comparison stays inside both buffers. A
        // null result counts as a failure, and free accepts it.
        const bool same = d && n == input().size() && memcmp(d, input().data(), n) == 0;
        free(d);
        if (!same) return false;
        std::printf("rANS order %d: %zu -> %zu bytes (%.3f)\n", order, input().size(), s.size(),
                    double(s.size()) / double(input().size()));
    }
    const Bytes z = deflated();
    Bytes back(input().size());
    uLongf n = uLongf(back.size());
    // n needs no check of its own: a short output would leave zero bytes at the end of back, and
    // the input holds no byte below 35.
    if (uncompress(back.data(), &n, z.data(), uLong(z.size())) != Z_OK || back != input()) return false;
    std::printf("zlib level 1: %zu -> %zu bytes (%.3f)\n", input().size(), z.size(),
                double(z.size()) / double(input().size()));
    return true;
}

}  // namespace

}  // namespace rans_bench

int main(int argc, char** argv) {
    using namespace rans_bench;
    if (!roundTrips()) {
        std::fprintf(stderr, "rans_bench: a round trip does not give the input back\n");
        return 1;
    }
    // ArgName puts the argument into the reported name, as in "RansEncode/order:0". The summary
    // below rebuilds these names to find the rates, so the two must change together.
    benchmark::RegisterBenchmark("RansEncode", BM_RansEncode)->ArgName("order")->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("RansEncodeSmall", BM_RansEncodeSmall)->ArgName("order")->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("RansDecode", BM_RansDecode)->ArgName("order")->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("ZlibDeflate", BM_ZlibDeflate);
    benchmark::RegisterBenchmark("ZlibInflate", BM_ZlibInflate);
    benchmark::Initialize(&argc, argv);
    // The string has to match the counter name that rate() sets.
    olvex::bench::RateReporter reporter{"MB/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto get = [&](const char* name) {
        auto it = reporter.rates.find(name);
        // 0.0 stands for a benchmark with no recorded rate, for example one left out by a
        // command-line filter.
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    std::printf("\nMB/s of input, rANS over zlib level 1 (above 1: rANS is faster):\n");
    for (int order : {0, 1}) {
        const std::string o = "/order:" + std::to_string(order);
        const double enc = get(("RansEncode" + o).c_str()), dec = get(("RansDecode" + o).c_str());
        const double def = get("ZlibDeflate"), inf = get("ZlibInflate");
        // Both zlib rates are divisors, so the line is printed only when both exist. Encoding at
        // 400 MB/s against deflate at 200 prints 2.00x.
        if (def > 0 && inf > 0)
            std::printf("  order %d: encode %.0f vs deflate %.0f = %.2fx; decode %.0f vs inflate %.0f = %.2fx\n", order,
                        enc, def, enc / def, dec, inf, dec / inf);
    }
    return 0;
}
