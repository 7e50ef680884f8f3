/*
 * Produces lower-case hex SHA-256 digests through OpenSSL's EVP interface, in one call or over
 * input given in parts. Both ways share one algorithm object, fetched on first use, and abort the
 * process when a digest call fails. The incremental hasher initialises its OpenSSL context at
 * construction and again after each finish, so new input can follow at once.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/crypto_runtime.hpp"
#include "base/hex.hpp"

namespace quorvine::base {
namespace {

constexpr std::size_t kDigestBytes = 32;

// SHA-256 in OpenSSL fails only when the library itself is broken; no caller could recover.
[[noreturn]] void digest_failed() {
  std::fputs("quorvine: SHA-256 failed in OpenSSL\n", stderr);
  std::abort();
}

// Fetched once: naming the algorithm at each digest makes OpenSSL look it up again every time.
const EVP_MD* sha256_algorithm() {
  // Initialising a local static is thread-safe, so racing first callers run the runtime setup and
  // the fetch once, in that order.
  static EVP_MD* const algorithm = [] {
    init_crypto_runtime();
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  if (algorithm == nullptr) {
    digest_failed();
  }
  return algorithm;
}

std::string to_hex(const unsigned char* digest, unsigned int size) {
  // The qualification is needed: a bare to_hex would find this overload, which hides the one in
  // the enclosing namespace.
  return base::to_hex(std::span<const std::uint8_t>(digest, size));
}

}  // namespace

struct Sha256::Context {
  Context() : md(EVP_MD_CTX_new()) {
    if (md == nullptr) {
      throw std::bad_alloc();
    }
    restart();
  }
  ~Context() { EVP_MD_CTX_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void restart() {
    if (EVP_DigestInit_ex(md, sha256_algorithm(), nullptr) != 1) {
      digest_failed();
    }
  }

  EVP_MD_CTX* md;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[kDigestBytes];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256_algorithm(), nullptr) != 1) {
    digest_failed();
  }
  return to_hex(digest, size);
}

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here because unique_ptr can delete a Context only where that type is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
    digest_failed();
  }
}

std::string Sha256::finish_hex() {
  unsigned char digest[kDigestBytes];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &size) != 1) {
    digest_failed();
  }
  // A finalised context takes no more updates until it is initialised again.
  context_->restart();
  return to_hex(digest, size);
}

}  // namespace quorvine::base
