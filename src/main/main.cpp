// olvex: secondary analysis of DNA sequencing data in one sharded pass.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("olvex-%s\n", OLVEX_VERSION);
        return 0;
    }
    fprintf(stderr, "usage: olvex [options] --algo NAME [algo options] ...\n");
    return 0;
}
