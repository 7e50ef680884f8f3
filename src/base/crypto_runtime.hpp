#pragma once

namespace quorvine::base {

// Sets OpenSSL up once for the whole process, without its clean-up at exit: a request or a digest
// abandoned on a pool thread may still be finishing while the process exits, and must not meet a
// library that exit has already taken apart. Takes effect only before OpenSSL's first use in the
// process, so executables call it first thing; base's own users call it too.
void init_crypto_runtime();

}  // namespace quorvine::base
