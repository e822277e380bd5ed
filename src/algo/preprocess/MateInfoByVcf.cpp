#include "algo/preprocess/MateInfoByVcf.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>

#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"

namespace {

constexpr char kFormatError[] = "Twinflag: score info fie is in incorrect format or corrupted";

// One ';'-ended number of an INFO column at *p: empty is 0, a leading '-'
// negates, every other character counts as a digit (c - '0'). False when the
// text ends first or the value leaves the int32 range (a corrupt line must
// not wrap into a plausible number).
bool parseField(const char*& p, int32_t& out) {
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    constexpr int64_t kLimit = int64_t(1) << 31;
    int64_t value = 0;
    for (; *p != ';'; ++p) {
        if (*p == '\0') return false;
        value = value * 10 + (*p - '0');
        if (value > kLimit || value < -kLimit) return false;
    }
    ++p;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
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
        for (int32_t& field : v) {
            if (!parseField(p, field)) {
                data.error = true;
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
            if (task.error) error_ = true;
        }
    }
    if (error_) throw std::runtime_error(kFormatError);
}

const MateRecord* MateInfoByVcf::lookup(const Read& read) const {
    if (!read.name) return nullptr;
    MateKey key{uint32_t(read.pos), mateNameKey(read.name, (read.flag >> 6) & 1u), read.name};
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}
