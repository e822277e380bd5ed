// rANS streams: the input goes to both decoders as a stream; it is also
// compressed at both orders, and what comes back must be the input.
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzTarget.h"
#include "readdata/cram/codec/rans.h"

namespace {

void roundTrip(const uint8_t* data, size_t size, int order) {
    size_t n = 0, m = 0;
    uint8_t* stream = order ? rans_compress_O1(data, size, &n) : rans_compress_O0(data, size, &n);
    if (!stream) abort();
    uint8_t* back = stream[0] == 0 ? rans_uncompress_O0(stream, n, &m) : rans_uncompress_O1(stream, n, &m);
    if (!back || m != size || memcmp(back, data, size) != 0) abort();
    free(back);
    free(stream);
}

}  // namespace

OLVEX_FUZZ_TARGET(rans) {
    size_t n = 0;
    free(rans_uncompress_O0(data, size, &n));
    free(rans_uncompress_O1(data, size, &n));
    if (size > 0) {
        roundTrip(data, size, 0);
        roundTrip(data, size, 1);
    }
    return 0;
}
