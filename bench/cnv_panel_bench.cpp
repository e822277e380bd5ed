// The panel-of-normals build on a large coverage matrix, step by step, for
// bench/cnv_panel_bench.sh (which makes the matrix, checks our results
// against numpy and prints the ratios).
//
//   cnv_panel_bench MATRIX.f64 ROWS COLS OUTDIR
//
// MATRIX.f64 holds ROWS x COLS doubles, row-major. Prints one line per step,
// "step wall_seconds cpu_seconds peak_rss_mb" (the process's peak so far),
// and writes to OUTDIR: shape.txt (targets after the factors, then the rows,
// columns and eigen-samples of the panel), normal.f64 (the normalised matrix,
// row-major) and pinv.f64 (its pseudo-inverse, row-major).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace cnv_panel_bench {

namespace {

class Step {
public:
    explicit Step(const char* name) : name_(name), wall_(std::chrono::steady_clock::now()), cpu_(std::clock()) {}
    ~Step() {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        const double cpu = static_cast<double>(std::clock() - cpu_) / CLOCKS_PER_SEC;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%s %.3f %.3f %.0f\n", name_, wall, cpu, usage.ru_maxrss / 1024.0);
        std::fflush(stdout);
    }

private:
    const char* name_;
    std::chrono::steady_clock::time_point wall_;
    std::clock_t cpu_;
};

void writeBinary(const std::string& path, const double* values, size_t count) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(values, sizeof(double), count, f) != count || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

}  // namespace cnv_panel_bench

int main(int argc, char** argv) {
    using namespace cnv_panel_bench;
    if (argc != 5) {
        std::fprintf(stderr, "usage: cnv_panel_bench MATRIX.f64 ROWS COLS OUTDIR\n");
        return 2;
    }
    const int rows = std::atoi(argv[2]);
    const int cols = std::atoi(argv[3]);
    const std::string out = argv[4];

    TargetRecords records;
    std::unique_ptr<TargetWeightMatrix> counts;
    {
        FILE* f = std::fopen(argv[1], "rb");
        if (f == nullptr) return 1;
        std::vector<std::unique_ptr<double[]>> data(rows);
        std::vector<const Target*> targets(rows);
        for (int r = 0; r < rows; ++r) {
            data[r] = std::make_unique<double[]>(cols);
            if (std::fread(data[r].get(), sizeof(double), cols, f) != static_cast<size_t>(cols)) return 1;
            targets[r] = records.addTarget(
                {"chr1", static_cast<uint32_t>(r) * 1000u, static_cast<uint32_t>(r) * 1000u + 500u, std::to_string(r)});
        }
        std::fclose(f);
        counts = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
        counts->setTargets(std::move(targets));
    }

    std::unique_ptr<TargetWeightMatrix> normal;
    std::unique_ptr<PanelOfNormals> panel;
    {
        Step step("calcTargetFactors");
        counts->calcTargetFactors(25);
    }
    {
        Step step("filterAndLogNormalize");
        normal = counts->clone();
        normal->filterAndLogNormalize(2, 5, 2.5, 0.1);
    }
    {
        Step step("createPanelOfNormals");
        panel = normal->createPanelOfNormals(0);
    }

    FILE* shape = std::fopen((out + "/shape.txt").c_str(), "w");
    std::fprintf(shape, "%d %d %d %d\n", counts->rows(), normal->rows(), normal->cols(), panel->numEigenSamples);
    std::fclose(shape);
    writeBinary(out + "/normal.f64", normal->toRowMajorArray().get(),
                static_cast<size_t>(normal->rows()) * normal->cols());
    writeBinary(out + "/pinv.f64", panel->logNormalsPinv->toRowMajorArray().get(),
                static_cast<size_t>(normal->rows()) * normal->cols());
    return 0;
}
