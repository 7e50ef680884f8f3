/*
 * Turns the errors of an update download into a failure with a user message, a kind and retry
 * flags, and holds the redirect rule and a size-limited fetch. An `UpdaterError` is built from an
 * HTTP client error, a status or a plain text; `TransportFailure::from_updater` joins its texts
 * into one chain and classifies it by category. The redirect rule serves twice: it steers the
 * client through `redirect_policy`, and it later tells a refused target from an exhausted redirect
 * count. Nothing here keeps state between calls.
 */
#include "update/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "update/release_sources.hpp"

namespace quorvine::app_update::transport {

namespace {

// Five causes of full length already come to 5 × 240 = 1200, so with the text and separators a
// long chain can still exceed the detail limit, and its tail is cut.
constexpr std::size_t kMaxCauses = 5;
constexpr std::size_t kMaxCauseChars = 240;
constexpr std::size_t kMaxDetailChars = 1200;
constexpr std::string_view kChainSeparator = " → ";

// Any of these in the lower-cased chain marks a refused peer certificate, whatever else failed.
constexpr std::array<std::string_view, 6> kCertificateMarks = {
    "certificate", "certvalid", "unknownissuer", "invalidpeer", "invalid peer", "notvalidforname"};

// A status outside this list, such as 404, is reported without a retry of the same request.
constexpr std::array<std::uint16_t, 6> kRetryableStatuses = {408, 429, 500, 502, 503, 504};

// Joins the error's text and its first causes. Text "send failed" with causes "send failed: reset"
// and "closed" gives "send failed: reset → closed". Each cause is sanitized before it is cut, so
// the sanitizer sees it whole.
std::string chain_text(const UpdaterError& error) {
  std::string chain = app_log::sanitize(error.text);
  const std::size_t causes = std::min(error.causes.size(), kMaxCauses);
  for (std::size_t i = 0; i < causes; ++i) {
    const std::string cause(base::utf8::prefix(app_log::sanitize(error.causes[i]), kMaxCauseChars));
    // The client's own message that already says the text, with more: told once.
    if (i == 0 && !chain.empty() && cause.find(chain) != std::string::npos) {
      chain = cause;
      continue;
    }
    chain += kChainSeparator;
    chain += cause;
  }
  return chain;
}

// Only A to Z change, whatever the locale; the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// The marks are lower case, so the caller must pass text that is lower-cased already.
bool mentions_certificate(std::string_view lower) {
  for (const std::string_view mark : kCertificateMarks) {
    if (lower.find(mark) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The status code of "Download request failed with status: 503 Service Unavailable".
std::optional<std::uint16_t> download_status_code(std::string_view message) {
  // Reads the first word after the prefix: for the example above that is "503", and the reason
  // phrase is ignored. A message without the prefix has no code.
  if (!message.starts_with(kDownloadStatusPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = message.substr(kDownloadStatusPrefix.size());
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) {
    ++start;
  }
  std::size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) {
    ++end;
  }
  std::string_view word = rest.substr(start, end - start);
  // `from_chars` takes no plus sign, so a single leading one is dropped first.
  if (word.starts_with('+')) {
    word.remove_prefix(1);
  }
  if (word.empty()) {
    return std::nullopt;
  }
  std::uint16_t code = 0;
  const auto [stop, failure] = std::from_chars(word.data(), word.data() + word.size(), code);
  // The whole word must be a number that fits 16 bits: "503x" stops early and "70000" overflows,
  // and both give none.
  if (failure != std::errc{} || stop != word.data() + word.size()) {
    return std::nullopt;
  }
  return code;
}

// The outcome of classification before the detail is added. `retryable` and `is_final` are
// separate answers: an HTTP 404 is neither. `error_kind` is a view, so it must refer to text that
// outlives the failure, as the kind constants do.
struct Classified {
  std::string_view error_kind;
  std::string message;
  std::optional<std::uint16_t> http_status;
  bool retryable = false;
  bool is_final = false;
};

Classified fixed(std::string_view error_kind, std::string_view message, bool retryable,
                 bool is_final) {
  return {error_kind, std::string(message), std::nullopt, retryable, is_final};
}

Classified signature_failure() {
  return fixed(kind::kSignature, "更新文件签名验证未通过；未开始安装", false, true);
}

// `lower` is the lower-cased chain. The certificate test must come first: TLS and certificate
// errors arrive here as `Connect`, and would otherwise be told as a passing interruption worth a
// retry.
Classified classify_client(ClientFailure failure, bool refused, std::string_view lower) {
  if (mentions_certificate(lower)) {
    return fixed(kind::kCertificate, "下载连接的证书验证未通过；请检查系统时间或网络证书", false,
                 true);
  }
  // Nothing listens at the address: told as such, not as an interruption.
  if (failure == ClientFailure::Connect && refused) {
    return fixed(kind::kConnection, "下载服务器拒绝连接", true, false);
  }
  // Without a default label, a compiler can warn when a new enumerator is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (failure) {
    case ClientFailure::Timeout:
      return fixed(kind::kTimeout, "连接或传输超时", true, false);
    case ClientFailure::Connect:
    case ClientFailure::Request:
    case ClientFailure::Body:
      return fixed(kind::kConnection, "下载连接暂时中断", true, false);
    case ClientFailure::RedirectRefused:
      return fixed(kind::kRedirect, "下载地址被重定向到官方发布地址以外；未开始安装", false, true);
    case ClientFailure::RedirectLimit:
      return fixed(kind::kRedirect, "下载地址重定向次数过多；未开始安装", false, true);
    case ClientFailure::Decode:
      return fixed(kind::kDecode, "下载内容无法解码；未开始安装", false, true);
    case ClientFailure::Build:
      return fixed(kind::kClient, "无法创建更新下载连接；未开始安装", false, true);
  }
  return fixed(kind::kClient, "无法创建更新下载连接；未开始安装", false, true);
}

// With 503 the result carries the code and is retryable; with 404 it carries the code and is not.
// A message whose code cannot be read keeps the HTTP kind but has no status. None of these is
// final.
Classified classify_network(std::string_view message) {
  const auto code = download_status_code(message);
  if (!code) {
    return fixed(kind::kHttp, "下载服务暂不可用", false, false);
  }
  const bool retryable = std::find(kRetryableStatuses.begin(), kRetryableStatuses.end(), *code) !=
                         kRetryableStatuses.end();
  return {kind::kHttp, "下载服务返回 HTTP " + std::to_string(*code), code, retryable, false};
}

ClientFailure client_failure_of(const base::http::Error& error) {
  using base::http::ErrorKind;
  // Checked ahead of the kind, because an undecodable body is final while the kinds below mostly
  // lead to a retry.
  if (error.curl_code == CURLE_BAD_CONTENT_ENCODING) {
    return ClientFailure::Decode;
  }
  switch (error.kind) {
    case ErrorKind::Build:
      return ClientFailure::Build;
    case ErrorKind::Dns:
    case ErrorKind::Connect:
    case ErrorKind::Tls:
    case ErrorKind::Certificate:
      return ClientFailure::Connect;
    case ErrorKind::Timeout:
      return ClientFailure::Timeout;
    // A body that was cut short, grew too large or was stopped by its sink counts as a broken
    // transfer, and so is classified as a connection failure.
    case ErrorKind::BodyRead:
    case ErrorKind::BodyTooLarge:
    case ErrorKind::SinkStopped:
      return ClientFailure::Body;
    case ErrorKind::Interrupted:
    case ErrorKind::Cancelled:
    case ErrorKind::Other:
      return ClientFailure::Request;
  }
  return ClientFailure::Request;
}

}  // namespace

// An unlisted status gives an empty phrase, which `download_status` takes as no reason at all.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

UpdaterError UpdaterError::http_client(ClientFailure failure, std::string text,
                                       std::vector<std::string> causes) {
  UpdaterError error;
  error.category = Category::HttpClient;
  error.text = std::move(text);
  error.causes = std::move(causes);
  error.client_failure = failure;
  return error;
}

UpdaterError UpdaterError::network(std::string message) {
  UpdaterError error;
  error.category = Category::Network;
  error.text = std::move(message);
  return error;
}

UpdaterError UpdaterError::other(std::string text, std::vector<std::string> causes) {
  UpdaterError error;
  error.category = Category::Other;
  error.text = std::move(text);
  error.causes = std::move(causes);
  return error;
}

// curl's own text is preferred and the client's detail becomes the first cause, so `chain_text`
// can fold the two when the detail repeats the text.
UpdaterError UpdaterError::from_http(const base::http::Error& error) {
  std::vector<std::string> causes;
  if (!error.detail.empty()) {
    causes.push_back(error.detail);
  }
  std::string text = error.curl_text.empty() ? error.message() : error.curl_text;
  UpdaterError updater = http_client(client_failure_of(error), std::move(text), std::move(causes));
  // Carried separately because `http_client` does not take it; classification needs it to tell a
  // refused connection from an interrupted one.
  updater.refused = error.refused;
  return updater;
}

// Runs the redirect rule again on the target that was stopped, to find out which of the two limits
// applied.
UpdaterError UpdaterError::redirect_refused(std::string_view target) {
  // The rule would have followed this one: only the count stopped it.
  if (redirect_allowed(target)) {
    return http_client(ClientFailure::RedirectLimit, std::string(kRedirectLimitText));
  }
  return http_client(ClientFailure::RedirectRefused, std::string(kRedirectRefusedText));
}

// Builds the very form that `download_status_code` parses: prefix, number, then a space and the
// reason. Status 503 comes back as code 503. If the two drift apart, the code is lost and the
// failure is no longer retryable.
UpdaterError UpdaterError::download_status(int status, std::string_view reason) {
  std::string message(kDownloadStatusPrefix);
  message += std::to_string(status);
  if (!reason.empty()) {
    message += ' ';
    message += reason;
  }
  return network(std::move(message));
}

// For failures that do not come from an `UpdaterError`: detail, HTTP status and the refused flag
// keep their defaults.
TransportFailure TransportFailure::create(std::string_view error_kind, std::string message,
                                          bool retryable, bool is_final) {
  TransportFailure failure;
  failure.message = std::move(message);
  failure.error_kind = error_kind;
  failure.retryable = retryable;
  failure.is_final = is_final;
  return failure;
}

// Client errors are judged by the lower-cased chain, since a certificate mark may sit in a cause.
// Network errors are judged by the raw text, which must still begin with the status prefix. The
// remaining category is always reported as a failed signature.
TransportFailure TransportFailure::from_updater(UpdaterError error) {
  const std::string chain = chain_text(error);
  Classified classified;
  switch (error.category) {
    case UpdaterError::Category::HttpClient:
      classified = classify_client(error.client_failure, error.refused, ascii_lower(chain));
      break;
    case UpdaterError::Category::Network:
      classified = classify_network(error.text);
      break;
    case UpdaterError::Category::Other:
      classified = signature_failure();
      break;
  }
  TransportFailure failure;
  failure.message = std::move(classified.message);
  // The message is a short text for the user; the sanitized chain goes here, cut to its limit.
  failure.detail = std::string(base::utf8::prefix(chain, kMaxDetailChars));
  failure.error_kind = classified.error_kind;
  failure.http_status = classified.http_status;
  failure.retryable = classified.retryable;
  failure.is_final = classified.is_final;
  failure.refused = error.refused;
  return failure;
}

// Identity, signature and integrity concern what was received, so they belong to verification; any
// other kind counts as a download failure.
std::string_view stage_of(std::string_view error_kind) {
  if (error_kind == kind::kIdentity || error_kind == kind::kSignature ||
      error_kind == kind::kIntegrity) {
    return "verify";
  }
  return "download";
}

// No kind compares unequal to each constant and gives false. The kind alone decides, so a 404
// moves on to the next path although it is not retryable, while a certificate or redirect failure
// does not.
bool continues_with_next_path(std::optional<std::string_view> error_kind) {
  return error_kind == kind::kHttp || error_kind == kind::kTimeout ||
         error_kind == kind::kConnection;
}

// The request is a private copy, and its body limit, head check and sink are replaced here. The
// sink enforces `max_bytes` itself so that `too_large` can tell an oversized document from other
// failures.
SmallDocument fetch_small_document(const base::http::Client& client, base::http::Request request,
                                   std::uint64_t max_bytes) {
  std::string body;
  bool too_large = false;
  request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  request.on_head = [](const base::http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  request.sink = [&](std::string_view piece) {
    // Checked before appending, so the body never exceeds the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 fits; a piece of 3 sets the flag and leaves the body at 8.
    if (body.size() + piece.size() > max_bytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto answer = client.send(request);
  // The callbacks hold references to these locals, so the body is moved out only after `send` has
  // returned.
  return SmallDocument{std::move(answer), std::move(body), too_large};
}

// Accepts https targets on an asset host with any path, or on GitHub's web host below this
// repository's release downloads. Anything else, including a target that does not parse, is
// refused.
bool redirect_allowed(std::string_view target) {
  // The authority as written: a port or credentials in it refuse the target, even a port the
  // parser would drop as the scheme's default.
  constexpr std::string_view kScheme = "https://";
  // The scheme is compared without regard to case; the size test keeps a shorter target from being
  // compared at all.
  if (target.size() < kScheme.size() || ascii_lower(target.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  const std::string_view rest = target.substr(kScheme.size());
  // The authority ends at the first slash, question mark, hash or backslash; web URL parsers read
  // a backslash in an https address as a slash. With none of them, it is the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // Refusing every colon also rules out IPv6 literals, which neither host list contains.
  if (authority.find_first_of("@:") != std::string_view::npos) {
    return false;
  }
  auto parsed = base::url::parse(target);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->port || !parsed->username.empty() ||
      !parsed->password.empty() || !parsed->host) {
    return false;
  }
  const std::string& host = *parsed->host;
  for (const std::string_view asset_host : kGithubAssetHosts) {
    // Whole-host equality: a subdomain, or a longer name that merely contains an asset host, does
    // not match.
    if (host == asset_host) {
      return true;
    }
  }
  return host == kGithubWebHost && parsed->path.starts_with(release_download_path());
}

// Limits both the number of redirects and their targets. The callback captures nothing, so the
// policy can be copied and kept freely.
base::http::RedirectPolicy redirect_policy() {
  base::http::RedirectPolicy policy;
  policy.max_redirects = kMaxRedirects;
  policy.allow = [](const std::string& target) { return redirect_allowed(target); };
  return policy;
}

}  // namespace quorvine::app_update::transport
