/*
 * Sends hand-built clips, whose reads carry little more than a read group, mapping quality and
 * status, through selectLikelihoodReads once per caller. Status words and likelihood rows are
 * rebuilt for each pass because the verdict is written into them, while both passes share the
 * clips. Clip, status word and row belong together by index, and so does the case that holds the
 * expected verdict.
 */
#include "algo/onco/pair/TumorNormalClips.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/somassem/Somassem.h"
#include "algo/vcalgo/ReadMarks.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"

namespace {

// Per clip: whether its likelihood row is scored (status bit set, row
// untouched) or excluded (NaN mark in cell 0, status untouched), for both
// callers; the normal is sample 1, the tumor sample 0, min_map_qual 20.
TEST(TumorNormalClips, SelectLikelihoodReadsForBothCallers) {
    struct Case {
        const char* what;
        int bases;
        bool normal;
        int mapq;
        bool mateElsewhere;
        bool somassem2, somassem;  // scored
    };
    // For Somassem, 29 and 30 bases lie on either side of the length limit and MAPQ 19 and 20 on
    // either side of min_map_qual, which does not stop a normal clip of MAPQ 0. Somassem2 leaves
    // out the empty span alone.
    const std::vector<Case> cases = {
        {"empty query span", 0, false, 60, false, false, false},
        {"one base", 1, false, 60, false, true, false},
        {"normal clip of 29 bases", 29, true, 60, false, true, false},
        {"normal clip of 30 bases, MAPQ 0", 30, true, 0, false, true, true},
        {"normal clip of 30 bases, mate elsewhere", 30, true, 60, true, true, true},
        {"tumor clip of 30 bases, MAPQ 19", 30, false, 19, false, true, false},
        {"tumor clip of 30 bases, MAPQ 20", 30, false, 20, false, true, true},
        {"tumor clip, mate on another contig", 30, false, 60, true, true, false},
    };
    ReadGroup tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    std::vector<Read> reads(cases.size());
    std::vector<ReadClip> clips(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        reads[i].readGroup = cases[i].normal ? &normal : &tumor;
        reads[i].mapq = uint8_t(cases[i].mapq);
        reads[i].status = cases[i].mateElsewhere ? READ_STATUS_BAD_MATE : 0;
        clips[i].read = &reads[i];
        clips[i].soff = 5;
        // The end is exclusive: 30 bases from offset 5 give 35, and the empty span is 5 to 5.
        clips[i].eoff = 5 + cases[i].bases;
    }
    const size_t row = 3;
    for (const TumorNormalRules* caller : {&Somassem2::regionRules(), &Somassem::regionRules()}) {
        // Starting from an unrelated bit shows that scoring adds bit 0x1 and keeps what was there.
        std::vector<int> status(cases.size(), 0x100);
        std::vector<double> likelihoods(cases.size() * row, -1.0);
        selectLikelihoodReads(*caller, clips, status, likelihoods.data(), row, 20, 1);
        for (size_t i = 0; i < cases.size(); ++i) {
            const bool want = caller == &Somassem2::regionRules() ? cases[i].somassem2 : cases[i].somassem;
            const std::string what =
                std::string(cases[i].what) + (caller == &Somassem2::regionRules() ? " (Somassem2)" : " (Somassem)");
            EXPECT_EQ(status[i], want ? 0x101 : 0x100) << what;
            EXPECT_EQ(isExcludedMark(likelihoods[i * row]), !want) << what;
            EXPECT_EQ(likelihoods[i * row + 1], -1.0) << what;
        }
    }
}

}  // namespace
