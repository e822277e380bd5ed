#pragma once
// Read-haplotype likelihoods under the pair hidden Markov model.
//
// PairHMM owns the likelihood model that turns a read's qualities into the
// per-position inputs of an engine; the engines (PairHMMEngine.h) run the
// forward recurrences. This header holds what the engines and their run-time
// choice need; the likelihood computation builds on it.
#include <string>

class PairHMM {
public:
    class Engine;
    class Model;

    // A new engine for one of the names "drh", "frh", "dhr", "fhr" and the
    // same names followed by "sse" or "avx" ("fhravx"). Null for any other
    // name. Constructing an SSE4.1 or AVX engine throws std::runtime_error
    // when the processor or the operating system cannot run it, and switches
    // the calling thread to flush-to-zero. The caller owns the engine.
    static Engine* createEngine(const std::string& name);

    // The float engine this processor runs best: "fhravx" with usable AVX,
    // else "frhsse" with SSE4.1, else "frh". Its double-precision twin has
    // the same name with 'd' in place of the leading 'f'.
    static const char* defaultEngineName();
};
