// Model-file integrity: SHA-256 of a file, and a model's ONNX file checked against its manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "velmora/error.hpp"

namespace velmora {

// SHA-256 of the file as 64 lower-case hex digits, streamed through one 64 KiB buffer.
Result<std::string> hash_file(const std::filesystem::path& path);

struct VerifyStatus {
    enum class Kind { Ok, NoChecksum, SizeMismatch, ChecksumMismatch };
    Kind kind = Kind::Ok;
    std::uint64_t expected_size = 0, actual_size = 0;
    std::string expected_hash, actual_hash;
};

// Checks {model_dir}/{model_id}'s ONNX file against the size and checksum of its manifest.
Result<VerifyStatus> verify_model(const std::filesystem::path& model_dir, const std::string& model_id);

}  // namespace velmora
