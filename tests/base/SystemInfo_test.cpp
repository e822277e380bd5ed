/*
 * Tests the text report on operating system and processor. Most checks replace the CPUID
 * instruction with fakeCpuid, which answers from the global fake, so a test sets the highest
 * supported leaves there and then calls build to get the report as a string. The expected text is
 * put together from the same line fragments for each case. A last test reads the real host and
 * checks only the form of the processor lines.
 */
#include "base/SystemInfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "base/RegexMatch_helper.h"

namespace SystemInfo_test {

using olvex::test::regexMatch;

namespace {

// A processor whose CPUID answers come from the fields below.
struct FakeCpu {
    unsigned maxBasic = 0x16;
    unsigned maxExtended = 0x80000008u;
    const char* vendor = "GenuineIntel";
    const char* brand = "Fake(R) CPU @ 2.00GHz";
};
// Global because fakeCpuid receives only a leaf and a subleaf; a test that changes it must reset
// it for the next user.
FakeCpu fake;

// Packs four characters into a register with the first in the lowest byte, as CPUID does: "Genu"
// becomes 0x756e6547. Positions past the end of the text give zero bytes.
unsigned word(const char* s, size_t offset) {
    unsigned w = 0;
    size_t n = strlen(s);
    for (size_t i = 0; i < 4; ++i) {
        unsigned char c = offset + i < n ? static_cast<unsigned char>(s[offset + i]) : 0;
        w |= static_cast<unsigned>(c) << (8 * i);
    }
    return w;
}

CpuidRegs fakeCpuid(unsigned leaf, unsigned subleaf) {
    CpuidRegs r;
    if (leaf == 0) {
        r.eax = fake.maxBasic;
        // CPUID returns the vendor text in the order EBX, EDX, ECX, hence the offsets 0, 4 and 8.
        r.ebx = word(fake.vendor, 0);
        r.edx = word(fake.vendor, 4);
        r.ecx = word(fake.vendor, 8);
    } else if (leaf == 1) {
        r = {0x000906ea, 0, 0x7ffafbff, 0xbfebfbff};
    } else if (leaf == 7 && subleaf == 0) {
        r = {0, 0x029c67af, 0x40000000, 0};
    } else if (leaf == 0x80000000u) {
        r.eax = fake.maxExtended;
    } else if (leaf == 0x80000001u) {
        r = {0, 0, 0x00000121, 0x2c100800};
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        // Each of the three brand leaves carries 16 bytes. The 21-character default brand fills
        // the first, leaves "00GHz" for the second and only zeros for the third.
        size_t base = 16 * (leaf - 0x80000002u);
        r = {word(fake.brand, base), word(fake.brand, base + 4), word(fake.brand, base + 8),
             word(fake.brand, base + 12)};
    }
    return r;
}

std::string build(size_t size, const struct utsname* uts) {
    // The filler holds no NUL, so one found afterwards must have been written by buildSystemInfo.
    std::string buf(size, '#');
    buildSystemInfo(buf.data(), size, uts, fakeCpuid);
    EXPECT_NE(buf.find('\0'), std::string::npos);
    return std::string(buf.c_str());
}

}  // namespace

TEST(SystemInfo, ReportLines) {
    struct utsname uts = {};
    strcpy(uts.sysname, "Linux");
    strcpy(uts.release, "6.1.0-18-amd64");

    struct Case {
        unsigned maxBasic, maxExtended;
        std::string expected;
    };
    const std::string head = "os version: Linux 6.1.0-18-amd64\ncpu vendor: GenuineIntel\n";
    const std::string leaf1 = " signature: 000906ea\n  features: bfebfbff 7ffafbff\n";
    const std::string leaf7 = "  extended: 029c67af 40000000\n";
    const std::string amd = "  amd bits: 2c100800 00000121\n";
    const std::string brand = "     brand: Fake(R) CPU @ 2.00GHz\n";
    for (const Case& c : {
             Case{0x16, 0x80000008u, head + leaf1 + leaf7 + amd + brand},
             Case{6, 0x80000008u, head + leaf1 + amd + brand},  // no leaf 7
             Case{7, 0x80000004u, head + leaf1 + leaf7 + amd + brand},
             Case{1, 0x80000003u, head + leaf1 + amd},  // no brand leaves
             Case{0, 0x80000000u, head},
         }) {
        // A section appears only if its leaf is within the reported maximum. The brand needs all
        // three of its leaves: 0x80000004 is enough, 0x80000003 drops the line.
        fake.maxBasic = c.maxBasic;
        fake.maxExtended = c.maxExtended;
        EXPECT_EQ(build(1024, &uts), c.expected) << std::hex << c.maxBasic << " " << c.maxExtended;
    }
    fake = FakeCpu();

    // Without uname, and with too little room: pieces are cut, the brand is
    // left out unless it fits whole, and the text always ends.
    EXPECT_EQ(build(1024, nullptr).substr(0, 12), "cpu vendor: ");
    std::string small = build(40, &uts);
    EXPECT_EQ(small, (head + leaf1).substr(0, 39));
    // The brand needs room for its full 48 bytes, not just the 21 in use: a label of 12, the 48, a
    // newline and the NUL make 62. With 61 the line is left out, although its 34 characters would
    // fit.
    std::string nearlyFull = build(head.size() + leaf1.size() + leaf7.size() + amd.size() + 61, &uts);
    EXPECT_EQ(nearlyFull, head + leaf1 + leaf7 + amd);
    std::string full = build(head.size() + leaf1.size() + leaf7.size() + amd.size() + 62, &uts);
    EXPECT_EQ(full, head + leaf1 + leaf7 + amd + brand);
}

TEST(SystemInfo, HostReportIsBuiltOnce) {
    const char* first = systemInfo();
    // Comparing the pointers, not the text, shows that the second call returns the same stored
    // report.
    EXPECT_EQ(systemInfo(), first);
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    std::string text = first;
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              std::string("os version: ") + uts.sysname + " " + uts.release + "\n");
    EXPECT_TRUE(regexMatch(text, "\ncpu vendor: .{12}\n signature: [0-9a-f]{8}\n  features: [0-9a-f]{8} [0-9a-f]{8}\n"))
        << text;
    EXPECT_LT(text.size(), 1024u);
    warmUpZlib();
}

}  // namespace SystemInfo_test
