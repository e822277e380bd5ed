/*
 * Splits VCF records into a main file with the site columns and one file per sample group with the
 * FORMAT and sample columns. Each record gets a running number, written as RECID in the INFO
 * column of every output, which ties the pieces together. open assigns sample columns to groups,
 * and writeHeader and copy both rely on that table. copy reads one contig's byte range from a temp
 * file, writes the lines and extends the index of each output as it goes. close finishes the group
 * indexes and files and empties the tables.
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The value of an "END=" key at the start of INFO or after a ';', when its
// integer runs to the next ';' or the end of INFO and is not -1.
bool findEnd(std::string_view info, int64_t& end) {
    // The character before the key must be ';' or the start, so keys that merely end in END are
    // passed over. In "CIEND=5;END=20" the hit at 2 is skipped and the one at 8 gives 20.
    for (size_t k = info.find("END="); k != std::string_view::npos; k = info.find("END=", k + 4)) {
        if (k != 0 && info[k - 1] != ';') continue;
        const size_t from = k + 4;
        // Without a further ';' find returns npos, which min turns into the end of INFO.
        const size_t to = std::min(info.find(';', from), info.size());
        long long v = 0;
        if (!readWholeNumber(info.data() + from, to - from, v) || v == -1) continue;
        end = v;
        return true;
    }
    return false;
}

// Closes a contig index into its writer's index (an empty one leaves no
// trace).
void finishContig(VCFWriter* w) {
    if (!w->ci) return;
    // Moving the index out leaves `ci` null, which tells copy to start a new one for this writer.
    std::unique_ptr<GenomeIndex::ContigIndex> done = std::move(w->ci);
    if (done->count > 0) {
        done->finish();
        // release hands ownership to the writer's index.
        w->index->addContigIndex(done.release());
    }
}

}  // namespace

VCFSplitWriter::VCFSplitWriter(const std::string& n, const GenomeIndex::Param& p) : GVCFWriter(n, p) {}

VCFSplitWriter::~VCFSplitWriter() = default;

void VCFSplitWriter::open(const char* p, const std::map<std::string, std::vector<int>>& groups) {
    VCFWriter::open(p);
    GenomeIndex::Param groupParam;
    groupParam.kind = "vcf";
    // Groups are numbered in the map's order, the byte order of their paths. That number is the
    // shared index into writers, groupPaths and the per-group vectors in copy.
    for (const auto& [groupPath, columns] : groups) {
        int g = (int)groupPaths.size();
        auto w = std::make_unique<VCFWriter>(name, groupParam);
        w->open(groupPath.c_str());
        writers.push_back(std::move(w));
        int highest = -1;
        for (int c : columns) {
            // A column may belong to one group only, and may be listed only once; negative columns
            // are refused too.
            if (c < 0 || (c < (int)smgrps.size() && smgrps[c] != -1))
                throw std::runtime_error(
                    errorMessage("%s: sample column %d cannot be in group %s\n", name.c_str(), c, groupPath.c_str()));
            // Columns skipped over are filled with -1, meaning "in no group", and their data is
            // not written to any file.
            if ((int)smgrps.size() < c + 1) smgrps.resize(c + 1, -1);
            smgrps[c] = g;
            highest = std::max(highest, c);
        }
        // Marks the group's highest column. The flag shares the integer with the group number, so
        // readers must mask it off: columns 0 and 2 in group 0 give 0, -1 and 0 with the flag.
        if (highest >= 0) smgrps[highest] |= kLastColumn;
        groupPaths.push_back(groupPath);
    }
    recordId = 0;
}

void VCFSplitWriter::writeHeader(const VCFHeader& header) {
    VCFHeader copy = header;
    // The main file has no sample columns, so its column line must not name any.
    copy.samples.clear();
    VCFWriter::writeHeader(copy);
    for (size_t g = 0; g < writers.size(); ++g) {
        copy.samples.clear();
        // Names are taken in ascending column order, the order in which copy appends the sample
        // fields, so names and data line up.
        for (size_t c = 0; c < header.samples.size() && c < smgrps.size(); ++c)
            if (smgrps[c] >= 0 && (smgrps[c] & ~kLastColumn) == (int)g) copy.samples.push_back(header.samples[c]);
        writers[g]->writeHeader(copy);
    }
}

// The caller must already have opened this writer's own contig index for the same contig. Several
// calls for one contig continue the same group indexes; a change of contig closes them first.
void VCFSplitWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
    GENOME_INDEX_ASSERT(ci && ci->name == tci->name);
    for (const auto& w : writers) {
        if (w->ci && w->ci->name != tci->name) finishContig(w.get());
        if (!w->ci) {
            w->ci.reset(w->index->newContigIndex(tci->name.c_str()));
            w->ci->init(w->position());
        }
    }

    const size_t nGroups = writers.size();
    // Per-thread scratch: one line in, one line per output.
    thread_local std::string line, mainLine;
    thread_local std::vector<std::string> groupLines;
    thread_local std::vector<std::string_view> fields;
    thread_local std::vector<char> buf(65536);
    groupLines.resize(nGroups);

    bool corrupted = false, readFailed = false, truncated = false;
    bool mainFailed = false;
    std::vector<bool> groupFailed(nGroups, false);
    // After its first failed or short write an output gets no more data, while the others carry
    // on. Failures are reported after the loop.
    auto put = [](IOHandle* h, const std::string& text, bool& failed) {
        if (!failed && h->write(text.data(), text.size()) != (ssize_t)text.size()) failed = true;
    };

    if (src->seek(tci->startOffset, SEEK_SET) < 0) readFailed = true;
    while (!readFailed && src->seek(0, SEEK_CUR) < tci->endOffset) {
        line.clear();
        // A line longer than the buffer arrives in several pieces, joined until the newline is
        // seen. A return of 0 is the end of the input.
        for (;;) {
            ssize_t got = src->read_until(buf.data(), buf.size(), '\n');
            if (got < 0) {
                readFailed = true;
                break;
            }
            if (got == 0) break;
            line.append(buf.data(), got);
            if (line.back() == '\n') break;
        }
        if (readFailed) break;
        // A BGZF writer may have noted the end of a full block where the
        // reader now stands at the start of the next one: positions after a
        // line are compared with endOffset only to find the range's end.
        if (line.empty() || line.back() != '\n') {
            // The range promised more data, so a missing newline means that the temp file was cut
            // short.
            truncated = true;
            break;
        }
        // Header lines go to the main file only. They get no RECID and no index entry.
        if (line[0] == '#') {
            put(out.get(), line, mainFailed);
            continue;
        }

        // The fields are views into `line`, so it must stay unchanged until this record's output
        // lines are built.
        std::string_view text(line.data(), line.size() - 1);
        fields.clear();
        for (size_t at = 0;;) {
            size_t tab = text.find('\t', at);
            fields.push_back(text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (fields.size() < 2) {
            printMessage(errorFormat("%s: corrupted temp file, no POS column at record %d\n"), name.c_str(), recordId);
            corrupted = true;
            break;
        }
        long long pos = 0;
        // The range check makes pos - 1 fit the index's unsigned 32-bit coordinates.
        if (!readWholeNumber(fields[1].data(), fields[1].size(), pos) || fields.size() < 3 || pos < 1 ||
            pos > (int64_t)UINT32_MAX) {
            printMessage(errorFormat("%s: corrupted temp file, invalid POS column at record %d\n"), name.c_str(),
                         recordId);
            corrupted = true;
            break;
        }
        if (fields[0] != tci->name) {
            printMessage(errorFormat("%s: corrupted temp file, contig %s instead of %s at record %d\n"), name.c_str(),
                         std::string(fields[0]).c_str(), tci->name.c_str(), recordId);
            corrupted = true;
            break;
        }

        char recid[32];
        int recidLen = snprintf(recid, sizeof recid, "RECID=%d", recordId);
        std::string_view info = fields.size() > 7 ? fields[7] : std::string_view(".");

        mainLine.clear();
        // The seven columns before INFO, with a dot for each one the record lacks.
        for (size_t k = 0; k < 7; ++k) {
            if (k < fields.size())
                mainLine.append(fields[k]);
            else
                mainLine += '.';
            mainLine += '\t';
        }
        mainLine.append(recid, recidLen);
        // The dot of an empty INFO gives way to the number: "." becomes "RECID=7", while "DP=3"
        // becomes "RECID=7;DP=3".
        if (!info.empty() && info[0] == '.') {
            mainLine.append(info.substr(1));
        } else {
            mainLine += ';';
            mainLine.append(info);
        }
        mainLine += '\n';

        for (size_t g = 0; g < nGroups; ++g) {
            std::string& gl = groupLines[g];
            gl.clear();
            gl.append(fields[0]);
            gl += '\t';
            gl.append(fields[1]);
            // ID, REF, ALT, QUAL and FILTER are dots here, since the main file holds them under
            // the same RECID.
            gl += "\t.\t.\t.\t.\t.\t";
            gl.append(recid, recidLen);
            if (fields.size() > 8) {
                gl += '\t';
                gl.append(fields[8]);
            }
        }
        for (size_t k = 9; k < fields.size(); ++k) {
            size_t col = k - 9;
            // Sample fields start at the tenth column, so field 9 is sample column 0. Columns
            // without a group are left out.
            if (col >= smgrps.size() || smgrps[col] < 0) continue;
            std::string& gl = groupLines[smgrps[col] & ~kLastColumn];
            gl += '\t';
            gl.append(fields[k]);
        }

        int64_t end = 0;
        // END is 1-based and inclusive, which equals a 0-based exclusive end. POS 100 with REF
        // "ACG" spans 99 to 102; with END=150 it spans 99 to 150.
        if (!findEnd(info, end)) end = pos - 1 + (fields.size() > 3 ? (int64_t)fields[3].size() : 0);
        uint32_t beg0 = (uint32_t)(pos - 1);
        uint32_t end0 = (uint32_t)std::clamp<int64_t>(end, 0, UINT32_MAX);

        put(out.get(), mainLine, mainFailed);
        // Comes after the write, so that position() is the offset just past this record's line.
        ci->add(beg0, end0, position());
        for (size_t g = 0; g < nGroups; ++g) {
            groupLines[g] += '\n';
            // vector<bool> has no real bool elements to bind a reference to, hence the local copy
            // and the store back.
            bool failed = groupFailed[g];
            put(writers[g]->out.get(), groupLines[g], failed);
            groupFailed[g] = failed;
            writers[g]->ci->add(beg0, end0, writers[g]->position());
        }
        // Not reset between calls, so numbering runs on across contigs until the next open.
        ++recordId;
    }

    bool failed = corrupted;
    if (readFailed || truncated) {
        printMessage(errorFormat("%s: Failed to read from temp file, %s\n"), name.c_str(),
                     src->error() ? src->strerror() : "truncated");
        failed = true;
    }
    for (size_t g = 0; g < nGroups; ++g) {
        IOHandle* h = writers[g]->out.get();
        if (groupFailed[g] || h->error()) {
            printMessage(errorFormat("%s: Failed to write to file %s, %s\n"), name.c_str(),
                         displayName(groupPaths[g]).c_str(), h->error() ? h->strerror() : "short write");
            failed = true;
        }
    }
    if (mainFailed || out->error()) {
        printMessage(errorFormat("%s: Failed to write to file %s, %s\n"), name.c_str(), displayName(path).c_str(),
                     out->error() ? out->strerror() : "short write");
        failed = true;
    }
    // Thrown last, so that every failed output has its own message printed first.
    if (failed) throw std::runtime_error(errorMessage("%s: Error splitting output", name.c_str()));
}

void VCFSplitWriter::close() {
    VCFWriter::close();
    while (!writers.empty()) {
        std::unique_ptr<VCFWriter> w = std::move(writers.front());
        writers.erase(writers.begin());
        // The last contig's index is still open at this point and must reach the writer's index
        // before the writer is closed.
        finishContig(w.get());
        w->close();
    }
    groupPaths.clear();
    smgrps.clear();
}
