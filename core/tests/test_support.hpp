#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velmora/error.hpp"

namespace velmora::testing {

// Asserts that a Result/Status failed with the given kind and displayed text.
template <typename R>
void expect_error(const R& result, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << "expected: " << message;
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), message);
}

// A scratch directory removed at the end of the test.
class TempDir {
   public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

   private:
    std::filesystem::path path_;
};

}  // namespace velmora::testing
