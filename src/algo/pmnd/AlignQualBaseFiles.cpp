// The two files a calibration model leaves the process in: the text
// calibration table and the binary partial file of raw counts.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "algo/partial/PartialRecord.h"
#include "algo/pmnd/AlignQualBase.h"
#include "base/BgzfStream.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// Prints the model's counts as a table of estimated qualities, or dumps the raw cells so that
// several runs can be added up later, and loads such dumps again. writeTable chooses the form. The
// text form works in dependent passes: quality cells are estimated first, their histogram feeds
// quantizeQualities and their sums feed the read-group rows, then rows are counted, then printed.
// The binary form has no field tags: BinaryIn must take fields back in exactly the sequence
// BinaryOut put them, so writePartialTable and readPartialFile change together. readPartialFile
// collects everything in locals, checks it against its own arguments and against a model already
// filled, and changes the model last.
constexpr std::string_view kTablePrefix = "#:ZELKORIN_PMND_TABLE:";

// One output line. Numbers are formatted with std::to_chars, which is the C
// locale's formatting whatever locale the process runs in.
class Line {
public:
    // The appenders return the object so that a row reads as one chain, and nothing reaches the
    // stream before endTo.
    Line& text(std::string_view s) {
        buf_.append(s);
        return *this;
    }
    Line& tab() {
        buf_.push_back('\t');
        return *this;
    }
    Line& integer(int64_t v) {
        // The longest int64_t, the most negative one, takes 20 characters, so the conversion
        // cannot run out of room and its error code needs no test.
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        buf_.append(tmp, r.ptr);
        return *this;
    }
    // Fixed notation with exactly `digits` decimals, rounded to nearest like
    // "%.*f"; non-finite values print as inf, -inf, nan.
    Line& fixed(double v, int digits) {
        // The largest double has 309 digits before the point; with a sign, the point and the at
        // most four decimals used here it still fits.
        char tmp[512];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, digits);
        buf_.append(tmp, r.ptr);
        return *this;
    }
    // Ends the row, passes it on in one write and empties the buffer, so a single Line serves the
    // whole table and a row cannot inherit text from the one before.
    void endTo(std::ostream& out) {
        buf_.push_back('\n');
        out.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }

private:
    std::string buf_;
};

// Reported indel qualities are stored values less an offset and can be negative; those bypass the
// lookup table and are computed. The result is then above 1: q = -10 gives 10.
double phredErrorProb(int q) {
    if (q >= 0 && q < 128) return qualToErrorProb[q];
    return std::pow(10.0, -q / 10.0);
}

// Names printed in the read-group column of a slot's rows: the read groups
// sharing the slot, or the slot key itself when none are recorded.
const std::vector<std::string>& rowNames(const AlignQualBase& m, size_t slot, std::vector<std::string>& single) {
    // The result refers either into slotNames or to the caller's `single`. In the second case it
    // holds until the next call with the same vector, so callers finish one slot's rows before
    // asking for the next.
    const std::string& key = m.slots[slot].second;
    auto it = m.slotNames.find(key);
    if (it != m.slotNames.end()) return it->second;
    single.assign(1, key);
    return single;
}

std::string contextText(int index, int k) {
    std::string s(static_cast<size_t>(k), 'A');
    // Two bits select a letter, lowest bits first. With k = 2 and index 6 (binary 0110) the first
    // letter is pmndBaseLetters[2] and the second pmndBaseLetters[1].
    for (int j = 0; j < k; ++j) s[j] = pmndBaseLetters[(index >> (2 * j)) & 3];
    return s;
}

[[noreturn]] void throwWriteFailure(const std::string& path, int err) {
    throw std::runtime_error(errorMessage("Failed to write to file %s: %s\n", path.c_str(), strerror(err)));
}

// Flushes and closes; a failure anywhere, also in the final flush or close
// where a full disk usually shows, is a write failure. Once a stream has
// failed it makes no further system calls, so errno still tells why.
void finishStream(std::ofstream& out, const std::string& path) {
    if (!out.fail()) out.flush();
    if (!out.fail()) out.close();
    // A stream can fail without setting errno; EIO then gives the message a reason instead of the
    // text for "no error".
    if (out.fail()) throwWriteFailure(path, errno ? errno : EIO);
}

}  // namespace

// Greedy merging: every round weighs all neighbouring pairs afresh and joins the cheapest one.
// Bins stay contiguous and in order, so together they cover each quality exactly once and the last
// loop fills every score. An empty histogram yields an empty result.
std::vector<int> AlignQualBase::quantizeQualities(const std::vector<int64_t>& histogram, int levels,
                                                  int minInterestingQual) {
    struct Bin {
        int lo, hi;
        int64_t count;
        int64_t errors;
        double logRate;
    };
    const int nq = static_cast<int>(histogram.size());
    std::vector<double> singleRate(nq);
    std::vector<Bin> bins;
    bins.reserve(nq);
    for (int k = 0; k < nq; ++k) {
        const double p = std::pow(10.0, -k / 10.0);
        singleRate[k] = std::log10(p);
        // Expected errors are cut to whole numbers: 1000 observations at quality 20 give 10, but
        // 50 give 0.5, stored as 0. The sums in later merges add these integers.
        bins.push_back(
            {k, k, histogram[k], static_cast<int64_t>(static_cast<double>(histogram[k]) * p), singleRate[k]});
    }
    // At least one bin must remain. With a limit of zero the loop would go on with a single bin
    // and look for a neighbour that does not exist.
    const size_t maxBins = static_cast<size_t>(std::max(levels, 1));
    // Adding one to both counts keeps the logarithm finite when the errors were cut to 0. For 1000
    // observations and 10 errors the rate is log10(11/1001), about -1.959.
    const auto mergedRate = [](int64_t count, int64_t errors) {
        return count > 0 ? std::log10(static_cast<double>(errors + 1) / static_cast<double>(count + 1)) : 0.0;
    };
    while (bins.size() > maxBins) {
        size_t best = 0;
        double bestPenalty = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j + 1 < bins.size(); ++j) {
            const Bin& a = bins[j];
            const Bin& b = bins[j + 1];
            const int64_t count = a.count + b.count;
            double penalty = 0.0;
            if (count > 0) {
                const double rate = mergedRate(count, a.errors + b.errors);
                // Each original quality is compared with the joint rate through its own rate and
                // count, not through the averages of earlier merges. Joining quality 20 (1000
                // observations) with an empty 21 costs |-2 + 1.959| * 1000, about 41. Starting
                // above minInterestingQual is what makes the low qualities free to merge.
                for (int k = std::max(a.lo, minInterestingQual + 1); k <= b.hi; ++k)
                    penalty += std::fabs(singleRate[k] - rate) * static_cast<double>(histogram[k]);
            }
            // The strict comparison keeps the leftmost pair on equal penalties. Pairs without
            // observations cost 0, so empty stretches collapse before counted qualities are joined
            // at a cost.
            if (penalty < bestPenalty) {
                bestPenalty = penalty;
                best = j;
            }
        }
        Bin& a = bins[best];
        const Bin& b = bins[best + 1];
        a.hi = b.hi;
        a.count += b.count;
        a.errors += b.errors;
        a.logRate = mergedRate(a.count, a.errors);
        // Erasing comes last because `b` refers to the removed element; before this its range and
        // counts have been added to the left bin.
        bins.erase(bins.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    const int maxQual = nq - 1;
    std::vector<int> score(nq);
    for (const Bin& b : bins) {
        int s;
        // A bin that was not merged keeps its own quality, 0 included. A merged one gets its
        // rounded rate, at least 1: the pair 20 and 21 above has -10 * -1.959 = 19.59 and scores
        // 20. A merged bin without observations has no rate to go by and takes the top quality.
        if (b.lo == b.hi) {
            s = b.lo;
        } else if (b.count > 0) {
            s = static_cast<int>(std::lround(-10.0 * b.logRate));
            s = std::clamp(s, 1, std::max(maxQual, 1));
        } else {
            s = std::max(maxQual, 1);
        }
        for (int k = b.lo; k <= b.hi; ++k) score[k] = s;
    }
    return score;
}

void AlignQualBase::writeTable(const std::string& path, bool partial, const std::string& record) {
    if (path.empty()) return;
    // A diagnostic switched on by the environment: it reports the largest error mass of a cell and
    // the bits its whole part needs, for example 5 errors and 3 bits. It reads the cells without
    // changing them and the file is written as usual.
    if (getenv("Phredmend_print_max_error")) {
        double maxError = 0.0;
        for (size_t i = 0; i < slots.size() && i < tables.size(); ++i) {
            const PmndDataUnit* t = tables[i].get();
            if (!t) continue;
            for (int c = 0; c < tableSize; ++c)
                maxError = std::max(maxError, static_cast<double>(t[c].errors) * kPmndErrorUnit);
        }
        const uint64_t v = static_cast<uint64_t>(maxError);
        printMessage("maxError = %ld, %d bits\n", static_cast<long>(v), static_cast<int>(std::bit_width(v)));
    }
    // The run record goes into the partial form; the text table has no place for it and ignores
    // the argument.
    if (partial)
        writePartialTable(path, record);
    else
        writeTextTable(path);
}

std::ofstream AlignQualBase::openOutputStream(const std::string& path, bool binary) {
    // The file is made and noted first; the stream then opens that same file.
    if (!createNotedFile(path))
        throw std::runtime_error(errorMessage("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    // Truncation empties a file that already had contents, so no tail of an older, longer output
    // can follow the new text.
    std::ofstream out(path,
                      binary ? std::ios::out | std::ios::binary | std::ios::trunc : std::ios::out | std::ios::trunc);
    if (!out.is_open())
        throw std::runtime_error(errorMessage("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    return out;
}

void AlignQualBase::compressNamedGz(const std::string& path) {
    if (!namesGzip(path)) return;
    // Source and destination are the same path, so the complete text has to be in memory before
    // the output is opened. The call therefore needs memory for the whole table.
    const std::string text = readWholeFile(path, ReadRole(readkind::kCalibrationTable));
    std::unique_ptr<FILE, FileCloser> out(fopenCreated(path));
    if (!out) throwWriteFailure(path, errno ? errno : EIO);
    if (fwrite(text.data(), 1, text.size(), out.get()) != text.size()) throwWriteFailure(path, errno ? errno : EIO);
    // Buffered data may be written out only on closing, so the result of fclose is checked.
    // release() takes the handle from the pointer first, which keeps the deleter from closing it a
    // second time.
    if (fclose(out.release()) != 0) throwWriteFailure(path, errno ? errno : EIO);
}

void AlignQualBase::writeTextTable(const std::string& path) {
    std::ofstream out = openOutputStream(path, false);
    out.imbue(std::locale::classic());
    const PhredmendArguments& a = args;
    // With a negative maximum the histogram and the quantization map still get one row, for
    // quality 0.
    const int maxQ = std::max(a.maxQual, 0);
    // `tables` may be shorter than `slots`, as tables appear when slots are counted; the passes
    // below index both with the same number.
    const size_t nSlots = std::min(slots.size(), tables.size());
    Line line;

    // Arguments.
    line.text("#:ZELKORIN_PMND_TABLE.V1:5").endTo(out);
    // The two numbers are columns and rows of the block that follows: 17 argument rows here, so
    // adding or dropping a row means changing it. The first line of the file has a version where
    // this prefix has its last colon, which is why readPartialFile recognises a table by the
    // prefix less one character.
    line.text(kTablePrefix).text("2:17;").endTo(out);
    line.text(kTablePrefix).text("Arguments:Recalibration argument collection values used in this run").endTo(out);
    line.text("Argument\tValue").endTo(out);
    // The view points into the string passed in. That works here because the strings are members
    // of `args` and outlive the line.
    const auto orNull = [](const std::string& s) -> std::string_view {
        return s.empty() ? std::string_view("null") : std::string_view(s);
    };
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    line.text("binary_tag_name\t").text(orNull(a.binary_tag_name)).endTo(out);
    // This row is constant text, like recalibration_report and the two solid rows; it is not built
    // from the covariate list in `args`.
    line.text("covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate").endTo(out);
    line.text("default_platform\t").text(orNull(a.default_platform)).endTo(out);
    line.text("deletions_default_quality\t").integer(a.deletions_default_quality).endTo(out);
    line.text("force_platform\t").text(orNull(a.force_platform)).endTo(out);
    line.text("indels_context_size\t").integer(a.indels_context_size).endTo(out);
    line.text("insertions_default_quality\t").integer(a.insertions_default_quality).endTo(out);
    line.text("low_quality_tail\t").integer(a.low_quality_tail).endTo(out);
    line.text("maximum_cycle_value\t").integer(a.maximum_cycle_value).endTo(out);
    line.text("mismatches_context_size\t").integer(a.mismatches_context_size).endTo(out);
    line.text("mismatches_default_quality\t").integer(a.mismatches_default_quality).endTo(out);
    line.text("no_standard_covs\t").text(flag(a.no_standard_covs)).endTo(out);
    line.text("quantizing_levels\t").integer(a.quantizing_levels).endTo(out);
    line.text("recalibration_report\tnull").endTo(out);
    line.text("run_without_dbsnp\t").text(flag(a.run_without_dbsnp)).endTo(out);
    line.text("solid_nocall_strategy\tTHROW_EXCEPTION").endTo(out);
    line.text("solid_recal_mode\tSET_Q_ZERO").endTo(out);
    line.endTo(out);

    // Quality statistics: the empirical quality of every quality cell, the
    // histogram of those qualities over all events and read groups, and each
    // event block's estimated reported quality.
    const auto offsetOf = [](int e) { return e == 0 ? 0 : kPmndIndelQualOffset; };
    // Indexed by rounded empirical quality 0..maxQ. Estimates must be finished for all slots and
    // events before the quantization map can be computed, hence a pass of its own ahead of the
    // printing.
    std::vector<int64_t> histogram(static_cast<size_t>(maxQ) + 1, 0);
    std::vector<std::array<double, 3>> estimatedReported(nSlots);
    for (size_t i = 0; i < nSlots; ++i) {
        PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        for (int e = 0; e < 3; ++e) {
            PmndDataUnit* quality = t + blockOffset(e) + 1;
            uint64_t total = 0;
            double expectedErrors = 0.0;
            for (int s = 0; s < nQual; ++s) {
                PmndDataUnit& cell = quality[s];
                if (cell.observations == 0) continue;
                // Back from the stored index to the reported quality. Mismatches need no shift; an
                // indel quality stored as the character 78 is quality 45.
                const int q = s - offsetOf(e);
                // The estimate is stored in the cell, and the RecalTable1 loop prints it from
                // there without computing it again. Moving or skipping this pass would print old
                // values. The reported quality serves as the prior.
                cell.empiricalQuality = empiricalQuality(cell.observations, a.maxQual, q, cell.errors * kPmndErrorUnit);
                const long bin = std::lround(cell.empiricalQuality);
                if (bin >= 0 && bin <= maxQ) histogram[bin] += static_cast<int64_t>(cell.observations);
                total += cell.observations;
                expectedErrors += static_cast<double>(cell.observations) * phredErrorProb(q);
            }
            // Averages error probabilities, not qualities: 100 observations at 20 and 100 at 30
            // expect 1.1 errors in 200, which is quality 22.6 rather than 25.
            estimatedReported[i][e] = -10.0 * std::log10(expectedErrors / static_cast<double>(total));
        }
    }

    // Quantization map.
    const std::vector<int> quantized = quantizeQualities(histogram, a.quantizing_levels, minInterestingQual);
    // All maxQ + 1 qualities get a row, those with a count of 0 as well, so this total needs no
    // counting pass.
    line.text(kTablePrefix).text("3:").integer(maxQ + 1).endTo(out);
    line.text(kTablePrefix).text("Quantized:Quality quantization map").endTo(out);
    line.text("QualityScore\tCount\tQuantizedScore").endTo(out);
    for (int k = 0; k <= maxQ; ++k) line.integer(k).tab().integer(histogram[k]).tab().integer(quantized[k]).endTo(out);
    line.endTo(out);

    // Row counts: every printed cell is repeated once per read-group name.
    std::vector<std::string> single;
    // The block headers state their row totals before the rows, so the cells are walked once just
    // to count. The tests here must stay the counterparts of the skips in the printing loops
    // below, or a header would disagree with its rows.
    int64_t rows0 = 0, rows1 = 0, rowsContext = 0, rowsCycle = 0;
    for (size_t i = 0; i < nSlots; ++i) {
        const PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        const int64_t names = static_cast<int64_t>(rowNames(*this, i, single).size());
        for (int e = 0; e < 3; ++e) {
            const PmndDataUnit* block = t + blockOffset(e);
            if (block[0].observations > 0) rows0 += names;
            for (int s = 0; s < nQual; ++s)
                if (block[1 + s].observations > 0) rows1 += names;
            // The last cell of a context run collects bases without a context and gets no row,
            // hence c + 1 < width. For k = 2 the width is 17: contexts 0 to 15 are counted and 16
            // is left out.
            const int width = contextWidth(e);
            const PmndDataUnit* context = block + contextCellsOffset();
            for (int s = 0; s < nQual; ++s)
                for (int c = 0; c + 1 < width; ++c)
                    if (context[s * width + c].observations > 0) rowsContext += names;
            // As with contexts, the last cell of a run means "no cycle" and is left out: a maximum
            // cycle of 500 gives width 1002 and printable cells 0 to 1000. The index is computed
            // in 64 bits because the width grows with the maximum cycle.
            const int ywidth = cycleWidth();
            const PmndDataUnit* cycle = block + cycleCellsOffset(e);
            for (int s = 0; s < nQual; ++s)
                for (int c = 0; c + 1 < ywidth; ++c)
                    if (cycle[static_cast<int64_t>(s) * ywidth + c].observations > 0) rowsCycle += names;
        }
    }

    // RecalTable0: one row per event of a read group.
    line.text(kTablePrefix).text("6:").integer(rows0).endTo(out);
    line.text(kTablePrefix).text("RecalTable0:").endTo(out);
    line.text("ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors").endTo(out);
    for (size_t i = 0; i < nSlots; ++i) {
        PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        const auto& names = rowNames(*this, i, single);
        for (int e = 0; e < 3; ++e) {
            PmndDataUnit& cell = t[blockOffset(e)];
            if (cell.observations == 0) continue;
            // The read-group row takes this average as its prior, a fraction where the finer rows
            // use a whole quality; it comes from the statistics pass.
            const double reported = estimatedReported[i][e];
            // Errors are counted in units of 2^-24, so a stored 50331648 is printed as 3.00.
            const double errorMass = cell.errors * kPmndErrorUnit;
            cell.empiricalQuality = empiricalQuality(cell.observations, a.maxQual, reported, errorMass);
            // Read groups that share a slot were counted together, so the same numbers are printed
            // under every name and cannot be told apart.
            for (const std::string& name : names) {
                line.text(name).tab().text(std::string_view(&pmndEventLetters[e], 1)).tab();
                line.fixed(cell.empiricalQuality, 4).tab().fixed(reported, 4).tab();
                line.integer(static_cast<int64_t>(cell.observations)).tab().fixed(errorMass, 2);
                line.endTo(out);
            }
        }
    }
    line.endTo(out);

    // RecalTable1: one row per quality of an event.
    line.text(kTablePrefix).text("6:").integer(rows1).endTo(out);
    line.text(kTablePrefix).text("RecalTable1:").endTo(out);
    line.text("ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors").endTo(out);
    for (size_t i = 0; i < nSlots; ++i) {
        const PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        const auto& names = rowNames(*this, i, single);
        for (int e = 0; e < 3; ++e) {
            const PmndDataUnit* quality = t + blockOffset(e) + 1;
            for (int s = 0; s < nQual; ++s) {
                // Read-only in this pass: empiricalQuality was set in the statistics pass under
                // the same condition, a non-zero count.
                const PmndDataUnit& cell = quality[s];
                if (cell.observations == 0) continue;
                for (const std::string& name : names) {
                    line.text(name).tab().integer(s - offsetOf(e)).tab();
                    line.text(std::string_view(&pmndEventLetters[e], 1)).tab();
                    line.fixed(cell.empiricalQuality, 2).tab();
                    line.integer(static_cast<int64_t>(cell.observations)).tab();
                    line.fixed(cell.errors * kPmndErrorUnit, 2).endTo(out);
                }
            }
        }
    }
    line.endTo(out);

    // RecalTable2: all context rows, then all cycle rows.
    line.text(kTablePrefix).text("8:").integer(rowsContext + rowsCycle).endTo(out);
    line.text(kTablePrefix).text("RecalTable2:").endTo(out);
    line.text(
            "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
            "EmpiricalQuality\tObservations\tErrors")
        .endTo(out);
    // Shared by context and cycle rows, which differ in the value text and the covariate name. The
    // estimate is made once per cell, with the reported quality as prior, and then repeated for
    // every name. `value` is a view and has to stay valid during the call.
    const auto covariateRow = [&](const std::vector<std::string>& names, PmndDataUnit& cell, int e, int s,
                                  std::string_view value, std::string_view kind) {
        const int q = s - offsetOf(e);
        const double errorMass = cell.errors * kPmndErrorUnit;
        cell.empiricalQuality = empiricalQuality(cell.observations, a.maxQual, q, errorMass);
        for (const std::string& name : names) {
            line.text(name).tab().integer(q).tab().text(value).tab().text(kind).tab();
            line.text(std::string_view(&pmndEventLetters[e], 1)).tab();
            line.fixed(cell.empiricalQuality, 2).tab();
            line.integer(static_cast<int64_t>(cell.observations)).tab().fixed(errorMass, 2);
            line.endTo(out);
        }
    };
    for (size_t i = 0; i < nSlots; ++i) {
        PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        const auto& names = rowNames(*this, i, single);
        for (int e = 0; e < 3; ++e) {
            const int k = contextSize(e);
            const int width = contextWidth(e);
            PmndDataUnit* context = t + blockOffset(e) + contextCellsOffset();
            for (int s = 0; s < nQual; ++s) {
                for (int c = 0; c + 1 < width; ++c) {
                    PmndDataUnit& cell = context[s * width + c];
                    if (cell.observations == 0) continue;
                    // The temporary string from contextText lives until this call returns, long
                    // enough for the view made from it.
                    covariateRow(names, cell, e, s, contextText(c, k), "Context");
                }
            }
        }
    }
    for (size_t i = 0; i < nSlots; ++i) {
        PmndDataUnit* t = tables[i].get();
        if (!t) continue;
        const auto& names = rowNames(*this, i, single);
        for (int e = 0; e < 3; ++e) {
            const int width = cycleWidth();
            PmndDataUnit* cycle = t + blockOffset(e) + cycleCellsOffset(e);
            for (int s = 0; s < nQual; ++s) {
                for (int c = 0; c + 1 < width; ++c) {
                    PmndDataUnit& cell = cycle[static_cast<int64_t>(s) * width + c];
                    if (cell.observations == 0) continue;
                    char value[16];
                    // Turns the cell number back into a signed cycle: cell 0 is minCycle, so with
                    // a minCycle of -500 cell 498 prints -2. An int takes at most 11 characters.
                    auto r = std::to_chars(value, value + sizeof value, c + minCycle);
                    covariateRow(names, cell, e, s, std::string_view(value, r.ptr - value), "Cycle");
                }
            }
        }
    }
    line.endTo(out);
    finishStream(out, path);
    // Compression reads the file back by its path, so it has to follow finishStream; text still in
    // the stream's buffer would be missing otherwise.
    compressNamedGz(path);
}

namespace {

// Little-endian writer of the partial file's fields.
class BinaryOut {
public:
    // Keeps a reference, so the stream must outlive the writer. Write errors are left in the
    // stream's state for finishStream to find.
    explicit BinaryOut(std::ofstream& out) : out_(out) {}
    void u8(uint8_t v) { out_.put(static_cast<char>(v)); }
    void i32(int32_t v) { le(static_cast<uint32_t>(v)); }
    void u32(uint32_t v) { le(v); }
    void u64(uint64_t v) { le(v); }
    void f64(double v) { le(std::bit_cast<uint64_t>(v)); }
    // Length first, then the bytes without a terminator, so a string may hold any character.
    // BinaryIn::text expects the same 32-bit length.
    void text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    void cells(const PmndDataUnit* cells, size_t n) {
        // The block write depends on PmndDataUnit being, without padding, the four eight-byte
        // values in the order of the other branch. A new or moved field has to be matched there
        // and in BinaryIn::cells, or files would differ between machines.
        if constexpr (std::endian::native == std::endian::little) {
            out_.write(reinterpret_cast<const char*>(cells), static_cast<std::streamsize>(n * sizeof(PmndDataUnit)));
        } else {
            for (size_t i = 0; i < n; ++i) {
                f64(cells[i].reportedQuality);
                f64(cells[i].empiricalQuality);
                u64(cells[i].observations);
                u64(cells[i].errors);
            }
        }
    }

private:
    template <typename T>
    void le(T v) {
        char b[sizeof(T)];
        // Shifting gives the same bytes on any host: the 32-bit value 300 becomes 2C 01 00 00.
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        out_.write(b, sizeof b);
    }
    std::ofstream& out_;
};

// Little-endian reader that never reads past the file: `remaining` bounds
// every length and count taken from the file.
class BinaryIn {
public:
    // The file's bytes as stored, read whole through the door.
    BinaryIn(const std::string& path, const std::string& who) {
        // The file is held in memory for the reader's lifetime, next to the tables built from it.
        // A failed open is kept as an error number for the caller to report.
        data_ = readWholeFile(path, ReadRole(readkind::kPartial, who + ": partial file"), openError_);
        remaining_ = data_.size();
    }
    bool isOpen() const { return openError_ == 0; }
    int openError() const { return openError_; }
    uint64_t remaining() const { return remaining_; }
    // The first `n` bytes of the file (fewer when it is shorter).
    std::string_view head(size_t n) const { return std::string_view(data_).substr(0, n); }
    // The one place that moves the position, and at_ plus remaining_ stays the file size. The
    // length is tested before copying, so a refused read leaves both the position and the
    // destination as they were.
    bool bytes(void* dst, uint64_t n) {
        if (n > remaining_) return false;
        memcpy(dst, data_.data() + at_, n);
        at_ += n;
        remaining_ -= n;
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool i8(int8_t& v) { return bytes(&v, 1); }
    bool flag(bool& v) {
        uint8_t b;
        if (!u8(b)) return false;
        v = b != 0;
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!le(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool f64(double& v) {
        uint64_t u;
        if (!le(u)) return false;
        v = std::bit_cast<double>(u);
        return true;
    }
    bool text(std::string& s) {
        uint32_t n;
        // Testing the length against what is left comes before the resize, so a damaged length of
        // billions is refused without allocating that much.
        if (!le(n) || n > remaining_) return false;
        s.resize(n);
        return bytes(s.data(), n);
    }
    bool cells(PmndDataUnit* cells, size_t n) {
        // Dividing the bytes left avoids the overflow that multiplying a large count by the cell
        // size could cause.
        if (n > remaining_ / sizeof(PmndDataUnit)) return false;
        if constexpr (std::endian::native == std::endian::little) {
            return bytes(cells, n * sizeof(PmndDataUnit));
        } else {
            for (size_t i = 0; i < n; ++i) {
                uint64_t obs, err;
                if (!f64(cells[i].reportedQuality) || !f64(cells[i].empiricalQuality) || !le(obs) || !le(err))
                    return false;
                cells[i].observations = obs;
                cells[i].errors = err;
            }
            return true;
        }
    }

private:
    template <typename T>
    bool le(T& v) {
        unsigned char b[sizeof(T)];
        // The bytes are gathered separately, so `v` keeps its value when the file ends too early.
        if (!bytes(b, sizeof b)) return false;
        v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
        return true;
    }
    std::string data_;
    int openError_ = 0;
    size_t at_ = 0;
    uint64_t remaining_ = 0;
};

}  // namespace

void AlignQualBase::writePartialTable(const std::string& path, const std::string& record) const {
    std::ofstream out = openOutputStream(path, true);
    BinaryOut w(out);
    const PhredmendArguments& a = args;
    w.i32(a.maxQual);
    w.text(a.binary_tag_name);
    // The count precedes the strings, as the reader sizes its list from it.
    w.i32(static_cast<int32_t>(a.covariate.size()));
    for (const std::string& c : a.covariate) w.text(c);
    w.text(a.default_platform);
    // Small qualities travel as one raw byte and come back through i8, so -1 is stored as 255 and
    // read as -1.
    w.u8(static_cast<uint8_t>(a.deletions_default_quality));
    w.text(a.force_platform);
    w.i32(a.indels_context_size);
    w.u8(static_cast<uint8_t>(a.insertions_default_quality));
    w.u8(static_cast<uint8_t>(a.low_quality_tail));
    w.i32(a.maximum_cycle_value);
    w.i32(a.mismatches_context_size);
    w.u8(static_cast<uint8_t>(a.mismatches_default_quality));
    w.u8(a.no_standard_covs ? 1 : 0);
    w.i32(a.quantizing_levels);
    w.f64(a.prior);
    w.u8(a.run_without_dbsnp ? 1 : 0);
    w.i32(a.min_qual);
    w.i32(a.quantize_from_table);
    w.u8(a.context_tail_quality);

    // These values follow from the arguments except minInterestingQual. They are stored all the
    // same so that the reader can compare them with the layout it works out itself and notice when
    // the two disagree.
    w.i32(nQual);
    for (int e = 0; e < 3; ++e) w.i32(blockSize[e]);
    w.i32(minInterestingQual);
    w.i32(mismatchContextBlockSize);
    w.i32(indelContextBlockSize);
    w.i32(minCycle);
    w.i32(maxCycle);

    w.i32(static_cast<int32_t>(slots.size()));
    for (size_t i = 0; i < slots.size(); ++i) {
        // A slot without counts is written as a bare 0, without its key, so that later slots keep
        // their numbers. The reader has to leave the key out in the same case.
        const PmndDataUnit* t = i < tables.size() ? tables[i].get() : nullptr;
        if (!t) {
            w.i32(0);
            continue;
        }
        w.i32(tableSize);
        w.text(slots[i].second);
        w.cells(t, static_cast<size_t>(tableSize));
    }

    // Names are written for all registered keys, also those of slots without a table. This lets a
    // merge compare the complete read-group sets of two files.
    w.i32(static_cast<int32_t>(slotNames.size()));
    for (const auto& [key, names] : slotNames) {
        w.text(key);
        w.i32(static_cast<int32_t>(names.size()));
        for (const std::string& n : names) w.text(n);
    }
    // Written even when empty, as a length of 0, so that the reader can tell an empty record from
    // none.
    w.text(record);
    finishStream(out, path);
}

namespace {

// The arguments of a partial file as "name value" pairs, in the file's
// order: what partials of one run share.
std::vector<std::pair<const char*, std::string>> argumentTexts(const PhredmendArguments& a, int minInterestingQual) {
    // Both sides of a comparison call this function, and readPartialFile matches the pairs by
    // position, so the number and order of entries must not depend on the values.
    std::string covariates;
    for (const std::string& c : a.covariate) covariates += (covariates.empty() ? "" : ",") + c;
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    char prior[32];
    // Seventeen significant digits distinguish any two different doubles, so equal text means an
    // equal prior.
    snprintf(prior, sizeof prior, "%.17g", a.prior);
    return {{"maximum quality", std::to_string(a.maxQual)},
            {"binary_tag_name", a.binary_tag_name},
            {"covariate", covariates},
            {"default_platform", a.default_platform},
            {"deletions_default_quality", std::to_string(a.deletions_default_quality)},
            {"force_platform", a.force_platform},
            {"indels_context_size", std::to_string(a.indels_context_size)},
            {"insertions_default_quality", std::to_string(a.insertions_default_quality)},
            {"low_quality_tail", std::to_string(a.low_quality_tail)},
            {"maximum_cycle_value", std::to_string(a.maximum_cycle_value)},
            {"mismatches_context_size", std::to_string(a.mismatches_context_size)},
            {"mismatches_default_quality", std::to_string(a.mismatches_default_quality)},
            {"no_standard_covs", flag(a.no_standard_covs)},
            {"quantizing_levels", std::to_string(a.quantizing_levels)},
            {"prior", prior},
            {"run_without_dbsnp", flag(a.run_without_dbsnp)},
            {"min_qual", std::to_string(a.min_qual)},
            {"quantize_from_table", std::to_string(a.quantize_from_table)},
            {"context_tail_quality", std::to_string(a.context_tail_quality)},
            {"least interesting quality", std::to_string(minInterestingQual)}};
}

// The read-group names of a slot-name map, "KEY:NAME,NAME KEY:NAME".
std::string readGroupText(const std::map<std::string, std::vector<std::string>>& names) {
    std::string text;
    for (const auto& [key, list] : names) {
        if (!text.empty()) text += ' ';
        text += key + ":";
        for (size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
    }
    // An empty map still gives the refusal message something to show.
    return text.empty() ? "none" : text;
}

}  // namespace

PmndDataUnit** AlignQualBase::readPartialFile(const std::string& path, const std::string& who,
                                              std::optional<std::string>* record) {
    BinaryIn in(path, who);
    if (!in.isOpen())
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s: %s\n", who.c_str(), path.c_str(), strerror(in.openError())));
    // Taken before the first field is read, since remaining() shrinks from here on while the
    // messages quote the full length.
    const uint64_t size = in.remaining();
    const auto refuse = [&](const std::string& why) { return partialRefusal(who, path, why); };
    if (size == 0) throw refuse("is empty");
    // The text table is the other file a calibration run writes: a likely
    // mix-up, named as one.
    if (in.head(kTablePrefix.size() - 1) == kTablePrefix.substr(0, kTablePrefix.size() - 1))
        throw refuse("is a calibration table, not the partial file of a --shard run");
    // Every field is counted: a file cut anywhere fails some read.
    const auto cut = [&](const char* part) {
        return refuse("is cut: it ends after " + std::to_string(size) + " bytes, inside its " + part);
    };
    const auto damaged = [&]() { return refuse("is damaged: its table layout is not the one its arguments describe"); };

    // Everything is read and checked before the model changes.
    PhredmendArguments a;
    int32_t covariates = 0;
    bool ok = in.i32(a.maxQual) && in.text(a.binary_tag_name) && in.i32(covariates);
    // Each string needs at least its 4-byte length, which limits a believable count: with 100
    // bytes left, 26 covariates are refused before the list is sized.
    if (!ok || covariates < 0 || static_cast<uint64_t>(covariates) > in.remaining() / 4) throw cut("arguments");
    a.covariate.resize(static_cast<size_t>(covariates));
    for (std::string& c : a.covariate)
        if (!in.text(c)) throw cut("arguments");
    // The chain runs left to right and stops at the first failed read, so its order is the file's
    // order and must stay that of writePartialTable.
    ok = in.text(a.default_platform) && in.i8(a.deletions_default_quality) && in.text(a.force_platform) &&
         in.i32(a.indels_context_size) && in.i8(a.insertions_default_quality) && in.i8(a.low_quality_tail) &&
         in.i32(a.maximum_cycle_value) && in.i32(a.mismatches_context_size) && in.i8(a.mismatches_default_quality) &&
         in.flag(a.no_standard_covs) && in.i32(a.quantizing_levels) && in.f64(a.prior) &&
         in.flag(a.run_without_dbsnp) && in.i32(a.min_qual) && in.i32(a.quantize_from_table) &&
         in.u8(a.context_tail_quality);
    if (!ok) throw cut("arguments");

    int32_t fileQual, fileMinInteresting, fileMmContext, fileIndelContext, fileMinCycle, fileMaxCycle;
    std::array<int32_t, 3> fileBlocks;
    ok = in.i32(fileQual) && in.i32(fileBlocks[0]) && in.i32(fileBlocks[1]) && in.i32(fileBlocks[2]) &&
         in.i32(fileMinInteresting) && in.i32(fileMmContext) && in.i32(fileIndelContext) && in.i32(fileMinCycle) &&
         in.i32(fileMaxCycle);
    if (!ok) throw cut("table layout");

    // The stored layout must be the one its own arguments describe (every
    // table is indexed by it).
    AlignQualBase expected;
    // computeLayout is passed just the maximum cycle, so the context sizes have to be in `args`
    // before the call.
    expected.args = a;
    try {
        expected.computeLayout(a.maximum_cycle_value);
    } catch (const std::bad_array_new_length&) {
        // Arguments whose tables would be too large to lay out are reported as damage to the file,
        // not as an allocation failure of the run.
        throw damaged();
    }
    // Not derived from the arguments, so it is taken from the file. sameLayout leaves it out, and
    // argumentTexts compares it between files instead.
    expected.minInterestingQual = fileMinInteresting;
    // Used twice: for the layout worked out from the file's own arguments, and later for a model
    // that already holds tables.
    const auto sameLayout = [&](const AlignQualBase& m) {
        return m.nQual == fileQual && m.blockSize == fileBlocks && m.mismatchContextBlockSize == fileMmContext &&
               m.indelContextBlockSize == fileIndelContext && m.minCycle == fileMinCycle && m.maxCycle == fileMaxCycle;
    };
    if (a.maxQual < 0 || !sameLayout(expected)) throw damaged();

    int32_t slotCount;
    if (!in.i32(slotCount) || slotCount < 0 || static_cast<uint64_t>(slotCount) > in.remaining() / 4)
        throw cut("count tables");
    // Tables stay in owning pointers until everything is accepted, so a refusal at any later point
    // frees them.
    std::vector<std::unique_ptr<PmndDataUnit[]>> read(static_cast<size_t>(slotCount));
    std::vector<std::string> keys(static_cast<size_t>(slotCount));
    for (int32_t i = 0; i < slotCount; ++i) {
        int32_t cells;
        if (!in.i32(cells)) throw cut("count tables");
        // An uncounted slot has no key in the file; its entry in `keys` stays empty and its table
        // null.
        if (cells == 0) continue;
        // Merging adds cell by cell, so a table of another size cannot be used, even if the file
        // holds all of its bytes.
        if (cells != expected.tableSize) throw damaged();
        if (!in.text(keys[i])) throw cut("count tables");
        // Tested before the allocation, so that a cut file is refused without first reserving a
        // full table.
        if (static_cast<uint64_t>(cells) > in.remaining() / sizeof(PmndDataUnit)) throw cut("count tables");
        read[i].reset(new PmndDataUnit[static_cast<size_t>(cells)]);
        if (!in.cells(read[i].get(), static_cast<size_t>(cells))) throw cut("count tables");
    }

    int32_t entries;
    // An entry takes at least 8 bytes, the length of its key and the number of its names, which
    // bounds the count before the loop starts.
    if (!in.i32(entries) || entries < 0 || static_cast<uint64_t>(entries) > in.remaining() / 8)
        throw cut("read-group names");
    std::map<std::string, std::vector<std::string>> names;
    for (int32_t e = 0; e < entries; ++e) {
        std::string key;
        int32_t m;
        if (!in.text(key) || !in.i32(m) || m < 0 || static_cast<uint64_t>(m) > in.remaining() / 4)
            throw cut("read-group names");
        // A key that occurs twice lands in the same list, and the later names replace the earlier
        // ones.
        std::vector<std::string>& list = names[key];
        list.resize(static_cast<size_t>(m));
        for (std::string& n : list)
            if (!in.text(n)) throw cut("read-group names");
    }
    // The record of its run ends the file; an older olvex wrote none.
    std::optional<std::string> runRecord;
    // emplace makes the record present before its text is read, so a stored empty record differs
    // from a file that ends after the names.
    if (in.remaining() > 0 && !in.text(runRecord.emplace())) throw cut("run record");
    // Two files written one after the other read as the first alone: the
    // second one's counts would be lost.
    if (in.remaining() > 0) throw refuse("has " + std::to_string(in.remaining()) + " bytes after its end");

    // Partials of one run share their arguments, layout and read groups;
    // counts of other read groups or covariates would land in the wrong
    // cells or under the wrong names.
    if (!firstPartial.empty()) {
        const auto mine = argumentTexts(a, fileMinInteresting), theirs = argumentTexts(args, minInterestingQual);
        for (size_t k = 0; k < mine.size(); ++k)
            if (mine[k].second != theirs[k].second)
                throw refuse("does not belong with " + firstPartial + ": its " + mine[k].first + " is " +
                             mine[k].second + ", that of " + firstPartial + " " + theirs[k].second);
        // Compares keys, names and the order of names within a key; the same names in another
        // order count as different.
        if (names != slotNames)
            throw refuse("does not belong with " + firstPartial + ": its read groups are " + readGroupText(names) +
                         ", those of " + firstPartial + " " + readGroupText(slotNames));
    }
    // Asked separately from firstPartial, because a model may hold tables it counted itself
    // without having read a file.
    const bool modelHasTables = std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t != nullptr; });
    if (modelHasTables && !sameLayout(*this)) throw refuse("has a table layout different from the model's");
    // Counts already in the model belong to its slots: a file must number the
    // same read-group slots the same way.
    if (modelHasTables || !firstPartial.empty()) {
        bool sameSlots = static_cast<size_t>(slotCount) == slots.size();
        for (int32_t i = 0; sameSlots && i < slotCount; ++i) {
            // Keys are compared where this file has a table and the model knows the slot's key. If
            // the first file left slot 2 uncounted its key is still empty, so a second file that
            // counted slot 2 is accepted and supplies the key below.
            if (read[i] && !slots[i].second.empty() && slots[i].second != keys[i]) sameSlots = false;
        }
        if (!sameSlots) {
            const std::string other = firstPartial.empty() ? std::string("the model") : firstPartial;
            throw refuse("does not belong with " + other + ": its read-group slots differ");
        }
    }

    // No refusal follows this point, which is what keeps the model unchanged after one. Later
    // files are measured against the one named here.
    if (firstPartial.empty()) firstPartial = path;
    adoptLayout(expected);
    // Grows the list but does not shorten it, so tables already counted stay in place for the
    // merge.
    if (tables.size() < static_cast<size_t>(slotCount)) tables.resize(static_cast<size_t>(slotCount));
    slots.resize(static_cast<size_t>(slotCount));
    auto result = std::make_unique<PmndDataUnit*[]>(static_cast<size_t>(slotCount));
    for (int32_t i = 0; i < slotCount; ++i) {
        // The file holds no platform, hence -1. Slots it did not count keep the entry they had,
        // which may come from an earlier file.
        if (read[i]) slots[i] = {-1, keys[i]};
        // Ownership passes to the returned array, null entries included, and from there to the
        // caller, who hands both to mergeTables.
        result[i] = read[i].release();
    }
    for (auto& [key, list] : names) slotNames[key] = std::move(list);
    // Assigned even without a record in the file, so that the caller's value from an earlier file
    // does not linger.
    if (record) *record = std::move(runRecord);
    return result.release();
}
