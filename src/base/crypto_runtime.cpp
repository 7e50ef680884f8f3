/*
 * Sets OpenSSL up through a function-local static, so repeated calls do nothing.
 */
#include "base/crypto_runtime.hpp"

#include <openssl/crypto.h>

namespace quorvine::base {

void init_crypto_runtime() {
  static const int done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  (void)done;
}

}  // namespace quorvine::base
