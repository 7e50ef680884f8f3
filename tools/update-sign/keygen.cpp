// Makes the build's own update-signing key pair at configure time, when no public key is given:
// prints the public key setting (base64 of a minisign public key file) and the secret key text
// (base64 of "Ed", the key id and the Ed25519 secret key), one per line.
#include <sodium.h>

#include <cstdio>
#include <string>

namespace {

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace

int main() {
  if (sodium_init() < 0) {
    return 1;
  }
  unsigned char key_id[8];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(key_id, sizeof key_id);
  crypto_sign_keypair(public_key, secret_key);
  const std::string id(reinterpret_cast<const char*>(key_id), sizeof key_id);
  std::string id_text;
  for (int i = 7; i >= 0; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", key_id[i]);
    id_text += hex;
  }
  const std::string key_line =
      base64("Ed" + id + std::string(reinterpret_cast<const char*>(public_key), sizeof public_key));
  const std::string key_file =
      "untrusted comment: minisign public key " + id_text + "\n" + key_line + "\n";
  std::printf("%s\n", base64(key_file).c_str());
  std::printf(
      "%s\n",
      base64("Ed" + id + std::string(reinterpret_cast<const char*>(secret_key), sizeof secret_key))
          .c_str());
  return 0;
}
