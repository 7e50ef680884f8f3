#pragma once
// The classes of a failed HTTP exchange of a subscription download, with the fixed message of each.

#include <string_view>

#include "base/http.hpp"
#include "store/error.hpp"

namespace quorvine::subscription {

inline constexpr std::string_view kBudgetTimeout = "订阅请求超时（兼容重试总计不超过 60 秒）";

class TransportFailure {
 public:
  enum Class { Timeout, Dns, Certificate, TlsHandshake, Connect, Interrupted, Other };

  // The class of an HTTP client error: a certificate problem beats a time-out, which beats a
  // handshake or name-resolution problem.
  static Class classify(const base::http::Error& error);
  static std::string_view message(Class failure);
};

// SUBSCRIPTION_ERROR with the class message of the error.
AppError subscription_transport_error(const base::http::Error& error);

// SUBSCRIPTION_ERROR "订阅请求超时（兼容重试总计不超过 60 秒）": the download's budget ran out.
AppError subscription_timeout_error();

}  // namespace quorvine::subscription
