#include "algo/preprocess/MateInfoByVcf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

#include "base/ProfileTimer.h"
#include "base/StringUtils.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"

namespace {

constexpr char kFormatError[] = "Twinflag: score info fie is in incorrect format or corrupted";

// The five numbers of a score line, in INFO order.
constexpr const char* kScoreFields[5] = {"fivePrime", "end", "score", "flags", "order"};

// One ';'-ended decimal number of an INFO column at *p: an optional '-',
// then digits only, within the int32 range; every field but the first (a
// 5' position, which soft clips may put before the contig) is 0 or more.
// False with the reason when the field is anything else: a corrupt line
// must neither read as 0 nor wrap into a plausible number.
bool parseField(const char*& p, int field, int32_t& out, std::string& why) {
    const char* begin = p;
    const char* end = strchr(p, ';');
    if (!end) {
        why = std::string("the INFO column ends before its ") + kScoreFields[field];
        return false;
    }
    long long value = 0;
    if (!readWholeNumber(begin, size_t(end - begin), value) || value > INT32_MAX || value < INT32_MIN ||
        (field > 0 && value < 0)) {
        why = std::string(kScoreFields[field]) + " \"" + std::string(begin, end) + "\" is not " +
              (field > 0 ? "a count (a whole number from 0 up)" : "a whole number");
        return false;
    }
    p = end + 1;
    out = int32_t(value);
    return true;
}

// A NUL-terminated copy of `name` in the task's arena.
const char* copyName(ScoreInfoTaskData& data, const char* name) {
    size_t size = strlen(name) + 1;
    if (data.blocks.empty() || data.blockUsed + size > data.blockSize) {
        data.blockSize = std::max(size, MateInfoByVcf::kBlockSize);
        // Left uninitialised: names are copied in with their NUL, and a
        // zero-filled megabyte per window was most of a load's time.
        data.blocks.push_back(std::unique_ptr<char[]>(new char[data.blockSize]));
        data.blockUsed = 0;
    }
    char* at = data.blocks.back().get() + data.blockUsed;
    memcpy(at, name, size);
    data.blockUsed += size;
    return at;
}

}  // namespace

int32_t mateNameKey(const char* name, uint32_t bit) {
    uint32_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131u + uint32_t(int32_t(static_cast<signed char>(*p)));
    return int32_t((h * 2u) | bit);
}

MateInfoBase::~MateInfoBase() = default;

MateInfoByVcf::~MateInfoByVcf() = default;

void MateInfoByVcf::parseEvents(const std::vector<const VCFCache::Event*>& events, size_t begin, size_t end,
                                ScoreInfoTaskData& data) {
    data.error = false;
    for (size_t i = begin; i < end; ++i) {
        const VCFCache::Event* ev = events[i];
        const char* p = ev->column(VCFCache::Event::INFO);
        int32_t v[5];
        for (int k = 0; k < 5; ++k) {
            if (!parseField(p, k, v[k], data.why)) {
                data.error = true;
                data.errorEvent = i;
                return;
            }
        }
        MateRecord record{v[0], v[1], v[2], v[3], v[4]};
        // The bit the recorded read's mate carries: set when the recorded
        // read is not first of its pair.
        uint32_t bit = (record.flags & 0x40) ? 0 : 1;
        const char* name = copyName(data, p);
        data.entries.push_back({uint32_t(ev->start), mateNameKey(name, bit), name, record});
    }
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
    OLVEX_PROFILE_SCOPE("MateInfoByVcf::load");
    map_.clear();
    arena_.clear();
    error_ = false;
    malformed_ = SIZE_MAX;

    std::string why;  // of the first malformed record
    const size_t n = events.size();
    const size_t taskCount = n == 0 ? 1 : (n - 1) / kTaskRecords + 1;
    std::vector<ScoreInfoTaskData> tasks(taskCount);
    {
        OLVEX_PROFILE_SCOPE("MateInfoByVcf::parse_events");
        auto work = [&events, &tasks, n](size_t t) {
            parseEvents(events, t * kTaskRecords, std::min((t + 1) * kTaskRecords, n), tasks[t]);
        };
        // One task runs here: queued, it cost a round trip through the pool
        // per window (most windows have no records at all) and left the
        // walker running other walkers' queued work while it waited.
        if (pool && taskCount > 1) {
            std::vector<std::future<void>> futures;
            futures.reserve(taskCount);
            for (size_t t = 0; t < taskCount; ++t) {
                thread_coop::task_type task([&work, t] { work(t); });
                futures.push_back(task.get_future());
                pool->enqueue(std::move(task));
            }
            pool->wait_all(futures.data(), futures.data() + futures.size());
        } else {
            for (size_t t = 0; t < taskCount; ++t) work(t);
        }
    }
    {
        OLVEX_PROFILE_SCOPE("MateInfoByVcf::buildInfoMap");
        for (ScoreInfoTaskData& task : tasks) {
            for (const ScoreInfoTaskData::Entry& e : task.entries)
                map_.emplace(MateKey{e.position, e.nameKey, e.name}, e.record);
            for (auto& block : task.blocks) arena_.push_back(std::move(block));
            if (task.error && !error_) {
                error_ = true;
                malformed_ = task.errorEvent;
                why = std::move(task.why);
            }
        }
    }
    if (error_) {
        const VCFCache::Event* ev = events[malformed_];
        throw std::runtime_error(std::string(kFormatError) + ": record at " + ev->chrom() + ":" +
                                 std::to_string(int64_t(ev->start) + 1) + ": " + why);
    }
}

const MateRecord* MateInfoByVcf::lookup(const Read& read) const {
    if (!read.name) return nullptr;
    MateKey key{uint32_t(read.pos), mateNameKey(read.name, (read.flag >> 6) & 1u), read.name};
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}
