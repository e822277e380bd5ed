/*
 * Assigns the tumor and normal roles in one walk over the read groups, then judges the outcome.
 * Conflicts throw during the walk, whereas missing and unused samples can be known only after it.
 */
#include "algo/onco/pair/TumorNormalSamples.h"

#include <stdexcept>

#include "algo/SampleRoles.h"
#include "readdata/BamInputSet.h"

TumorNormalSamples resolveTumorNormalSamples(const std::string& algo, const std::vector<ReadGroup>& readGroups,
                                             std::string& tumorSample, const std::string& normalSample,
                                             bool everySampleIsTumor) {
    checkTumorNormalNames(algo, tumorSample, normalSample, !everySampleIsTumor);
    TumorNormalSamples found;
    bool unused = false;
    for (const ReadGroup& rg : readGroups) {
        if (rg.sampleIndex == found.tumorIndex || rg.sampleIndex == found.normalIndex) continue;
        const std::string sample = rg.sample ? rg.sample : "";
        if (everySampleIsTumor || sample == tumorSample) {
            // Groups of a sample already placed were passed over above, so getting here with the
            // role filled means a second sample index, not another read group of the same sample.
            if (found.tumorIndex != -1) throw std::invalid_argument(algo + ": multiple tumor sample id");
            found.tumorIndex = rg.sampleIndex;
            if (tumorSample.empty()) tumorSample = sample;
        } else if (sample == normalSample) {
            if (found.normalIndex != -1) throw std::invalid_argument(algo + ": multiple normal sample id");
            found.normalIndex = rg.sampleIndex;
        } else {
            unused = true;
        }
    }
    // Missing names are reported before unused samples: a mistyped tumor name also leaves its real
    // sample unused, and the name is the more useful message.
    if (found.tumorIndex == -1)
        throw std::invalid_argument(algo + ": tumor sample SM tag \"" + tumorSample +
                                    "\" is not present in the bam file");
    if (!normalSample.empty() && found.normalIndex == -1)
        throw std::invalid_argument(algo + ": normal sample SM tag \"" + normalSample +
                                    "\" is not present in the bam file");
    if (unused) throw std::invalid_argument(algo + ": the input bam file has SM tags that are not being used");
    return found;
}
