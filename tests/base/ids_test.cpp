/*
 * Checks identifiers, digests and random text in two ways. Where the result is fixed, tables pair
 * an input with its exact output, and parse errors are compared as whole strings, so their wording
 * is part of the contract. Where the result is random, the tests check length, alphabet or layout
 * and that two draws differ. The tests share the two alphabets and the helper that checks text
 * against them; each one builds its own hashers and buffers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "base/sha256.hpp"
#include "base/uuid.hpp"

namespace quorvine::base {
namespace {

// An empty text passes, because std::all_of is true for an empty range. Length therefore has to be
// checked separately, as the callers do.
bool all_of(std::string_view text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(UuidV4, HasTheVersion4LayoutInLowerCase) {
  // Many draws, so a wrongly masked version or variant nibble shows up.
  constexpr int kDraws = 200;
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = uuid_v4();
    // A fatal check, since the fixed positions 14 and 19 below must exist before they are read.
    ASSERT_EQ(id.size(), 36U) << id;
    EXPECT_TRUE(is_uuid(id)) << id;
    // In the 8-4-4-4-12 layout the third group starts at 8 + 1 + 4 + 1 = 14 and the fourth at 14 +
    // 4 + 1 = 19.
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    std::string digits = id;
    // The hyphens go first because kLowerHex has none. This is the check that pins lower case:
    // is_uuid also accepts upper case.
    std::erase(digits, '-');
    EXPECT_TRUE(all_of(digits, kLowerHex)) << id;
  }
}

TEST(UuidV4, DrawsDifferentIdentifiers) {
  // A version 4 identifier carries 122 random bits, so a chance match is not a practical concern.
  EXPECT_NE(uuid_v4(), uuid_v4());
}

TEST(IsUuid, AcceptsOnlyTheHyphenatedHexForm) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Several refused texts are still 36 bytes long, such as the one grouped 7-5-4-4-12 and the one
  // ending in byte 0xC3, so a length check alone cannot pass this table. That last byte is
  // negative where char is signed.
  const std::vector<Case> cases = {
      {kNilUuid, true},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6", true},
      {"0F8E2B6C-1D3A-4C5E-9F70-A1B2C3D4E5F6", true},
      {"0f8E2b6C-1d3a-1c5e-cf70-a1b2c3d4e5f6", true},  // version 1, other variant
      {"", false},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f", false},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f60", false},
      {"0f8e2b6c1d3a4c5e9f70a1b2c3d4e5f6", false},
      {"{0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6}", false},
      {"0f8e2b6-c1d3a-4c5e-9f70-a1b2c3d4e5f6", false},
      {"0f8e2b6c-1d3a-4c5e-9f70a-1b2c3d4e5f6", false},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5g6", false},
      {"0f8e2b6c 1d3a-4c5e-9f70-a1b2c3d4e5f6", false},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f\xC3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.expected) << c.text;
  }
}

TEST(UuidParse, ReadsEveryTextFormAndWritesLowerCaseHyphenated) {
  constexpr std::string_view kCanonical = "0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6";
  // Parsing is wider than is_uuid, which refuses the unhyphenated and the braced form. All four
  // spellings must lead to the same canonical text.
  for (const std::string_view text :
       {std::string_view("0F8E2B6C-1D3A-4C5E-9F70-A1B2C3D4E5F6"),
        std::string_view("0f8e2b6c1d3a4c5e9f70a1b2c3d4e5f6"),
        std::string_view("urn:uuid:0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6"),
        std::string_view("{0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f6}")}) {
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), kCanonical) << text;
  }
  EXPECT_TRUE(Uuid::parse(kNilUuid)->is_nil());
  EXPECT_EQ(Uuid::v4().to_string().size(), 36U);
}

TEST(UuidParse, RefusesAnythingElseWithAReason) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Character positions count from 1, so the final g of a 36-character text is at 36, while groups
  // count from 0. Characters are judged before lengths: "../../etc" is also too short, yet the
  // message names the dot. Text without hyphens is measured against 32 digits; with hyphens the
  // group count is reported.
  const std::vector<Case> cases = {
      {"../../etc",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `.` at 1"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5fg",
       "invalid character: expected an optional prefix "
       "of `urn:uuid:` followed by [0-9a-fA-F-], found "
       "`g` at 36"},
      {"0f8e2b6c-1d3a-4c5e-9f70", "invalid group count: expected 5, found 4"},
      {"0f8e2b6-c1d3a-4c5e-9f70-a1b2c3d4e5f6",
       "invalid group length in group 0: expected 8, "
       "found 7"},
      {"0f8e2b6c-1d3a-4c5e-9f70-a1b2c3d4e5f",
       "invalid group length in group 4: expected 12, "
       "found 11"},
  };
  for (const Case& c : cases) {
    const auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Sha256Hex, MatchesKnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  // The third input is 56 bytes long. With the padding byte and the 8-byte length it needs 65
  // bytes, one more than a block, so the padding spills into a second block.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Input is bytes, not a C string: a zero byte does not end it.
      {std::string_view("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest);
  }
}

TEST(Sha256, HashesInputGivenInParts) {
  constexpr std::string_view kMillionADigest =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  constexpr std::size_t kTotal = 1'000'000;
  const std::string chunk(7'919, 'a');  // not a multiple of the 64-byte block
  Sha256 hasher;
  std::size_t fed = 0;
  while (fed < kTotal) {
    // The last piece is shorter: 126 full chunks make 997,794 bytes, which leaves 2,206.
    const std::size_t size = std::min(chunk.size(), kTotal - fed);
    hasher.update(std::string_view(chunk).substr(0, size));
    // An empty part between the others must leave the running state as it was.
    hasher.update("");
    fed += size;
  }
  EXPECT_EQ(hasher.finish_hex(), kMillionADigest);
  EXPECT_EQ(sha256_hex(std::string(kTotal, 'a')), kMillionADigest);
}

TEST(Sha256, StartsOverAfterFinishing) {
  Sha256 hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
  // Finishing resets the hasher, so a second finish gives the digest of empty input and does not
  // repeat the previous one.
  EXPECT_EQ(hasher.finish_hex(), sha256_hex(""));
  hasher.update("abc");
  EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, MovedHasherKeepsItsInput) {
  Sha256 first;
  first.update("a");
  // Move construction has to carry over input that was fed but not yet finished, here "a".
  Sha256 second(std::move(first));
  second.update("b");
  Sha256 third;
  third.update("ignored");
  // Move assignment must drop the target's own "ignored" and take over "ab"; any leftover would
  // change the digest.
  third = std::move(second);
  third.update("c");
  EXPECT_EQ(third.finish_hex(), sha256_hex("abc"));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  constexpr std::size_t kSize = 4096;
  constexpr std::size_t kTail = 16;
  std::vector<std::uint8_t> first(kSize);
  std::vector<std::uint8_t> second(kSize);
  random_bytes(first);
  random_bytes(second);
  // Comparing the tails also catches a fill that stops early and leaves zeros.
  EXPECT_FALSE(std::equal(first.end() - kTail, first.end(), second.end() - kTail));
  // An empty span has to be accepted; returning normally is all that is checked.
  random_bytes(std::span<std::uint8_t>());
}

TEST(RandomAlphanumeric, GivesTheLengthAskedForFromTheAlphabet) {
  // For length 0 the alphabet check passes trivially, so the size comparison does the work.
  for (const std::size_t length : {0U, 1U, 63U, 64U, 65U, 1000U}) {
    const std::string text = random_alphanumeric(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(all_of(text, kAlphanumeric)) << text;
  }
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
}

TEST(AlphanumericFromBytes, MapsAcceptedBytesAndSkipsTheBiasedTail) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  // An accepted byte b gives character b % 62. Since 4 * 62 = 248, bytes 0 to 247 hit each
  // character exactly four times: 124 gives A and 247 gives 9. Larger bytes produce nothing, so
  // the text can be shorter than the input.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0, 25, 26, 51, 52, 61}, "AZaz09"},
      {{62, 123, 124, 185, 186, 247}, "A9A9A9"},
      // 248..255 would make A-H more likely than the rest.
      {{248, 255, 7, 250}, "H"},
      {{255, 255}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alphanumeric_from_bytes(c.bytes), c.text);
  }
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
  for (const std::size_t bytes : {0U, 1U, 32U}) {
    const std::string text = random_hex(bytes);
    // A byte below 0x10 must keep its leading zero, or the text would come out short.
    EXPECT_EQ(text.size(), bytes * 2);
    EXPECT_TRUE(all_of(text, kLowerHex)) << text;
  }
  EXPECT_NE(random_hex(32), random_hex(32));
}

}  // namespace
}  // namespace quorvine::base
