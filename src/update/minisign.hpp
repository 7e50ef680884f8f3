#pragma once
// Minisign signatures of update packages: Ed25519 over the package ("Ed") or over its BLAKE2b-512
// digest ("ED"), the key id of signature and key matched, and the trusted comment signed too.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, kPublicKeyBytes> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, kSignatureBytes> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, kSignatureBytes> global_signature{};
};

// A public key from the key line ("RW..."), a key file's text, or the base64 of a key file, as a
// deployment writes it. Errors are English texts for the log and the attempt's detail.
base::Result<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature from a signature file's text or the base64 of one, as a manifest carries it.
base::Result<Signature, std::string> parse_signature(std::string_view text);

// Digests a package as its bytes arrive, so a prehashed signature is checked without a second
// pass over the package.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);
  ~Verifier();
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;

  void update(std::string_view bytes);
  // Checks the signature; `whole` is every byte given to update(), needed by the "Ed" form only.
  base::Result<base::Unit, std::string> finish(std::string_view whole);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks a whole file at once.
base::Result<base::Unit, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                             std::string_view file);

// A key pair of its own: for the build's development key, the signing tool and tests.
struct KeyPair {
  PublicKey public_key;
  std::array<unsigned char, kSecretKeyBytes> secret{};

  static KeyPair generate();
  // The public key file: "untrusted comment: ..." and the key line.
  std::string public_key_file() const;
  // The base64 of the public key file, the form the deployment setting takes.
  std::string public_key_setting() const;
  // The secret key as this project keeps it: base64 of "Ed", the key id and the Ed25519 secret.
  std::string secret_key_text() const;
  static base::Result<KeyPair, std::string> from_secret_key_text(std::string_view text);

  // A signature file for `file` with `trusted_comment`, prehashed or not.
  std::string sign(std::string_view file, std::string_view trusted_comment,
                   bool prehashed = true) const;
};

// Base64 (standard alphabet, padded) as minisign writes it.
std::string base64_encode(std::string_view bytes);
base::Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvine::minisign
