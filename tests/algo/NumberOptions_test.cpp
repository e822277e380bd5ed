// The number options of the tumor/normal, copy-number and model algos, swept
// whole from their declarations rather than case by case: each declares the
// range it accepts; a text no number of it can mean (not a number, not
// finite, past its type) is refused naming the option while its default is
// accepted; and an option that several of these algos declare has the same
// check and message in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "support/HelpModeAlgo.h"

namespace NumberOptions_test {

using namespace olvex::test;

namespace {

// The algos swept. Somscan reads its numbers after the parse (OptionNumbers.h)
// and joins the comparison of shared options only.
const std::vector<std::string> kDeclaring = {"Somapile", "Taintrate", "Somassem2",
                                             "Somassem", "Somdosage", "Somforestfit"};

// Number rows without a declared range: the base qualities and
// resample_read_len of the assembly callers keep the range and "invalid"
// message of their own.
const std::map<std::string, std::set<std::string>> kUnranged = {
    {"Somassem2", {"min_base_qual", "fg_min_base_qual", "resample_read_len"}},
    {"Somassem", {"min_base_qual", "fg_min_base_qual", "resample_read_len"}},
    // At 0 or below, no merging pass.
    {"Somdosage", {"segment_merging_iter"}},
    // Any seed.
    {"Somforestfit", {"seed"}},
};

// CNV words its number refusals as sentences (NumberMessages::SENTENCE): its
// number options by name, the real ones marked.
const std::map<std::string, bool> kCnvNumbers = {
    {"target_padding", false},
    {"min_median_target_percentile", true},
    {"max_zero_sample_percentile", true},
    {"max_zero_target_percentile", true},
    {"outlier_median_sample_percentile", true},
    {"truncate_percentile", true},
    {"num_eigen_samples", false},
    {"alpha", true},
    {"nperm", false},
    {"min_target_per_segment", false},
    {"kmax", false},
    {"nmin", false},
    {"trim", true},
    {"undo_prune", true},
    {"undo_SD", false},
    {"outlier_cutoff", true},
    {"neutral_threshold", true},
    {"debug", false},
};

// The construction's failure for `--option value` and an output, in a
// traversal context without a reference or reads: options are parsed
// before anything is checked, so a value they accept fails later, at the
// missing reference, with a message that names no option. The combined
// caller is asked to merge, which it refuses once its numbers are read.
std::string failureWith(const std::string& algo, const std::string& option, const std::string& value) {
    AlgoContext ctx;
    ctx.mode = TRAVERSAL_MODE;
    ctx.commandLine = "olvex";
    std::vector<std::string> words = {algo, "--" + option, value, "out"};
    if (algo == "Somscan") words.insert(words.begin() + 1, "--merge");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    std::string text = "(no failure)";
    try {
        std::unique_ptr<Algo>(algoRegistry().at(algo)->create(&ctx, int(words.size()), argv.data()));
    } catch (const std::exception& e) {
        text = e.what();
    }
    testing::internal::GetCapturedStderr();
    return text;
}

// Whether `message` names `option` as a word of its own.
bool namesWord(const std::string& message, const std::string& option) { return textNames(message, " " + option + " "); }

std::vector<AlgoOptionInfo> declared(const std::string& algo) { return helpModeAlgo(algo.c_str())->declaredOptions; }

struct NumberOption {
    std::string algo, name;
    bool real;
    std::string shown;  // the default as the help states it
};

std::vector<NumberOption> numberOptions() {
    std::vector<NumberOption> list;
    for (const std::string& algo : kDeclaring)
        for (const AlgoOptionInfo& o : declared(algo))
            if (o.kind == AlgoOptionInfo::INTEGER || o.kind == AlgoOptionInfo::REAL)
                list.push_back({algo, o.name, o.kind == AlgoOptionInfo::REAL, o.value.value_or("")});
    for (const AlgoOptionInfo& o : declared("CNV"))
        if (const auto it = kCnvNumbers.find(o.name); it != kCnvNumbers.end())
            list.push_back({"CNV", o.name, it->second, o.value.value_or("")});
    return list;
}

}  // namespace

TEST(NumberOptions, EveryNumberOptionDeclaresItsRange) {
    for (const std::string& algo : kDeclaring) {
        const auto unranged = kUnranged.find(algo);
        std::set<std::string> seen;
        for (const AlgoOptionInfo& o : declared(algo)) {
            if (o.kind != AlgoOptionInfo::INTEGER && o.kind != AlgoOptionInfo::REAL) continue;
            const bool excused = unranged != kUnranged.end() && unranged->second.count(o.name) != 0;
            EXPECT_TRUE(o.range.has_value() || excused) << algo << " --" << o.name << " declares no range";
            if (excused) seen.insert(o.name);
        }
        // No excuse outlives its option.
        if (unranged != kUnranged.end()) {
            EXPECT_EQ(seen, unranged->second) << algo;
        }
    }
}

TEST(NumberOptions, NonsenseIsRefusedNamingTheOptionAndTheDefaultAccepted) {
    const std::vector<NumberOption> options = numberOptions();
    ASSERT_GT(options.size(), 100u);
    for (const NumberOption& o : options) {
        SCOPED_TRACE(o.algo + " --" + o.name);
        std::vector<std::string> nonsense = {"7x", "", "abc"};
        if (o.real) {
            nonsense.insert(nonsense.end(), {"nan", "inf", "-inf", "1e999", "-nan"});
        } else {
            nonsense.insert(nonsense.end(), {"1.5", "99999999999999999999999", "-99999999999999999999999", "nan"});
        }
        for (const std::string& value : nonsense) {
            const std::string message = failureWith(o.algo, o.name, value);
            EXPECT_TRUE(namesWord(message, o.name) && message.find(o.algo) != std::string::npos)
                << "'" << value << "' gave: " << message;
        }
        ASSERT_FALSE(o.shown.empty());
        const std::string message = failureWith(o.algo, o.name, o.shown);
        EXPECT_FALSE(namesWord(message, o.name)) << "the default '" << o.shown << "' gave: " << message;
    }
}

// The combined caller reads the options it shares with the assembly and
// pileup callers after its parse; each shared option refuses the same texts
// with the same message, the algo's name aside.
TEST(NumberOptions, SharedOptionsShareCheckAndMessage) {
    std::map<std::string, std::set<std::string>> declaredBy;
    for (const NumberOption& o : numberOptions())
        if (o.algo != "CNV") declaredBy[o.name].insert(o.algo);
    for (const AlgoOptionInfo& o : declared("Somscan"))
        if (declaredBy.count(o.name)) declaredBy[o.name].insert("Somscan");
    // Where the same option has another meaning or message in
    // another algo: the assembly callers' switches are on at any value but
    // 0 (by their lowest bit in Somassem), "fg_extend_softclip" at exactly 1,
    // "fg_extend_softclip_thresh" defaults below the combined caller's
    // range; those share their refusals of texts that are no number. The
    // base qualities and resample_read_len keep their callers' messages.
    const std::set<std::string> meaningDiffers = {"phasing",
                                                  "clip_by_minbq",
                                                  "no_mapq_cap",
                                                  "ignore_normal_lod_loc",
                                                  "filter_str_contraction",
                                                  "fg_extend_softclip",
                                                  "fg_extend_softclip_thresh"};
    const std::set<std::string> messageDiffers = {"min_base_qual", "fg_min_base_qual", "resample_read_len"};
    int compared = 0;
    for (const auto& [option, algos] : declaredBy) {
        if (algos.size() < 2 || messageDiffers.count(option)) continue;
        ++compared;
        std::vector<std::string> values = {"nan", "7x", "1e39", "0.5", ""};
        if (!meaningDiffers.count(option)) values.insert(values.end(), {"-1", "2", "256"});
        for (const std::string& value : values) {
            std::map<std::string, std::set<std::string>> byMessage;
            for (const std::string& algo : algos) {
                std::string message = failureWith(algo, option, value);
                if (!namesWord(message, option)) message = "(accepted)";
                // Where the meanings differ, so do the ranges the line after
                // the refusal states.
                if (const size_t at = message.find("--" + option + " takes ");
                    meaningDiffers.count(option) && at != std::string::npos)
                    message = message.substr(0, message.rfind('\n', at) + 1);
                for (size_t at; (at = message.find(algo + ": ")) != std::string::npos;)
                    message.replace(at, algo.size(), "ALGO");
                byMessage[message].insert(algo);
            }
            std::string seen;
            for (const auto& [message, who] : byMessage) {
                seen += "\n  ";
                for (const std::string& a : who) seen += a + " ";
                seen += ": " + message;
            }
            EXPECT_EQ(byMessage.size(), 1u) << "--" << option << " " << value << seen;
        }
    }
    EXPECT_GT(compared, 15);
}

}  // namespace NumberOptions_test
