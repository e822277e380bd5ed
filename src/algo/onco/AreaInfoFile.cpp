/*
 * Starts the area table by creating the file, writing its column line and handing the still open
 * stream to the caller, who must close it.
 */
#include "algo/onco/AreaInfoFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"

const char kAreaInfoHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy\t"
    "hap_cnt\tphase_span\n";

FILE* createAreaInfoFile(const std::string& algo, const std::string& path) {
    FILE* file = fopenCreated(path);
    if (!file) throw std::runtime_error(algo + ": failed to create area info file.");
    if (fputs(kAreaInfoHeader, file) == EOF) {
        // fclose may overwrite errno, so the reason for the failed write is kept before the stream
        // is closed.
        const int err = errno;
        fclose(file);
        throw std::runtime_error(
            errorMessage("%s: Failed to write to file %s: %s\n", algo.c_str(), path.c_str(), strerror(err)));
    }
    return file;
}
