// libFuzzer target: arbitrary bytes as a manifest.toml through load_manifest. Any outcome but a
// crash, a sanitizer report, a hang or an assertion is acceptable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "velmora/manifest.hpp"

namespace {
std::filesystem::path scratch_file(const char* name) {
    static const std::filesystem::path dir = [] {
        std::string pattern = "/dev/shm/velmora-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
            mkdtemp(pattern.data());
        }
        return std::filesystem::path(pattern);
    }();
    return dir / name;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = scratch_file("manifest.toml");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    auto manifest = velmora::load_manifest(path);
    if (manifest) {
        // Exercise the derived views of a manifest that passed validation.
        (void)velmora::model_type_of(*manifest);
        (void)velmora::debug_text(manifest->preprocessing);
        (void)velmora::debug_text(manifest->postprocessing);
    }
    return 0;
}
