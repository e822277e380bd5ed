/*
 * Lays a haplotype out as a read: bases, span and cigar come from the haplotype, while contig,
 * input index and read group come from the template.
 */
#include "algo/assembler/HapRead.h"

#include <cstdint>

#include "algo/assembler/Haplotype.h"
#include "readdata/bamimpl/bam1.h"

HapRead::HapRead(const Haplotype& hap, const Read& tmpl) {
    tid = tmpl.tid;
    mtid = tmpl.mtid;
    inputIndex = tmpl.inputIndex;
    readGroup = tmpl.readGroup;
    status = 0;
    name = "HAPLOTYPE";
    seq = hap.bases;
    len = int32_t(hap.len);
    qual = reinterpret_cast<const uint8_t*>(defaultIndelQuals(len));
    mapq = 60;
    flag = BAM_FREAD1;
    pos = mpos = hap.genomeLoc.start;
    end = hap.genomeLoc.stop;
    isize = 0;
    // Points into the vector's storage, so the haplotype's cigar must not change afterwards.
    cigar = hap.cigar.data();
    nCigar = int32_t(hap.cigar.size());
}
