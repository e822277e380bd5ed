/*
 * Lays out the flat count tables of a recalibration model, assigns read groups to slots and adds
 * up tables filled elsewhere. computeLayout derives the block sizes, the table size and the cycle
 * lookup from the cycle and context settings. Each slot has one table, null until counts arrive,
 * and merging adds cell by cell. Tables can be merged only when they were made under the same
 * layout, so the settings must be final before newTable is called.
 */
#include "algo/pmnd/AlignQualBase.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunActivity.h"

namespace {

// 4 x 536870911 is 2147483644, just under the limit of 2147483647; one more would give 2147483648.
constexpr int64_t kMaxCycleValue = 536870911;  // 4 x M must fit a signed 32-bit count

// Cells of one context block for context length k, or -1 when they do not
// fit a 32-bit size.
int64_t contextBlockCells(int k) {
    // The bound on k also keeps the shift below well inside 64 bits, so the product can be
    // compared with INT32_MAX without overflowing.
    if (k < 0 || k > 15) return -1;
    // Each quality has 4^k context cells and one extra: 17 for k = 2.
    const int64_t cells = int64_t{kPmndQualCount} * ((int64_t{1} << (2 * k)) + 1);
    return cells > INT32_MAX ? -1 : cells;
}

}  // namespace

AlignQualBase::AlignQualBase() {
    for (int q = 0; q < kPmndQualCount; ++q) {
        // Phred scale: a quality of 20 means an error of 0.01, giving the pair 0.0033 and 0.99.
        // Qualities below baqMinBaseQual are treated as that minimum, so quality 0 does not yield
        // an error of 1 when the minimum is above it.
        const double err = std::pow(10.0, -std::max(q, baqMinBaseQual) / 10.0);
        baqEmission[q] = {err * 0.33333333333, 1.0 - err};
    }
    computeLayout(args.maximum_cycle_value);
    minInterestingQual = 6;
}

AlignQualBase::~AlignQualBase() = default;

void AlignQualBase::computeLayout(int maxCycleValue) {
    const int64_t mm = contextBlockCells(args.mismatches_context_size);
    const int64_t indel = contextBlockCells(args.indels_context_size);
    // The table's layout is sized by its cycle and context settings.
    const MemorySizedBy cycles("maximum_cycle_value", maxCycleValue);
    const MemorySizedBy mismatches("mismatches_context_size", args.mismatches_context_size);
    const MemorySizedBy indels("indels_context_size", args.indels_context_size);
    // Nothing in the object changes until every size has passed and the lookup is allocated, so a
    // throw leaves the former layout intact.
    if (maxCycleValue < 0 || maxCycleValue > kMaxCycleValue || mm < 0 || indel < 0) throwOutOfMemory();
    // Each quality gets 2M + 2 cells, 8 for M = 3, which covers the lookup's entries 0 to 2M. The
    // arithmetic is 64-bit so that the total can be tested before it is narrowed to int.
    const int64_t cycleCells = int64_t{kPmndQualCount} * (2 * int64_t{maxCycleValue} + 2);
    const int64_t mmBlock = 1 + kPmndQualCount + mm + cycleCells;
    const int64_t indelBlock = 1 + kPmndQualCount + indel + cycleCells;
    const int64_t total = mmBlock + 2 * indelBlock;
    if (total > INT32_MAX) throwOutOfMemory();

    const int m = maxCycleValue;
    auto lookup = std::make_unique<int32_t[]>(4 * static_cast<size_t>(m));
    // Entry = cycle - minCycle; every cycle of the four runs lies in [-M, M].
    for (int i = 0; i < m; ++i) {
        // With M = 3, i = 0 fills the four runs with 4, 6, 2 and 0. Entry M, which would be cycle
        // 0, is not produced by any run.
        lookup[i] = (i + 1) + m;           // run 0: 1, 2, ..., M
        lookup[m + i] = (m - i) + m;       // run 1: M, ..., 1
        lookup[2 * m + i] = -(i + 1) + m;  // run 2: -1, ..., -M
        lookup[3 * m + i] = (i - m) + m;   // run 3: -M, ..., -1
    }

    args.maximum_cycle_value = m;
    minCycle = -m;
    maxCycle = m;
    cycleLookup = std::move(lookup);
    nQual = kPmndQualCount;
    mismatchContextBlockSize = static_cast<int>(mm);
    indelContextBlockSize = static_cast<int>(indel);
    cycleBlockSize = static_cast<int>(cycleCells);
    blockSize = {static_cast<int>(mmBlock), static_cast<int>(indelBlock), static_cast<int>(indelBlock)};
    tableSize = static_cast<int>(total);
}

void AlignQualBase::setMaxCycle(int maxCycle) {
    // Existing tables are not resized here, so a new maximum has to be set before tables are
    // allocated.
    if (maxCycle == args.maximum_cycle_value) return;
    computeLayout(maxCycle);
}

std::unique_ptr<AlignQualBase> AlignQualBase::cloneLayout(const AlignQualBase& other) {
    auto clone = std::make_unique<AlignQualBase>();
    // One null table per slot: the clone shares the model's shape but none of its counts.
    clone->tables.resize(other.slots.size());
    // The context lengths shape the tables as much as the maximum cycle does:
    // an engine's tables must have the model's size to be merged into it.
    clone->args.mismatches_context_size = other.args.mismatches_context_size;
    clone->args.indels_context_size = other.args.indels_context_size;
    clone->computeLayout(other.args.maximum_cycle_value);
    // slotIndex and platforms are not copied, so read groups are to be looked up on the original;
    // slot numbers mean the same in both.
    clone->slots = other.slots;
    clone->slotNames = other.slotNames;
    return clone;
}

std::unique_ptr<PmndDataUnit[]> AlignQualBase::newTable() const {
    return std::unique_ptr<PmndDataUnit[]>(new PmndDataUnit[tableSize]);
}

void AlignQualBase::getRGId(const char* name, const char* platformUnit, const char* platform) {
    int index = -1;
    if (platform) {
        index = pmndPlatformIndex(platform);
        // An unsupported platform only loses its index: the read group still gets a slot below,
        // marked -1.
        if (index < 0 || index == kPmndPlatformSolid) {
            printMessage("Warning: Unsupported platform: %s, no recalibration will be performed. \n", platform);
            index = -1;
        } else {
            // Remembered so that the const overload can choose the same key without repeating the
            // platform check and its warning.
            platforms[platform] = index;
        }
    }
    std::string key;
    if (index == kPmndPlatformPacbio) {
        key = name;
    } else {
        // Read groups of one platform unit share a slot: two groups with unit X1 both map to
        // "PUX1", and slotNames lists both names because it is filled before the duplicate test.
        key = platformUnit ? std::string("PU") + platformUnit : std::string("RG") + name;
        slotNames[key].push_back(name);
    }
    if (slotIndex.count(key)) return;
    // The index is the size before the append, hence the position of the new slot; tables then
    // grows in step with a null entry.
    slotIndex.emplace(key, static_cast<int>(slots.size()));
    slots.emplace_back(index, key);
    tables.resize(slots.size());
}

// The key must be built exactly as at registration. A platform that was not registered is treated
// as not PacBio, and an unknown read group gives -1.
int AlignQualBase::getRGId(const char* name, const char* platformUnit, const char* platform) const {
    bool pacbio = false;
    if (platform) {
        auto it = platforms.find(platform);
        pacbio = it != platforms.end() && it->second == kPmndPlatformPacbio;
    }
    const std::string key = pacbio         ? std::string(name)
                            : platformUnit ? std::string("PU") + platformUnit
                                           : std::string("RG") + name;
    auto it = slotIndex.find(key);
    return it == slotIndex.end() ? -1 : it->second;
}

void AlignQualBase::mergeTable(size_t slot, std::unique_ptr<PmndDataUnit[]> from) {
    if (!from) return;
    if (!tables[slot]) {
        // The first table for a slot is taken over whole, which saves an allocation and a pass
        // over its cells.
        tables[slot] = std::move(from);
        return;
    }
    PmndDataUnit* to = tables[slot].get();
    for (int c = 0; c < tableSize; ++c) {
        to[c].observations += from[c].observations;
        to[c].errors += from[c].errors;
    }
}

void AlignQualBase::mergeTables(PmndDataUnit** src, bool release) {
    if (!src) throw std::invalid_argument(errorMessage("No calibration tables to merge\n"));
    // With `release` the pointer array itself is also freed, so it must come from new[]; without
    // it the caller keeps the array.
    std::unique_ptr<PmndDataUnit*[]> array(release ? src : nullptr);
    if (tables.size() < slots.size()) tables.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        // Each table is taken over and its entry nulled, so the caller cannot free it again. The
        // array must hold an entry, possibly null, for every slot.
        std::unique_ptr<PmndDataUnit[]> from(src[i]);
        src[i] = nullptr;
        mergeTable(i, std::move(from));
    }
}

void AlignQualBase::mergeTableVector(std::vector<std::unique_ptr<PmndDataUnit[]>>& src) {
    if (src.empty()) return;
    if (tables.size() < slots.size()) tables.resize(slots.size());
    // A shorter list has no counts for the slots beyond it.
    for (size_t i = 0; i < slots.size() && i < src.size(); ++i) mergeTable(i, std::move(src[i]));
}

// Takes the settings and sizes but no slots or tables. The cycle lookup is moved, so `from` is
// left without one.
void AlignQualBase::adoptLayout(AlignQualBase& from) {
    args = from.args;
    nQual = from.nQual;
    minCycle = from.minCycle;
    maxCycle = from.maxCycle;
    mismatchContextBlockSize = from.mismatchContextBlockSize;
    indelContextBlockSize = from.indelContextBlockSize;
    cycleBlockSize = from.cycleBlockSize;
    blockSize = from.blockSize;
    tableSize = from.tableSize;
    minInterestingQual = from.minInterestingQual;
    cycleLookup = std::move(from.cycleLookup);
}
