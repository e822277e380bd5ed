#include <cstdio>
#include <memory>

#include "algo/AlgoBuilder.h"
#include "base/Printer.h"

void printAlgoHelp(int argc, char** argv) {
    auto& registry = algoRegistry();
    if (argc <= 1) {
        printMessage("\nAvailable algos:\n");
        for (const auto& [name, builder] : registry) {
            if (builder->isVisible()) printMessage("  %s\n", name.c_str());
        }
        printMessage("\nFor specific algo help information, type\n");
        printMessage("  olvex --help algo algo_name\n");
        return;
    }
    // In help mode a constructor prints its options and opens nothing, so a
    // context without reference, inputs or pool is enough.
    AlgoContext ctx;
    ctx.mode = HELP_MODE;
    for (int i = 1; i < argc; ++i) {
        AlgoBuilder* builder = findAlgoBuilder(argv[i]);
        if (builder) std::unique_ptr<Algo> algo(builder->create(&ctx, 1, &argv[i]));
    }
}
