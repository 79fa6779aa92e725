// Distinct names for the drawings of one visualize or visualize_audio call.
#include "velmora/tools.hpp"

namespace velmora {

std::filesystem::path DrawingNames::claim(const std::filesystem::path& folder, const std::string& stem,
                                          const std::string& suffix) {
    std::filesystem::path name = folder / (stem + suffix);
    for (unsigned number = 2; taken_.count(name) != 0; ++number)
        name = folder / (stem + "_" + std::to_string(number) + suffix);
    taken_.insert(name);
    return name;
}

}  // namespace velmora
