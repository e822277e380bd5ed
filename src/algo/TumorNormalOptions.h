#pragma once
// The options the tumor/normal algos of several families share, each
// declared by one helper: the option's name and kind live here, the algo
// gives the field that holds its default and its own help text (null: not
// listed). `Options` is the algo's option builder: AlgoOptions, or any
// builder with the same declaring calls (text, repeated, real, custom,
// letter); the helper returns it for the modifiers of the row (readsFile,
// range, ...).
//
//     declareTumorSample(options, tumorSample, "Tumor sample name");
//     declarePon(options, ponPaths, "Panel-of-normal file").readsFile();
#include <string>
#include <utility>
#include <vector>

template <class Options>
Options& declareTumorSample(Options& options, std::string& name, const char* help) {
    return options.text("tumor_sample", name, help);
}
template <class Options>
Options& declareNormalSample(Options& options, std::string& name, const char* help) {
    return options.text("normal_sample", name, help);
}

// Known-site files: one path (the last given), or every path given.
// --dbsnp, -d FILE; or read by `apply`, which receives the path and throws
// its own messages.
template <class Options>
Options& declareDbsnp(Options& options, std::string& path, const char* help) {
    return options.text("dbsnp", path, help).letter('d');
}
template <class Options, class Apply>
Options& declareDbsnp(Options& options, const char* help, Apply apply) {
    return options.custom("dbsnp", 1, help, std::move(apply)).letter('d');
}
template <class Options>
Options& declareCosmic(Options& options, std::string& path, const char* help) {
    return options.text("cosmic", path, help);
}
template <class Options>
Options& declareCosmic(Options& options, std::vector<std::string>& paths, const char* help) {
    return options.repeated("cosmic", paths, help);
}
template <class Options>
Options& declarePon(Options& options, std::string& path, const char* help) {
    return options.text("pon", path, help);
}
template <class Options>
Options& declarePon(Options& options, std::vector<std::string>& paths, const char* help) {
    return options.repeated("pon", paths, help);
}

// LOD thresholds and contamination fractions, float or double fields.
template <class Options, class T>
Options& declareMinInitTumorLod(Options& options, T& lod, const char* help) {
    return options.real("min_init_tumor_lod", lod, help);
}
template <class Options, class T>
Options& declareMinInitNormalLod(Options& options, T& lod, const char* help) {
    return options.real("min_init_normal_lod", lod, help);
}
template <class Options, class T>
Options& declareMinTumorLod(Options& options, T& lod, const char* help) {
    return options.real("min_tumor_lod", lod, help);
}
template <class Options, class T>
Options& declareMinNormalLod(Options& options, T& lod, const char* help) {
    return options.real("min_normal_lod", lod, help);
}
template <class Options, class T>
Options& declareMinDbsnpNormalLod(Options& options, T& lod, const char* help) {
    return options.real("min_dbsnp_normal_lod", lod, help);
}
template <class Options, class T>
Options& declareTumorContaminationFrac(Options& options, T& fraction, const char* help) {
    return options.real("tumor_contamination_frac", fraction, help);
}
template <class Options, class T>
Options& declareNormalContaminationFrac(Options& options, T& fraction, const char* help) {
    return options.real("normal_contamination_frac", fraction, help);
}
