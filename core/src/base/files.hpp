// Whole-file reads with a size cap and the "IO error" texts users see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/error.hpp"

namespace velmora::files {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Whether anything (of any type) exists at `path`, following symbolic links.
bool exists(const std::filesystem::path& path);

// Whether `path` is a regular file, following symbolic links.
bool is_regular(const std::filesystem::path& path);

// Whether `path`, with every symbolic link resolved, lies inside `dir` (also resolved). A path
// that cannot be resolved (it does not exist) counts as inside: opening it reports that.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// A descriptor owned by its holder, closed when the holder goes.
class FileHandle {
   public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int fd() const { return fd_; }

   private:
    int fd_ = -1;
};

struct RegularFile {
    FileHandle handle;
    std::uint64_t size = 0;
};

// Why a file of this type (a stat st_mode) is not read: "not a regular file (it is a FIFO)", or a
// folder, a socket, a character or a block device.
std::string not_regular_text(unsigned mode);

// Opens the regular file `path` names (after symbolic links) for reading, without blocking. Its
// type is looked at before it is opened, so that anything else is refused by name and never opened
// (a FIFO would hand its writer a reader that vanishes, a device may act on being opened), and
// again once it is open, in case the path changed between. Failures are Reasons (the text alone).
Result<RegularFile> open_regular(const std::filesystem::path& path);

// What read_file does with a file longer than its limit.
enum class Beyond { Refuse, ReadTheStart };

// The one file read: opened by open_regular (a FIFO named like a file cannot stall the caller),
// at most `max_bytes` (a longer file is refused, or only its start is read). `buffer_for(size)`
// gives room for the size to read; a file that shrinks while being read yields what was read.
// Returns the bytes read, or the failure as a Reason (the text alone), which the caller puts into
// an error of its own kind.
Result<std::size_t> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              const std::function<std::uint8_t*(std::size_t)>& buffer_for,
                              Beyond beyond = Beyond::Refuse);

// Writes `size` bytes where `path` points. A regular file (or a new one) is replaced through a
// temporary file renamed into place in the folder of the file the path names after its symbolic
// links, so it is either the old file or the whole new one, a link stays a link, an existing file
// keeps its mode and a new one gets the umask's; anything else (a device, a FIFO) is opened and
// written. Nothing is left behind on failure, a Reason with the operating system's description.
Status write_atomically(const std::filesystem::path& path, const void* data, std::size_t size);

// Reads the whole file; a file larger than max_bytes fails with an Io error naming the limit.
Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes);

// True when the text is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence at p (before end), or 0 when there is none.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

}  // namespace velmora::files
