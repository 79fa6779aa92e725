// libFuzzer target: arbitrary bytes as a label file, read in each of the three formats.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "velmora/manifest.hpp"

// Each input is written to a scratch file, since load_labels takes a path, and then parsed once
// per format; errors are fine, but too many labels in an indexed format trap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Set up once per process; later inputs overwrite the same file.
    static const std::filesystem::path path = [] {
        std::string pattern = "/dev/shm/velmora-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
            mkdtemp(pattern.data());
        }
        return std::filesystem::path(pattern) / "labels.txt";
    }();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (auto format :
         {velmora::LabelFormat::OnePerLine, velmora::LabelFormat::NameIndexCsv, velmora::LabelFormat::IndexNameCsv}) {
        auto labels = velmora::load_labels(path, format);
        // Indices 0 to kMaxLabelIndex allow kMaxLabelIndex + 1 entries; OnePerLine is exempt from
        // this check.
        if (labels && labels->size() > velmora::kMaxLabelIndex + 1 && format != velmora::LabelFormat::OnePerLine)
            __builtin_trap();  // the index bound must hold
    }
    return 0;
}
