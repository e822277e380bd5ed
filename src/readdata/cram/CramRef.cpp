/*
 * Caches stretches of reference bases read from FASTA and lends out addresses inside them,
 * counting the uses. forReference finds or makes the cache of a FastaReference; get then serves a
 * request from a cached piece or reads a new one, and release hands the address back. pieces_ owns
 * the memory and served_ maps lent addresses to their pieces. Each address from get needs its own
 * release, since purge skips pieces still in use. A destroyed cache adds its counters to totals
 * kept by path, which printStats reports at exit.
 */
#include "readdata/cram/CramRef.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "readdata/FastaReference.h"

namespace {

struct StatTotals {
    int64_t gets = 0, getsLength = 0, reads = 0, readsLength = 0, purges = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<FastaReference*, std::unique_ptr<CramRef>> refs;
};

struct Stats {
    std::mutex mutex;
    std::map<std::string, StatTotals> byPath;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every exit handler
    return *r;
}

Stats& stats() {
    static Stats* s = new Stats;
    return *s;
}

// Start-up: the settings from the environment, the statistics at exit, and
// a reference's cache dropped with the reference object.
[[maybe_unused]] const bool kStarted = [] {
    registry();
    stats();
    std::atexit(CramRef::printStats);
    FastaReference::addReleaseHook(CramRef::remove);
    return true;
}();

}  // namespace

namespace {

const EnvNumber kCramRefCacheSize("cram_ref_cache_size", 16, 0, INT32_MAX, EnvNumber::REFUSE);
const EnvNumber kCramRefCacheLenMin("cram_ref_cache_len_min", 16384, 0, INT32_MAX, EnvNumber::REFUSE);
const EnvNumber kCramRefCacheTotalLenMax("cram_ref_cache_total_len_max", 0, 0, INT64_MAX, EnvNumber::REFUSE);

}  // namespace

CramRef::Settings& CramRef::settings() {
    // A refused value throws here, and again at the next call.
    static Settings s = [] {
        Settings read;
        read.cacheSize = long(kCramRefCacheSize.value());
        read.lenMin = long(kCramRefCacheLenMin.value());
        read.totalLenMax = long(kCramRefCacheTotalLenMax.value());
        read.dumpStat = cram_dumpstat();
        return read;
    }();
    return s;
}

CramRef* CramRef::forReference(FastaReference* ref) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A new slot is filled under the same lock that made it, so two threads asking for one
    // reference get the same cache.
    std::unique_ptr<CramRef>& slot = r.refs[ref];
    if (!slot) slot = std::make_unique<CramRef>(ref);
    return slot.get();
}

void CramRef::remove(FastaReference* ref) {
    // Declared outside the locked block so that the cache is destroyed after the registry lock is
    // released; its destructor takes the statistics lock and may print.
    std::unique_ptr<CramRef> gone;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.refs.find(ref);
        if (it == r.refs.end()) return;
        gone = std::move(it->second);
        r.refs.erase(it);
    }
}

void CramRef::printStats() {
    // At exit: settings that were never read (a refused value) print nothing.
    try {
        if (!settings().dumpStat) return;
    } catch (const std::exception&) {
        return;
    }
    Stats& s = stats();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [path, t] : s.byPath)
        printMessage("CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n", long(t.gets),
                     long(t.getsLength), long(t.reads), long(t.readsLength), long(t.purges), displayName(path).c_str());
}

CramRef::CramRef(FastaReference* ref, bool ownsReference) : reference_(ref), ownsReference_(ownsReference) {}

CramRef::~CramRef() {
    {
        Stats& s = stats();
        std::lock_guard<std::mutex> lock(s.mutex);
        StatTotals& t = s.byPath[reference_ ? reference_->path : std::string()];
        t.gets += gets_;
        t.getsLength += getsLength_;
        t.reads += reads_;
        t.readsLength += readsLength_;
        t.purges += purges_;
    }
    // Uses never released are only reported. The memory is freed all the same, so addresses still
    // held are dead after this.
    for (const auto& [key, p] : pieces_)
        if (p.useCount > 0) printMessage("ref %d:%d-%d refcnt %d\n", p.contig, int(p.begin), int(p.end), p.useCount);
    served_.clear();
    pieces_.clear();
    if (ownsReference_) delete reference_;
}

// With the default lenMin of 16384 and a long enough contig, a request for [100, 200) caches [100,
// 16484). While that piece stays cached, a request for [5000, 5100) is a hit: its address lies
// 4900 bases into the piece and delivered is 16484 - 5000 = 11484.
char* CramRef::get(const char* name, int64_t begin, int64_t end, int64_t* delivered) {
    if (delivered) *delivered = 0;
    if (!reference_ || !reference_->fastaIndex()) throw std::runtime_error(errorFormat("CramRef: Missing reference\n"));
    const auto& entries = reference_->fastaIndex()->entries;
    auto found = entries.find(name);
    if (found == entries.end()) throw std::runtime_error(errorMessage("CramRef: Unknow reference %s\n", name));
    const int contig = found->second.index;
    const int64_t contigLength = found->second.length;
    gets_.fetch_add(1, std::memory_order_relaxed);
    getsLength_.fetch_add(end - begin, std::memory_order_relaxed);

    OLVEX_PROFILE_SCOPE("CramRef::get");
    std::lock_guard<std::mutex> lock(mutex_);
    Piece* piece = nullptr;
    // Keys sort by contig, then begin, so the scan can stop at the first piece that begins after
    // the request. One piece must cover the whole range; partial overlaps are not joined.
    for (auto it = pieces_.lower_bound(Key(contig, INT64_MIN, INT64_MIN));
         it != pieces_.end() && std::get<0>(it->first) == contig && it->second.begin <= begin; ++it) {
        if (it->second.end >= end) {
            piece = &it->second;
            break;
        }
    }
    if (piece) {
        ++piece->useCount;
    } else {
        const Settings& s = settings();
        // Runs before the new piece is added, so the cache can stand above its limits until a
        // later purge.
        if (long(pieces_.size()) > s.cacheSize || cachedLength_ > s.totalLenMax) purge();
        int64_t length = std::max<int64_t>(end - begin, s.lenMin);
        // The run stops at the contig's end: a request at 9000 of a 10000-base contig reads at
        // most 1000 bases. A begin at or past the end gives 0 and so null below.
        length = std::min<int64_t>(length, std::max<int64_t>(contigLength - begin, 0));
        if (begin < 0 || length <= 0) return nullptr;
        std::unique_ptr<char[]> bases(new char[size_t(length)]);
        const int got = reference_->fetch(name, uint32_t(begin), uint32_t(begin + length), bases.get());
        if (got <= 0) return nullptr;
        // The index promised these bases; a shorter read is a damaged FASTA.
        if (got != length) return nullptr;
        ++reads_;
        readsLength_ += length;
        const Key key(contig, begin, begin + length);
        auto [it, added] =
            pieces_.try_emplace(key, Piece{length == contigLength, contig, 0, begin, begin + length, std::move(bases)});
        // The same range cached before (a request past the contig's end is
        // never a hit): serve that piece, the new read is dropped.
        if (added) cachedLength_ += length;
        piece = &it->second;
        ++piece->useCount;
    }
    char* addr = piece->bases.get() + (begin - piece->begin);
    // One entry per get, so an address lent twice stands here twice. The Piece pointer stays valid
    // while pieces_ grows, because std::map does not move its nodes.
    served_.emplace(addr, piece);
    if (delivered) *delivered = piece->end - begin;
    return addr;
}

void CramRef::release(char* addr) {
    if (!addr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = served_.find(addr);
    if (it == served_.end())
        throw std::runtime_error(
            errorMessage("CramRef: Try to release unknown ref ptr %p\n", static_cast<void*>(addr)));
    Piece* p = it->second;
    served_.erase(it);
    // A piece holding a whole contig is freed at its last release, while a partial one stays for
    // later hits until a purge. A count of zero means served_ has no entry left that points to it.
    if (--p->useCount == 0 && p->whole) {
        cachedLength_ -= p->end - p->begin;
        pieces_.erase(Key(p->contig, p->begin, p->end));
    }
    if (long(pieces_.size()) > settings().cacheSize) purge();
}

// Frees unused pieces in key order, not by age. The limit is tested after each erase, so a call
// made for too many pieces frees at least one unused piece if there is one; with a limit of 0 it
// goes on until no unused piece is left.
void CramRef::purge() {
    const long limit = settings().totalLenMax;
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (it->second.useCount != 0) {
            ++it;
            continue;
        }
        cachedLength_ -= it->second.end - it->second.begin;
        it = pieces_.erase(it);
        ++purges_;
        if (cachedLength_ <= limit) break;
    }
}

cram_ref_source* CramRef::clone() {
    if (!reference_) return new CramRef(nullptr);
    auto copy = std::make_unique<FastaReference>();
    copy->copy(*reference_);
    return new CramRef(copy.release(), true);
}

const char* CramRef::path() const { return reference_ ? reference_->path.c_str() : ""; }

CramRef::Counts CramRef::counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c;
    c.gets = gets_;
    c.getsLength = getsLength_;
    c.reads = reads_;
    c.readsLength = readsLength_;
    c.purges = purges_;
    c.pieces = int64_t(pieces_.size());
    c.cachedLength = cachedLength_;
    return c;
}

char* cramref_fetch(CramRef* ref, const char* name, int64_t start, int64_t end) {
    if (!ref) throw std::runtime_error(errorFormat("CramRef: missing reference"));
    // Moving the start alone turns a 1-based inclusive range into a 0-based half-open one: 101 to
    // 200 becomes [100, 200), still 100 bases.
    return ref->get(name, start - 1, end);
}
