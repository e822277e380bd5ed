/*
 * Reads the processor's feature bits through CPUID and turns them into a yes or no for each vector
 * instruction set; a bit that could not be read stays false and counts as unsupported.
 */
#include "algo/vcalgo/CpuFeatures.h"

#include <cpuid.h>
#include <xmmintrin.h>

#include <cstdint>

CpuFeatures CpuFeatures::detect() {
    CpuFeatures f;
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf == 0) return f;
    f.cpuidLeaf1 = true;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    f.sse41 = (ecx >> 19) & 1;
    f.osxsave = (ecx >> 27) & 1;
    f.avx = (ecx >> 28) & 1;
    if (f.osxsave) {
        // XGETBV faults unless OSXSAVE is set; inline assembly keeps the
        // instruction out of reach of -mxsave builds of everything else.
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The mask is compared as a whole because both register states are needed: a low word of
        // 0x3 gives 0x2 here and fails.
        f.osAvxState = (lo & 0x6) == 0x6;
    }
    return f;
}

const CpuFeatures& CpuFeatures::host() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const CpuFeatures features = detect();
    return features;
}

const char* vectorSupportError(VectorIsa isa, const CpuFeatures& f) {
    if (isa == VectorIsa::Sse41) {
        if (f.cpuidLeaf1 && f.sse41) return nullptr;
        return "SSE4.1 instructions are not supported";
    }
    if (f.cpuidLeaf1 && f.osxsave && f.osAvxState && f.avx) return nullptr;
    return "AVX instructions are not supported";
}

void enableFlushToZero() { _mm_setcsr(_mm_getcsr() | 0x8000u); }
