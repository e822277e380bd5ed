// VCF data lines: the input follows a fixed header in a plain VCF whose
// index sends every line to contig chr1; the cache reads them as a window
// query does and walks each record's INFO and sample fields.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/vcf/VCFCache.h"

OLVEX_FUZZ_TARGET(vcf_line) {
    static const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    std::string text = header;
    text.append(reinterpret_cast<const char*>(data), size);
    auto& scratch = olvex::fuzz::Scratch::get();
    const std::string path = scratch.put("in.vcf", text.data(), text.size());
    scratch.remove("in.vcf.idx");  // save() makes it anew
    try {
        {
            LinearIndex index{GenomeIndex::Param()};
            index.setContigs({Contig{"chr1", 0, 100000}});
            std::unique_ptr<GenomeIndex::ContigIndex> ci(index.newContigIndex("chr1"));
            ci->init(int64_t(header.size()));
            ci->add(0, 100000, int64_t(text.size()));
            ci->finish();
            index.addContigIndex(ci.release());
            if (!index.save(path.c_str())) return 0;
        }
        VCFCache cache(path.c_str());
        VCFCache copy(cache);
        copy.setContig("chr1");
        std::vector<const VCFCache::Event*> events;
        for (Locus at : {Locus(0), Locus(50000)}) {
            copy.advance(at, at + 50000);
            events.clear();
            copy.query(at, at + 50000, events);
            for (const VCFCache::Event* ev : events) {
                for (int sample = -1; sample < 3; ++sample)
                    for (VCFCache::FieldIterator it(ev, sample); it.index >= 0; it.next()) {
                    }
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
