/*
 * Derives index names from a data file's name alone: the names read are the names written plus
 * further spellings, and the removal takes back the written ones.
 */
#include "readdata/index/IndexNames.h"

#include <strings.h>

#include "base/RunFiles.h"

std::vector<std::string> indexNamesRead(const std::string& path) {
    std::vector<std::string> names = indexNamesWritten(path);
    if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".bam") == 0)
        names.push_back(path.substr(0, path.size() - 4) + ".bai");
    names.push_back(path + ".fai");
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot in a directory name starts no extension: "a.b/ref" gives only "a.b/ref.fai", while
    // "d/ref.fa" also gives "d/ref.fai".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        names.push_back(path.substr(0, dot) + ".fai");
    return names;
}

std::vector<std::string> indexNamesWritten(const std::string& path) {
    return {path + ".bai", path + ".crai", path + ".tbi", path + ".idx"};
}

void removeCreatedWithIndexes(const std::string& path) {
    removeCreatedFile(path);
    for (const std::string& index : indexNamesWritten(path)) removeCreatedFile(index);
}
