// Hashing of files and verification of a model's ONNX file against its manifest.
#include "velmora/integrity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "platform/sha256.hpp"
#include "velmora/catalog.hpp"
#include "velmora/manifest.hpp"

namespace velmora {

// Gives the SHA-256 as 64 lowercase hex digits, reading in 64 KiB pieces so that a large model
// never has to fit in memory.
Result<std::string> hash_file(const std::filesystem::path& path) {
    // Regular files only: a FIFO would never end, a device may never end either.
    Result<files::RegularFile> file = files::open_regular(path);
    if (!file) return fail(EngineError::io(file.error().message()));
    const int fd = file->handle.fd();
    sha256::Digest digest;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; nothing was consumed, so it
            // is tried again.
            if (errno == EINTR) continue;
            return fail(EngineError::io(files::os_error_text(errno)));
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest.finish()) {
        // High half first: the byte 0xAF gives 10 and 15, written "af".
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Runs the cheap test first: a wrong size is reported from stat alone, without hashing the file. A
// mismatch is a successful result with its own status; errors are kept for a bad id, manifest or
// file access.
Result<VerifyStatus> verify_model(const std::filesystem::path& model_dir, const std::string& model_id) {
    // The id becomes a folder name in the path below, so it is checked before it is used.
    VELMORA_TRY(check_model_id(model_id));
    const std::filesystem::path manifest_path = model_dir / model_id / "manifest.toml";
    VELMORA_ASSIGN_OR_RETURN(ModelManifest manifest, load_manifest(manifest_path));
    VerifyStatus status;
    if (!manifest.onnx_sha256 && !manifest.onnx_size_bytes) {
        status.kind = VerifyStatus::Kind::NoChecksum;
        return status;
    }
    const std::filesystem::path model_file = manifest_path.parent_path() / manifest.file;
    struct stat info {};
    if (::stat(model_file.c_str(), &info) != 0) return fail(EngineError::io(files::os_error_text(errno)));
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (manifest.onnx_size_bytes && *manifest.onnx_size_bytes != size) {
        status.kind = VerifyStatus::Kind::SizeMismatch;
        status.expected_size = *manifest.onnx_size_bytes;
        status.actual_size = size;
        return status;
    }
    // With only a size in the manifest, a matching size is enough and the default status is
    // returned.
    if (!manifest.onnx_sha256) return status;
    VELMORA_ASSIGN_OR_RETURN(std::string digest, hash_file(model_file));
    // An exact text comparison, so letter case counts.
    if (digest != *manifest.onnx_sha256) {
        status.kind = VerifyStatus::Kind::ChecksumMismatch;
        status.expected_hash = *manifest.onnx_sha256;
        status.actual_hash = std::move(digest);
    }
    return status;
}

}  // namespace velmora
