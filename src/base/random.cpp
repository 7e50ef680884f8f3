#include "base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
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

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      // Keys and tokens made from weaker bytes would look fine and be guessable; there is no safe
      // way to carry on.
      std::fputs("quorvine: the system random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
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
