// A console reporter that also keeps each benchmark's rate for the ratio
// tables the benchmarks print at the end: the first of the named counters a
// run has, taken from the median when the run is repeated
// (--benchmark_repetitions), else from its first plain run.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace olvex::bench {

class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter(std::initializer_list<const char*> counters) : counters_(counters.begin(), counters.end()) {}

    std::map<std::string, double> rates;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto it = run.counters.end();
            for (const std::string& c : counters_)
                if ((it = run.counters.find(c)) != run.counters.end()) break;
            if (it == run.counters.end()) continue;
            std::string name = run.benchmark_name();
            const std::string median = "_median";
            if (name.size() > median.size() && name.compare(name.size() - median.size(), median.size(), median) == 0)
                rates[name.substr(0, name.size() - median.size())] = it->second.value;
            else if (run.run_type == Run::RT_Iteration && !rates.count(name))
                rates[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::vector<std::string> counters_;
};

}  // namespace olvex::bench
