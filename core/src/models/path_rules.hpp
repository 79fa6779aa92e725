// The rules that keep paths built from model ids and manifest entries inside the model directory.
#pragma once

#include <string>

namespace velmora::path_rules {

// Absolute on any host: a leading '/' or '\\', or a drive letter followed by a root (a model
// directory may be shared with Windows hosts).
bool starts_absolute(const std::string& text);

// Some component, splitting at '/' and '\\', is exactly "..".
bool has_parent_component(const std::string& text);

}  // namespace velmora::path_rules
