#include "algo/sv/Bndweave.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "algo/DataReader.h"
#include "algo/ReferenceVcf.h"
#include "algo/VcfFields.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/index/IndexNames.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

const char kBndweaveUsage[] =
    "Usage for %s:\n  olvex -r reference.fasta [olvex_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Records are read in windows of this many bases, each record by the window
// it starts in.
constexpr uint32_t kWindow = 1000;

// The code of each byte among "=ACMGRSVTWYHKDBN"; every other byte is 0, so
// it complements to '='.
struct BaseCodes {
    unsigned char code[256] = {};
    constexpr BaseCodes() {
        const char* bases = "=ACMGRSVTWYHKDBN";
        for (int i = 0; i < 16; ++i) code[static_cast<unsigned char>(bases[i])] = static_cast<unsigned char>(i);
    }
};
constexpr BaseCodes kCodes;
constexpr char kComplement[] = "=TGKCYWBASRDMHVN";

char complement(char c) { return kComplement[kCodes.code[static_cast<unsigned char>(c)]]; }

bool isBreakendAllele(std::string_view a) { return a.size() >= 2 && (a.front() == '.' || a.back() == '.'); }

std::string_view fieldText(const char* p, int32_t n) { return {p, static_cast<size_t>(n)}; }

// The comma-separated items of a value.
std::vector<std::string_view> splitCommas(std::string_view text) {
    std::vector<std::string_view> items;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        items.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return items;
}

bool consumesQuery(char op) { return op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X'; }
bool consumesReference(char op) { return op == 'M' || op == 'D' || op == 'N' || op == '=' || op == 'X'; }

// The operations of a SAM cigar text; false for a text that is not one.
bool parseCigar(std::string_view text, std::vector<std::pair<int64_t, char>>& ops) {
    ops.clear();
    int64_t n = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (c - '0');
            if (n > INT32_MAX) return false;
            digits = true;
        } else if (digits && strchr("MIDNSHP=XB", c)) {
            ops.emplace_back(n, c);
            n = 0;
            digits = false;
        } else {
            return false;
        }
    }
    return !digits;
}

// Partial-match table of `pattern`: fail[i] is the length of the longest
// proper border of pattern[0, i].
void buildPartialMatch(const std::string& pattern, std::vector<int>& fail) {
    fail.assign(pattern.size(), 0);
    for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        fail[i] = static_cast<int>(k);
    }
}

// Length of the k-mers that pick the candidate mates of a seed. They are
// hashed into buckets, about 64 per breakend (a shared bucket only adds
// candidates, which the search then rejects).
constexpr int kKmer = 12;

int bucketBitsFor(size_t breakends) {
    int bits = 12;
    while (bits < 22 && (size_t(1) << bits) < breakends * 64) ++bits;
    return bits;
}

// The 2-bit code of A, C, G and T; -1 for any other byte.
struct AcgtCodes {
    signed char code[256] = {};
    constexpr AcgtCodes() {
        for (signed char& c : code) c = -1;
        const char* acgt = "ACGT";
        for (int i = 0; i < 4; ++i) code[static_cast<unsigned char>(acgt[i])] = static_cast<signed char>(i);
    }
};
constexpr AcgtCodes kAcgt;

// The buckets of the k-mers of `seq` made of A, C, G and T only, each at
// the position it ends at (-1 where the k-mer holds another byte).
void kmerCodes(const std::string& seq, int bucketBits, std::vector<int>& codes) {
    codes.assign(seq.size(), -1);
    uint32_t code = 0;
    int run = 0;
    for (size_t i = 0; i < seq.size(); ++i) {
        const int b = kAcgt.code[static_cast<unsigned char>(seq[i])];
        run = b < 0 ? 0 : run + 1;
        code = ((code << 2) | uint32_t(b < 0 ? 0 : b)) & ((1u << (2 * kKmer)) - 1);
        if (run >= kKmer) codes[i] = int((code * 2654435761u) >> (32 - bucketBits));
    }
}

}  // namespace

// ---- breakends ----

bool Bndweave::Breakend::operator<(const Breakend& o) const {
    if (const int c = contig.compare(o.contig)) return c < 0;
    if (pos != o.pos) return pos < o.pos;
    if (end != o.end) return end < o.end;
    return allele_index < o.allele_index;
}

int Bndweave::Breakend::refOffset(int a) const {
    std::vector<std::pair<int64_t, char>> ops;
    parseCigar(cigar, ops);  // checked when loaded
    int64_t sum = 0, left = a;
    auto walk = [&](const std::pair<int64_t, char>& op) {
        const auto [length, code] = op;
        if (consumesQuery(code) && length > left) {
            if (consumesReference(code)) sum += left;
            return false;
        }
        if (consumesQuery(code)) left -= length;
        if (consumesReference(code)) sum += length;
        return true;
    };
    // The first operation (last for dir 1) is the junction's own side.
    if (dir == 0) {
        for (size_t i = 1; i < ops.size(); ++i)
            if (!walk(ops[i])) break;
        return static_cast<int>(sum);
    }
    for (size_t i = ops.size() >= 2 ? ops.size() - 1 : 0; i-- > 0;)
        if (!walk(ops[i])) break;
    return static_cast<int>(-sum);
}

std::string Bndweave::reverseComplement(const std::string& bases) {
    std::string out(bases.size(), '=');
    for (size_t i = 0; i < bases.size(); ++i) out[bases.size() - 1 - i] = complement(bases[i]);
    return out;
}

bool Bndweave::beginsWithRepeat(const std::string& hap) const {
    const int64_t length = static_cast<int64_t>(hap.size());
    if (repeat_min_copies <= 0 || repeat_max_unit <= 0) return false;
    const int64_t maxUnit = std::min(repeat_max_unit, length / repeat_min_copies);
    for (int64_t u = 1; u <= maxUnit; ++u) {
        const int64_t limit = std::min(length, std::max(repeat_min_copies * u, repeat_min_span));
        int64_t copies = 1;
        for (int64_t at = u; at < limit; at += u) {
            const int64_t n = std::min(u, length - at);
            if (hap.compare(size_t(at), size_t(n), hap, 0, size_t(n)) != 0) break;
            ++copies;
        }
        if (copies >= repeat_min_copies && u * copies >= repeat_min_span) return true;
    }
    return false;
}

// ---- the algo ----

Bndweave::Bndweave(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    modeMask = modeBit(TRAVERSAL_MODE);
    AlgoOptions options;
    options.text("vcf", inputPath_, "Input VCF file").letter('v').readsFile();
    // A record without AD has support -1: a minimum of -1 takes it.
    options.integer("min_support", min_support)
        .kind(NumberKind::own("a least number of supporting calls, -1 for every caller", -1, INT32_MAX))
        .invalidText(": Invalid min_support value ")
        .integer("min_match", min_match)
        .kind(NumberKind::length())  // a negative seed would read before the haplotypes
        .invalidText(": Invalid min_match value ")
        .integer("max_insertion", max_insertion)
        .kind(NumberKind::length())
        .invalidText(": Invalid max_insertion value ")
        .integer("max_overlap", max_overlap)
        .kind(NumberKind::length())
        .invalidText(": Invalid max_overlap value ")
        .flag("dump_matches", dump_matches)
        .usage(kBndweaveUsage)
        .outputs(1, -1);
    if (!options.parse(*this, argc, argv)) return;
    outputPath_ = options.args().front();
    // Only the first positional word is an output; the others are ignored.
    outputPaths.assign(1, outputPath_);
    if (!ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    if (const int err = outputCreatable(outputPath_))
        throw std::invalid_argument(name + ": cannot open file " + outputPath_ + ", " + strerror(err));
}

Bndweave::~Bndweave() = default;

void Bndweave::open() { Algo::open(); }

void Bndweave::close() {
    load();
    solve();
    save();
}

void Bndweave::accumulate(const Shard*, Algo::Result* result) { delete result; }

class Bndweave::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Bndweave* algo) : Algo::Engine(ctx, algo) {}
    // Reads are released as soon as they arrive: the algo reads none.
    void step(uint32_t, uint32_t to) override { needFrom = to; }
    Algo::Result* stop() override { return nullptr; }
};

Algo::Engine* Bndweave::newEngine(AlgoContext* threadCtx, int) { return new Engine(threadCtx, this); }

namespace {

// Every record of `cache` once, contig by contig in the file's order, the
// records of each contig in file order. `reader` reads them (a copy of
// `cache` checked against the reference).
template <class Fn>
void forEachRecord(VCFCache& cache, VCFCache& reader, const FastaReference& reference, Fn&& fn) {
    std::vector<Contig> refContigs;
    std::map<std::string, int> refByName;
    reference.getContigs(&refContigs, &refByName);
    std::vector<const VCFCache::Event*> events;
    for (const Contig& contig : cache.getContigs()) {
        const auto at = refByName.find(contig.name);
        if (at == refByName.end()) continue;  // holds no records: checkContigs refused the others
        const uint32_t length = static_cast<uint32_t>(refContigs[size_t(at->second)].length);
        reader.setContig(contig.name);
        for (uint32_t from = 0; from < length; from += kWindow) {
            const uint32_t to = std::min(length, from + kWindow);
            reader.advance(from, to);
            events.clear();
            reader.query(from, to, events);
            for (const VCFCache::Event* ev : events)
                if (uint32_t(ev->start) >= from && uint32_t(ev->start) < to) fn(contig, *ev);
        }
    }
}

// A mated breakend allele ("t[p[", "t]p]", "]p]t", "[p[t") names its
// mate's position p as CONTIG:POS, checked as the record's own position is
// (the shared breakend reader: the contig one of the reference's, POS from
// 1 to its length). Alleles without brackets are not looked at.
void checkMateAllele(const VCFCache& reader, const VCFCache::Event& ev, std::string_view allele,
                     const std::vector<Contig>& refContigs, const std::map<std::string, int>& refByName) {
    VcfBreakend mate;
    readVcfBreakendAlt(
        DataPlace(reader, ev), allele,
        [&](std::string_view contig) -> long long {
            const auto at = refByName.find(std::string(contig));
            return at == refByName.end() ? -1 : refContigs[size_t(at->second)].length;
        },
        mate);
}

// The input opened, its contigs checked against the reference (a record on
// a contig the reference lacks would be left out without a word).
std::unique_ptr<VCFCache> openInput(const std::string& name, const std::string& path, const FastaReference& reference) {
    auto cache = openOptionVcf(name, "vcf", path);
    std::vector<Contig> refContigs;
    std::map<std::string, int> refByName;
    reference.getContigs(&refContigs, &refByName);
    if (!cache->checkContigs(refContigs, refByName, true))
        throw std::runtime_error(name + ": Contigs in vcf " + path + " are not compatible with reference");
    return cache;
}

}  // namespace

void Bndweave::load() {
    OLVEX_PROFILE_SCOPE("bndweave_load");
    std::unique_ptr<VCFCache> cache = openInput(name, inputPath_, *ctx->reference);
    VCFHeader header;
    cache->readHeader(header);
    VCFCache reader(*cache, ctx->reference);
    std::vector<Contig> refContigs;
    std::map<std::string, int> refByName;
    ctx->reference->getContigs(&refContigs, &refByName);
    std::vector<Breakend> record;
    std::vector<long long> alleleDepths;
    forEachRecord(*cache, reader, *ctx->reference, [&](const Contig& contig, const VCFCache::Event& ev) {
        const std::string_view alt = ev.column(VCFCache::Event::ALT);
        if (alt == ".") return;
        record.clear();
        const std::vector<std::string_view> alleles = splitCommas(alt);
        // The output keeps the alleles it does not mate: their mates are
        // checked here, where every other position is.
        for (std::string_view allele : alleles) checkMateAllele(reader, ev, allele, refContigs, refByName);
        const uint32_t contigLength = uint32_t(refContigs[size_t(refByName.at(contig.name))].length);
        for (size_t k = 0; k < alleles.size(); ++k) {
            if (!isBreakendAllele(alleles[k])) continue;
            Breakend b;
            b.contig = contig.name;
            b.contigLength = contigLength;
            b.pos = uint32_t(ev.start);
            b.end = uint32_t(ev.end);
            b.allele = std::string(alleles[k]);
            b.allele_index = int(k);
            b.dir = alleles[k].front() == '.' ? 0 : 1;
            record.push_back(std::move(b));
        }
        if (record.empty()) return;
        auto breakendOf = [&](size_t k) -> Breakend* {
            for (Breakend& b : record)
                if (size_t(b.allele_index) == k) return &b;
            return nullptr;
        };
        int dp = -1;
        double mq = -1.0;
        for (VCFCache::FieldIterator it(&ev, -1); it.index >= 0; it.next()) {
            const std::string_view key = fieldText(it.key, it.keyLength);
            if (!it.value) continue;
            const std::string_view value = fieldText(it.value, it.valueLength);
            if (key == "MQ") {
                // A mapping quality is not negative.
                if (value != ".") mq = DataPlace(reader, ev).finite("INFO MQ", value, 0);
            }
        }
        const DataPlace at(reader, ev);
        for (Breakend& b : record) {
            const std::optional<VcfBreakendHaplotype> hap =
                readVcfInfoBreakendHaplotype(at, ev, size_t(b.allele_index));
            if (!hap) continue;
            b.cigar = std::string(hap->cigar);
            const std::string sequence(hap->sequence);
            const std::string inserted = b.allele.substr(1, b.allele.size() - 2);
            // Read from the far side of the insertion through the junction
            // into the reference: a right side's haplotype (aligned part,
            // then the inserted bases) is turned whole, so that its first
            // base after the insertion is the complement of the allele's
            // reference base.
            b.hap = b.dir == 0 ? inserted + sequence : reverseComplement(sequence + inserted);
        }
        dp = int(readVcfInfoDepth(at, ev).value_or(-1));
        forEachVcfSampleColumn(ev, [&](std::string_view column) {
            if (!readVcfSampleAlleleDepths(at, ev, column, alleleDepths)) return;
            for (size_t v = 1; v < alleleDepths.size(); ++v) {
                Breakend* b = breakendOf(v - 1);
                if (!b || alleleDepths[v] < 0) continue;
                b->support = int(std::min<long long>(INT32_MAX, b->support + alleleDepths[v]));
            }
        });
        for (Breakend& b : record) {
            b.dp = dp;
            b.mq = mq;
            if (beginsWithRepeat(b.hap)) continue;
            if (int64_t(b.hap.size()) >= min_match && b.support >= min_support)
                breakends_.emplace(std::move(b), nullptr);
        }
    });
}

void Bndweave::searchPair(std::vector<Adjacency>& out, const Breakend& b1, const Breakend& b2, const Seed& seed) const {
    const std::string& h1 = b1.hap;
    const std::string& h2 = b2.hap;
    const int ins1 = b1.ins(), ins2 = b2.ins(), seedLen = int(seed.pattern.size());
    if (int(h2.size()) <= ins2) return;
    const int64_t lowest = std::max<int64_t>(0, std::max<int64_t>(0, ins2 - max_insertion) - seed.beyond);
    const int64_t highest =
        std::max<int64_t>(0, std::min<int64_t>(int64_t(h2.size()), ins2 + max_overlap) - seed.beyond);
    if (lowest > highest) return;
    const int64_t textEnd = std::min<int64_t>(int64_t(h2.size()), highest + seedLen);
    // Occurrences x of the pattern in h2 with lowest <= x <= highest.
    int64_t matched = 0;
    for (int64_t t = lowest; t <= textEnd; ++t) {
        if (matched == seedLen) {
            const int64_t x = t - seedLen;
            const int K = int(seed.start + seedLen + x);
            const int y0 = std::max(0, K - int(h1.size()));
            bool exact = true;
            for (int y = y0, i = K - 1 - y0; i >= 0 && y < int(h2.size()); ++y, --i)
                if (h2[size_t(y)] != complement(h1[size_t(i)])) {
                    exact = false;
                    break;
                }
            const int overlap = std::min(K - y0, int(h2.size()) - y0);
            if (exact && overlap >= min_match) {
                Adjacency a;
                a.overlap = overlap;
                a.offset = K - ins1 - ins2;
                if (a.offset > 0) {
                    a.cipos1 = b1.refOffset(a.offset);
                    a.cipos2 = b2.refOffset(a.offset);
                }
                // The two sides of one reference position joined as the
                // reference has them.
                if (b1.contig == b2.contig && b1.dir != b2.dir && a.cipos1 == -a.cipos2 &&
                    int64_t(b2.pos) + 2 * b2.dir == int64_t(b1.pos) + a.cipos1 + 1)
                    return;
                // Each side is written as the other's mate, at its position
                // moved by its offset: a side moved off its contig is no mate.
                const int64_t at1 = int64_t(b1.pos) + a.cipos1, at2 = int64_t(b2.pos) + a.cipos2;
                if (at1 >= 0 && at1 < int64_t(b1.contigLength) && at2 >= 0 && at2 < int64_t(b2.contigLength)) {
                    a.b1 = &b1;
                    a.b2 = &b2;
                    out.push_back(a);
                }
            }
            if (seedLen > 0) matched = seed.fail[size_t(seedLen - 1)];
        }
        if (t == textEnd) break;
        const char c = h2[size_t(t)];
        if (seedLen == 0) continue;
        while (matched > 0 && seed.pattern[size_t(matched)] != c) matched = seed.fail[size_t(matched - 1)];
        if (seed.pattern[size_t(matched)] == c) ++matched;
    }
}

void Bndweave::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
    OLVEX_PROFILE_SCOPE("bndweave_solve");
    const int seedLen = int(std::min(min_match, seed_len_cap));
    const bool indexed = seedLen >= kKmer && byIndex_.size() == breakends_.size();
    Seed seed;
    std::vector<int> codes;
    // The map position of `first`, found in the index's key list.
    size_t index1 = 0;
    if (indexed && first != breakends_.cend())
        index1 = size_t(std::lower_bound(byIndex_.begin(), byIndex_.end(), &first->first,
                                         [](const Breakend* a, const Breakend* b) { return *a < *b; }) -
                        byIndex_.begin());
    for (auto i1 = first; i1 != last; ++i1, ++index1) {
        const Breakend& b1 = i1->first;
        const int ins1 = b1.ins();
        // A mated allele shows the base after its insertion: a haplotype
        // without one cannot be written as a mate.
        if (int(b1.hap.size()) <= ins1) continue;
        seed.start = std::max(0, ins1 - seedLen);
        seed.pattern = reverseComplement(b1.hap.substr(size_t(seed.start), size_t(seedLen)));
        buildPartialMatch(seed.pattern, seed.fail);
        seed.beyond = seedLen - std::min(seedLen, ins1);
        // A haplotype that holds the pattern holds each of its k-mers: the
        // holders of the rarest bucket are the only candidates, in map
        // order.
        int rarest = -1;
        if (indexed) {
            kmerCodes(seed.pattern, kmerBucketBits_, codes);
            for (size_t i = kKmer - 1; i < codes.size(); ++i) {
                if (codes[i] < 0) {  // a byte other than A, C, G, T: search every haplotype
                    rarest = -1;
                    break;
                }
                const auto holders = [&](int c) { return kmerStart_[size_t(c) + 1] - kmerStart_[size_t(c)]; };
                if (rarest < 0 || holders(codes[i]) < holders(rarest)) rarest = codes[i];
            }
        }
        if (rarest >= 0) {
            const uint32_t* begin = kmerHolders_.data() + kmerStart_[size_t(rarest)];
            const uint32_t* end = kmerHolders_.data() + kmerStart_[size_t(rarest) + 1];
            for (const uint32_t* at = std::lower_bound(begin, end, uint32_t(index1)); at != end; ++at)
                searchPair(out, b1, *byIndex_[*at], seed);
        } else {
            for (auto i2 = i1; i2 != breakends_.end(); ++i2) searchPair(out, b1, i2->first, seed);
        }
    }
}

void Bndweave::indexKmers() {
    byIndex_.clear();
    kmerBucketBits_ = bucketBitsFor(breakends_.size());
    kmerStart_.assign((size_t(1) << kmerBucketBits_) + 1, 0);
    kmerHolders_.clear();
    std::vector<uint32_t> lastHolder(size_t(1) << kmerBucketBits_, UINT32_MAX);
    std::vector<int> codes;
    // Counted first, then placed: each list holds a breakend once, in map
    // order.
    for (int pass = 0; pass < 2; ++pass) {
        std::fill(lastHolder.begin(), lastHolder.end(), UINT32_MAX);
        std::vector<uint32_t> next;
        if (pass == 1) {
            for (size_t c = 1; c < kmerStart_.size(); ++c) kmerStart_[c] += kmerStart_[c - 1];
            kmerHolders_.resize(kmerStart_.back());
            next.assign(kmerStart_.begin(), kmerStart_.end() - 1);
        }
        uint32_t index = 0;
        for (const auto& entry : breakends_) {
            if (pass == 0) byIndex_.push_back(&entry.first);
            kmerCodes(entry.first.hap, kmerBucketBits_, codes);
            for (int code : codes) {
                if (code < 0 || lastHolder[size_t(code)] == index) continue;
                lastHolder[size_t(code)] = index;
                if (pass == 0)
                    ++kmerStart_[size_t(code) + 1];
                else
                    kmerHolders_[next[size_t(code)]++] = index;
            }
            ++index;
        }
    }
}

void Bndweave::solve() {
    indexKmers();
    std::vector<BreakendMap::const_iterator> starts;
    thread_coop* pool = ctx->coop;
    if (pool && chunk_size > 0 && int64_t(breakends_.size()) > chunk_size) {
        int64_t n = 0;
        for (auto it = breakends_.cbegin(); it != breakends_.cend(); ++it, ++n)
            if (n % chunk_size == 0) starts.push_back(it);
        starts.push_back(breakends_.cend());
        const size_t runs = starts.size() - 1;
        std::vector<std::vector<Adjacency>> found(runs);
        std::vector<std::future<void>> futures;
        futures.reserve(runs);
        for (size_t r = 0; r < runs; ++r) {
            thread_coop::task_type task([this, &found, &starts, r] { solveChunk(found[r], starts[r], starts[r + 1]); });
            futures.push_back(task.get_future());
            pool->enqueue(std::move(task));
        }
        pool->wait_all(futures.data(), futures.data() + futures.size());
        for (auto& part : found) adjacencies_.insert(adjacencies_.end(), part.begin(), part.end());
    } else {
        solveChunk(adjacencies_, breakends_.cbegin(), breakends_.cend());
    }

    // Stable, so that equal keys keep the search order and the mates do not
    // depend on how the search was cut.
    std::stable_sort(adjacencies_.begin(), adjacencies_.end(), [](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (a.b1 != b.b1) return *a.b1 < *b.b1;
        if (a.b2 != b.b2) return *a.b2 < *b.b2;
        return false;
    });
    if (dump_matches) {
        for (const Adjacency& a : adjacencies_)
            printMessage("%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.offset, a.b1->contig.c_str(),
                         a.b1->pos + 1, a.b1->dir == 0 ? 'L' : 'R', a.b1->support, a.b2->contig.c_str(), a.b2->pos + 1,
                         a.b2->dir == 0 ? 'L' : 'R', a.b2->support);
    }
    for (Adjacency& a : adjacencies_) {
        Adjacency*& mate1 = breakends_.find(*a.b1)->second;
        Adjacency*& mate2 = breakends_.find(*a.b2)->second;
        if (!mate1 && !mate2) mate1 = mate2 = &a;
    }
}

std::string Bndweave::formatMateAlt(const Adjacency& adjacency, const Breakend& s) const {
    const bool first = &s == adjacency.b1;
    const Breakend& m = first ? *adjacency.b2 : *adjacency.b1;
    const bool mateFirst = &m == adjacency.b1;
    const int insS = s.ins(), insM = m.ins(), o = adjacency.offset;
    // The search keeps only pairings whose texts lie inside both haplotypes.
    auto piece = [](const std::string& hap, int at, int n) {
        if (at < 0 || n < 0 || size_t(at) + size_t(n) > hap.size())
            throw std::logic_error("Bndweave: mate text outside its haplotype");
        return hap.substr(size_t(at), size_t(n));
    };
    std::string bases;
    if (o >= 0)
        bases = piece(s.hap, insS, 1);
    else if (insS + o >= 0)
        bases = piece(s.hap, insS + o, 1 - o);
    else
        bases = reverseComplement(piece(m.hap, insM + insS + o, -(insS + o))) + piece(s.hap, 0, insS + 1);
    const char bracket = m.dir == 0 ? '[' : ']';
    const int mateOffset = mateFirst ? adjacency.cipos1 : adjacency.cipos2;
    const std::string mateText =
        std::string(1, bracket) + m.contig + ":" + std::to_string(m.pos + unsigned(mateOffset) + 1u) + bracket;
    return s.dir == 0 ? mateText + bases : reverseComplement(bases) + mateText;
}

void Bndweave::save() {
    OLVEX_PROFILE_SCOPE("bndweave_save");
    std::unique_ptr<VCFCache> cache = openInput(name, inputPath_, *ctx->reference);
    VCFHeader header;
    cache->readHeader(header);
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    VCFCache reader(*cache, ctx->reference);
    const std::vector<Contig> contigs = cache->getContigs();

    GenomeIndex::Param param;
    param.kind = "vcf";
    VCFWriter writer(name, param);
    // A run that fails while writing leaves nothing that could pass for
    // its output.
    auto removeOutput = [&] {
        writer.out.reset();
        removeCreatedWithIndexes(outputPath_);
    };
    try {
        writer.open(outputPath_.c_str());
        writer.index->setContigs(contigs);
        writer.writeHeader(header);
        const bool hasFormat = reader.columns() >= 9;
        const bool hasSamples = reader.sampleCount() > 0;
        std::string line, alt, extra;
        Breakend probe;
        const char* current = nullptr;
        auto finishContig = [&] {
            if (!current) return;
            VCFWriter::Result done;
            writer.endContig(&done);
            writer.index->addContigIndex(done.ci.release());
            current = nullptr;
        };
        forEachRecord(*cache, reader, *ctx->reference, [&](const Contig& contig, const VCFCache::Event& ev) {
            if (current != contig.name) {
                finishContig();
                writer.beginContig(contig.name);
                current = contig.name;
            }
            const std::string_view altText = ev.column(VCFCache::Event::ALT);
            const std::vector<std::string_view> alleles = splitCommas(altText);
            alt.clear();
            extra.clear();
            bool mated = false;
            int low = 0, high = 0;
            std::string overlaps;
            for (size_t k = 0; k < alleles.size(); ++k) {
                if (k) alt += ',';
                const Adjacency* adjacency = nullptr;
                const Breakend* key = nullptr;
                if (altText != "." && isBreakendAllele(alleles[k])) {
                    probe.contig = contig.name;
                    probe.pos = uint32_t(ev.start);
                    probe.end = uint32_t(ev.end);
                    probe.allele_index = int(k);
                    const auto found = breakends_.find(probe);
                    if (found != breakends_.end() && found->second) {
                        adjacency = found->second;
                        key = &found->first;
                    }
                }
                overlaps += k ? ',' : '=';
                if (!adjacency) {
                    alt += alleles[k];
                    overlaps += '0';
                    continue;
                }
                mated = true;
                alt += formatMateAlt(*adjacency, *key);
                overlaps += std::to_string(adjacency->overlap);
                if (adjacency->offset > 0) {
                    const int own = key == adjacency->b1 ? adjacency->cipos1 : adjacency->cipos2;
                    low = std::min(low, own);
                    high = std::max(high, own);
                }
            }
            const std::string_view info = ev.column(VCFCache::Event::INFO);
            if (mated) {
                if (low != 0 || high != 0) extra += ";CIPOS=" + std::to_string(low) + "," + std::to_string(high);
                extra += ";BNDOVL" + overlaps;
            }
            line.assign(ev.chrom());
            line += '\t';
            line += std::to_string(ev.start + 1);
            for (auto column : {VCFCache::Event::ID, VCFCache::Event::REF}) (line += '\t') += ev.column(column);
            line += '\t';
            line += mated ? std::string_view(alt) : altText;
            for (auto column : {VCFCache::Event::QUAL, VCFCache::Event::FILTER}) (line += '\t') += ev.column(column);
            line += '\t';
            line += info;
            line += extra;
            if (hasFormat) (line += '\t') += ev.column(VCFCache::Event::FORMAT);
            if (hasSamples) (line += '\t') += ev.column(VCFCache::Event::SAMPLES);
            line += '\n';
            const uint32_t begin = uint32_t(ev.start);
            const uint32_t end = std::max<uint32_t>(begin + 1, uint32_t(ev.end));
            VCFWriter::IndexEntryGuard guard(&writer, begin, end);
            if (writer.out->write(line.data(), line.size()) != ssize_t(line.size()) || writer.out->error())
                throw std::runtime_error(errorMessage("%s: Failed to write to file %s, %s\n", name.c_str(),
                                                      outputPath_.c_str(), writer.out->strerror()));
        });
        finishContig();
        writer.close();
    } catch (...) {
        removeOutput();
        throw;
    }
}

static TemplateAlgoBuilder<Bndweave> bndweaveBuilder("Bndweave", "Bndweave");
