// Every reader of a file by its path refuses what is not a regular file, by its type, without
// blocking on it: a FIFO, a folder, a device and a socket named like an input.
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/wav_reader.hpp"
#include "test_support.hpp"
#include "velmora/capture.hpp"
#include "velmora/integrity.hpp"
#include "vision/image_source.hpp"

namespace velmora {
namespace {

using testing::expect_error;

// A bound Unix socket at `path`, left in place (as a server's socket would be) until the test ends.
class BoundSocket {
   public:
    // A constructor cannot return a failure, so the result of both calls ends up in bound_, which
    // the test must check before it relies on the socket file.
    explicit BoundSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds into a zeroed address, so the path
        // stays terminated. The path has to fit in sun_path for the socket to appear under its
        // full name.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket() {
        // A failed socket() leaves -1 here, which must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

   private:
    int fd_;
    bool bound_ = false;
};

TEST(Files, ReadersRefuseWhatIsNotARegularFileByItsType) {
    testing::TempDir dir;
    const std::filesystem::path fifo = dir.path() / "pipe.jpg", folder = dir.path() / "folder.wav",
                                socket = dir.path() / "socket.jpg";
    // Opening a FIFO for reading normally waits for a writer, and this one has none, so a reader
    // that opened it without care would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    // Declared after dir, so it is destroyed first and the socket is closed before the temporary
    // folder object goes away.
    const BoundSocket server(socket);
    ASSERT_TRUE(server.bound());
    const std::vector<std::pair<std::filesystem::path, std::string>> inputs = {
        {fifo, "not a regular file (it is a FIFO)"},
        {folder, "not a regular file (it is a folder)"},
        {"/dev/null", "not a regular file (it is a character device)"},
        {socket, "not a regular file (it is a socket)"},
    };
    // One way of reading a file, brought to a common signature. The kind and prefix differ because
    // each reader reports the same refusal as an error of its own domain.
    struct Reader {
        const char* name;
        std::function<Status(const std::filesystem::path&)> read;
        ErrorKind kind;
        std::string prefix;
    };
    // The readers return results of different value types. This drops the value and keeps the
    // error, so that all of them fit the one function type in Reader.
    auto status = [](auto result) -> Status {
        if (!result) return fail(result.error());
        return ok();
    };
    const std::vector<Reader> readers = {
        {"whole file", [&](const auto& p) { return status(files::read_all(p, 1 << 20)); }, ErrorKind::Io, "IO error: "},
        {"hash", [&](const auto& p) { return status(hash_file(p)); }, ErrorKind::Io, "IO error: "},
        {"capture metadata", [&](const auto& p) { return status(read_capture_metadata(p)); }, ErrorKind::Io,
         "IO error: "},
        {"picture", [&](const auto& p) { return status(load_image(ImageSource::from_path(p))); },
         ErrorKind::ImageDecode, "Failed to decode image: "},
        {"recording", [&](const auto& p) { return status(wav::read_mono(p)); }, ErrorKind::AudioDecode,
         "Failed to decode audio: "},
    };
    // Each reader meets each input. The expected message is the reader's prefix followed by the
    // input's reason, such as "Failed to decode image: not a regular file (it is a FIFO)".
    for (const Reader& reader : readers) {
        for (const auto& [path, reason] : inputs) {
            SCOPED_TRACE(std::string(reader.name) + " of " + path.string());
            expect_error(reader.read(path), reader.kind, reader.prefix + reason);
        }
    }
}

}  // namespace
}  // namespace velmora
