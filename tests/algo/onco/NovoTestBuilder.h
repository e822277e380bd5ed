#pragma once
// The novo algo under the test algo name "NovoEngineTest", built the way
// Somscan builds it: the words are "--WORD VALUE" pairs setting the inputs
// and parameters below, then the output. One builder for the whole test
// binary (an inline variable), whichever files include this.
#include <string>

#include "algo/AlgoBuilder.h"
#include "algo/onco/somscan/SomassemNovo.h"

namespace olvex::test {

struct NovoTestBuilder : AlgoBuilder {
    NovoTestBuilder() { algoRegistry()["NovoEngineTest"] = this; }
    Algo* create(AlgoContext* ctx, int argc, char** argv) override {
        SomassemNovo::Param p;
        SomassemNovoBase::Inputs in;
        for (int i = 1; i + 2 < argc; i += 2) {
            const std::string key = argv[i] + 2, value = argv[i + 1];
            if (key == "tumor_sample") in.tumorSample = value;
            if (key == "normal_sample") in.normalSample = value;
            if (key == "given") in.givenAlleles = value;
            if (key == "dbsnp") in.dbsnp = value;
            if (key == "cosmic") in.cosmic.push_back(value);
            if (key == "pon") in.pon.push_back(value);
            if (key == "area_info") in.areaInfo = value;
            if (key == "bam_output") in.hapBam = value;
            if (key == "min_base_qual") p.min_base_qual = std::stoi(value);
            if (key == "locus_min_map_qual") p.locus_min_map_qual = std::stoi(value);
            if (key == "ignore_normal_lod_loc") p.ignore_normal_lod_loc = value == "1";
            if (key == "max_fisher_pv_active") p.max_fisher_pv_active = std::stod(value);
            if (key == "syn_mode") p.syn_mode = std::stoi(value);
            if (key == "phmm_chunk_size") p.phmm_chunk_size = std::stoi(value);
            if (key == "min_init_tumor_lod") p.min_init_tumor_lod = std::stof(value);
            if (key == "ann_entropy") p.ann_entropy = value == "1";
            if (key == "phasing") p.phasing = value == "1";
            if (key == "filter_str_contraction") p.filter_str_contraction = value == "1";
        }
        in.outputVcf = argv[argc - 1];
        in.commandLine = "olvex";
        return new SomassemNovo(ctx, "Somscan", p, in);
    }
    bool isVisible() const override { return false; }
};

inline NovoTestBuilder novoTestBuilder;

}  // namespace olvex::test
