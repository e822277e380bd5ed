/*
 * Turns SAM text into read objects in one pass over the lines, then answers queries on them. @SQ
 * lines number the contigs and @RG lines fill the group table, and each record looks both up, so
 * the header has to come before the records that use it. Records are built through htslib and
 * stored in file order; clips selects through reads, so both match names the same way. The
 * returned reads and sample pointers belong to the fixture and are valid only as long as it lives.
 */
#include "SamFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/TestSupport.h"

namespace olvex::test {

namespace {

// Empty fields between separators are kept, so column numbers hold, but one after a trailing
// separator is dropped: "a,,b," split at commas gives a, an empty field and b.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, sep);) out.push_back(f);
    return out;
}

// The first match wins and absence gives an empty string; with key RG:Z, the field RG:Z:g1 gives
// g1.
std::string tagValue(const std::vector<std::string>& fields, size_t from, const std::string& key) {
    for (size_t i = from; i < fields.size(); ++i)
        if (fields[i].compare(0, key.size() + 1, key + ":") == 0) return fields[i].substr(key.size() + 1);
    return "";
}

}  // namespace

SamFixture SamFixture::fromFile(const std::string& path) { return fromText(readFile(path)); }

SamFixture SamFixture::fromText(const std::string& text) {
    SamFixture f;
    std::map<std::string, const char*> sampleByName;
    for (const std::string& line : split(text, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> c = split(line, '\t');
        if (line[0] == '@') {
            if (c[0] == "@SQ") {
                int tid = int(f.tidByName_.size());
                f.tidByName_[tagValue(c, 1, "SN")] = tid;
            } else if (c[0] == "@RG") {
                std::string sm = tagValue(c, 1, "SM");
                // A deque does not move its elements as it grows, so the c_str pointers and
                // ReadGroup addresses kept here stay valid; a vector would break them.
                const char*& samplePtr = sampleByName[sm];
                if (!samplePtr) samplePtr = f.sampleNames_.emplace_back(sm).c_str();
                ReadGroup& g = f.groups_.emplace_back();
                g.id = f.groupIds_.emplace_back(tagValue(c, 1, "ID")).c_str();
                g.sample = samplePtr;
                g.index = int(f.groups_.size()) - 1;
                f.groupById_[g.id] = &g;
            }
            continue;
        }
        // ASSERT needs a void function, so the failure is recorded and the short line skipped.
        EXPECT_GE(c.size(), 11u) << line;
        if (c.size() < 11) continue;
        std::vector<uint32_t> cigar = c[5] == "*" ? std::vector<uint32_t>() : cigarFromText(c[5]);
        int span = 0;
        for (uint32_t e : cigar)
            if (bam_cigar_consumes_ref(bam_cigar_op(e))) span += int(bam_cigar_oplen(e));
        const int tid = c[2] == "*" ? -1 : f.tidByName_.at(c[2]);
        const int mtid = c[6] == "*" ? -1 : c[6] == "=" ? tid : f.tidByName_.at(c[6]);
        // SAM counts from 1 and BAM from 0: POS 101 with 10M becomes pos 100 and end 110.
        const int pos = std::stoi(c[3]) - 1, mpos = std::stoi(c[7]) - 1;
        const std::string& bases = c[9];
        std::vector<uint8_t> quals;
        for (char q : c[10]) quals.push_back(uint8_t(q - 33));
        EXPECT_EQ(bases.size(), quals.size()) << line;
        BamRecordPtr b = makeBamRecord();
        EXPECT_EQ(
            bam_build_record(b.get(), c[0].c_str(), int(c[0].size()), uint16_t(std::stoi(c[1])), tid, pos,
                             pos + std::max(span, 1), uint8_t(std::stoi(c[4])), int(cigar.size()), cigar.data(), mtid,
                             mpos, std::stoi(c[8]), int(bases.size()), bases.c_str(), quals.data(), 0, nullptr),
            0)
            << line;
        std::string rg = tagValue(c, 11, "RG:Z");
        ReadGroup* group = rg.empty() ? nullptr : f.groupById_.at(rg);
        f.reads_.push_back(std::make_unique<BAMRead>(b.get(), group, false, 0));
    }
    return f;
}

ReadList SamFixture::reads(const std::string& prefix) const {
    ReadList out;
    for (const auto& r : reads_)
        if (std::string(r->name).compare(0, prefix.size(), prefix) == 0) out.push_back(r.get());
    return out;
}

std::vector<ReadClip> SamFixture::clips(const std::vector<std::string>& prefixes, Locus beg, Locus end) const {
    std::vector<ReadClip> out;
    ReadClip c;
    // A read whose name matches two of the prefixes is added twice.
    for (const std::string& prefix : prefixes)
        for (const Read* r : reads(prefix))
            if (r->makeWindowClip(beg, end, c)) out.push_back(c);
    std::sort(out.begin(), out.end());
    pairOverlappingClips(out);
    return out;
}

const char* SamFixture::sample(const std::string& name) const {
    for (const std::string& s : sampleNames_)
        if (s == name) return s.c_str();
    return nullptr;
}

}  // namespace olvex::test
