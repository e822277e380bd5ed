#pragma once
// Hand-built reads at one site for the tumor/normal assembly annotators: a
// REF and its ALT alleles, and reads of the tumor (sample 0 of `add`) or
// the normal (sample 1), each 10M of one base quality with its row of log10
// likelihoods (REF first) and its clip status word.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/Allele.h"

namespace olvex::test {

struct SiteReads {
    static constexpr int kPaired = 0x1, kReverse = 0x10, kMateReverse = 0x20, kFirst = 0x40;
    static constexpr int kReadLen = 10;

    // `tumor` and `normal`: the input sample indexes the reads carry.
    SiteReads(std::string refText, std::vector<std::string> altTexts, int tumor = 0, int normal = 1)
        : refText(std::move(refText)), altTexts(std::move(altTexts)) {
        groups[0].sampleIndex = tumor;
        groups[1].sampleIndex = normal;
        for (const std::string& a : this->altTexts) alts.push_back(Allele{a.c_str(), int(a.size()), 0});
        ref = Allele{this->refText.c_str(), int(this->refText.size()), 0};
    }
    SiteReads(const SiteReads&) = delete;
    SiteReads& operator=(const SiteReads&) = delete;

    // The status word's default reaches the site, passes the filters and
    // overlaps the call (0x80).
    void add(int sample, std::vector<double> row, int mapq = 60, int flag = kPaired | kFirst, int start = 95,
             int qual = 30, int clipStatus = 0x80 | 0x47) {
        quals.emplace_back(kReadLen, uint8_t(qual));
        Read& r = reads.emplace_back();
        r.name = "r";
        r.readGroup = &groups[sample];
        r.mapq = uint8_t(mapq);
        r.flag = uint16_t(flag);
        r.pos = start;
        r.end = start + kReadLen;
        r.len = kReadLen;
        r.cigar = &cigar;
        r.nCigar = 1;
        r.qual = quals.back().data();
        ReadClip c;
        c.read = &r;
        c.soff = 0;
        c.eoff = kReadLen;
        clips.push_back(c);
        rows.insert(rows.end(), row.begin(), row.end());
        status.push_back(clipStatus);
    }
    // A row favouring allele `allele` (0 the REF) by exactly `margin`.
    std::vector<double> favour(int allele, double margin = 2) const {
        std::vector<double> row(alts.size() + 1, -margin);
        row[size_t(allele)] = 0;
        return row;
    }

    std::string refText;
    std::vector<std::string> altTexts;
    Allele ref;
    std::vector<Allele> alts;
    ReadGroup groups[2];
    uint32_t cigar = kReadLen << 4;  // 10M
    std::deque<Read> reads;          // clips point into it
    std::deque<std::vector<uint8_t>> quals;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<int> status;
};

}  // namespace olvex::test
