// SHA-256 through OpenSSL's EVP interface (which uses the CPU's SHA instructions where present).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::sha256 {

class Digest {
   public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const std::uint8_t* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

   private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velmora::sha256
