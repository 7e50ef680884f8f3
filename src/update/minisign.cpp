/*
 * Reads, checks and writes minisign signatures with libsodium. Key and signature texts are
 * accepted plain or wrapped in base64, decoded into fixed-size arrays, and handed to a Verifier
 * that hashes the bytes passed to it and decides at the end. A check passes when the key ids
 * match, the file's signature holds and the signed trusted comment holds. KeyPair is the writing
 * side: its text forms mirror the parsers' byte layouts, so a change to a tag, length or line
 * order has to be made on both sides.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include "base/utf8.hpp"

#include <cstring>
#include <vector>

namespace quorvine::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// The lines of a key or signature file are short; anything longer is not one.
constexpr std::size_t kMaxFileText = 8192;

using Failure = std::string;

// sodium_init gives 0 on the first start and 1 when the library already runs, so both count as
// ready. The static keeps the first outcome for the whole process, a failure included.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The result is a view into the caller's text, so it must not outlive that text. Text of blanks
// alone becomes empty.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The file's text: as given when it starts with a comment line, else decoded from base64.
base::Result<std::string, Failure> file_text(std::string_view text) {
  text = trimmed(text);
  // The limit is applied before decoding, so it bounds the wrapped form too: 8192 base64
  // characters decode to at most 6144 bytes.
  if (text.size() > kMaxFileText) {
    return base::fail(Failure("the text is too long for a minisign file"));
  }
  if (text.starts_with(kUntrustedPrefix)) {
    return std::string(text);
  }
  auto decoded = base64_decode(text);
  if (!decoded.ok()) {
    return base::fail(std::move(decoded).error());
  }
  // The decoded bytes are not yet known to be a minisign file; the callers check the comment lines
  // themselves.
  return std::move(*decoded);
}

bool ed25519_ok(const unsigned char* signature, const unsigned char* message, std::size_t length,
                const unsigned char* key) {
  return crypto_sign_verify_detached(signature, message, length, key) == 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t length =
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL: 42 bytes need 57 characters of room, and 56 remain.
  out.resize(length - 1);  // the terminating NUL
  return out;
}

base::Result<std::string, std::string> base64_decode(std::string_view text) {
  sodium_ready();
  text = trimmed(text);
  // Room for the decoded bytes, rounded up: 56 characters give 14 * 3 + 3 = 45 bytes, of which a
  // key line uses 42. The real length is cut to size below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so the end must be compared with the text's own. No characters are ignored, so a line
  // break inside the text is refused; those around it were trimmed above.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::fail(Failure("invalid base64"));
  }
  out.resize(length);
  return out;
}

base::Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) {
    return base::fail(Failure("libsodium cannot start"));
  }
  std::string line(trimmed(text));
  // A key file, given as text or as its base64: the key is its second line.
  if (!line.starts_with("RW")) {
    // A bare key line starts with "RW" because that is how base64 renders the leading "Ed". A
    // wrapped key file starts with "dW", from "un", and so takes this path.
    auto file = file_text(line);
    if (!file.ok()) {
      return base::fail(Failure("invalid public key: " + file.error()));
    }
    const auto lines = base::utf8::lines(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
      return base::fail(Failure("invalid public key: not a minisign key file"));
    }
    line = std::string(trimmed(lines[1]));
  }
  auto raw = base64_decode(line);
  // The layout is the tag, the key id and the key: 2 + 8 + 32 = 42 bytes. The exact size check is
  // what makes the two copies below stay in bounds.
  if (!raw.ok() || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes ||
      raw->compare(0, 2, "Ed") != 0) {
    return base::fail(Failure("invalid public key: not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

base::Result<Signature, std::string> parse_signature(std::string_view text) {
  if (!sodium_ready()) {
    return base::fail(Failure("libsodium cannot start"));
  }
  auto file = file_text(text);
  if (!file.ok()) {
    return base::fail(Failure("invalid signature: " + file.error()));
  }
  const auto lines = base::utf8::lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return base::fail(Failure("invalid signature: not a minisign signature file"));
  }
  auto raw = base64_decode(lines[1]);
  if (!raw.ok() || raw->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return base::fail(Failure("invalid signature: wrong length"));
  }
  Signature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The tags differ only in the case of the second letter, and the choice decides what finish()
  // checks: the digest for "ED", the file's own bytes for "Ed".
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return base::fail(Failure("invalid signature: unknown algorithm"));
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), raw->data() + 2 + kKeyIdBytes, kSignatureBytes);
  // Taken over untrimmed, because these exact bytes are covered by the global signature; changing
  // even a blank would make finish() fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global.ok() || global->size() != kSignatureBytes) {
    return base::fail(Failure("invalid signature: wrong trusted comment signature length"));
  }
  std::memcpy(signature.global_signature.data(), global->data(), kSignatureBytes);
  return signature;
}

struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state digest{};
};

// The digest is unkeyed and 64 bytes long. The length is part of BLAKE2b's setup, so it must equal
// the one used in finish() and in KeyPair::sign().
Verifier::Verifier(PublicKey key, Signature signature) : state_(std::make_unique<State>()) {
  sodium_ready();
  state_->key = key;
  state_->signature = std::move(signature);
  crypto_generichash_init(&state_->digest, nullptr, 0, kDigestBytes);
}

// These are defaulted here because State is incomplete in the header. A moved-from Verifier holds
// no state, so update() and finish() must not be called on it.
Verifier::~Verifier() = default;
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;

void Verifier::update(std::string_view bytes) {
  if (state_->signature.prehashed) {
    crypto_generichash_update(&state_->digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
}

// Call it once, after the last update(): for the prehashed form it finalises the running digest.
// That form ignores `whole`, while the other relies on `whole` alone.
base::Result<base::Unit, std::string> Verifier::finish(std::string_view whole) {
  const PublicKey& key = state_->key;
  const Signature& signature = state_->signature;
  // Equal ids prove nothing by themselves; this only gives a wrong key a clearer error than the
  // failed signature check would.
  if (sodium_memcmp(key.key_id.data(), signature.key_id.data(), kKeyIdBytes) != 0) {
    return base::fail(Failure("the signature was made by another key (key id mismatch)"));
  }
  bool file_ok = false;
  if (signature.prehashed) {
    std::array<unsigned char, kDigestBytes> digest{};
    crypto_generichash_final(&state_->digest, digest.data(), digest.size());
    file_ok = ed25519_ok(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    file_ok =
        ed25519_ok(signature.signature.data(), reinterpret_cast<const unsigned char*>(whole.data()),
                   whole.size(), key.key.data());
  }
  if (!file_ok) {
    return base::fail(Failure("signature verification failed"));
  }
  // The trusted comment is signed together with the file's signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), kSignatureBytes);
  // The signed message is the 64 signature bytes followed by the comment without its prefix, which
  // ties the comment to this one signature.
  global += signature.trusted_comment;
  if (!ed25519_ok(signature.global_signature.data(),
                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                  key.key.data())) {
    return base::fail(Failure("trusted comment signature verification failed"));
  }
  return base::Unit{};
}

base::Result<base::Unit, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                             std::string_view file) {
  auto signature = parse_signature(signature_text);
  if (!signature.ok()) {
    return base::fail(std::move(signature).error());
  }
  Verifier verifier(key, std::move(*signature));
  // The file goes to both calls because the signature's form decides which of them uses it.
  verifier.update(file);
  return verifier.finish(file);
}

KeyPair KeyPair::generate() {
  sodium_ready();
  KeyPair pair;
  randombytes_buf(pair.public_key.key_id.data(), kKeyIdBytes);
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret.data());
  return pair;
}

namespace {

std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  std::string text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are written last to first, as a little-endian number reads: 01 02 03 04 05 06 07 08
  // becomes "0807060504030201". The decrement inside the condition lets the unsigned index reach 0
  // without wrapping.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0x0F];
  }
  return text;
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string KeyPair::public_key_file() const {
  const std::string raw = "Ed" + bytes_of(public_key.key_id.data(), kKeyIdBytes) +
                          bytes_of(public_key.key.data(), kPublicKeyBytes);
  return "untrusted comment: minisign public key " + key_id_text(public_key.key_id) + "\n" +
         base64_encode(raw) + "\n";
}

// The key is base64 twice over, once in its line and once with the whole file; parse_public_key()
// undoes both layers.
std::string KeyPair::public_key_setting() const {
  return base64_encode(public_key_file());
}

std::string KeyPair::secret_key_text() const {
  return base64_encode("Ed" + bytes_of(public_key.key_id.data(), kKeyIdBytes) +
                       bytes_of(secret.data(), kSecretKeyBytes));
}

base::Result<KeyPair, std::string> KeyPair::from_secret_key_text(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw.ok() || raw->size() != 2 + kKeyIdBytes + kSecretKeyBytes ||
      raw->compare(0, 2, "Ed") != 0) {
    return base::fail(Failure("not a secret key of this project"));
  }
  KeyPair pair;
  std::memcpy(pair.public_key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(pair.secret.data(), raw->data() + 2 + kKeyIdBytes, kSecretKeyBytes);
  // The text carries no separate public key: libsodium's 64-byte secret is the seed followed by
  // the public key, which is copied out here.
  crypto_sign_ed25519_sk_to_pk(pair.public_key.key.data(), pair.secret.data());
  return pair;
}

std::string KeyPair::sign(std::string_view file, std::string_view trusted_comment,
                          bool prehashed) const {
  sodium_ready();
  std::array<unsigned char, kSignatureBytes> signature{};
  if (prehashed) {
    std::array<unsigned char, kDigestBytes> digest{};
    // This one-shot digest must equal the one Verifier builds piece by piece, hence the same
    // length and no key.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                         secret.data());
  }
  const std::string raw = std::string(prehashed ? "ED" : "Ed") +
                          bytes_of(public_key.key_id.data(), kKeyIdBytes) +
                          bytes_of(signature.data(), kSignatureBytes);
  // Built only after the file is signed, since the second signature covers the first one's bytes.
  std::string global = bytes_of(signature.data(), kSignatureBytes) + std::string(trusted_comment);
  std::array<unsigned char, kSignatureBytes> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       secret.data());
  // The four lines stand in the order parse_signature() expects. The trusted comment has to be a
  // single line, as a break in it would push the global signature off the fourth line.
  return "untrusted comment: signature from quorvine-update-sign secret key\n" +
         base64_encode(raw) + "\n" + std::string(kTrustedPrefix) + std::string(trusted_comment) +
         "\n" + base64_encode(bytes_of(global_signature.data(), kSignatureBytes)) + "\n";
}

}  // namespace quorvine::minisign
