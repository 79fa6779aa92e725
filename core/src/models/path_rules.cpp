/*
 * Judges paths by their text alone, without touching the file system. check_relative_path refuses
 * rooted paths first and parent components second, and check_model_id adds a ban on separators, so
 * a model id stays a single path component.
 */
#include "models/path_rules.hpp"

#include <cctype>
#include <string_view>

#include "velmora/catalog.hpp"
#include "velmora/manifest.hpp"

namespace velmora::path_rules {

bool starts_absolute(const std::string& text) {
    // A single leading separator is enough, which also covers network paths such as \\host\share.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) return true;
    // The cast is needed because isalpha is undefined for negative char values, which non-ASCII
    // bytes can have.
    return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
           (text[2] == '/' || text[2] == '\\');
}

bool has_parent_component(const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find_first_of("/\\", start);
        std::string_view part(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        // Whole components are compared: a/../b is caught, while a..b passes.
        if (part == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace velmora::path_rules

namespace velmora {

// The one place of the path-rule messages: model ids use the same words as manifest entries.
Status check_relative_path(const std::string& text, const std::string& what) {
    if (path_rules::starts_absolute(text))
        return fail(EngineError::path_rejected(what + ": absolute path not allowed: '" + text + "'"));
    if (path_rules::has_parent_component(text))
        return fail(EngineError::path_rejected(what + ": parent directory traversal not allowed: '" + text + "'"));
    return ok();
}

Status check_model_id(const std::string& model_id) {
    VELMORA_TRY(check_relative_path(model_id, "model_id"));
    if (model_id.find_first_of("/\\") != std::string::npos)
        return fail(EngineError::path_rejected("model_id: path separators not allowed: '" + model_id + "'"));
    return ok();
}

}  // namespace velmora
