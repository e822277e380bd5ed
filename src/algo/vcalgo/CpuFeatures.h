#pragma once
// Processor and operating-system support for the vector likelihood engines.
// Compiled for the baseline x86-64 instruction set: nothing here may run an
// instruction that the check itself is meant to guard.

// The bits the engines depend on, as the processor reports them.
struct CpuFeatures {
    bool cpuidLeaf1 = false;  // highest basic CPUID leaf is at least 1
    bool sse41 = false;       // CPUID.1:ECX bit 19
    bool osxsave = false;     // CPUID.1:ECX bit 27: XGETBV may be executed
    bool avx = false;         // CPUID.1:ECX bit 28
    bool osAvxState = false;  // XCR0 bits 1 (SSE) and 2 (AVX) both enabled by the OS

    // Reads CPUID (and XGETBV when OSXSAVE is set) of the running processor.
    static CpuFeatures detect();
    // The running processor's features, read once.
    static const CpuFeatures& host();
};

enum class VectorIsa { Sse41, Avx };

// Null when engines of that instruction set can run with these features,
// else the message the engine constructor throws.
const char* vectorSupportError(VectorIsa isa, const CpuFeatures& features);

// Sets the flush-to-zero bit (0x8000) of the calling thread's MXCSR, leaving
// every other bit (denormals-are-zero among them) as it was. Never undone.
void enableFlushToZero();
