/*
 * Supplies the header rows of the phasing FORMAT keys and hands them to a builder object
 * constructed at program start-up.
 */
#include "algo/annotator/PhaserAnnotator.h"

#include "algo/annotator/RawData.h"

namespace {

const AnnotationRow kPhaserRows[] = {
    {ANNOTATION_FORMAT, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one "
     "another\""},
    {ANNOTATION_FORMAT, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<PhaserAnnotator> phaserBuilder(kPhaserRows);

}  // namespace

// The key is not looked at: each one gets the same kind of combiner, newly allocated.
Annotator::RawData* PhaserAnnotator::newRawData(const std::string& key) { return new MedianRawData(key); }
