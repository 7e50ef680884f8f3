#pragma once
// The short failure text stored with a subscription observation.

#include <string>

#include "store/error.hpp"

namespace quorvine::subscription {

// The text stored as an observation's `lastError`. Only fixed sentences and, for an HTTP status
// failure, its three digits leave the error: nothing of the address or the server's reply does.
std::string safe_subscription_error(const AppError& error);

}  // namespace quorvine::subscription
