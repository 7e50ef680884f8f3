/*
 * Checks minisign signing and verification with key pairs made fresh in each test, so no stored
 * key is involved. Signatures go to verify with one key's public half and the file, keys are read
 * back from the text forms they are written in, and a Verifier is fed the file in pieces. The file
 * signed is kFile, whose 14 + 5000 = 5014 bytes need several pieces.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvine::minisign {
namespace {

const std::string kFile = "package bytes\n" + std::string(5000, 'x');

TEST(Minisign, SignaturesAreCheckedInBothFormsAgainstTheKeyAndItsId) {
  const KeyPair keys = KeyPair::generate();
  const KeyPair other = KeyPair::generate();
  KeyPair same_id_other_key = KeyPair::generate();
  // With our key id on a foreign key, the id comparison passes and the signature itself has to be
  // what refuses the file.
  same_id_other_key.public_key.key_id = keys.public_key.key_id;

  std::string tampered_comment = keys.sign(kFile, "timestamp:1");
  // The new comment is 11 characters long like the old one and the file's own signature stays as
  // it was, so just the signature over the trusted comment can fail.
  tampered_comment.replace(tampered_comment.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    std::string what;
    std::string signature;
    std::string file;
    bool ok;
    std::string failure;
  };
  const Case cases[] = {
      {"prehashed", keys.sign(kFile, "c"), kFile, true, ""},
      {"legacy", keys.sign(kFile, "c", false), kFile, true, ""},
      {"as the base64 a manifest carries", base64_encode(keys.sign(kFile, "c")), kFile, true, ""},
      {"another file", keys.sign(kFile, "c"), kFile + "!", false, "signature verification failed"},
      {"legacy, another file", keys.sign(kFile, "c", false), kFile + "!", false,
       "signature verification failed"},
      {"another key", other.sign(kFile, "c"), kFile, false,
       "the signature was made by another key (key id mismatch)"},
      {"the key id of ours, another key", same_id_other_key.sign(kFile, "c"), kFile, false,
       "signature verification failed"},
      {"a trusted comment changed", tampered_comment, kFile, false,
       "trusted comment signature verification failed"},
      {"not a signature", "untrusted comment: x\nnot base64!\n", kFile, false,
       "invalid signature: not a minisign signature file"},
      {"blank", "", kFile, false, "invalid signature: not a minisign signature file"},
  };
  for (const Case& c : cases) {
    const auto checked = verify(keys.public_key, c.signature, c.file);
    EXPECT_EQ(checked.ok(), c.ok) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), c.failure) << c.what;
    }
  }
}

TEST(Minisign, PublicKeyFormsAndTheSigningToolsKey) {
  const KeyPair keys = KeyPair::generate();
  const std::string file = keys.public_key_file();
  // What is left after the first newline is the key without its comment line, the third form the
  // parser has to take.
  const std::string line = file.substr(file.find('\n') + 1);
  for (const std::string& form : {keys.public_key_setting(), file, line}) {
    const auto parsed = parse_public_key(form);
    ASSERT_TRUE(parsed.ok()) << form;
    EXPECT_EQ(parsed->key, keys.public_key.key);
    EXPECT_EQ(parsed->key_id, keys.public_key.key_id);
  }
  // A deployment's key setting is the base64 of a key file of 152 characters.
  EXPECT_EQ(keys.public_key_setting().size(), 152U);
  EXPECT_FALSE(parse_public_key("").ok());
  EXPECT_FALSE(parse_public_key("RWQ=").ok());

  // The secret key text round-trips and signs for the same public key.
  const auto restored = KeyPair::from_secret_key_text(keys.secret_key_text());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->public_key.key, keys.public_key.key);
  EXPECT_TRUE(verify(keys.public_key, restored->sign(kFile, "c"), kFile).ok());
  EXPECT_FALSE(KeyPair::from_secret_key_text("c2hvcnQ=").ok());
}

TEST(Minisign, StreamedDigestMatchesTheWholeFile) {
  const KeyPair keys = KeyPair::generate();
  auto signature = parse_signature(keys.sign(kFile, "c"));
  ASSERT_TRUE(signature.ok());
  Verifier verifier(keys.public_key, *signature);
  // Steps of 777 bytes over 5014 make seven updates, the last of 5014 - 6 × 777 = 352 bytes, so
  // the result is shown not to depend on pieces of equal size.
  for (std::size_t at = 0; at < kFile.size(); at += 777) {
    verifier.update(std::string_view(kFile).substr(at, 777));
  }
  EXPECT_TRUE(verifier.finish(kFile).ok());
}

}  // namespace
}  // namespace quorvine::minisign
