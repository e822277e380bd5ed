// Driver of bench/recal_bench.sh: a full sequential read sweep of a BAM, each
// record wrapped in a BAMRead as the read cache does, with or without its
// qualities recalibrated, so the script can time the calibration's cost per
// base.
//   recal_bench table in.bam out.table   a table with every quality, context
//                                        and cycle cell of each read group
//   recal_bench sweep in.bam [table]     prints the number of bases swept
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"

namespace recal_bench {

namespace {

// Cells counted for qualities 2..41 of every event, every context and every
// cycle of 101-base reads, with pseudo-random error rates: the lookup tables
// then have the size a real table over such reads gives.
void writeTable(BamInputSet& set, const char* path) {
    AlignQualBase m;
    for (const ReadGroup& g : set.readGroups) m.getRGId(g.id, g.platformUnit, g.platform);
    uint64_t seed = 88172645463325252ull;
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (size_t slot = 0; slot < m.slots.size(); ++slot) {
        if (m.slots[slot].first < 0) continue;
        m.tables[slot] = m.newTable();
        PmndDataUnit* t = m.tables[slot].get();
        for (int e = 0; e < 3; ++e) {
            PmndDataUnit* block = t + m.blockOffset(e);
            const auto add = [&](PmndDataUnit& c, uint64_t n) {
                c.observations += n;
                c.errors += pmndErrorsToFixed(double(next() % (n / 20 + 1)));
            };
            for (int q = 2; q <= 41; ++q) {
                const int s = q + (e ? 33 : 0);
                add(block[0], 1000);
                add(block[1 + s], 1000);
                for (int c = 0; c + 1 < m.contextWidth(e); ++c)
                    add(block[m.contextCellsOffset() + s * m.contextWidth(e) + c], 100);
                for (int cyc = -101; cyc <= 101; ++cyc)
                    if (cyc) add(block[m.cycleCellsOffset(e) + s * m.cycleWidth() + cyc - m.minCycle], 100);
            }
        }
    }
    m.writeTable(path, false);
}

long sweep(BAMHandle* h, BamInputSet& set, ReadPhredmend* model) {
    std::vector<int> index(set.readGroups.size(), -1);
    if (model) {
        for (const ReadGroup& g : set.readGroups)
            if (g.id && g.platform) index[size_t(g.index)] = model->mapReadGroup(g.id, g.platform);
    }
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    long bases = 0, sink = 0;
    while (h->readRecord(rec) > 0) {
        auto [group, groupIndex] = set.findReadGroup(rec, 0);
        BAMRead read(rec, group, model != nullptr, 0);
        if (model) {
            read.addIndelQuals();
            model->recalibrate(read, const_cast<uint8_t*>(read.getQual()), const_cast<char*>(read.getInsQual()),
                               const_cast<char*>(read.getDelQual()), index[size_t(groupIndex)]);
        }
        bases += read.len;
        if (read.len) sink += read.getQual()[read.len / 2];
    }
    return sink < 0 ? 0 : bases;
}

}  // namespace

}  // namespace recal_bench

int main(int argc, char** argv) {
    using namespace recal_bench;
    if (argc < 3 || (std::strcmp(argv[1], "table") == 0 && argc < 4)) {
        std::fprintf(stderr, "usage: %s table in.bam out.table | sweep in.bam [table]\n", argv[0]);
        return 2;
    }
    try {
        std::unique_ptr<BAMHandle> h(BAMHandle::open(argv[2], nullptr, false));
        BamInputSet set;
        set.merge({h.get()}, nullptr);
        if (std::strcmp(argv[1], "table") == 0) {
            writeTable(set, argv[3]);
            return 0;
        }
        std::unique_ptr<ReadPhredmend> model;
        if (argc > 3) {
            model = std::make_unique<ReadPhredmend>(argv[3], false);
            model->init(false);
        }
        std::printf("%ld\n", sweep(h.get(), set, model.get()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
