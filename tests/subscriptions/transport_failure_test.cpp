/*
 * Checks how a failed HTTP transfer becomes the message a user sees. A table pairs errors, built
 * by a small helper from a kind and two texts, with the exact message expected, and its
 * order-sensitive entries fix which cause wins when several are present. The separate message for
 * the overall time limit is compared on its own.
 */
#include "subscriptions/transport_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvine::subscription {
namespace {

using base::http::ErrorKind;

// The detail may be left out, so a case can rest on the kind and the first text alone.
base::http::Error error(ErrorKind kind, std::string curl_text, std::string detail = {}) {
  base::http::Error e;
  e.kind = kind;
  e.curl_text = std::move(curl_text);
  e.detail = std::move(detail);
  return e;
}

TEST(SubscriptionTransportFailure, ClassifiesCertificateBeforeTimeoutBeforeDns) {
  struct Case {
    const char* name;
    base::http::Error error;
    std::string message;
  };
  // Words can outrank the kind: a Timeout whose detail says "CERTIFICATE has expired" is reported
  // as a certificate failure, yet one mentioning "dns error" stays a time-out. Kind Other becomes
  // a resolution failure through its words alone.
  const std::vector<Case> cases = {
      {"expired certificate during a time-out",
       error(ErrorKind::Timeout, "Timeout was reached", "SSL: CERTIFICATE has expired"),
       "订阅安全连接校验失败"},
      {"certificate kind", error(ErrorKind::Certificate, "SSL peer certificate was not OK"),
       "订阅安全连接校验失败"},
      {"time-out mentioning dns", error(ErrorKind::Timeout, "Timeout", "dns error: slow"),
       "订阅请求超时"},
      {"resolution", error(ErrorKind::Dns, "Couldn't resolve host name"), "订阅域名解析失败"},
      {"dns words", error(ErrorKind::Other, "x", "failed to lookup address information"),
       "订阅域名解析失败"},
      {"handshake", error(ErrorKind::Tls, "SSL connect error"), "订阅安全连接握手中断"},
      {"refused", error(ErrorKind::Connect, "Couldn't connect to server"), "订阅服务器连接失败"},
      {"reset", error(ErrorKind::Interrupted, "Recv failure", "Connection reset by peer"),
       "订阅连接意外中断"},
      {"cut body", error(ErrorKind::BodyRead, "Transferred a partial file"), "订阅连接意外中断"},
      {"build error", error(ErrorKind::Build, "URL using bad/illegal format"),
       "订阅请求发送或读取失败"},
  };
  for (const Case& c : cases) {
    const AppError mapped = subscription_transport_error(c.error);
    EXPECT_EQ(mapped.kind(), AppError::Kind::Subscription) << c.name;
    EXPECT_EQ(mapped.text(), c.message) << c.name;
  }
  EXPECT_EQ(subscription_timeout_error().text(), "订阅请求超时（兼容重试总计不超过 60 秒）");
}

}  // namespace
}  // namespace quorvine::subscription
