/*
 * Builds a short text report of the operating system and processor, and makes zlib do its
 * first-use work early. The CPUID source is passed in as a function, so the report builder itself
 * touches no hardware. Each query group is guarded by the highest leaf the processor reports. On a
 * non-x86 build the registers are all zero, which leaves just the system line and an empty vendor.
 */
#include "base/SystemInfo.h"

#include <sys/utsname.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

constexpr size_t kReportSize = 1024;

// Appends formatted text at `len`; a piece that does not fit is cut and
// the buffer counts as full.
class Appender {
public:
    Appender(char* buf, size_t size) : buf_(buf), size_(size) {
        if (size_ > 0) buf_[0] = '\0';
    }
    // Either 0 or at least 2, because the terminating NUL needs one byte of what is left.
    size_t remaining() const { return len_ + 1 < size_ ? size_ - len_ : 0; }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (remaining() <= 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0) {
            buf_[len_] = '\0';
            return;
        }
        // vsnprintf returns the untruncated length. With size 10 and length 6, a 4-character piece
        // does not fit beside its NUL, so the length becomes 9 and later pieces are dropped.
        len_ = static_cast<size_t>(n) < size_ - len_ ? len_ + static_cast<size_t>(n) : size_ - 1;
    }

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};

void copyRegister(char* out, unsigned reg) { memcpy(out, &reg, 4); }

}  // namespace

CpuidRegs hostCpuid(unsigned leaf, unsigned subleaf) {
    CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
}

void buildSystemInfo(char* buf, size_t size, const struct utsname* uts, CpuidFunction cpuid) {
    Appender out(buf, size);
    if (uts) out.add("os version: %s %s\n", uts->sysname, uts->release);

    CpuidRegs leaf0 = cpuid(0, 0);
    // Leaf 0 spells the twelve vendor characters in the order EBX, EDX, ECX.
    char vendor[13];
    copyRegister(vendor, leaf0.ebx);
    copyRegister(vendor + 4, leaf0.edx);
    copyRegister(vendor + 8, leaf0.ecx);
    vendor[12] = '\0';
    out.add("cpu vendor: %s\n", vendor);
    unsigned maxBasic = leaf0.eax;
    if (maxBasic >= 1) {
        CpuidRegs leaf1 = cpuid(1, 0);
        out.add(" signature: %08x\n", leaf1.eax);
        out.add("  features: %08x %08x\n", leaf1.edx, leaf1.ecx);
    }
    if (maxBasic >= 7) {
        CpuidRegs leaf7 = cpuid(7, 0);
        out.add("  extended: %08x %08x\n", leaf7.ebx, leaf7.ecx);
    }

    unsigned maxExtended = cpuid(0x80000000u, 0).eax;
    if (maxExtended > 0x80000000u) {
        CpuidRegs amd = cpuid(0x80000001u, 0);
        out.add("  amd bits: %08x %08x\n", amd.edx, amd.ecx);
    }
    // 61 = the label, 48 brand bytes and the newline.
    if (maxExtended > 0x80000003u && out.remaining() > 61) {
        char brand[49];
        for (unsigned i = 0; i < 3; ++i) {
            CpuidRegs r = cpuid(0x80000002u + i, 0);
            copyRegister(brand + 16 * i, r.eax);
            copyRegister(brand + 16 * i + 4, r.ebx);
            copyRegister(brand + 16 * i + 8, r.ecx);
            copyRegister(brand + 16 * i + 12, r.edx);
        }
        brand[48] = '\0';
        out.add("     brand: %s\n", brand);
    }
}

const char* systemInfo() {
    static char report[kReportSize];
    // A static's initialiser runs once even when several threads make the first call.
    static const bool built = [] {
        struct utsname uts;
        bool haveUts = uname(&uts) == 0;
        buildSystemInfo(report, sizeof report, haveUts ? &uts : nullptr, hostCpuid);
        return true;
    }();
    (void)built;
    return report;
}

void warmUpZlib() {
    z_stream zs;
    // Null allocator fields make zlib use its default ones.
    memset(&zs, 0, sizeof zs);
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK) deflateEnd(&zs);
}
