#pragma once
// The short failure text stored with a subscription observation.

#include <string>

#include "store/error.hpp"

namespace quorvine::subscription {

// The text stored as an observation's `lastError`. Only fixed sentences, an HTTP status's three
// digits and a refused profile's reason (the line and the reader's or the profile check's words,
// masked and scrubbed) leave the error: nothing of the address or the server's reply does.
std::string safe_subscription_error(const AppError& error);

}  // namespace quorvine::subscription
