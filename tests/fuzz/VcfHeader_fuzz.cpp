// VCF headers: the input is header text; what reads is written out, read
// back and asked for its contigs and samples.
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "readdata/vcf/VCFHeader.h"

OLVEX_FUZZ_TARGET(vcf_header) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        VCFHeader header;
        header.readText(text);
        header.getContigs();
        int cursor = 0;
        while (header.findDefinition("INFO", nullptr, cursor)) {
        }
        std::string out;
        header.appendText(out);
        VCFHeader again;
        again.readText(out);
        std::string twice;
        again.appendText(twice);
    } catch (const std::exception&) {
    }
    return 0;
}
