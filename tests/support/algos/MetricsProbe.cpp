// MetricsProbe: a hidden read-metrics algo whose one accumulator records
// what the framework hands it, a line per read, in the order the reads
// arrive after the merge:
//
//     NAME FLAG CONTIG POS END REFSTART REFLEN BYTES MATE
//
// CONTIG is the read's contig or "*"; POS and END its 0-based aligned span;
// REFSTART and REFLEN the reference text handed with it; BYTES the bytes of
// that text under [POS, END) with every 0 byte shown as '0' ("OUTSIDE" when
// the text does not cover the span, "-" for a read without a position); MATE
// the flag of the mate handed with it, or "*".
//
//     olvex ... --algo MetricsProbe probe.txt
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/read/Read.h"

namespace {

class ProbeMetric : public ReadMetrics {
public:
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override {
        handleReadWithMate(read, nullptr, ref, refStart);
    }
    void handleReadWithMate(const BAMRead& read, const BAMRead* mate, std::string_view ref, Locus refStart) override {
        std::string bytes = "-";
        if (read.pos >= 0) {
            const uint32_t pos = read.pos, end = read.end;
            if (pos < refStart || end < pos || end - refStart > ref.size()) {
                bytes = "OUTSIDE";
            } else {
                bytes.assign(ref.substr(pos - refStart, end - pos));
                for (char& c : bytes)
                    if (c == '\0') c = '0';
            }
        }
        const char* contig = read.contigName();
        lines_.push_back(std::string(read.name) + "\t" + std::to_string(read.flag) + "\t" + (contig ? contig : "*") +
                         "\t" + std::to_string(read.pos) + "\t" + std::to_string(read.end) + "\t" +
                         std::to_string(refStart) + "\t" + std::to_string(ref.size()) + "\t" + bytes + "\t" +
                         (mate ? std::to_string(mate->flag) : "*"));
    }
    void merge(const ReadMetrics& other) override {
        const auto& o = dynamic_cast<const ProbeMetric&>(other);
        lines_.insert(lines_.end(), o.lines_.begin(), o.lines_.end());
    }
    void reset() override { lines_.clear(); }
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override {
        out.assign(1, "NAME\tFLAG\tCONTIG\tPOS\tEND\tREFSTART\tREFLEN\tBYTES\tMATE");
    }
    void lines(std::vector<std::vector<std::string>>& out) const override { out.assign(1, lines_); }
    int64_t readCount() const override { return static_cast<int64_t>(lines_.size()); }

private:
    std::vector<std::string> lines_;
};

class ProbeFactory : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override { return std::make_unique<ProbeMetric>(); }
};

class MetricsProbe : public ReadMetricsAlgo {
public:
    MetricsProbe(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        AlgoOptions options;
        if (!parseSegment(options, argc, argv)) return;
        addFactory(std::make_unique<ProbeFactory>());
    }
};

TemplateAlgoBuilder<MetricsProbe> metricsProbeBuilder("MetricsProbe", "_test");

}  // namespace
