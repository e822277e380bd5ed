#pragma once
// The sample names a run gives to inputs that must hold different samples,
// checked before any name is looked up among the read groups, so that a
// slip on the command line is named as such and not as a sample missing
// from the reads. Several read files of one sample stay one sample: names
// are compared, not files.
#include <string>
#include <vector>

// The tumor and normal names of a tumor/normal algo. Throws
// std::invalid_argument, the text after `algo`:
//   ": --tumor_sample is required: give the SM name of the tumor's read
//   groups" for an empty `tumorSample` when `tumorRequired`;
//   ": --tumor_sample and --normal_sample both name sample \"T\": the tumor
//   and the normal must be different samples".
void checkTumorNormalNames(const std::string& algo, const std::string& tumorSample, const std::string& normalSample,
                           bool tumorRequired = true);

// Refuses a name found in both lists, each named by `firstWhat` and
// `secondWhat` in the std::invalid_argument:
//   "ALGO: sample \"S\" is both in FIRSTWHAT and in SECONDWHAT: they must
//   hold different samples".
void checkDistinctSamples(const std::string& algo, const std::vector<std::string>& first, const std::string& firstWhat,
                          const std::vector<std::string>& second, const std::string& secondWhat);
