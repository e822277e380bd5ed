#pragma once
// One VCF data line laid out as VCFCache lays out its events: CHROM and the
// columns ID..FORMAT NUL-terminated, the sample columns keeping their tabs,
// the start from POS and the end from the REF length (or INFO END=). Not
// movable: the event points into the text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "readdata/vcf/VCFCache.h"

namespace olvex::test {

struct VcfEventLine {
    std::string text;
    VCFCache::Event event;

    explicit VcfEventLine(const std::string& line) : text(line) {
        event.line = text.data();
        size_t at = 0;
        for (int column = 0; column < 9; ++column) {
            const size_t tab = text.find('\t', at);
            if (tab == std::string::npos) break;
            text[tab] = '\0';
            at = tab + 1;
            if (column == 0) event.start = std::atoi(text.c_str() + at) - 1;
            if (column >= 1) event.offset[column - 1] = static_cast<uint32_t>(at);
        }
        for (int c = 0; c < VCFCache::Event::kColumns; ++c)
            if (!event.offset[c]) event.offset[c] = static_cast<uint32_t>(text.size());
        event.end = event.start + static_cast<int32_t>(strlen(event.column(VCFCache::Event::REF)));
        const char* info = event.column(VCFCache::Event::INFO);
        if (const char* end = strstr(info, "END=")) {
            if (end == info || end[-1] == ';') event.end = std::atoi(end + 4);
        }
    }
    VcfEventLine(const VcfEventLine&) = delete;
    VcfEventLine& operator=(const VcfEventLine&) = delete;
};

}  // namespace olvex::test
