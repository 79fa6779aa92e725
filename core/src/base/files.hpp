// Whole-file reads with a size cap and the "IO error" texts users see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/error.hpp"

namespace velmora::files {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Reads the whole file; a file larger than max_bytes fails with an Io error naming the limit.
Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes);

// True when the text is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace velmora::files
