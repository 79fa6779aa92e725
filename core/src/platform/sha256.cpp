/*
 * Computes SHA-256 piece by piece through OpenSSL's EVP interface: the constructor starts the
 * digest, update adds bytes over any number of calls, and finish returns the result. finish closes
 * the context, so neither may be called afterwards.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace velmora::sha256 {

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

// EVP calls fail only when memory runs out; that is exhaustion, reported as std::bad_alloc.
Digest::Digest() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

// Defined here because destroying context_ needs the complete Context.
Digest::~Digest() = default;

void Digest::update(const std::uint8_t* data, std::size_t size) {
    if (EVP_DigestUpdate(context_->ctx, data, size) != 1) throw std::bad_alloc();
}

std::array<std::uint8_t, 32> Digest::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1) throw std::bad_alloc();
    return out;
}

}  // namespace velmora::sha256
