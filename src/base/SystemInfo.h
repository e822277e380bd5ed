#pragma once
// The system description of the run header (operating system and
// processor), and the zlib warm-up done at start-up.
#include <cstddef>

struct utsname;

// The report, built on first use into a 1024-byte buffer and returned
// unchanged afterwards. Lines:
//   "os version: SYSNAME RELEASE"
//   "cpu vendor: VENDOR"
//   " signature: %08x"             (CPUID leaf 1 EAX)
//   "  features: %08x %08x"        (leaf 1 EDX, ECX)
//   "  extended: %08x %08x"        (leaf 7.0 EBX, ECX; when leaf 7 exists)
//   "  amd bits: %08x %08x"        (leaf 0x80000001 EDX, ECX)
//   "     brand: BRAND STRING"
// main prints it in the run header; later calls return the same text.
const char* systemInfo();

// Registers of one CPUID query.
struct CpuidRegs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};
using CpuidFunction = CpuidRegs (*)(unsigned leaf, unsigned subleaf);

// The processor's own CPUID.
CpuidRegs hostCpuid(unsigned leaf, unsigned subleaf);

// Builds the report into `buf` (`size` bytes, always NUL-terminated, each
// piece appended while space remains) from `uts` (null: no "os version:"
// line) and `cpuid`. systemInfo() uses uname() and hostCpuid.
void buildSystemInfo(char* buf, size_t size, const struct utsname* uts, CpuidFunction cpuid);

// Initialises one deflate stream with the default level and ends it, so
// that zlib's first-use work happens at start-up.
void warmUpZlib();
