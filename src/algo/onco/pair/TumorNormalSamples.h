#pragma once
// Which input sample is the tumor and which the normal, from the read groups
// of the merged input header and the sample names the command line gives.
// The tumor/normal callers share the rule and its messages.
#include <string>
#include <vector>

struct ReadGroup;

struct TumorNormalSamples {
    int tumorIndex = -1;   // BamInputSet sample index; -1 when none
    int normalIndex = -1;  // -1 without a normal
};

// The names are checked first (checkTumorNormalNames, algo/SampleRoles.h):
// a tumor name is required unless `everySampleIsTumor`, and the two names
// must differ. Then it walks the read groups in header order. A group whose sample index is
// already the tumor's or the normal's is passed over (so are groups without
// SM while neither is resolved). Otherwise its sample becomes the tumor when
// `everySampleIsTumor` is set or its name is `tumorSample` (an empty
// `tumorSample` then takes that name), else the normal when its name is
// `normalSample`; any other sample is an unused one. Throws
// std::invalid_argument, the text after `algo`:
//   ": multiple tumor sample id" / ": multiple normal sample id" for a second
//   sample in either role;
//   ": tumor sample SM tag \"NAME\" is not present in the bam file" when no
//   tumor was found, the same for a named normal not found;
//   ": the input bam file has SM tags that are not being used".
TumorNormalSamples resolveTumorNormalSamples(const std::string& algo, const std::vector<ReadGroup>& readGroups,
                                             std::string& tumorSample, const std::string& normalSample,
                                             bool everySampleIsTumor);
