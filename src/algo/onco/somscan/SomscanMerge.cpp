/*
 * Interleaves a small-variant VCF with a structural-variant VCF and joins the partial files of
 * sharded runs. In the interleaving, structural variants are read whole into a queue and sorted,
 * while small variants are streamed against it one line at a time. CallReader turns lines into
 * CallLine values, the masks of nearby structural variants decide which small variants are
 * dropped, and MergedOutput writes the text and keeps the index contig by contig. The
 * small-variant input must already be in reference order, since it is never sorted here. Partial
 * files go to the shared joiners instead.
 */
#include "algo/onco/somscan/SomscanMerge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "algo/VcfFields.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/StringUtils.h"
#include "readdata/Contig.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

constexpr size_t kLineBuffer = 65536;

// One data line with what the merge needs of it.
struct CallLine {
    std::string text;  // with its newline
    // Index into SomaticCallMerge::contigs, so comparing two of them compares reference order; -1
    // until a line is parsed.
    int contig = -1;
    long pos = 0, end = 0;            // 0-based [POS, end)
    long maskStart = 0, maskEnd = 0;  // structural variants only
};

std::unique_ptr<IOHandle> openInput(const std::string& path) {
    std::unique_ptr<IOHandle> in(openToReadOrErrno(path, ReadRole(readkind::kVcfStream)));
    if (!in) {
        // Saved at once, because building the message could change errno.
        const int err = errno;
        throw std::runtime_error(errorMessage("Failed to open file %s, %s\n", path.c_str(), strerror(err)));
    }
    return in;
}

// The data lines of one input, after its header: each parsed into a
// CallLine with VCFCache::parseEvent on a scratch copy, so the text written
// is the line as read.
class CallReader {
public:
    CallReader(const std::string& name, const std::string& path, IOHandle* in,
               const std::unordered_map<std::string, int>& contigs)
        : name_(name), path_(path), in_(in), contigs_(contigs), buf_(kLineBuffer - 1) {
        // The merge has already read the header from this handle, so reading starts over and
        // next() skips the header lines itself.
        if (in_->seek(0, SEEK_SET) < 0) failRead();
    }

    // The record last read, until the next.
    DataPlace place() const { return DataPlace(path_, event_); }

    // The next data line, false at the end of the input.
    bool next(CallLine& call, std::string* filter = nullptr, std::string* info = nullptr) {
        for (;;) {
            const int rc = readLine(in_, call.text, buf_);
            if (rc < 0) failRead();
            if (rc == 0) return false;
            // Only the leading run of '#' lines is skipped; after the first data line, a line
            // starting with '#' is parsed as a record.
            if (inHeader_ && call.text[0] == '#') {
                if (call.text.compare(0, 6, "#CHROM") == 0) columns_ = countColumns(call.text);
                continue;
            }
            inHeader_ = false;
            parse(call, filter, info);
            return true;
        }
    }

private:
    static int countColumns(const std::string& line) {
        size_t n = line.size();
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        // Columns are tabs plus one: a header line with FORMAT and two samples has 10 tabs, giving
        // 11.
        return 1 + int(std::count(line.begin(), line.begin() + long(n), '\t'));
    }

    void parse(CallLine& call, std::string* filter, std::string* info) {
        size_t n = call.text.size();
        while (n > 0 && (call.text[n - 1] == '\n' || call.text[n - 1] == '\r')) --n;
        scratch_.assign(call.text.begin(), call.text.begin() + long(n));
        scratch_.push_back('\0');
        VCFCache::Event& ev = event_;
        VCFCache::parseEvent(scratch_.data(), n, ev, path_, columns_);
        // This runs before the caller looks at FILTER, so even a structural variant that would be
        // left out stops the merge when its contig is unknown.
        const auto it = contigs_.find(ev.chrom());
        if (it == contigs_.end())
            throw std::runtime_error(errorMessage("%s: contig %s of %s is not in the reference\n", name_.c_str(),
                                                  ev.chrom(), path_.c_str()));
        call.contig = it->second;
        call.pos = ev.start;
        call.end = ev.end;
        if (filter) *filter = ev.column(VCFCache::Event::FILTER);
        if (info) *info = ev.column(VCFCache::Event::INFO);
        // A last line without a newline gets one, since records of the other input may be written
        // after it.
        if (call.text.back() != '\n') call.text.push_back('\n');
    }

    [[noreturn]] void failRead() const {
        throw std::runtime_error(errorMessage("%s: %s\n", name_.c_str(), in_->strerror()));
    }

    // Name, path and contig map are held by reference, so they must outlive the reader.
    const std::string& name_;
    const std::string& path_;
    IOHandle* in_;
    const std::unordered_map<std::string, int>& contigs_;
    std::vector<char> buf_;
    std::vector<char> scratch_;
    VCFCache::Event event_;
    bool inHeader_ = true;
    // The fixed VCF columns without FORMAT or samples, used when the header has no #CHROM line.
    int columns_ = 8;
};

bool overlaps(const CallLine& small, const CallLine* sv) {
    // Both intervals are half-open, so touching is no overlap: a small variant at [100, 101) is
    // clear of a mask starting at 101.
    return sv && sv->contig == small.contig && small.pos < sv->maskEnd && sv->maskStart < small.end;
}

// Writes the interleaved records contig by contig, each contig's index
// handed to the writer's genome index.
class MergedOutput {
public:
    MergedOutput(VCFWriter& writer, const std::vector<std::string>& contigs) : w_(writer), contigs_(contigs) {}

    void write(const CallLine& call) {
        // A contig is closed as soon as another one appears, so calls must arrive grouped by
        // contig.
        if (call.contig != open_) {
            endContig();
            w_.beginContig(contigs_[size_t(call.contig)].c_str());
            open_ = call.contig;
        }
        // Declared before the write so that the guard's lifetime spans it.
        VCFWriter::IndexEntryGuard entry(&w_, uint32_t(call.pos), uint32_t(call.end));
        if (w_.out->write(call.text.data(), call.text.size()) != ssize_t(call.text.size()) || w_.out->error())
            throw std::runtime_error(errorMessage("%s: Failed to write file %s: %s\n", w_.name.c_str(), w_.path.c_str(),
                                                  w_.out->strerror()));
    }

    void endContig() {
        // Makes the call harmless before the first record and for an output without records.
        if (open_ < 0) return;
        VCFWriter::Result r;
        w_.endContig(&r);
        w_.index->addContigIndex(r.ci.release());
        open_ = -1;
    }

private:
    VCFWriter& w_;
    const std::vector<std::string>& contigs_;
    int open_ = -1;
};

void merge(const SomaticCallMerge& m) {
    std::unique_ptr<IOHandle> smallIn = openInput(m.smallVcf);
    std::unique_ptr<IOHandle> svIn = openInput(m.svVcf);
    VCFWriter writer(m.name, GenomeIndex::Param());
    writer.open(m.output.c_str());

    VCFHeader header, svHeader;
    header.read(smallIn.get());
    svHeader.read(svIn.get());
    for (IOHandle* in : {smallIn.get(), svIn.get()})
        if (in->error()) throw std::runtime_error(errorMessage("%s: %s\n", m.name.c_str(), in->strerror()));
    svHeader.samples.clear();
    std::vector<int> sampleMap;
    if (!header.merge(svHeader, sampleMap))
        throw std::runtime_error(errorMessage("%s: contigs of %s are not in the header of %s\n", m.name.c_str(),
                                              m.svVcf.c_str(), m.smallVcf.c_str()));
    writer.writeHeader(header);

    std::unordered_map<std::string, int> contigIndex;
    // With a repeated contig name, emplace keeps the first index.
    for (size_t i = 0; i < m.contigs.size(); ++i) contigIndex.emplace(m.contigs[i], int(i));

    std::deque<CallLine> queue;
    {
        CallReader sv(m.name, m.svVcf, svIn.get(), contigIndex);
        CallLine call;
        std::string filter, info;
        while (sv.next(call, &filter, &info)) {
            // Tested before the mask is computed, so CIPOS and CIEND of a skipped record are never
            // read.
            if (filter != "." && filter != "PASS") continue;
            structuralVariantMask(sv.place(), info, call.pos, call.end, m.maskExtension, call.maskStart, call.maskEnd);
            queue.push_back(std::move(call));
            call = CallLine();
        }
    }
    // Stable, so structural variants at the same contig and POS keep their file order.
    std::stable_sort(queue.begin(), queue.end(), [](const CallLine& a, const CallLine& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });

    MergedOutput out(writer, m.contigs);
    CallReader small(m.name, m.smallVcf, smallIn.get(), contigIndex);
    CallLine call, lastSv, earlierSv;
    int written = 0;  // structural variants written, up to 2
    // Looks at no more than two structural variants per small one. With extension 1000, one at
    // [5000, 9000) has the mask [4000, 10000): a small variant at 4500 is dropped while it is next
    // in the queue, one at 9500 once it is the last written. Extension 0 turns masking off, even
    // inside the span itself.
    auto masked = [&](const CallLine& c) {
        if (m.maskExtension == 0) return false;
        const CallLine* last = written > 0 ? &lastSv : nullptr;
        if (!queue.empty()) return overlaps(c, last) || overlaps(c, &queue.front());
        return overlaps(c, last) || overlaps(c, written > 1 ? &earlierSv : nullptr);
    };
    bool haveSmall = small.next(call);
    while (haveSmall || !queue.empty()) {
        // The strict comparison sends ties to the structural variant, which is therefore already
        // in lastSv when the small variant at the same POS is tested.
        const bool smallFirst = haveSmall && (queue.empty() || call.contig < queue.front().contig ||
                                              (call.contig == queue.front().contig && call.pos < queue.front().pos));
        if (smallFirst) {
            if (!masked(call)) out.write(call);
            haveSmall = small.next(call);
        } else {
            out.write(queue.front());
            // The shift has to come before lastSv is overwritten. On the first round it moves an
            // empty line into earlierSv, which is why masked() checks the count before using it.
            earlierSv = std::move(lastSv);
            lastSv = std::move(queue.front());
            queue.pop_front();
            written = std::min(written + 1, 2);
        }
    }
    // write() closes a contig only when the next one starts, so the last one is closed here,
    // before the writer.
    out.endContig();
    writer.close();
    smallIn->close();
    svIn->close();
}

}  // namespace

void structuralVariantMask(const DataPlace& at, std::string_view info, long pos, long end, int extension,
                           long& maskStart, long& maskEnd) {
    long start = pos;
    // Without IMPRECISE the intervals are ignored even if present. With it, [4999, 8000),
    // CIPOS=-50,50 and CIEND=-20,30 give [4949, 8030), and extension 1000 makes the mask [3949,
    // 9030).
    if (info.find("IMPRECISE") != std::string_view::npos) {
        if (const std::optional<VcfInterval> ci = readVcfInfoCiPos(at, info)) start += long(ci->low);
        if (const std::optional<VcfInterval> ci = readVcfInfoCiEnd(at, info)) end += long(ci->high);
        start = std::max(start, 0L);
        end = std::max(end, 0L);
    }
    maskStart = start > extension ? start - extension : 0;
    maskEnd = end + extension;
}

void mergeSomaticCalls(const SomaticCallMerge& m) {
    try {
        merge(m);
    } catch (...) {
        // By now unwinding has destroyed the writer and both input handles, so the files are
        // removed after their owners are gone; the original exception then goes on to the caller.
        removeCreatedWithIndexes(m.output);
        throw;
    }
}

void mergePartialCalls(const std::string& name, const std::string& output, const std::vector<std::string>& partials) {
    GVCFWriter(name, GenomeIndex::Param()).joinPartials(output, partials);
}

void mergePartialEvidence(const std::string& name, const std::string& output,
                          const std::vector<std::string>& partials) {
    VCFHeader header;
    {
        // Needs at least one partial, as front() is taken unchecked. The inner scope closes this
        // handle before the join gets the same paths.
        std::unique_ptr<IOHandle> in(openToReadOrErrno(partials.front(), ReadRole(readkind::kVcfStream, "--merge")));
        if (!in) {
            const int err = errno;
            throw std::runtime_error(
                errorMessage("Failed to open file %s: %s", partials.front().c_str(), strerror(err)));
        }
        header.read(in.get());
        if (in->error())
            throw std::runtime_error(
                errorMessage("Failed to read file %s: %s", partials.front().c_str(), in->strerror()));
        in->close();
    }
    // The output is no partial file.
    header.removeMeta(kPartialRecordKey);
    // The map is ordered by key, so begin() below is the group with the smallest key, not the one
    // first seen in the header. The pointer taken from it needs `groups` alive until the join
    // returns.
    const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    printMessage("hdr contig set size %d\n", int(groups.size()));
    // Stands in when the header has no contig lines, so the join still gets a valid, empty list.
    const std::vector<Contig> none;
    const std::vector<Contig>* contigs = groups.empty() ? &none : &groups.begin()->second;
    VcfSorter::mergeVcfFiles(name, contigs, partials, output, &header);
}
