#include "models/path_rules.hpp"

#include <cctype>
#include <string_view>

namespace velmora::path_rules {

bool starts_absolute(const std::string& text) {
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) return true;
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text[2] == '/' || text[2] == '\\');
}

bool has_parent_component(const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find_first_of("/\\", start);
        std::string_view part(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (part == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace velmora::path_rules
