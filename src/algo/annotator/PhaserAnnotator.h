#pragma once
// PhaserAnnotator: declares FORMAT PGT and PID, so that they can be selected
// with --annotation and appear in the header. It writes no value itself:
// the phasers (Phaser.h) write them at the end of each assembled region.
#include <string>

#include "algo/annotator/Annotator.h"

class PhaserAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override {}
    // Joint genotyping merges the keys with the default median combiner.
    static Annotator::RawData* newRawData(const std::string& key);
};
