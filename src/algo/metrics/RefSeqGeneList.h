#pragma once
// A RefSeq gene table in the UCSC refGene layout (tab-separated, 16 fields or
// more, '#' comment lines): its coding transcripts grouped by contig and the
// genes (by `name2`) that own them, numbered in the order of their first kept
// transcript. Positions are 0-based with exclusive ends, as in the file.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

// One kept line of the table.
struct RefSeqTranscript {
    int32_t txStart = 0, txEnd = 0;
    int32_t cdsStart = 0, cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;  // exonCount values each
    int cdsStartStat = 0, cdsEndStat = 0;                   // 0 "none", 1 "unk", 2 "incmpl", 3 "cmpl"
    const std::string* contig = nullptr;                    // the key in transcriptsByContig
    RefSeqGene* gene = nullptr;

    // True when [begin, end) overlaps the transcript's span and one of its
    // exons.
    bool overlaps(int32_t begin, int32_t end) const;
};

struct RefSeqGene {
    int32_t index = 0;
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;  // kept ones, in file order
};

class RefSeqGeneList {
public:
    // Reads the whole table, plain or gzipped, through the door (openToRead;
    // a file compressed otherwise throws std::runtime_error naming it). False,
    // after one message on standard error,
    // when the file cannot be opened or a line is bad (fewer than 16 fields,
    // a number that is not wholly decimal or is out of range, an unknown cds
    // status word, a list whose length is not exonCount, an exon ending
    // before its start) or the file holds no transcript line at all (empty,
    // comments, blank lines); the list is then not to be used. Transcripts with a "none" or "unk" status
    // or an empty coding range are left out.
    bool load(const std::string& path);

    // The kept transcripts of `contig` that overlap [begin, end), in file
    // order; true when there is one.
    bool findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                         std::vector<const RefSeqTranscript*>& out) const;
    // The indexes of the genes of those transcripts: each gene once, or once
    // per overlapping transcript with `multiple`; true when not empty.
    bool genesForInterval(const std::string& contig, int32_t begin, int32_t end, bool multiple,
                          std::vector<int32_t>& out) const;

    const std::vector<RefSeqGene*>& genes() const { return genesByIndex; }

    std::map<std::string, std::vector<std::unique_ptr<RefSeqTranscript>>> transcriptsByContig;
    std::map<std::string, RefSeqGene> genesByName;
    std::vector<RefSeqGene*> genesByIndex;
};

// A comma-separated list of 32-bit decimal integers, each written whole,
// into `out` (emptied first). One trailing comma ends the list, as the table
// writes it: "10,20," and "10,20" both give 10, 20, and "" no value. Returns
// the number of values, or -1 when an item is no such number ("", "x",
// "0x64", "1e2", "7abc" or one past 32 bits); `out` then holds the values
// before it.
int parseIntList(const char* text, std::vector<int32_t>& out);
