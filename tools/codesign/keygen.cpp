// Makes the build's code-signing key pair at configure time: prints the public key and the
// secret key in hex, one per line.
#include <sodium.h>

#include <cstdio>

int main() {
  if (sodium_init() < 0) {
    return 1;
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  for (unsigned char byte : public_key) {
    std::printf("%02x", byte);
  }
  std::printf("\n");
  for (unsigned char byte : secret_key) {
    std::printf("%02x", byte);
  }
  std::printf("\n");
  return 0;
}
