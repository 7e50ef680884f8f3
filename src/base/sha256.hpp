#pragma once
// SHA-256 digests in lower-case hex, for content checksums.

#include <memory>
#include <string>
#include <string_view>

namespace quorvine::base {

// The digest of `bytes` as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// Hashes input that arrives in parts. Move-only; a moved-from hasher may only be assigned to or
// destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher then starts over with no input.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace quorvine::base
