/*
 * Reduces a failed HTTP exchange to one class and gives each class a fixed sentence for the user.
 * classify weighs the client's error kind together with words found in its texts, message supplies
 * the sentence, and subscription_transport_error joins the two, so the raw client text stays out
 * of the resulting error.
 */
#include "subscriptions/transport_failure.hpp"

#include <string>

namespace quorvine::subscription {
namespace {

using base::http::ErrorKind;

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TransportFailure::Class TransportFailure::classify(const base::http::Error& error) {
  // The client's own words and libcurl's, looked at as one chain of causes.
  const std::string text = ascii_lower(error.curl_text + "\n" + error.detail);
  // Tested first because such errors also look like handshake failures: kind Tls with the text
  // "SSL certificate problem" becomes Certificate.
  if (error.kind == ErrorKind::Certificate || contains(text, "certificate")) {
    return Certificate;
  }
  // Computed early but consulted late: "connection reset" during a "TLS handshake" is reported as
  // TlsHandshake, the more telling cause.
  const bool interrupted = error.kind == ErrorKind::Interrupted ||
                           contains(text, "connection closed before message completed") ||
                           contains(text, "connection reset") || contains(text, "broken pipe");
  const bool handshake = error.kind == ErrorKind::Tls || contains(text, "tls handshake");
  const bool dns = error.kind == ErrorKind::Dns || contains(text, "dns error") ||
                   contains(text, "failed to lookup address");
  if (error.kind == ErrorKind::Timeout) {
    return Timeout;
  }
  if (handshake) {
    return TlsHandshake;
  }
  if (dns) {
    return Dns;
  }
  if (error.kind == ErrorKind::Connect) {
    return Connect;
  }
  if (interrupted || error.kind == ErrorKind::BodyRead) {
    return Interrupted;
  }
  return Other;
}

std::string_view TransportFailure::message(Class failure) {
  // Without a default label, a compiler can warn when a new class has no message.
  switch (failure) {
    case Timeout:
      return "订阅请求超时";
    case Dns:
      return "订阅域名解析失败";
    case Certificate:
      return "订阅安全连接校验失败";
    case TlsHandshake:
      return "订阅安全连接握手中断";
    case Connect:
      return "订阅服务器连接失败";
    case Interrupted:
      return "订阅连接意外中断";
    case Other:
      break;
  }
  return "订阅请求发送或读取失败";
}

AppError subscription_transport_error(const base::http::Error& error) {
  return AppError::subscription(
      std::string(TransportFailure::message(TransportFailure::classify(error))));
}

AppError subscription_timeout_error() {
  return AppError::subscription(std::string(kBudgetTimeout));
}

}  // namespace quorvine::subscription
