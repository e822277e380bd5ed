// BGZF blocks: the input is a whole block-compressed file. It is read to
// the end, then read again from virtual offsets taken while reading.
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

OLVEX_FUZZ_TARGET(bgzf_block) {
    const std::string path = olvex::fuzz::Scratch::get().put("in", data, size);
    try {
        BGZFHandle in;
        if (in.openFile(path.c_str(), "r") != 0) return 0;
        in.checkEOF();
        std::vector<long> offsets;
        std::vector<char> buf(4096);
        for (int rounds = 0; rounds < 1000; ++rounds) {
            offsets.push_back(in.seek(0, SEEK_CUR));
            ssize_t n = rounds % 2 ? in.read(buf.data(), buf.size()) : in.read_until(buf.data(), buf.size(), '\n');
            if (n <= 0) break;
        }
        in.setCache(true);
        for (size_t k = offsets.size(); k-- > 0;) {
            if (offsets[k] < 0 || in.seek(offsets[k], SEEK_SET) != 0) continue;
            if (in.read(buf.data(), 100) < 0) break;
        }
        in.close();
    } catch (const std::exception&) {
    }
    return 0;
}
