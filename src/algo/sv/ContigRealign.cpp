/*
 * Writes candidate contigs and long clips to one FASTQ file, runs an external aligner on it, and
 * uses the SAM output to move breakpoints and write structural variant records. The query names
 * are the only link between the two halves: each carries a kind and a list index, so the candidate
 * lists and clip points must keep their order from writing to read-back. realignContigs drives the
 * sequence of collecting points, writing, aligning, reading and emitting records. The clip points
 * are pointers into the caller's PointTable, which must therefore not move its elements meanwhile.
 * checkAlignerCommand stands apart and tries the command on empty input through the same
 * spawnAligner.
 */
#include "algo/sv/ContigRealign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/sv/PackedMatch.h"
#include "algo/sv/PackedSeq.h"
#include "algo/sv/Somrearr.h"
#include "base/CFile.h"
#include "base/ChildProcess.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"

// The pieces are pointers into `text`, not copies, so they last only as long as that buffer and
// its contents. An empty text gives one empty field, and "a\t\tb" cut at tabs gives "a", "" and
// "b".
void splitFields(char* text, char sep, std::vector<char*>& fields) {
    fields.clear();
    fields.push_back(text);
    for (char* p = text; *p; ++p) {
        // The loop tests the character after the one just overwritten, so the NUL written here
        // does not end the walk. A separator at the very end still adds a last, empty field.
        if (*p == sep) {
            *p = '\0';
            fields.push_back(p + 1);
        }
    }
}

namespace {

// Names longer than the buffer are cut, as the read-back expects no more.
constexpr size_t kNameBuffer = 1024;

void writeRecord(FILE* out, const char* name, const std::string& seq) {
    // The sequence doubles as the quality line: the aligner needs one of
    // the same length, and its values do not matter for contigs.
    fprintf(out, "@%s\n%s\n+\n%s\n", name, seq.c_str(), seq.c_str());
}

// The window reaches 50 bases to either side of W and its start is held at 0: W = 1000 asks for
// 950 to 1050, W = 30 for 0 to 80.
std::vector<float> coverageAround(std::vector<CoverageReader>& readers, int64_t W, const std::string& contig) {
    return coverageVector(readers, std::max<int64_t>(W - 50, 0), W + 50, contig, "=");
}

}  // namespace

// The contig in the name is needed on the way back: loadContigAlignments drops an "IS" or "DS" hit
// that lies on any other contig.
void writeSingleCandidates(const std::vector<ResolveCandidate>& candidates, FILE* out, const char* prefix) {
    char name[kNameBuffer];
    for (size_t i = 0; i < candidates.size(); ++i) {
        snprintf(name, sizeof name, "%s_%s_%d", prefix, candidates[i].contig.c_str(), int(i));
        writeRecord(out, name, candidates[i].seq);
    }
}

// Both flanks of a candidate share its index and the left one goes first. The read-back relies on
// this order, because a right flank is paired with the left hits already gathered for the same
// index.
void writePairCandidates(const std::vector<ResolveCandidate>& candidates, FILE* out, const char* prefix) {
    char name[kNameBuffer];
    for (size_t i = 0; i < candidates.size(); ++i) {
        snprintf(name, sizeof name, "%s_L_%d", prefix, int(i));
        writeRecord(out, name, candidates[i].seq);
        snprintf(name, sizeof name, "%s_R_%d", prefix, int(i));
        writeRecord(out, name, candidates[i].seq2);
    }
}

void writeClipSequences(const std::vector<PointMtStruct*>& points, const std::string& contig,
                        const std::vector<PMUGroup>& groups, const PointTable& table, std::vector<ClipContigHit>& hits,
                        FILE* out, const ClipRealignLimits& limits) {
    hits.resize(points.size());
    char name[kNameBuffer];
    for (size_t i = 0; i < points.size(); ++i) {
        // Every row entry is unset before the filters run, so a point that is skipped here, or
        // whose clip never aligns, is later passed over by writeClipHitRecords.
        hits[i].pos = ClipContigHit::kUnset;
        const PointMtStruct& p = *points[i];
        // The test for zero support also guards the division below.
        if (!pointActive(p, groups) || p.support == 0) continue;
        const double avg = double(p.mapqSum) / double(p.support);
        const uint64_t g = groupSupport(groups, table, p);
        if (avg < 5) continue;
        // Clip lengths must exceed their limit while group support may equal it: with minClipA =
        // 30 and minSupportA = 3, a clip of 31 with support 3 passes and a clip of 30 does not
        // pass by this pair.
        if (!((p.clipLen > limits.minClipA && g >= limits.minSupportA) ||
              (g >= limits.minSupportB && p.clipLen > limits.minClipB)))
            continue;
        // The number is the point's place in the whole list, not a count of the records written,
        // so skipped points leave gaps and the index still fits `points` and `hits` alike.
        snprintf(name, sizeof name, "RS_%s_%d", contig.c_str(), int(i));
        writeRecord(out, name, clipText(p));
    }
}

void writeClipHitRecords(const RealignPoints& points, const ClipContigHits& hits, SvRecordWriter& writer,
                         std::vector<PMUGroup>& groups, JoinedSeqs& joined, bool writeOther, int64_t minSize,
                         int64_t maxSize, FILE* err) {
    for (const auto& [contig, vec] : points) {
        auto found = hits.find(contig);
        if (found == hits.end()) {
            fprintf(err, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        const std::vector<ClipContigHit>& row = found->second;
        // Entry i of the row belongs to point i; the double bound keeps the walk inside both lists
        // should their lengths differ.
        for (size_t i = 0; i < vec.size() && i < row.size(); ++i) {
            PointMtStruct& p = *vec[i];
            const ClipContigHit& h = row[i];
            // Activity is tested again at each point because retirePoint, called further down with
            // the same groups, can change the answer for points still to come.
            if (h.pos == ClipContigHit::kUnset || !pointActive(p, groups)) continue;
            int64_t K = p.pos;
            const int64_t t = h.pos;
            // G and M become the two ends of the event and their order picks the type. For K =
            // 1000 and a 50-base clip: side R with t = 1200 gives M = 1000, G = 1200, a DEL; side
            // L with t = 800 gives M = 850, G = 1000, a DEL; side R with t = 800 gives G = 800, M
            // = 1000, a DUP; side L with t = 1200 gives G = 1000, M = 1250, a DUP.
            int64_t G = std::max(t, K), M = 0;
            // A hit contig of "=" counts as the point's own contig, like an equal name.
            const bool other = h.contig != contig && h.contig != "=";
            bool write = true;
            if (other) {
                if (p.side == 'R') K += p.clipLen;
                write = writeOther;
                G = t;
                M = K;
            } else if (K >= t) {
                if (p.side == 'R') {
                    G = t;
                    M = K;
                } else {
                    M = t + p.clipLen;
                }
            } else {
                if (p.side == 'L') {
                    G = K;
                    M = t + p.clipLen;
                } else {
                    M = K;
                }
            }
            const std::string clip = clipText(p);
            if (write) {
                // An empty clip has no first base to report, so 'N' stands in for it.
                const char refBase = clip.empty() ? 'N' : clip[0];
                const int64_t size = std::llabs(G - M);
                // The size limits are not applied to FUS records, whose ends lie on different
                // contigs, so their difference is no length. For the other types the smaller end
                // is the start and the larger end minus one is the stop: ends 1000 and 1200 are
                // written as 1000 to 1199.
                if (other)
                    writer.writeSymbolic("FUS", contig, std::min(G, M), std::max(G, M) - 1, refBase, true, "=");
                else if (size >= minSize && size <= maxSize)
                    writer.writeSymbolic(M < G - 1 ? "DEL" : "DUP", contig, std::min(G, M), std::max(G, M) - 1, refBase,
                                         true, "=");
            }
            // The text is anchor followed by clip, so the anchor's length is the place of the
            // split, which collectRealignPoints needs when it compares other reads with it.
            joined.push_back({anchorText(p) + clip, p.anchorLen});
            retirePoint(p, groups);
        }
    }
}

namespace {

// kFS and kFD are known prefixes without a branch in loadContigAlignments: their records are
// passed over silently, whereas kUnknown gets a message.
enum Kind { kRS, kDS, kIS, kDD, kID, kFS, kFD, kUnknown };

// The transparent comparator std::less<> lets find take a string_view, so no std::string is built
// for each SAM record.
Kind kindOf(const char* prefix) {
    static const std::map<std::string, Kind, std::less<>> table = {{"RS", kRS}, {"DS", kDS}, {"IS", kIS}, {"DD", kDD},
                                                                   {"ID", kID}, {"FS", kFS}, {"FD", kFD}};
    auto it = table.find(std::string_view(prefix));
    return it == table.end() ? kUnknown : it->second;
}

}  // namespace

// Records are handled one at a time in file order, and each may improve on what earlier ones left.
// The flank pairing needs the records of one candidate to stand together, left before right.
// Errors leave the loop by break instead of return, so the line buffer is released in one place.
int loadContigAlignments(const std::string& samPath, const RealignPoints& points, std::vector<CoverageReader>& readers,
                         ClipContigHits& hits, ResolveCandidateLists& candidates, int32_t maxSpan, FILE* err) {
    FILE* f = fopen(samPath.c_str(), "re");
    if (!f) return -1;
    const std::unique_ptr<FILE, FileCloser> closer(f);
    const bool twoSample = readers.size() == 2;

    // Flank state of the candidate whose records are being read; reset when
    // the index changes, so flanks pair only within one candidate.
    int64_t lastId = -1, lastDd = -1;
    // With two samples only the best left hit per contig and strand is kept, judged by coverage;
    // otherwise all left positions are kept until the right flank arrives.
    LeftFlankSlots idSlots;
    LeftFlankPositions idPositions, ddPositions;
    double bestPairScore = 0;

    // getline allocates and may move this buffer, so `fields` and `qname` are valid only until the
    // next line is read.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    std::vector<char*> fields, parts;
    int status = 0;
    long lineNo = 0;
    while ((len = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        if (line[0] == '@') continue;
        splitFields(line, '\t', fields);
        // A SAM alignment line has eleven mandatory columns; only the first five are used here.
        if (fields.size() < 11) {
            fprintf(err, "Wrong line from: %s:", displayName(samPath).c_str());
            for (const char* field : fields) fprintf(err, " %s", field);
            fputc('\n', err);
            status = -1;
            break;
        }
        // The aligner's numbers, each whole and in its SAM range: a field
        // read in part would move a candidate to a place no read names.
        const DataPlace at(samPath, lineNo);
        int64_t flag = 0, pos = 0, mapq = 0;
        try {
            flag = at.count("FLAG", fields[1], 65535);
            pos = at.count("POS", fields[3], INT32_MAX);
            mapq = at.count("MAPQ", fields[4], 255);
        } catch (const DataError& e) {
            fputs(redactUrlCredentials(e.what()).c_str(), err);
            status = -1;
            break;
        }
        // Bit 4 of FLAG marks an unmapped read, and bit 16 one aligned to the reverse strand.
        // Secondary and supplementary hits are not filtered, so one query can offer several places
        // and the branches below choose among them.
        if (flag & 4) continue;
        const bool forward = !(flag & 16);
        // The kind is the text before the first '_' and the index the text
        // after the last one: a contig name in between may hold '_' itself.
        char* qname = fields[0];
        char* first = strchr(qname, '_');
        char* last = strrchr(qname, '_');
        // With no '_' or only one, kind, middle and index cannot be told apart, and the whole
        // read-back stops. "DS_chr1_alt_7" is cut into "DS", "chr1_alt" and "7".
        if (!first || first == last) {
            splitFields(qname, '_', parts);
            fputs("Wrong Qname:", err);
            for (const char* part : parts) fprintf(err, " %s", part);
            fputc('\n', err);
            status = -1;
            break;
        }
        *first = '\0';
        *last = '\0';
        const char* prefix = qname;
        const std::string middle(first + 1);
        const Kind kind = kindOf(prefix);
        if (kind == kUnknown) {
            fprintf(err, "Unrecognized SV prefix: %s\n", prefix);
            continue;
        }
        const std::string rname(fields[2]);
        // Contigs of these two kinds count only where they align forward on the contig they were
        // named after; hits elsewhere leave the candidate as it was.
        if ((kind == kDS || kind == kIS) && (!forward || rname != middle)) continue;
        // The candidate's index, as the query names were written; any other
        // suffix names no candidate.
        long long index = -1;
        if (!readWholeNumber(last + 1, strlen(last + 1), index) || index < 0) continue;
        const size_t i = size_t(index);

        // The index comes from a file, so each branch checks it against its own list before use.
        switch (kind) {
            case kRS: {
                auto pv = points.find(middle);
                auto hv = hits.find(middle);
                if (pv == points.end() || hv == hits.end() || i >= pv->second.size() || i >= hv->second.size()) break;
                const int64_t P = pv->second[i]->pos;
                ClipContigHit& H = hv->second[i];
                // The first hit is always taken, a hit on the point's own contig replaces one
                // elsewhere, and among hits on the own contig the nearest wins. With P = 5000 on
                // chr1, the hits chr2:100, chr1:9000, chr1:5600 and chr1:4000 end at 5600, since
                // 4000 is 1000 away and 5600 only 600. A tie keeps the earlier hit.
                const bool take =
                    H.pos == ClipContigHit::kUnset || (H.contig != middle && rname == middle) ||
                    (H.contig == middle && rname == middle && std::llabs(pos - P) < std::llabs(H.pos - P));
                if (take) {
                    H.contig = rname;
                    H.pos = int32_t(pos);
                    H.mapq = int32_t(mapq);
                }
                break;
            }
            case kDS: {
                if (i >= candidates.delDupSingle.size()) break;
                ResolveCandidate& c = candidates.delDupSingle[i];
                // pos1 stays fixed and pos2 can only come closer to it. With pos1 = 1000 and pos2
                // = 1500, a hit at 1200 is taken (200 < 500), and a later one at 1300 is not (300
                // > 200).
                if (std::llabs(pos - int64_t(c.pos1)) < std::llabs(int64_t(c.pos2) - int64_t(c.pos1)))
                    c.pos2 = uint32_t(pos);
                break;
            }
            case kIS: {
                if (i >= candidates.inversionSingle.size()) break;
                ResolveCandidate& c = candidates.inversionSingle[i];
                // The cast to int32_t makes a 32-bit offset with its top bit set count as negative
                // instead of as some four billion.
                const int64_t offset1 = int32_t(c.offset1);
                const int64_t W = pos + offset1;
                // X is the distance from pos2 measured in the direction of the orientation, so a
                // negative value means the wrong side. With orientation -1 and pos2 = 5000, W =
                // 4200 gives 800, while W = 5300 gives -300 and is dropped.
                const int64_t X = (W - int64_t(c.pos2)) * c.orientation;
                if (X < 0 || X > maxSpan) break;
                if (twoSample) {
                    std::vector<float> coverage = coverageAround(readers, W, c.contig);
                    const float ratio = coverageRatio(coverage);
                    // A lower ratio is the better one, and a tie keeps the earlier place. Ratio,
                    // position and coverage change together, so the stored coverage belongs to the
                    // stored pos1.
                    if (ratio < c.ratio1) {
                        c.ratio1 = ratio;
                        c.pos1 = uint32_t(W);
                        (c.orientation == -1 ? c.coverage1 : c.coverage2) = std::move(coverage);
                    }
                } else if (X < offset1 + int64_t(c.pos1) - int64_t(c.pos2)) {
                    c.pos1 = uint32_t(W);
                }
                break;
            }
            case kID: {
                if (i >= candidates.inversionPair.size() || (middle != "L" && middle != "R")) break;
                ResolveCandidate& c = candidates.inversionPair[i];
                // The slots and positions belong to one candidate; left hits of the previous index
                // must not pair with the right flank of this one.
                if (index != lastId) {
                    lastId = index;
                    idSlots.clear();
                    idPositions.clear();
                    // The score starts at the sum of the candidate's own ratios, so that
                    // chooseRightFlank is given the candidate's present state to compare against.
                    bestPairScore = double(c.ratio1) + double(c.ratio2);
                }
                const bool left = middle == "L";
                const int64_t offset = int32_t(left ? c.offset1 : c.offset2);
                const int64_t length = int64_t(left ? c.seq.size() : c.seq2.size());
                // On the reverse strand the offset counts back from the far end of the aligned
                // contig. For pos = 1000, length 200 and offset 50, a forward hit gives 1050 and a
                // reverse one 1150. The length is the contig's own; the alignment's CIGAR plays no
                // part.
                const int64_t W = forward ? pos + offset : pos + length - offset;
                if (twoSample) {
                    std::vector<float> coverage = coverageAround(readers, W, rname);
                    if (left) {
                        // When a contig is first seen, both of its strand slots start from the
                        // candidate's present coverage, so a hit must have a lower ratio than that
                        // before it claims a slot.
                        auto [it, created] = idSlots.try_emplace(rname);
                        if (created)
                            for (LeftFlankSlot& slot : it->second) slot.coverage = c.coverage1;
                        // Index 1 is the forward strand and 0 the reverse, here and in both
                        // position tables.
                        LeftFlankSlot& slot = it->second[forward ? 1 : 0];
                        if (coverageRatio(coverage) < coverageRatio(slot.coverage)) {
                            slot.coverage = std::move(coverage);
                            slot.pos = W;
                        }
                    } else {
                        // Only left hits read so far are in idSlots, hence the need for left
                        // records to come first.
                        chooseRightFlank(c, idSlots, bestPairScore, coverage, W, forward, rname);
                    }
                } else if (left) {
                    idPositions[rname][forward ? 1 : 0].push_back(W);
                } else {
                    chooseNearestFlank(c, idPositions, W, forward, readers, rname);
                }
                break;
            }
            case kDD: {
                if (i >= candidates.delDupPair.size() || (middle != "L" && middle != "R")) break;
                ResolveCandidate& c = candidates.delDupPair[i];
                // This branch has its own last index: an "ID" record and a "DD" record may both
                // carry index 3 and still mean different candidates.
                if (index != lastDd) {
                    lastDd = index;
                    ddPositions.clear();
                }
                if (middle == "L") {
                    // The breakpoint is at the right end of the left flank, which is the
                    // alignment's end when forward and its start when reversed: a 150-base flank
                    // at 2000 gives 2150 or 2000.
                    const int64_t W = forward ? pos + int64_t(c.seq.size()) : pos;
                    ddPositions[rname][forward ? 1 : 0].push_back(W);
                } else {
                    // The right flank mirrors the left: its breakpoint is its own left end, so 150
                    // bases at 2000 give 2000 forward and 2150 reversed.
                    const int64_t W = forward ? pos : pos + int64_t(c.seq2.size());
                    chooseNearestFlank(c, ddPositions, W, forward, readers, rname);
                }
                break;
            }
            default:
                break;
        }
    }
    // getline's buffer comes from malloc; if nothing was allocated, free accepts the null pointer.
    free(line);
    return status;
}

namespace {

// Quotes and backslashes have no special meaning: "prog -x 'a b'" gives the four words prog, -x,
// 'a and b'. An argument that holds a blank can therefore not be expressed.
std::vector<std::string> commandWords(const std::string& command) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
        size_t j = i;
        while (j < command.size() && command[j] != ' ' && command[j] != '\t') ++j;
        // Trailing blanks leave i and j both at the end, and this test keeps them from adding an
        // empty word.
        if (j > i) words.emplace_back(command, i, j - i);
        i = j;
    }
    return words;
}

// The last line the aligner wrote to its standard error, whole: programs
// end their complaint (or their usage text) with the line that says what
// went wrong, and a clipped piece of a usage text tells a user nothing.
std::string lastErrorLine(const std::string& errPath) {
    // Failing to open or read the file yields an empty string, not an error, since this text only
    // adds detail to a failure already being reported.
    int fd = open(errPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    // Longer lines are kept from their start.
    constexpr off_t kTail = 64 << 10;
    struct stat st;
    std::string tail;
    if (fstat(fd, &st) == 0) {
        const off_t from = std::max<off_t>(st.st_size - kTail, 0);
        tail.resize(size_t(st.st_size - from));
        const ssize_t n = pread(fd, tail.data(), tail.size(), from);
        // The file may give fewer bytes than fstat promised, or none on an error; the text is cut
        // to what was really read.
        tail.resize(n > 0 ? size_t(n) : 0);
    }
    close(fd);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.pop_back();
    // Trailing breaks were removed above, so the last break left stands just before the last line:
    // "usage\nbad option\n" yields "bad option". A carriage return counts as a break too.
    const size_t nl = tail.find_last_of("\r\n");
    return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

// Owns a descriptor and closes it when the scope ends, which covers the throws between the opens
// in spawnAligner. It must not be copied, as both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Removes the run's own scratch files however the step ends.
struct ScratchFiles {
    std::vector<std::string> paths;
    ~ScratchFiles() {
        for (const std::string& p : paths) removeCreatedFile(p);
    }
};

// Up to `limit` bytes from the start of a file the run made.
std::string fileStart(const std::string& path, size_t limit) {
    std::string text(limit, '\0');
    Fd in;
    in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) throw std::runtime_error(errorMessage("Failed to open file %s: %s", path.c_str(), strerror(errno)));
    size_t have = 0;
    // read may return less than was asked for, so it is repeated until the limit or the end of the
    // file; a call interrupted by a signal is tried again.
    while (have < limit) {
        const ssize_t n = read(in.fd, text.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(errorMessage("Failed to read %s: %s\n", path.c_str(), strerror(errno)));
        if (n == 0) break;
        have += size_t(n);
    }
    text.resize(have);
    return text;
}

}  // namespace

namespace {

// How one run of the aligner ended: `outcome` is empty when it exited with
// 0, else "cannot be started: ...", "died of signal N", "exited with status
// N", "did not exit within N s (stopped)"; `lastLine` is then the last
// line of its standard error.
struct AlignerEnd {
    std::string outcome;
    std::string lastLine;
};

// What debug mode shows of the aligner's standard error, from its start.
constexpr size_t kDebugErrorLimit = size_t(1) << 20;

// Throws only for what goes wrong before the child runs, namely an empty command or a file that
// cannot be opened. How the child ended is returned, so each caller can choose its own exception
// type and wording.
AlignerEnd spawnAligner(const std::string& command, const std::string& reference, const std::string& fqPath,
                        const std::string& samPath, const std::string& errPath, bool debug, int timeLimitSeconds) {
    std::vector<std::string> words = commandWords(command);
    if (words.empty()) throw std::runtime_error(errorMessage("Empty aligner command"));
    words.push_back(reference);

    Fd in, out, errFd;
    in.fd = open(fqPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s", fqPath.c_str(), strerror(errno)));
    out.fd = createExclusive(samPath);
    if (out.fd < 0)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s", samPath.c_str(), strerror(errno)));
    // The aligner never writes to our standard error itself: what it says
    // there could hold a secret of the run that the printer would mask.
    errFd.fd = createExclusive(errPath);
    if (errFd.fd < 0)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s", errPath.c_str(), strerror(errno)));

    ChildSpawn spawn;
    spawn.argv = std::move(words);
    spawn.stdinFd = in.fd;
    spawn.stdoutFd = out.fd;
    spawn.stderrFd = errFd.fd;
    spawn.timeLimitSeconds = timeLimitSeconds;
    const ChildEnd child = runChildProcess(spawn);

    // The order of the tests matters: a child that never started has no other result, and one
    // stopped at the time limit is reported as late even if a signal ended it.
    AlignerEnd end;
    if (child.startError)
        end.outcome = std::string("cannot be started: ") + strerror(child.startError);
    else if (child.timedOut)
        end.outcome = "did not exit within " + std::to_string(timeLimitSeconds) + " s (stopped)";
    else if (child.waitError)
        end.outcome = std::string("could not be waited for: ") + strerror(child.waitError);
    else if (child.signal)
        end.outcome = "died of signal " + std::to_string(child.signal);
    else if (child.exitStatus != 0)
        end.outcome = "exited with status " + std::to_string(child.exitStatus);
    if (debug) {
        // All it said, once it has ended, through the printer.
        try {
            printMessageText(fileStart(errPath, kDebugErrorLimit));
        } catch (const std::exception&) {
            // Its last line still comes with a failure below.
        }
    }
    // The line may repeat a URL of the run: it joins the message masked.
    if (!end.outcome.empty()) end.lastLine = redactUrlCredentials(lastErrorLine(errPath));
    // The error file is removed only after both of its readers, the debug print and lastErrorLine,
    // are done with it.
    removeCreatedFile(errPath);
    return end;
}

}  // namespace

void runAligner(const std::string& command, const std::string& reference, const std::string& fqPath,
                const std::string& samPath, const std::string& errPath, bool debug) {
    // Success is judged by the outcome alone: an aligner that exits with 0 passes whatever it
    // wrote to its standard error.
    const AlignerEnd end = spawnAligner(command, reference, fqPath, samPath, errPath, debug, 0);
    // The line goes after the catalogue's text, which a long line would
    // overflow.
    if (!end.outcome.empty())
        throw std::runtime_error(
            errorMessage("Aligner command '%s' %s", shownCommandLine(command).c_str(), end.outcome.c_str()) +
            (end.lastLine.empty() ? "" : ": " + end.lastLine));
}

// Complaints about the command are std::invalid_argument, whereas trouble with the scratch files
// is std::runtime_error, so a caller can tell a bad option from a failing disk.
void checkAlignerCommand(const std::string& algoName, const std::string& command, const std::string& referencePath,
                         const std::string& scratchDir, int timeLimitSeconds) {
    const std::string contract =
        "It must read FASTQ on standard input, take the reference path as its last argument and write SAM on "
        "standard output.";
    const std::string shown = shownCommandLine(command);
    const std::string named = algoName + ": --sv_map_cmd '" + shown + "' ";
    if (commandWords(command).empty()) throw std::invalid_argument(named + "names no program. " + contract);
    std::string fqPath;
    const int fd = createUnique(scratchDir + "/aligner_check_", ".fq", fqPath);
    if (fd < 0) throw std::runtime_error(errorMessage("Failed to open file %s: %s", fqPath.c_str(), strerror(errno)));
    // Nothing is written before the close, so the new file is itself the empty FASTQ input.
    close(fd);
    // Three characters are the length of ".fq"; the .sam and .err names thereby share the unique
    // part made by createUnique.
    const std::string base = fqPath.substr(0, fqPath.size() - 3), samPath = base + ".sam";
    ScratchFiles scratch;
    scratch.paths = {fqPath, samPath};
    // The trial runs before the traversal and would hold it up unseen.
    printMessage("%s: trying --sv_map_cmd '%s' on an empty FASTQ input (at most %d s)\n", algoName.c_str(),
                 shown.c_str(), timeLimitSeconds);
    const AlignerEnd end =
        spawnAligner(command, referencePath, fqPath, samPath, base + ".err", false, timeLimitSeconds);
    if (!end.outcome.empty())
        throw std::invalid_argument(named + end.outcome + " on an empty FASTQ input. " + contract +
                                    (end.lastLine.empty() ? "" : " Its standard error ended with: " + end.lastLine));
    // For no reads an aligner writes at most its header.
    const std::string sam = fileStart(samPath, 1 << 20);
    // Each line is judged by its first character; empty lines pass, and a last line without a
    // newline ends at the text's end. A header cut at the read limit still passes, as the line's
    // start is intact.
    for (size_t at = 0; at < sam.size();) {
        size_t eol = sam.find('\n', at);
        if (eol == std::string::npos) eol = sam.size();
        if (eol > at && sam[at] != '@')
            throw std::invalid_argument(named + "wrote a line that is no SAM header line for an empty FASTQ input (\"" +
                                        sam.substr(at, std::min<size_t>(eol - at, 60)) + "\"). " + contract);
        at = eol + 1;
    }
}

RealignPoints collectRealignPoints(PointTable& table, const std::vector<PMUGroup>& groups, const JoinedSeqs& joined) {
    RealignPoints out;
    for (auto& [contig, list] : table) {
        for (PointMtStruct& p : list) {
            if (!pointActive(p, groups)) continue;
            bool used = false;
            if (!joined.empty()) {
                // The read's texts are built once per point, outside the inner loop, and not at
                // all when there is nothing to compare with.
                const SplitTexts t = readTextsWithSplits(p);
                for (const JoinedSeq& j : joined) {
                    // Both directions are tried because a joined sequence may have been read from
                    // the opposite strand.
                    if (splitPointOverlap(j.text, int(j.split), t.text, int(t.split)) ||
                        splitPointOverlap(j.text, int(j.split), t.reverse, int(t.reverseSplit))) {
                        used = true;
                        break;
                    }
                }
            }
            // A contig gets an entry only with its first unexplained point, so no list in the
            // result is empty.
            if (!used) out[contig].push_back(&p);
        }
    }
    return out;
}

void realignContigs(const ContigRealignment& how, PointTable& table, std::vector<PMUGroup>& groups,
                    ResolveCandidateLists& lists, JoinedSeqs& joined, std::vector<CoverageReader>& readers,
                    SvRecordWriter& writer, FILE* err) {
    RealignPoints points = collectRealignPoints(table, groups, joined);
    const std::string fqPath = how.mapTmpPath + ".fq", samPath = how.mapTmpPath + ".sam";
    ScratchFiles scratch;
    // Both names are listed before the files exist, so a throw at any later step still finds them
    // here.
    scratch.paths = {fqPath, samPath};

    const int fd = createExclusive(fqPath);
    if (fd < 0) throw std::runtime_error(errorMessage("Failed to open file %s: %s", fqPath.c_str(), strerror(errno)));
    FILE* fq = fdopen(fd, "w");
    if (!fq) {
        // close may change errno, so the reason fdopen failed is saved first. Until fdopen
        // succeeds the descriptor is still this function's to close; afterwards it belongs to the
        // stream.
        const int e = errno;
        close(fd);
        throw std::runtime_error(errorMessage("Failed to open file %s: %s", fqPath.c_str(), strerror(e)));
    }
    ClipContigHits hits;
    writeSingleCandidates(lists.inversionSingle, fq, "IS");
    writePairCandidates(lists.inversionPair, fq, "ID");
    writeSingleCandidates(lists.delDupSingle, fq, "DS");
    writePairCandidates(lists.delDupPair, fq, "DD");
    // hits[contig] creates a row for every collected contig, even one whose clips all fail the
    // limits, so writeClipHitRecords finds each of them.
    for (const auto& [contig, vec] : points)
        writeClipSequences(vec, contig, groups, table, hits[contig], fq, how.limits);
    // The prints above are not checked one by one and may still sit in the stream's buffer. The
    // file must be closed, and its errors seen, before the aligner opens it, or it could work on a
    // shortened input.
    if (const int err = closeWritten(fq))
        throw std::runtime_error(errorMessage("Failed to close file %s: %s", fqPath.c_str(), strerror(err)));

    runAligner(how.command, how.reference, fqPath, samPath, how.mapTmpPath + ".err", how.debug);
    // The read-back takes a file it cannot open for one without records;
    // here that would drop every realigned record without a word.
    if (access(samPath.c_str(), R_OK) != 0)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s", samPath.c_str(), strerror(errno)));
    // Candidates may already have been moved by the lines before the malformed one, so the lists
    // are not as they were before the call even though no record is written.
    if (loadContigAlignments(samPath, points, readers, hits, lists, how.maxSpan, err) != 0) return;

    writer.writeInversionCandidates(lists.inversionSingle, "INV", how.minSize, how.maxSize);
    writer.writeInversionCandidates(lists.inversionPair, "INV", how.minSize, how.maxSize);
    writer.writeDelDupCandidates(lists.delDupSingle, how.minSize, how.maxSize);
    writer.writeDelDupCandidates(lists.delDupPair, how.minSize, how.maxSize);
    // This comes after the read-back has filled `hits`, and it alone changes `groups` and `joined`
    // here: placed points are retired and their reads added for the caller's later use.
    writeClipHitRecords(points, hits, writer, groups, joined, how.writeOther, how.minSize, how.maxSize, err);
}
