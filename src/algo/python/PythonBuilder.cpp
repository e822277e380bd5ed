#include "algo/python/PythonBuilder.h"

#include "algo/AlgoBuilder.h"
#include "base/LoadableModule.h"

namespace {

class PythonAlgoBuilder : public AlgoBuilder {
public:
    PythonAlgoBuilder() { algoRegistry()["Python"] = this; }
    Algo* create(AlgoContext* ctx, int argc, char** argv) override {
        return moduleFunction<CreatePythonAlgoFn>(kPythonModule, "createAlgo")(ctx, argc, argv);
    }
};

PythonAlgoBuilder builder;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The interpreter (loaded with its module) keeps a few blocks past its finaliser (interned and
// static objects); they are the library's, not the host's. Whether LSan
// still sees them depends on the heap's layout, so the suppression report
// stays off: it would otherwise land on standard error of some runs only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
