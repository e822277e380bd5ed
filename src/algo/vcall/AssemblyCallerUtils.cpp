/*
 * Sums mismatch qualities from the end of a read backwards and writes read clips as text lines;
 * the two functions share no state.
 */
#include "algo/vcall/AssemblyCallerUtils.h"

#include <algorithm>

#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

void sumMismatchQuals(const char* readBases, const uint8_t* readQuals, int readOffset, int readEnd,
                      const char* hapBases, int hapOffset, int hapEnd, int n, int* out) {
    const int m = std::max(std::min(readEnd - readOffset, hapEnd - hapOffset), 0);
    // With 5 comparable bases and n = 8, entries 5 to 7 become 0 and the loop below fills only
    // entries 0 to 4.
    if (m < n) {
        std::fill(out + m, out + n, 0);
        n = m;
    }
    const auto contribution = [&](int j) {
        return readBases[readOffset + j] != hapBases[hapOffset + j] ? int(readQuals[readOffset + j]) : 0;
    };
    int sum = 0;
    // Mismatches past n have no entry of their own but belong to every suffix, so they seed the
    // sum.
    for (int j = n; j < m; ++j) sum += contribution(j);
    for (int j = n - 1; j >= 0; --j) {
        sum += contribution(j);
        out[j] = sum;
    }
}

void dumpReadClips(FILE* file, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const Read& read = *clip.read;
        const size_t len = clip.eoff > clip.soff ? size_t(clip.eoff - clip.soff) : 0;
        std::fprintf(file, "R%d\t%s\t%u\t", int(i), read.name, unsigned(clip.sloc + 1));
        if (len) std::fwrite(read.getSeq() + clip.soff, 1, len, file);
        // A read stored without qualities has none, or 0xff in their place.
        const uint8_t* own = read.getQual();
        if (own && !(read.len > 0 && own[0] == 0xff)) {
            // At least one byte keeps buf.data() a usable pointer when the clip is empty.
            buf.resize(std::max<size_t>(len, 1));
            const uint8_t* q = clip.getQuals(buf.data());
            std::fputc('\t', file);
            for (size_t j = 0; j < len; ++j) std::fputc(char(q[j] + 33), file);
        }
        std::fputc('\n', file);
    }
}
