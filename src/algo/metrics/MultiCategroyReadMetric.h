#pragma once
// One accumulator per read category behind a "CATEGORY" column: UNPAIRED,
// FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR. A read is counted once into a
// scratch accumulator, which is then merged into its end's category and, for
// a paired read, into PAIR, so PAIR's counts are the sums of the two ends'.
//
// M is a ReadMetrics accumulator constructed from its factory class B. The
// scratch and the categories keep their storage across reads: a warm
// accumulator counts without allocating.
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/read/Read.h"

template <class M, class B>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum Category { UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR };
    static constexpr const char* kCategoryNames[4] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};

    explicit MultiCategroyReadMetric(const B& settings) : scratch_(settings) {
        for (std::unique_ptr<M>& c : categories_) c = std::make_unique<M>(settings);
    }

    // A paired read (0x1) is first of pair with 0x40, else second of pair.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override {
        scratch_.reset();
        scratch_.handleRead(read, ref, refStart);
        if (read.flag & 0x1) {
            categories_[read.flag & 0x40 ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(scratch_);
            categories_[PAIR]->merge(scratch_);
        } else {
            categories_[UNPAIRED]->merge(scratch_);
        }
    }
    void merge(const ReadMetrics& other) override {
        const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
        for (size_t i = 0; i < categories_.size(); ++i) categories_[i]->merge(*o.categories_[i]);
    }
    void reset() override {
        for (std::unique_ptr<M>& c : categories_) c->reset();
    }
    void finalize() override {
        for (std::unique_ptr<M>& c : categories_) c->finalize();
    }
    int tableCount() const override { return categories_[UNPAIRED]->tableCount(); }
    // "CATEGORY\t" before each of the categories' headers.
    void titles(std::vector<std::string>& out) const override {
        const int n = tableCount();
        std::vector<std::string> inner;
        categories_[UNPAIRED]->titles(inner);
        if (static_cast<int>(inner.size()) != n) throw std::runtime_error("inTitles.size() != nType");
        out.assign(n, {});
        for (int j = 0; j < n; ++j) out[j] = "CATEGORY\t" + inner[j];
    }
    // FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR when a first-of-pair read was
    // counted; then UNPAIRED when an unpaired read was, or no first-of-pair
    // read (an empty input prints one UNPAIRED row of zeros).
    void lines(std::vector<std::vector<std::string>>& out) const override {
        const int n = tableCount();
        std::array<std::vector<std::vector<std::string>>, 4> inner;
        for (size_t i = 0; i < categories_.size(); ++i) {
            categories_[i]->lines(inner[i]);
            if (static_cast<int>(inner[i].size()) != n) throw std::runtime_error("inTextOutput[i].size() != nType");
        }
        out.assign(n, {});
        auto append = [&](Category c) {
            for (int j = 0; j < n; ++j)
                for (const std::string& line : inner[c][j])
                    out[j].push_back(std::string(kCategoryNames[c]) + "\t" + line);
        };
        const bool firstSeen = categories_[FIRST_OF_PAIR]->readCount() > 0;
        if (firstSeen) {
            append(FIRST_OF_PAIR);
            append(SECOND_OF_PAIR);
            append(PAIR);
        }
        if (categories_[UNPAIRED]->readCount() > 0 || !firstSeen) append(UNPAIRED);
    }
    int64_t readCount() const override { return categories_[UNPAIRED]->readCount() + categories_[PAIR]->readCount(); }

private:
    std::array<std::unique_ptr<M>, 4> categories_;
    M scratch_;
};
