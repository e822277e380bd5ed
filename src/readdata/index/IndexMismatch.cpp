/*
 * Words the error for an index that disagrees with its data file: the two helpers phrase a reason
 * around an offset, and throwIndexMismatch sets a reason between both file names and throws.
 */
#include "readdata/index/IndexMismatch.h"

#include <stdexcept>

#include "base/ErrorMessage.h"

void throwIndexMismatch(const std::string& indexFile, const std::string& dataFile, const std::string& what) {
    throw std::runtime_error(errorMessage("Index %s does not match %s: %s (is the index stale? rebuild it)\n",
                                          indexFile.c_str(), dataFile.c_str(), what.c_str()));
}

std::string notABlockStart(uint64_t offset) {
    return "offset " + std::to_string(offset) + " is not the start of a block";
}

std::string pastTheEnd(uint64_t offset) {
    return "offset " + std::to_string(offset) + " lies past the end of the data";
}
