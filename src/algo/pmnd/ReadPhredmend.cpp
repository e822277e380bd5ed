#include "algo/pmnd/ReadPhredmend.h"

#include <cstdio>

ReadPhredmend::ReadPhredmend(const std::string& tablePath, bool raw)
    : tablePath(tablePath), raw(raw) {}

ReadPhredmend::~ReadPhredmend() = default;

void ReadPhredmend::setStaticQuantization(const std::vector<int>& levels) {
    staticLevels = levels;
    hasStaticLevels = true;
    if (levels.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

int ReadPhredmend::mapReadGroup(const char* name, const char* platform) {
    if (!platform) {
        auto it = readGroupIndex.find(name);
        return it == readGroupIndex.end() ? -1 : it->second;
    }
    if (tablePlatform.size() != readGroupIndex.size()) tablePlatform.assign(readGroupIndex.size(), -1);
    auto it = readGroupIndex.find(name);
    if (it == readGroupIndex.end()) return -1;
    const int p = pmndPlatformIndex(platform);
    if (p < 0) return -1;
    tablePlatform[static_cast<size_t>(it->second)] = p;
    return it->second;
}
