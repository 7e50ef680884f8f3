#include "base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace quorvine::base {
namespace {

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The largest multiple of the alphabet size that fits in a byte.
constexpr unsigned kAcceptBelow = 256 / kAlphanumeric.size() * kAlphanumeric.size();
static_assert(kAcceptBelow == 248);
constexpr std::size_t kAlphanumericBatch = 64;

}  // namespace

// Straight from the kernel's generator: OpenSSL's would first load its configuration and
// providers, a cost every start paid before the page could be answered.
void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Keys and tokens made from weaker bytes would look fine and be guessable; there is no safe
      // way to carry on.
      std::fputs("quorvine: the system random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

std::string alphanumeric_from_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    if (byte < kAcceptBelow) {
      out.push_back(kAlphanumeric[byte % kAlphanumeric.size()]);
    }
  }
  return out;
}

std::string random_alphanumeric(std::size_t length) {
  std::string out;
  out.reserve(length + kAlphanumericBatch);
  std::array<std::uint8_t, kAlphanumericBatch> batch{};
  while (out.size() < length) {
    random_bytes(batch);
    out += alphanumeric_from_bytes(batch);
  }
  out.resize(length);
  return out;
}

std::string random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  random_bytes(bytes);
  return to_hex(bytes);
}

}  // namespace quorvine::base
