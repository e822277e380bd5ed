#pragma once
// Random sorted VCF files, written record by record while an index is built
// the way the VCF writers drive it, and the records that index chunks lead
// to, for comparing index answers with a brute-force overlap scan and with
// tabix, bcftools and picard.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"
#include "readdata/iohandle/IOHandle.h"

namespace olvex::test {

struct FixtureRecord {
    std::string contig;
    uint32_t beg = 0;  // 0-based
    uint32_t end = 0;  // exclusive: beg + length of REF
    std::string line;  // with its newline
};

struct FixtureContig {
    std::string name;
    uint32_t length = 0;
    int records = 0;  // how many records to draw on it
};

struct VcfFixture {
    std::string header;
    std::vector<FixtureContig> contigs;
    std::vector<FixtureRecord> records;  // sorted by contig order, then start
};

struct Region {
    std::string contig;
    uint32_t beg = 0, end = 0;  // 0-based half-open
    std::string text() const { return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end); }
};

// Records on each contig at sorted random starts; `longPerMille` of them
// are deletions up to `maxLong` bases long, the rest SNVs and short indels.
inline VcfFixture makeVcf(uint32_t seed, const std::vector<FixtureContig>& contigs, int longPerMille,
                          uint32_t maxLong) {
    std::mt19937 rng(seed);
    static const char kBases[] = "ACGT";
    VcfFixture f;
    f.contigs = contigs;
    f.header = "##fileformat=VCFv4.2\n";
    for (const auto& c : contigs) f.header += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    f.header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& c : contigs) {
        // (start, straddles a bin boundary)
        std::vector<std::pair<uint32_t, bool>> starts;
        for (int i = 0; i < c.records; ++i) {
            uint32_t beg = std::uniform_int_distribution<uint32_t>(0, c.length - 2)(rng);
            // Some short records cross a boundary of 2^14..2^26 bases, so
            // that every bin level holds records.
            int shift = 14 + 3 * (int)(rng() % 5);
            uint64_t boundary = ((uint64_t)(beg >> shift) + 1) << shift;
            bool straddle = rng() % 50 == 0 && boundary + 10 < c.length;
            starts.emplace_back(straddle ? (uint32_t)boundary - 3 : beg, straddle);
        }
        std::sort(starts.begin(), starts.end());
        for (auto [beg, straddle] : starts) {
            uint32_t len = 1;
            int kind = std::uniform_int_distribution<int>(0, 999)(rng);
            if (straddle)
                len = 8;
            else if (kind < longPerMille)
                len = std::uniform_int_distribution<uint32_t>(100, maxLong)(rng);
            else if (kind < longPerMille + 80)
                len = std::uniform_int_distribution<uint32_t>(2, 40)(rng);
            len = std::min(len, c.length - beg);
            std::string ref;
            for (uint32_t k = 0; k < len; ++k) ref += kBases[rng() & 3];
            std::string alt =
                len > 1 ? ref.substr(0, 1) : std::string(1, kBases[((ref[0] == 'A') + 1 + (rng() % 2)) & 3]);
            if (alt == ref) alt = ref[0] == 'C' ? "G" : "C";
            FixtureRecord r{c.name, beg, beg + len,
                            c.name + "\t" + std::to_string(beg + 1) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t.\n"};
            f.records.push_back(std::move(r));
        }
    }
    return f;
}

inline std::vector<Contig> contigList(const VcfFixture& f) {
    std::vector<Contig> list;
    for (const auto& c : f.contigs) list.push_back(Contig{c.name.c_str(), 0, (int32_t)c.length});
    return list;
}

// Writes records [from, to) of the fixture into `out`, one contig index per
// contig run, as a writer does: init before the first record, add after each
// line, finish, then hand the index over (or, with `parts` set, into that
// vector instead of `idx`).
inline void writeRecords(IOHandle* out, const VcfFixture& f, size_t from, size_t to, GenomeIndex& idx,
                         std::vector<GenomeIndex::ContigIndex*>* parts = nullptr) {
    GenomeIndex::ContigIndex* ci = nullptr;
    auto close = [&] {
        if (!ci) return;
        ci->finish();
        if (parts)
            parts->push_back(ci);
        else
            idx.addContigIndex(ci);
        ci = nullptr;
    };
    for (size_t i = from; i < to; ++i) {
        const FixtureRecord& r = f.records[i];
        if (!ci || ci->name != r.contig) {
            close();
            ci = idx.newContigIndex(r.contig.c_str());
            ci->init(out->seek(0, SEEK_CUR));
        }
        ASSERT_EQ(out->write(r.line.data(), r.line.size()), (ssize_t)r.line.size());
        ci->add(r.beg, r.end, out->seek(0, SEEK_CUR));
    }
    close();
}

// Writes the whole fixture (header and records) to `path` with an index
// from openGenomeIndex, and saves the index.
inline void writeIndexedVcf(const std::string& path, const VcfFixture& f, const GenomeIndex::Param& param) {
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(path.c_str(), param));
    idx->setContigs(contigList(f));
    std::unique_ptr<IOHandle> out(openIOHandle(path.c_str(), "w"));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->write(f.header.data(), f.header.size()), (ssize_t)f.header.size());
    writeRecords(out.get(), f, 0, f.records.size(), *idx);
    ASSERT_EQ(out->close(), 0);
    ASSERT_TRUE(idx->save(path.c_str()));
}

// Random regions over the fixture's contigs, of widths from 1 base to
// millions, plus `extra` contigs without records.
inline std::vector<Region> randomRegions(uint32_t seed, const VcfFixture& f, int n) {
    std::mt19937 rng(seed);
    static const uint32_t kWidths[] = {1, 2, 50, 1000, 20000, 300000, 2000000};
    std::vector<Region> regions;
    for (int i = 0; i < n; ++i) {
        const auto& c = f.contigs[rng() % f.contigs.size()];
        uint32_t width = kWidths[rng() % std::size(kWidths)];
        uint32_t beg = std::uniform_int_distribution<uint32_t>(0, c.length - 1)(rng);
        uint32_t end = std::min<uint64_t>((uint64_t)beg + 1 + rng() % width, c.length);
        regions.push_back({c.name, beg, end});
    }
    return regions;
}

// The fixture's lines overlapping a region, in file order.
inline std::string expectedLines(const VcfFixture& f, const Region& q) {
    std::string text;
    for (const auto& r : f.records)
        if (r.contig == q.contig && r.beg < q.end && r.end > q.beg) text += r.line;
    return text;
}

// Reads the lines starting inside the chunks of `path` and keeps those that
// overlap the region (chunks may hold more than the region's records).
inline std::string linesFromChunks(const std::string& path, const std::vector<Chunk>& chunks, const Region& q) {
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    EXPECT_TRUE(in);
    if (!in) return {};
    std::string text;
    std::vector<char> buf(1 << 16);
    for (const Chunk& c : chunks) {
        EXPECT_GE(in->seek(c.first, SEEK_SET), 0);
        while (in->seek(0, SEEK_CUR) < c.second) {
            std::string line;
            for (;;) {
                ssize_t got = in->read_until(buf.data(), buf.size(), '\n');
                if (got <= 0) break;
                line.append(buf.data(), got);
                if (buf[got - 1] == '\n') break;
            }
            if (line.empty()) break;
            if (line[0] == '#') continue;
            size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1),
                   t4 = line.find('\t', t3 + 1);
            std::string contig = line.substr(0, t1);
            uint32_t beg = std::stoul(line.substr(t1 + 1, t2 - t1 - 1)) - 1;
            uint32_t end = beg + (uint32_t)(t4 - t3 - 1);
            if (contig == q.contig && beg < q.end && end > q.beg) text += line;
        }
    }
    return text;
}

// What an index answers for a region: the overlapping lines its chunks
// lead to (empty when the contig or the range has no chunk).
inline std::string queryLines(GenomeIndex& idx, const std::string& path, const Region& q) {
    GenomeIndex::ContigIndex* ci = idx.getContigIndex(q.contig.c_str());
    if (!ci) return {};
    std::vector<Chunk> chunks;
    bool found = ci->query(q.beg, q.end, &chunks);
    idx.releaseContigIndex(ci);
    EXPECT_EQ(found, !chunks.empty());
    return linesFromChunks(path, chunks, q);
}

}  // namespace olvex::test
