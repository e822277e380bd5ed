#pragma once
// The source tree as the tests that hold it to a rule read it (includes go
// down only, files are created one way): its C++ files in order, and the
// lines of a report.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace olvex::test {

// The C++ sources (.h, .hpp, .cpp, .cc, .inl) below `src`, in path order.
inline std::vector<std::filesystem::path> sourceFiles(const std::filesystem::path& src) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".inl"))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The lines of a report, each indented by two blanks, for a failure message.
inline std::string reportLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

}  // namespace olvex::test
