// Whole-file reads and atomic writes for the binding's tools; failures are Reasons with the
// operating system's description ("No such file or directory (os error 2)"), which callers put
// into their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/error.hpp"

namespace velmora::file_io {

// A regular file, opened without blocking, at most `max_bytes`.
Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

// Through a temporary file in the same directory, renamed into place: never half written.
Status write_atomically(const std::filesystem::path& path, const void* data, std::size_t size);

std::string os_error_text(int error_number);

}  // namespace velmora::file_io
