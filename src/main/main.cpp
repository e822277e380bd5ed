// olvex: secondary analysis of DNA sequencing data in one sharded pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "algo/OptionTable.h"
#include "main/Usage.h"

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("olvex-%s\n", OLVEX_VERSION);
        return 0;
    }
    // `--help TOPIC WORDS...`: the words before the first "--algo" name a
    // help topic and are handed to its printer, topic word first.
    if (argc > 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        int words = 0;
        while (2 + words < argc && strcmp(argv[2 + words], "--algo") != 0) ++words;
        if (words > 0) {
            try {
                return serveHelpTopic(words, argv + 2);
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                quick_exit(-1);
            }
        }
    }
    OptionTable options;
    printUsage(argv[0], options);
    return 0;
}
