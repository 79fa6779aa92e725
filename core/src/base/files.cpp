/*
 * Turns a path into checked bytes, and bytes into a replaced file. Reads go through open_regular,
 * which yields a descriptor with the size measured on it, then read_file, which loops into memory
 * that its caller supplies by callback; read_all and file_io::read_bytes differ in the container
 * they fill and the error they return. Writes go through write_atomically, which picks between
 * writing in place and a temporary file that is renamed. The file_io functions at the end forward
 * to this code, and the UTF-8 checks work on memory alone. Errno is turned into text right after
 * the call that set it, before another call can change it.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velmora/file_io.hpp"

namespace velmora::files {
namespace {

// A failure described by `text` alone (the operating system's words, or ours in the same style).
tl::unexpected<EngineError> fail_reason(const std::string& text) { return fail(EngineError::reason(text)); }

}  // namespace

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// A dangling symbolic link gives false, since stat looks at the link's target.
bool exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    // The error_code overloads make a failed resolution a return value here instead of an
    // exception.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return true;
    const std::filesystem::path real_dir = std::filesystem::canonical(dir, ec);
    if (ec) return false;
    const std::string file_text = real.string(), dir_text = real_dir.string();
    // A plain prefix match is not enough: for the folder /a/b, the file /a/bc shares the prefix,
    // but the character after it is 'c', not '/', so it is outside. The folder itself is also
    // outside, because the file's text must be longer. The root already ends in '/', so no further
    // separator is asked for.
    return file_text.size() > dir_text.size() && file_text.compare(0, dir_text.size(), dir_text) == 0 &&
           (dir_text.back() == '/' || file_text[dir_text.size()] == '/');
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check, assigning a handle to itself would close its descriptor and leave it
    // holding -1.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::string not_regular_text(unsigned mode) {
    const char* kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : nullptr;
    if (kind == nullptr) return "not a regular file";
    return std::string("not a regular file (it is ") + kind + ")";
}

Result<RegularFile> open_regular(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail_reason(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail_reason(not_regular_text(info.st_mode));
    // O_NONBLOCK keeps the open from waiting if a FIFO took the path's place after the stat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The handle owns the descriptor
    // from here on, so the returns below close it.
    RegularFile file{FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), 0};
    if (file.handle.fd() < 0) return fail_reason(os_error_text(errno));
    if (::fstat(file.handle.fd(), &info) != 0) return fail_reason(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail_reason(not_regular_text(info.st_mode));
    // The size comes from the fstat of the open descriptor, so it belongs to the file that will be
    // read even if the path now names another.
    file.size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

Result<std::size_t> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              const std::function<std::uint8_t*(std::size_t)>& buffer_for, Beyond beyond) {
    VELMORA_ASSIGN_OR_RETURN(const RegularFile file, open_regular(path));
    const int fd = file.handle.fd();
    std::uint64_t wanted = file.size;
    // The limit is applied before buffer_for is called, so a refused file costs no memory. With a
    // limit of 4, a 10-byte file either fails here or has its first 4 bytes read.
    if (wanted > max_bytes) {
        if (beyond == Beyond::Refuse)
            return fail_reason("file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
        wanted = max_bytes;
    }
    const std::size_t size = static_cast<std::size_t>(wanted);
    std::uint8_t* buffer = buffer_for(size);
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so the loop goes on from `done`. It stops at
    // the size measured on opening, so bytes appended later are not read and cannot overrun the
    // buffer.
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            // A signal arrived before anything was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return fail_reason(os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

namespace {

Status write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    // A write may take only part of the data, so each round continues after the bytes already
    // accepted.
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_reason(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

// The process's file-creation mask, read without changing it (umask() would set it, racing other
// threads that create files meanwhile).
mode_t current_umask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        // The space in the format matches any run of whitespace, tabs included, and %o reads
        // octal: a value of 0022 gives 022.
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask);
    }
    return 022;
}

// The file a path names after its symbolic links are followed, also when the last link is
// dangling (the file it names does not exist yet).
std::filesystem::path followed(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // The hop limit ends the walk when links form a cycle.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // symlink_status looks at the link itself. A missing file is not a symlink, so a dangling
        // link's target is returned as the place to create.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec))) return current;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) return current;
        // A relative target counts from the folder that holds the link: /a/link pointing to b/c
        // becomes /a/b/c.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;  // a loop: the rename below fails with the system's own error
}

}  // namespace

Status write_atomically(const std::filesystem::path& path, const void* data, std::size_t size) {
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        // A device, a FIFO: there is nothing to replace; it is written to as it is.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return fail_reason(os_error_text(errno));
        auto written = write_all(fd, data, size);
        // The close runs whether or not the write succeeded, but its error is reported only when
        // the write had none.
        if (::close(fd) != 0 && written) return fail_reason(os_error_text(errno));
        return written;
    }
    // A regular file, or a new one, is replaced whole in the folder of the file the path names, so
    // that a symbolic link stays a link and its target gets the contents; an existing file keeps its
    // mode, a new one gets the one the process's umask gives.
    const std::filesystem::path target = followed(path);
    // A new file under the mask 022 gets 0666 & ~022 = 0644.
    const mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~current_umask());
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = ".";  // built in steps: g++ 12 misreads "." + string as overlapping (-Wrestrict)
    name += target.filename().string();
    name += ".tmp-XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs this writable string, which
    // afterwards holds the real name. Staying in the target's folder lets rename work, as it
    // cannot cross file systems.
    std::string temporary = (directory / name).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return fail_reason(os_error_text(errno));
    auto written = write_all(fd, data, size);
    int error = 0;
    // mkstemp creates the file readable and writable by its owner only, so the mode is set before
    // the rename makes it visible under the target's name.
    if (written && ::fchmod(fd, mode) != 0) error = errno;
    // The first error wins: a later step's errno is kept only if everything before it succeeded.
    // It is saved in `error` because the unlink below may change errno.
    if (::close(fd) != 0 && written && error == 0) error = errno;
    if (written && error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (!written || error != 0) {
        ::unlink(temporary.c_str());
        if (!written) return written;
        return fail(EngineError::reason(os_error_text(error)));
    }
    return ok();
}

Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::string data;
    auto read = read_file(path, max_bytes, [&](std::size_t size) {
        data.resize(size);
        return reinterpret_cast<std::uint8_t*>(data.data());
    });
    if (!read) return fail(EngineError::io(read.error().message()));
    // Cuts the string to the bytes that arrived, in case the file shrank after it was measured.
    data.resize(*read);
    return data;
}

// Needs p < end, since the first byte is read at once. Example: E2 82 AC starts with code 2,
// becomes 0x82, then 0x20AC, and gives 3.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    int extra;
    std::uint32_t code;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences need no range
    // check later.
    if (c >= 0xC2 && c <= 0xDF)
        extra = 1, code = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        extra = 2, code = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        extra = 3, code = c & 0x07;
    else
        return 0;
    // The sequence takes extra + 1 bytes, so a text cut off in the middle of a character gives 0
    // before anything past the end is read.
    if (end - p <= extra) return 0;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone still lets through overlong forms such as E0 80 80, the surrogates, and
    // F4 sequences above 0x10FFFF.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
        return 0;
    return static_cast<std::size_t>(extra) + 1;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Every accepted sequence advances p by at least one byte and never past the end. An empty
    // text is valid.
    while (p < end) {
        const std::size_t length = utf8_sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

}  // namespace velmora::files

namespace velmora::file_io {

Result<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    std::vector<std::uint8_t> bytes;
    auto read = files::read_file(path, max_bytes, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    // The Reason is passed on as it is, whereas read_all wraps the same text in an Io error.
    if (!read) return fail(read.error());
    bytes.resize(*read);
    return bytes;
}

Status write_atomically(const std::filesystem::path& path, const void* data, std::size_t size) {
    return files::write_atomically(path, data, size);
}

std::string os_error_text(int error_number) { return files::os_error_text(error_number); }

}  // namespace velmora::file_io
