/*
 * Writes reference blocks and variant records to a VCF output while holding back one pending
 * block, so that blocks cut at a shard seam can be joined before they reach the file. Each
 * appended part first has the leading records that the pending block covers skipped, then its head
 * block is joined with the pending block, its records are copied, and its tail block becomes the
 * new pending block. A change of contig, or a call without a part, writes out what is pending and
 * closes the contig's index. Merging a partial file rebuilds such parts from its index and its
 * "#FGQB" lines and sends them down the same path. Blocks are half-open, 0-based ranges, and one
 * with start equal to end holds no positions but still marks a place.
 */
#include "readdata/vcf/GVCFWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// A block record carries exactly one sample column; its name never reaches
// the output (the header names the sample).
const std::string kBlockSample = "S";

// Makes b empty at `at`: no band, no positions, lists emptied.
void emptyAt(GQBlock& b, uint32_t at) {
    b.bandLow = b.bandHigh = -1;
    b.start = b.end = at;
    b.minPL.clear();
    b.GQs.clear();
    b.DPs.clear();
    b.bases.clear();
}

bool holdsPositions(const GQBlock& b) { return b.start < b.end; }

// b2 takes b1's bands, range and lists; b1 becomes empty at b2's old end.
void moveBlock(GQBlock& b1, GQBlock& b2) {
    // Kept before b2.end is overwritten: the emptied b1 has to stand where b2 used to end, because
    // later comparisons use the place of an empty block.
    uint32_t e2 = b2.end;
    b2.bandLow = b1.bandLow;
    b2.bandHigh = b1.bandHigh;
    b2.start = b1.start;
    b2.end = b1.end;
    std::swap(b2.minPL, b1.minPL);
    std::swap(b2.GQs, b1.GQs);
    std::swap(b2.DPs, b1.DPs);
    std::swap(b2.bases, b1.bases);
    emptyAt(b1, e2);
}

// Cuts a block that holds positions to end at `at` (start <= at <= end).
void cutAt(GQBlock& b, uint32_t at) {
    // The difference is unsigned, so a cut before the start would wrap to a huge size. A block
    // 100..200 cut at 150 keeps its first 50 entries.
    size_t n = at - b.start;
    b.GQs.resize(n, 0);
    b.DPs.resize(n, 0);
    b.bases.resize(n, 0);
    b.end = at;
}

// Drops the first n positions of a block.
void dropFront(GQBlock& b, uint32_t n) {
    // The clamp covers lists shorter than the range they belong to. minPL stays whole, because it
    // is a minimum over the block and cannot be recomputed for the positions that remain.
    auto drop = [n](auto& v) { v.erase(v.begin(), v.begin() + std::min<size_t>(n, v.size())); };
    drop(b.GQs);
    drop(b.DPs);
    drop(b.bases);
    b.start += n;
}

// Splits `line` (its trailing newline and carriage returns removed) at tabs
// into at most `max` fields; the last field keeps the rest of the line.
int splitFields(std::string_view line, std::string_view* fields, int max) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    int n = 0;
    size_t at = 0;
    while (n < max) {
        size_t tab = line.find('\t', at);
        // Once only one slot is left, the rest of the line goes there with its tabs. With max 10
        // on a record line, fields[9] is everything from the first sample column on.
        if (tab == std::string_view::npos || n == max - 1) {
            fields[n++] = line.substr(at);
            break;
        }
        fields[n++] = line.substr(at, tab - at);
        at = tab + 1;
    }
    return n;
}

// A count, quality or position of a reference block: decimal digits only,
// from 0 to 2^31 - 1 (a negative depth or likelihood is damage).
bool readBlockNumber(std::string_view text, int32_t& v) {
    long long x = 0;
    // The number is parsed into 64 bits and checked before the cast, so a value past INT32_MAX is
    // refused rather than wrapped.
    if (!readWholeNumber(text.data(), text.size(), x) || x < 0 || x > INT32_MAX) return false;
    v = (int32_t)x;
    return true;
}

// The value of an "END=" key at the start of INFO or after a ';': 1 with it
// in `end`, 0 without one, -1 when its value is no position.
int findEnd(std::string_view info, uint32_t& end) {
    // A match inside another key, such as "XEND=5", has neither a ';' nor the start of INFO before
    // it, so the search moves on past it.
    for (size_t k = info.find("END="); k != std::string_view::npos; k = info.find("END=", k + 4)) {
        if (k == 0 || info[k - 1] == ';') {
            int32_t v = 0;
            if (!readBlockNumber(info.substr(k + 4, info.find(';', k + 4) - (k + 4)), v)) return -1;
            // END is 1-based and inclusive, which is the same number as a 0-based exclusive end,
            // so it is taken unchanged.
            end = uint32_t(v);
            return 1;
        }
    }
    return 0;
}

// Empty items are kept: "a::b" gives three entries and an empty string gives one. parseGQBlock
// relies on this to compare the number of keys with the number of values.
std::vector<std::string_view> splitColons(std::string_view s) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        size_t c = s.find(':', at);
        out.push_back(s.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
        if (c == std::string_view::npos) return out;
        at = c + 1;
    }
}

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    // A start beyond the end is a third state besides full and empty: the block waits at its start
    // for a variant that reaches there. These branches treat such a block on either side before
    // the ordinary comparisons below.
    if (s2 > e2) {
        if (s1 > e1) {
            if (e2 <= e1 || s2 <= s1) moveBlock(b1, b2);
        } else if (e2 < s1) {
            moveBlock(b1, b2);
        } else if (e2 > e1) {
            // b2 waits beyond b1: nothing joins.
        } else {
            cutAt(b1, e2);
        }
        return;
    }
    if (s1 > e1) {
        if (e2 <= s1)
            moveBlock(b1, b2);
        else if (s2 <= s1)
            dropFront(b2, s1 - s2);
        return;
    }
    // b2 ends before b1 begins, so b2 is replaced by b1, which stays open for the next join.
    if (e2 <= s1) {
        moveBlock(b1, b2);
    } else if (e2 <= e1) {
        // b2 ends inside b1, so b1's values win and b1 is shortened to that end. With b1 at
        // 100..200 and b2 at 150..180, b2 becomes 100..180 and b1 is left empty at 180.
        cutAt(b1, e2);
        moveBlock(b1, b2);
    } else if (s2 > e1) {
        // A gap between the two: nothing joins.
    } else if (b1.bandLow != b2.bandLow) {
        // Different bands cannot share a record, so both blocks stay and b2 gives up the overlap.
        // Blocks that merely touch lose nothing, since e1 - s2 is then 0.
        dropFront(b2, e1 - s2);
    } else {
        // In the overlap b1's entries are kept and only b2's entries from e1 on are appended. With
        // b1 at 100..150 and b2 at 140..200, from is 10 and 50 entries are added, giving 100..200.
        size_t from = e1 - s2;
        b1.GQs.insert(b1.GQs.end(), b2.GQs.begin() + std::min(from, b2.GQs.size()), b2.GQs.end());
        b1.DPs.insert(b1.DPs.end(), b2.DPs.begin() + std::min(from, b2.DPs.size()), b2.DPs.end());
        b1.bases.insert(b1.bases.end(), b2.bases.begin() + std::min(from, b2.bases.size()), b2.bases.end());
        if (b1.minPL.size() != b2.minPL.size())
            throw std::runtime_error(errorMessage("Cannot join reference blocks of %d and %d genotypes at %u\n",
                                                  (int)b1.minPL.size(), (int)b2.minPL.size(), e1 + 1));
        // The joined block reports the lowest likelihood per genotype over all its positions, so
        // the two minima combine entry by entry; this needs lists of equal length.
        for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
        b1.end = e2;
        // The joined block may still grow with the next part, so it goes to b2 and nothing final
        // is left in b1.
        moveBlock(b1, b2);
    }
}

bool parseGQBlock(GQBlock& gqblk, const char* keys, const char* vals) {
    std::vector<std::string_view> k = splitColons(keys), v = splitColons(vals);
    if (k.size() != v.size()) return false;
    // The caller must have set start and end already; the lists are sized from them.
    size_t n = gqblk.end - gqblk.start;
    gqblk.DPs.clear();
    gqblk.GQs.clear();
    for (size_t i = 0; i < k.size(); ++i) {
        int32_t x;
        if (k[i] == "DP") {
            if (!readBlockNumber(v[i], x)) return false;
            // The record gives one depth for the whole range, so each position gets that same
            // value. GQ is treated likewise below.
            gqblk.DPs.assign(n, x);
        } else if (k[i] == "GQ") {
            if (!readBlockNumber(v[i], x)) return false;
            gqblk.GQs.assign(n, x);
        } else if (k[i] == "PL") {
            gqblk.minPL.clear();
            std::string_view list = v[i];
            size_t at = 0;
            for (;;) {
                size_t c = list.find(',', at);
                if (!readBlockNumber(list.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at), x))
                    return false;
                gqblk.minPL.push_back(x);
                if (c == std::string_view::npos) break;
                at = c + 1;
            }
        }
    }
    // A block without positions fails here as well, because assigning zero entries leaves both
    // lists empty.
    if (gqblk.DPs.empty() || gqblk.GQs.empty()) return false;
    gqblk.bases.assign(n, '.');
    // mergeGQBlock compares bandLow alone, so a block read from text joins another one only where
    // that block's lower bound equals this GQ.
    gqblk.bandLow = gqblk.bandHigh = gqblk.GQs[0];
    return true;
}

GVCFWriter::GVCFWriter(const std::string& n, const GenomeIndex::Param& p) : VCFWriter(n, p) {}

GVCFWriter::~GVCFWriter() = default;

VCFWriter* GVCFWriter::clone() {
    auto* w = new GVCFWriter(name, param);
    w->isClone = true;
    // The clone gets plain pointers to this writer's output handle and index, so this writer has
    // to outlive it.
    w->proto = out.get();
    w->index = index;
    return w;
}

void GVCFWriter::writeBlock(GQBlock& blk, int mode) {
    bool ok = true;
    if (mode == 0) {
        if (holdsPositions(blk)) {
            GENOME_INDEX_ASSERT(ci != nullptr && "a reference block outside a contig");
            // Reused between calls on the same thread, so its storage is not allocated anew for
            // each block.
            thread_local std::string line;
            line.clear();
            VCFRecord rec = blk.toRecord(ci->name, kBlockSample);
            rec.appendText(line, std::vector<std::string>{kBlockSample});
            ok = out->write(line.data(), line.size()) == (ssize_t)line.size() && out->error() == 0;
            // Indexed after the write, so that position() is the offset behind the record just
            // written.
            if (ok) ci->add(blk.start, blk.end, position());
        }
    } else {
        GENOME_INDEX_ASSERT(ci != nullptr && "a block line outside a contig");
        ok = blk.writeFGQB(out.get(), ci->name.c_str());
        // Restarting the range here keeps the block line in front of the contig's indexed records,
        // where the merge of partial files expects to read it.
        if (ok && mode < 0) ci->init(position());
    }
    if (!ok)
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
    blk.reset();
}

void GVCFWriter::merge(VCFWriter::Result* r, IOHandle* src) {
    auto* g = dynamic_cast<Result*>(r);
    GenomeIndex::ContigIndex* tci = g ? g->ci.get() : nullptr;
    // Reached when the contig changes, when the first part arrives and no contig is open yet, and
    // at the final flush, where tci is null.
    if (!(tci && ci && tci->name == ci->name)) {
        // Contig change or final flush.
        bool keepTrailing = !tci && param.uncompacted;
        // At the final flush of a partial output the pending block is held until the contig is
        // finished, and then closes the file as a "#FGQB" line.
        if (!keepTrailing) {
            // A partial output whose contig has not written its first block
            // yet writes the pending block as that contig's leading line, so
            // that joining the partial files can still extend it from the
            // left.
            if (tci && param.uncompacted && leadBlockPending && ci && holdsPositions(block))
                writeBlock(block, -1);
            else
                writeBlock(block, 0);
        }
        if (ci) {
            // A contig without records leaves no entry in a complete output. A partial output
            // keeps it, since its region may be held in block lines alone.
            if (ci->count <= 0 && !param.uncompacted) {
                ci.reset();
            } else {
                ci->finish();
                // The trailing block line names the contig it closes.
                if (keepTrailing) writeBlock(block, 1);
                // Ownership passes to the index only now, because writeBlock above still needs ci
                // for the contig's name.
                index->addContigIndex(ci.release());
            }
        }
        // Positions start over on the next contig, so the old place must not take part in its
        // first join.
        emptyAt(block, 0);
        if (!tci) return;
        ci.reset(index->newContigIndex(tci->name.c_str()));
        ci->init(position());
        leadBlockPending = param.uncompacted;
    }

    GQBlock& head = g->headBlock;
    // A pending block that does not exist (a partial file without "#FGQB"
    // lines left it empty at the largest position) covers nothing: every
    // record of the part is new, none may be taken for a repeat.
    const bool pendingExists = !(block.start == UINT32_MAX && block.end == UINT32_MAX);
    // Repeats are possible only if the pending block reaches the head's end. With the pending
    // block at 100..250 and an empty head at 200, the part's records from 200 on may already be
    // covered.
    if (tci->count > 0 && pendingExists && (block.start >= head.end || block.end >= head.end)) scanSeam(head, src, tci);

    mergeGQBlock(block, head);
    if (holdsPositions(block)) {
        writeBlock(block, leadBlockPending ? -1 : 0);
        leadBlockPending = false;
    }
    // After the join, block held what was final and head what may still grow. The swap makes the
    // growing block pending again, ready to meet the tail.
    std::swap(block, head);

    mergeGQBlock(block, g->tailBlock);
    if (holdsPositions(block)) {
        writeBlock(block, leadBlockPending ? -1 : 0);
        leadBlockPending = false;
        // The part's records lie between its head and its tail, so the block before them must be
        // written first and the tail must wait until after the copy.
        if (tci->count > 0) copy(src, tci);
    } else if (tci->count > 0) {
        if (leadBlockPending) {
            // Nothing is left to write as a block, but a partial output needs the contig's opening
            // line before its records, even if that line holds no positions.
            writeBlock(block, -1);
            leadBlockPending = false;
        }
        copy(src, tci);
    }
    std::swap(block, g->tailBlock);
}

// Reads the part's records from its start and takes in those the pending block P covers,
// shortening, extending or replacing blocks on the way. It stops at the first record that is new,
// or as soon as head holds positions, and then moves the part's indexed range past what was
// consumed.
void GVCFWriter::scanSeam(GQBlock& head, IOHandle* src, GenomeIndex::ContigIndex* tci) {
    // The pending block already covers the head.
    emptyAt(head, head.end);
    auto readFailed = [&]() {
        return std::runtime_error(
            errorMessage("%s: Failed to read from temp file, %s\n", name.c_str(), src->strerror()));
    };
    if (src->seek(tci->startOffset, SEEK_SET) < 0) throw readFailed();
    long noted = tci->startOffset;
    int consumed = 0;
    std::vector<char> buf(65536);
    std::string line;
    GQBlock& P = block;
    // Builds a block over [from, to) out of a record's columns; the range may differ from the
    // record's own, which is how an overlapping block is trimmed.
    auto parseOver = [&](GQBlock& into, std::string_view* f, int nf, uint32_t from, uint32_t to) {
        if (nf < 10)
            throw std::runtime_error(errorMessage("%s: Reference block without a sample column in %s at %s:%u\n",
                                                  name.c_str(), path.c_str(), tci->name.c_str(), from + 1));
        into.start = from;
        into.end = to;
        std::string keys(f[8]), vals(f[9]);
        if (!parseGQBlock(into, keys.c_str(), vals.c_str()))
            throw std::runtime_error(errorMessage("%s: Invalid reference block in %s at %s:%u\n", name.c_str(),
                                                  path.c_str(), tci->name.c_str(), from + 1));
    };
    for (;;) {
        int rc = readLine(src, line, buf);
        if (rc < 0) throw readFailed();
        if (rc == 0) break;
        std::string_view f[10];
        int nf = splitFields(line, f, 10);
        bool consume = false;
        if (nf > 3) {
            // A line of another contig ends the scan without moving noted, so it is not skipped.
            if (f[0] != tci->name) break;
            int32_t pos1 = 0;
            if (!readBlockNumber(f[1], pos1) || pos1 < 1)
                throw std::runtime_error(errorMessage("%s: Invalid POS %s in %s on contig %s\n", name.c_str(),
                                                      escapeControlChars(f[1]).c_str(), path.c_str(),
                                                      tci->name.c_str()));
            uint32_t s = (uint32_t)pos1 - 1;
            // The REF length gives the end unless INFO has an END, which findEnd then puts in e.
            // POS 101 with END=150 gives s = 100 and e = 150.
            uint32_t e = s + (uint32_t)f[3].size();
            const int endFound = nf > 7 ? findEnd(f[7], e) : 0;
            if (endFound < 0)
                throw std::runtime_error(errorMessage("%s: Invalid END in %s at %s:%u\n", name.c_str(), path.c_str(),
                                                      tci->name.c_str(), s + 1));
            const bool hasEND = endFound > 0;
            emptyAt(head, s);
            uint32_t Ps = P.start, Pe = P.end;
            if (s < Ps && Ps <= Pe) {
                if (e <= Pe) {
                    consume = true;
                } else if (!hasEND) {
                    // A variant that starts before P and reaches past it stretches P to the
                    // variant's end, repeating P's last quality and depth for the added positions.
                    if (Ps < Pe) {
                        P.bases.resize(e - Ps, '.');
                        P.GQs.resize(e - Ps, P.GQs.empty() ? 0 : P.GQs.back());
                        P.DPs.resize(e - Ps, P.DPs.empty() ? 0 : P.DPs.back());
                        P.end = e;
                    }
                    consume = true;
                } else if (Ps == Pe) {
                    // P holds no positions, so the part of the reference block from P's place on
                    // becomes the new head.
                    parseOver(head, f, nf, Ps, e);
                    consume = true;
                } else {
                    GQBlock tail;
                    // Only the stretch behind P is new. With P at 100..200 and a record over
                    // 50..260, 60 entries are appended and P ends at 260.
                    parseOver(tail, f, nf, Pe, e);
                    P.bases.insert(P.bases.end(), tail.bases.begin(), tail.bases.end());
                    P.GQs.insert(P.GQs.end(), tail.GQs.begin(), tail.GQs.end());
                    P.DPs.insert(P.DPs.end(), tail.DPs.begin(), tail.DPs.end());
                    P.end = e;
                    emptyAt(head, head.start);
                    consume = true;
                }
            } else if (s < Ps) {
                // P waits behind a variant that ends at Ps.
                if (e <= Ps) {
                    consume = true;
                } else if (!hasEND) {
                    // The variant reaches beyond the place where P waits, so the record is kept
                    // and the head is left empty at that place.
                    emptyAt(head, Ps);
                    break;
                } else {
                    // With P waiting at 120, a block over 100..150 becomes a head over 120..150.
                    parseOver(head, f, nf, Ps, e);
                    consume = true;
                }
            } else if (s < Pe) {
                // The record starts inside P and is kept, so P gives way from there on: P at
                // 100..200 and a record at 150 leave P with 50 positions.
                cutAt(P, s);
                break;
            } else if (hasEND && Ps >= Pe && s > Ps) {
                // P is empty or waiting and the block starts later, so the head is made to begin
                // at P's place and no gap stays between them.
                parseOver(head, f, nf, Ps, e);
                consume = true;
            } else {
                break;
            }
            // parseOver fills the bases with '.', so the base at the head's start is taken from P
            // where P has one.
            if (consume && holdsPositions(head) && !head.bases.empty())
                head.bases[0] = P.bases.empty() ? '.' : P.bases[0];
            if (consume) ++consumed;
        }
        // Marks the end of the last line taken; breaking out above leaves this at the start of the
        // record that stays.
        noted = src->seek(0, SEEK_CUR);
        if (holdsPositions(head)) break;
    }
    if (src->seek(noted, SEEK_SET) < 0) throw readFailed();
    // The copy that follows must start behind the consumed records, so the index range and the
    // record count are corrected together.
    tci->skipRecords(consumed, noted);
}

void GVCFWriter::merge(const char* partial) {
    // A zero position means nothing has been written yet, so this file's header becomes the
    // output's header.
    int64_t o = position();
    std::unique_ptr<GenomeIndex> pidx(openGenomeIndex(partial, param));
    if (!pidx->load(partial))
        throw std::runtime_error(errorMessage("%s: Failed to load index for file %s\n", name.c_str(), partial));
    std::unique_ptr<IOHandle> src(out->open(partial, "r"));
    if (!src)
        throw std::runtime_error(
            errorMessage("%s: Failed to open file %s, %s\n", name.c_str(), partial, strerror(errno)));
    auto readFailed = [&]() {
        return std::runtime_error(
            errorMessage("%s: Failed to read from file %s, %s\n", name.c_str(), partial, src->strerror()));
    };
    auto invalidLine = [&]() {
        return std::runtime_error(errorMessage("%s: Invalid FGQB line format in file %s\n", name.c_str(), partial));
    };
    auto disagree = [&](const std::string& contig) {
        return std::runtime_error(errorMessage("%s: Index and block lines of file %s disagree on contig %s\n",
                                               name.c_str(), partial, contig.c_str()));
    };

    // The header: every '#' line before the first record or block line, but
    // the partial file's record of its run.
    std::vector<char> buf(65536);
    std::string line, header;
    long p = src->seek(0, SEEK_CUR);
    for (;;) {
        int rc = readLine(src.get(), line, buf);
        if (rc < 0) throw readFailed();
        if (rc == 0 || line[0] != '#' || line.compare(0, 6, "#FGQB\t") == 0) break;
        if (!isPartialRecordLine(line)) header += line;
        // Remembers where the next line starts, so that the first line past the header can be read
        // again, either as a block line or as a record.
        p = src->seek(0, SEEK_CUR);
    }
    if (src->seek(p, SEEK_SET) < 0) throw readFailed();

    GQBlock lead;
    char leadName[1024];
    if (!lead.readFGQB(src.get(), leadName, sizeof leadName)) throw invalidLine();
    long afterLead = src->seek(0, SEEK_CUR);
    std::string pendingName = leadName;
    // A partial file without indexed records adds nothing, unless its
    // region is held in "#FGQB" lines (one reference block throughout).
    if (pidx->total == 0 && o != 0 && pendingName.empty()) return;
    // While nothing is indexed and no contig is open, the writer takes over a clone of the partial
    // file's index in place of its own.
    if (index->total == 0 && !ci) {
        std::unique_ptr<GenomeIndex> replacement(pidx->clone());
        ownedIndex = std::move(replacement);
        index = ownedIndex.get();
    }
    if (o == 0 && out->write(header.data(), header.size()) != (ssize_t)header.size())
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));

    Result res;
    char tailName[1024];
    std::vector<Contig> order = pidx->contigs;
    for (const Contig& c : order) {
        GenomeIndex::ContigIndex* tci = pidx->getContigIndex(c.name);
        if (!tci) continue;
        // Gives the contig index back on each way out of the loop body, including continue and
        // exceptions.
        GenomeIndex::ContigIndexRelease release{pidx.get(), tci};
        if (!pendingName.empty() && pendingName != tci->name) {
            // The next block line belongs to a later contig: this one holds
            // nothing.
            if (tci->count != 0) throw disagree(tci->name);
            continue;
        }
        bool tookLead = !pendingName.empty();
        if (tookLead) {
            std::swap(res.headBlock, lead);
            pendingName.clear();
        } else {
            emptyAt(res.headBlock, 0);
        }
        emptyAt(res.tailBlock, 0);
        if (tci->endOffset < tci->startOffset || p >= tci->endOffset) {
            // No records: the contig's one block stays pending.
            if (tci->count != 0) throw disagree(tci->name);
            // A contig with a single block has nothing after it yet, so the block goes in as the
            // tail, which stays open for the next file.
            std::swap(res.headBlock, res.tailBlock);
            // The block line after the lead may still belong to this contig
            // (an index that keeps no offsets for an empty contig cannot
            // point at it), or it is the next contig's lead.
            if (tookLead) {
                if (src->seek(afterLead, SEEK_SET) < 0) throw readFailed();
                GQBlock next;
                if (!next.readFGQB(src.get(), tailName, sizeof tailName)) throw invalidLine();
                if (tci->name == tailName) {
                    // A second line for the same contig shows that the first was its head after
                    // all, so the two change places.
                    std::swap(res.headBlock, res.tailBlock);
                    std::swap(res.tailBlock, next);
                } else if (tailName[0]) {
                    std::swap(lead, next);
                    pendingName = tailName;
                    afterLead = src->seek(0, SEEK_CUR);
                }
            }
        } else {
            if (src->seek(tci->endOffset, SEEK_SET) < 0) throw readFailed();
            if (!res.tailBlock.readFGQB(src.get(), tailName, sizeof tailName)) throw invalidLine();
            p = tci->endOffset;
            // The line after the records already opens the next contig. It is kept as that
            // contig's lead, and this contig has no tail.
            if (tailName[0] && tci->name != tailName) {
                std::swap(lead, res.tailBlock);
                pendingName = tailName;
                afterLead = src->seek(0, SEEK_CUR);
                // The largest position marks a tail that does not exist; the next merge recognises
                // it and skips the seam scan.
                emptyAt(res.tailBlock, UINT32_MAX);
            } else if (!tailName[0]) {
                emptyAt(res.tailBlock, UINT32_MAX);
            }
        }
        // Declared after release, so it is destroyed first, before the contig index goes back to
        // pidx.
        Result::Lend lend(res, tci);
        // The last contig's tail stays pending afterwards, so that the next partial file can
        // extend it or the final flush can write it.
        merge(&res, src.get());
    }
}
