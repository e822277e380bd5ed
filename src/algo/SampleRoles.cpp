/*
 * Checks made on sample names alone: each function returns quietly when the names fit their roles
 * and throws std::invalid_argument at the first conflict, with `algo` opening the message.
 */
#include "algo/SampleRoles.h"

#include <algorithm>
#include <stdexcept>

void checkTumorNormalNames(const std::string& algo, const std::string& tumorSample, const std::string& normalSample,
                           bool tumorRequired) {
    if (tumorSample.empty()) {
        if (tumorRequired)
            throw std::invalid_argument(algo +
                                        ": --tumor_sample is required: give the SM name of the tumor's read groups");
        // Returning here keeps two empty names from being refused below as equal.
        return;
    }
    if (tumorSample == normalSample)
        throw std::invalid_argument(algo + ": --tumor_sample and --normal_sample both name sample \"" + tumorSample +
                                    "\": the tumor and the normal must be different samples");
}

void checkDistinctSamples(const std::string& algo, const std::vector<std::string>& first, const std::string& firstWhat,
                          const std::vector<std::string>& second, const std::string& secondWhat) {
    // Names are tried in the order of `first`, so the earliest shared one is reported; a repeat
    // within one list passes.
    for (const std::string& name : first)
        if (std::find(second.begin(), second.end(), name) != second.end())
            throw std::invalid_argument(algo + ": sample \"" + name + "\" is both in " + firstWhat + " and in " +
                                        secondWhat + ": they must hold different samples");
}
