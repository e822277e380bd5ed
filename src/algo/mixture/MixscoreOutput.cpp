// Mixscore's output files: the recalibration VCF, the plot data file and
// the developer's dump of variant records.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/CommandLineHeader.h"
#include "algo/mixture/GaussianMixtureModel.h"
#include "algo/mixture/Mixscore.h"
#include "algo/mixture/MultivariateGaussian.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// A FILE* that is closed once, with the close checked by the caller.
struct OutputFile {
    // Null once close() has run, so the destructor closes the stream only on paths that left
    // early, such as an exception while the records are written.
    FILE* f = nullptr;
    ~OutputFile() {
        if (f) std::fclose(f);
    }
    // Closes; the error text of a failed write or close, empty on success.
    std::string close() {
        // The stream's error flag and errno are read before fclose, because the closed stream can
        // no longer be asked and fclose may set errno anew.
        const bool failed = std::ferror(f) != 0;
        const int writeErr = errno;
        const int rc = std::fclose(f);
        const int closeErr = errno;
        f = nullptr;
        // An earlier write failure takes precedence over the result of the close; EIO stands in
        // when errno holds no code, so a failure never gives the empty text that means success.
        if (failed) return std::strerror(writeErr ? writeErr : EIO);
        if (rc != 0) return std::strerror(closeErr);
        return "";
    }
};

FILE* openForWriting(const std::string& path) {
    FILE* f = fopenCreated(path);
    if (!f) throw std::runtime_error("cannot open file " + path + ", " + std::strerror(errno));
    return f;
}

// By the time this throws, the stream is already closed and its pointer null, so the destructor
// does not close it again.
void closeChecked(OutputFile& file, const std::string& algo, const std::string& path) {
    const std::string error = file.close();
    if (!error.empty())
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(), error.c_str()));
}

double clampedLod(double lod) {
    // A score that is not a number is drawn at the top of the range. Without this test the
    // comparisons below would turn it into -4. Other values are cut to the range: 7.2 gives 4 and
    // -9 gives -4.
    if (std::isnan(lod)) return 4;
    return std::min(4.0, std::max(-4.0, lod));
}

}  // namespace

std::string assemblyFromReferencePath(const std::string& path) {
    // Table order decides when a path holds several names: one with both "b37" and "hg38" gives
    // "b37". The search covers the whole path, directories included.
    static const std::pair<const char*, const char*> kNames[] = {
        {"hg18", "hg18"}, {"hg19", "hg19"}, {"b36", "b36"}, {"b37", "b37"}, {"v37", "b37"}, {"hg38", "hg38"},
    };
    for (const auto& [needle, assembly] : kNames)
        if (path.find(needle) != std::string::npos) return assembly;
    return "hg19";
}

// The keys and types here must agree with the INFO text that writeRecalVcf formats. The
// descriptions carry their own quotes.
void addRecalInfoDefinitions(VCFHeader& header) {
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
}

void Mixscore::writeRecalVcf(const std::vector<Datum*>& scored) {
    OLVEX_PROFILE_SCOPE("vqsr::writeRecalVcf");
    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter writer(name, param);
    writer.open(outputPath_.c_str());

    VCFHeader header;
    addRecalInfoDefinitions(header);
    const std::string assembly = assemblyFromReferencePath(ctx->reference->path);
    for (const Contig& c : contigs_)
        header.addDefinition("contig", std::string(c.name),
                             {{"length", std::to_string(c.length)}, {"assembly", assembly}});
    header.addMeta("reference", "file://" + displayName(ctx->reference->path));
    addCommandLineDefinition(header, name, commandLineText_);
    writer.index->setContigs(contigs_);
    writer.writeHeader(header);

    // The lines are formatted on the pool, a window of chunks at a time,
    // then written in order, while the writer compresses full blocks on the
    // pool.
    constexpr size_t kChunk = 4096;
    // One round holds at most 64 * 4096 = 262144 formatted records, which bounds the memory
    // however large the call set is.
    constexpr size_t kWindow = 64;
    struct Lines {
        std::string text;
        // Line r runs from ends[r - 1] (0 for the first line) up to ends[r]; the write loop cuts
        // the text back into records this way.
        std::vector<uint32_t> ends;  // where each record's line ends in text
    };
    std::vector<Lines> window(kWindow);
    const size_t n = scored.size();
    // Runs on pool threads. Each call fills only its own Lines and otherwise just reads shared
    // data, so no lock is needed.
    auto formatChunk = [&](size_t begin, size_t end, Lines& lines) {
        lines.text.clear();
        lines.ends.clear();
        char line[1024];
        for (size_t i = begin; i < end; ++i) {
            // This checked cast is what allows the plain static_cast on the same entries in the
            // write loop.
            const auto* d = dynamic_cast<const VariantDatum*>(scored[i]);
            if (!d) throw std::invalid_argument(name + ": a scored entry is not a variant record");
            // The traversal visits only the reference's contigs.
            if (d->contig < 0 || size_t(d->contig) >= contigs_.size())
                throw std::runtime_error(name + ": a variant lies on no reference contig");
            // The index refers to annotations_ in its current order, the one normalizeData left; a
            // negative or too large index prints NULL.
            const char* culprit = d->culprit >= 0 && size_t(d->culprit) < annotations_.size()
                                      ? annotations_[size_t(d->culprit)].c_str()
                                      : "NULL";
            // A lambda because a long record is formatted twice. The stored position is 0-based,
            // the printed one 1-based, and END is inclusive: pos 99 with length 3 gives POS 100
            // and END 102. The sum is taken in 64 bits so it cannot wrap.
            auto print = [&](char* to, size_t size) {
                return snprintf(to, size, "%s\t%u\t.\tN\t<VQSR>\t.\t.\tEND=%llu%s%s;VQSLOD=%.4f;culprit=%s\n",
                                contigs_[size_t(d->contig)].name, unsigned(d->pos + 1),
                                static_cast<unsigned long long>(uint64_t(d->pos) + d->length),
                                d->bad ? ";NEGATIVE_TRAIN_SITE" : "", d->training ? ";POSITIVE_TRAIN_SITE" : "", d->lod,
                                culprit);
            };
            const int length = print(line, sizeof line);
            if (length < 0) throw std::runtime_error(name + ": cannot format a record of " + writer.path);
            // snprintf returns the full length without the terminator, so a result of 1024 or more
            // means the line was cut and must be formatted again in a buffer of that length plus
            // one.
            if (size_t(length) < sizeof line) {
                lines.text.append(line, size_t(length));
            } else {
                std::vector<char> wide(size_t(length) + 1);
                print(wide.data(), wide.size());
                lines.text.append(wide.data(), size_t(length));
            }
            lines.ends.push_back(uint32_t(lines.text.size()));
        }
    };

    writer.setThreadPool(ctx->coop);
    int current = -1;
    // Closes the contig being written and hands its index over to the writer's index. It does
    // nothing before the first record, when current is still -1.
    auto endContig = [&writer, &current] {
        if (current < 0) return;
        VCFWriter::Result done;
        writer.endContig(&done);
        writer.index->addContigIndex(done.ci.release());
    };
    IOHandle* out = writer.out.get();
    for (size_t first = 0; first < n; first += kChunk * kWindow) {
        // Rounds up to whole chunks. With n = 300000 the first round takes 64 chunks; the second
        // starts at 262144 and takes 37855 / 4096 + 1 = 10, the last one partly filled. The loop
        // condition keeps n - first above 0, so the subtraction cannot wrap.
        const size_t chunks = std::min(kWindow, (n - first - 1) / kChunk + 1);
        runMixtureChunks(ctx->coop, long(chunks), [&](long c) {
            const size_t begin = first + size_t(c) * kChunk;
            formatChunk(begin, std::min(n, begin + kChunk), window[size_t(c)]);
        });
        for (size_t c = 0; c < chunks; ++c) {
            const Lines& lines = window[c];
            const size_t begin = first + c * kChunk;
            uint32_t at = 0;
            for (size_t r = 0; r < lines.ends.size(); ++r) {
                const auto* d = static_cast<const VariantDatum*>(scored[begin + r]);
                // Entries arrive grouped by contig because the data is in genome order, so a
                // changed contig number means the previous contig is complete.
                if (d->contig != current) {
                    endContig();
                    writer.beginContig(contigs_[size_t(d->contig)].name);
                    current = d->contig;
                }
                const ssize_t length = ssize_t(lines.ends[r] - at);
                if (out->write(lines.text.data() + at, size_t(length)) != length || out->error())
                    throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", writer.name.c_str(),
                                                          writer.path.c_str(), out->strerror()));
                at = lines.ends[r];
                // The index takes the 0-based start and the end just past the record.
                writer.addIndexEntry(d->pos, d->pos + d->length);
            }
        }
    }
    // The loop ends a contig only when the next one begins, so the last one is ended here, before
    // the writer closes.
    endContig();
    writer.close();
}

// Undoes the z-scores of normalizeData: with sigma 3 and mean 10, a value of 2 becomes 16. The
// entries change in place, so a second call on the same list would scale them again. With means_
// still empty nothing changes.
void Mixscore::denormalize(const std::vector<Datum*>& list) const {
    for (Datum* d : list)
        for (size_t j = 0; j < d->annotations.size() && j < means_.size(); ++j)
            d->annotations[j] = d->annotations[j] * stds_[j] + means_[j];
}

void Mixscore::writePlotFile(const std::vector<Datum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad) {
    const size_t n = annotations_.size();
    const int steps = plotSimuSteps_;
    std::vector<std::string> names = annotations_;
    // With a limit set, prepareAnnotations has replaced MQ by its logit, so the raw units of that
    // column are logits and its heading says so.
    if (param_.maxMq > 0)
        for (std::string& s : names)
            if (strcasecmp(s.c_str(), "MQ") == 0) s = "logit_MQ";

    // The ranges are taken while the sample still holds z-scores, the unit both models score in;
    // the sample is turned back into raw units only afterwards.
    std::vector<double> low(n, 0), high(n, 0);
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < sample.size(); ++i) {
            const double v = sample[i]->annotations[j];
            if (i == 0 || v < low[j]) low[j] = v;
            if (i == 0 || v > high[j]) high[j] = v;
        }
    denormalize(sample);

    // A negative step count has no grid; zero steps have one point, at the
    // smallest values.
    const size_t side = steps >= 0 ? size_t(steps) + 1 : 0;
    // One grid serves every annotation pair. With 60 steps a side has 61 points, 3721 in all. The
    // vector is never resized, so the pointers in gridList stay valid.
    std::vector<VariantDatum> grid(side * side);
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) {
        g.resize(n);
        gridList.push_back(&g);
    }

    OutputFile file{openForWriting(plotPath_)};
    const char* type = varTypeText_.c_str();
    for (size_t t = 0; t < n; ++t)
        for (size_t u = t + 1; u < n; ++u) {
            const double stepT = steps > 0 ? (high[t] - low[t]) / steps : 0;
            const double stepU = steps > 0 ? (high[u] - low[u]) / steps : 0;
            for (size_t a = 0; a < side; ++a)
                for (size_t b = 0; b < side; ++b) {
                    // Every point is reset for each pair, since the previous pair left its scores
                    // and raw-unit values behind.
                    VariantDatum& g = grid[a * side + b];
                    g.prior = 0;
                    g.lod = 0;
                    std::fill(g.annotations.begin(), g.annotations.end(), 0.0);
                    // Annotations outside the pair are flagged missing, so only the two plotted
                    // ones carry a value.
                    std::fill(g.isNull.begin(), g.isNull.end(), true);
                    g.annotations[t] = low[t] + double(a) * stepT;
                    g.annotations[u] = low[u] + double(b) * stepU;
                    g.isNull[t] = g.isNull[u] = false;
                }
            // The order matters: the good model scores first, then the bad model turns that score
            // into the final log odds, as in recalibrate. Only then may the grid leave z-scores.
            good.evaluateData(gridList, false);
            bad.evaluateData(gridList, true);
            denormalize(gridList);

            FILE* f = file.f;
            fprintf(f, "#%s_vqsr_data_%d_%d\n", type, int(t), int(u));
            fprintf(f, "%s,%s,outcome,training,known\n", names[t].c_str(), names[u].c_str());
            for (const Datum* entry : sample) {
                const auto* d = dynamic_cast<const VariantDatum*>(entry);
                // Only entries used to train either model get a line; the others still counted
                // towards the ranges above.
                if (!d || !(d->training || d->bad)) continue;
                // The outcome compares the final log odds with the threshold. A site in both
                // training sets prints -1 for training, because bad is tested first.
                fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d->annotations[t], d->annotations[u],
                        d->lod < param_.badLodThresh ? -1 : 1, d->bad ? -1 : 1, d->known ? 1 : -1);
            }
            fprintf(f, "#%s_vqsr_simu_%d_%d\n", type, int(t), int(u));
            fprintf(f, "%s,%s,lod\n", names[t].c_str(), names[u].c_str());
            for (const VariantDatum& g : grid)
                fprintf(f, "%.4f,%.4f,%.4f\n", g.annotations[t], g.annotations[u], clampedLod(g.lod));
        }
    closeChecked(file, name, plotPath_);
}

void Mixscore::dumpDatums(const std::string& path, const std::vector<Datum*>& list) const {
    if (list.empty()) return;
    OutputFile file{openForWriting(path)};
    const size_t width = list.front()->annotations.size();
    for (const Datum* entry : list) {
        const auto* d = dynamic_cast<const VariantDatum*>(entry);
        if (!d) throw std::invalid_argument(name + ": a dumped entry is not a variant record");
        std::string values;
        char number[64];
        for (double v : d->annotations) {
            snprintf(number, sizeof number, "%f, ", v);
            values += number;
        }
        // Drops the last ", "; the test keeps the size from wrapping below zero when there are no
        // annotations.
        if (!values.empty()) values.resize(values.size() - 2);
        const char* contig =
            d->contig >= 0 && size_t(d->contig) < contigs_.size() ? contigs_[size_t(d->contig)].name : "";
        fprintf(file.f,
                "%s\t%u\tqual=%f\tprior=%f\tsnp=%d\ttraining=%d\tknown=%d\tbad=%d\tti=%d\ttruth=%d\tcc=%d\taggre=%d\t"
                "outlier=%d\tlod=%.2f\tx[%d]=[%s]\n",
                contig, unsigned(d->pos + 1), d->qual, d->prior, d->snp, d->training, d->known, d->bad, d->transition,
                d->truth, d->consensusCount, d->aggregate, d->outlier, d->lod, int(width), values.c_str());
    }
    closeChecked(file, name, path);
}

void Mixscore::dumpDatums(const std::string& path, const std::vector<VariantDatum>& list) const {
    std::vector<Datum*> pointers;
    // The cast only fits the entries to the pointer list; the overload called below reads them and
    // changes nothing.
    for (const VariantDatum& d : list) pointers.push_back(const_cast<VariantDatum*>(&d));
    dumpDatums(path, pointers);
}
