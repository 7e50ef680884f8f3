#include "checks/network_safety.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/sync.hpp"
#include "store/app_log.hpp"

namespace quorvine::network_safety {
namespace {

constexpr std::string_view kGoogleUrl = "https://www.gstatic.com/generate_204";
constexpr std::string_view kCloudflareUrl = "https://cp.cloudflare.com";
constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1/models";

std::string lowercase_ascii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return lower;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view class_text(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Certificate:
      return "安全连接校验未通过";
    case TransportFailure::Timeout:
      return "连接或响应超时";
    case TransportFailure::Dns:
      return "DNS 解析失败";
    case TransportFailure::Tunnel:
      return "代理 CONNECT 隧道建立失败";
    case TransportFailure::TlsHandshakeInterrupted:
      return "TLS 握手期间连接中断";
    case TransportFailure::Tls:
      return "TLS 协议协商未通过";
    case TransportFailure::Connect:
      return "TCP/代理连接失败";
    case TransportFailure::Other:
      break;
  }
  return "网络传输失败";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

const SafetyTarget* find_target(const std::vector<SafetyTarget>& targets, std::string_view name) {
  for (const SafetyTarget& target : targets) {
    if (target.name == name) {
      return &target;
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<SafetyTarget>& default_targets() {
  static const std::vector<SafetyTarget> targets = {
      {.name = "google", .url = std::string(kGoogleUrl), .expected_status = 204, .advisory = false},
      {.name = "cloudflare",
       .url = std::string(kCloudflareUrl),
       .expected_status = 204,
       .advisory = false},
      {.name = std::string(kOpenAiTarget),
       .url = std::string(kOpenAiUrl),
       .expected_status = 401,
       .advisory = true},
  };
  return targets;
}

bool retryable(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Timeout:
    case TransportFailure::TlsHandshakeInterrupted:
    case TransportFailure::Dns:
    case TransportFailure::Tunnel:
    case TransportFailure::Connect:
      return true;
    case TransportFailure::Certificate:
    case TransportFailure::Tls:
    case TransportFailure::Other:
      break;
  }
  return false;
}

Classified transport_error(const base::http::Error& error) {
  const std::string cause = error.message();
  const std::string lower = lowercase_ascii(cause);
  const bool closed = contains(lower, "eof") || contains(lower, "connection reset") ||
                      contains(lower, "connection aborted") || contains(lower, "broken pipe") ||
                      contains(lower, "connection closed before message completed") ||
                      error.kind == base::http::ErrorKind::Interrupted;
  const bool tls_words = contains(lower, "tls") || contains(lower, "handshake");
  TransportFailure failure = TransportFailure::Other;
  if (error.kind == base::http::ErrorKind::Certificate || contains(lower, "certificate") ||
      contains(lower, "invalid peer") || contains(lower, "certnotvalid")) {
    failure = TransportFailure::Certificate;
  } else if (error.kind == base::http::ErrorKind::Timeout) {
    failure = TransportFailure::Timeout;
  } else if (error.kind == base::http::ErrorKind::Dns || contains(lower, "dns") ||
             contains(lower, "resolve")) {
    failure = TransportFailure::Dns;
  } else if (contains(lower, "tunnel")) {
    failure = TransportFailure::Tunnel;
  } else if (tls_words && closed) {
    failure = TransportFailure::TlsHandshakeInterrupted;
  } else if (tls_words || error.kind == base::http::ErrorKind::Tls) {
    failure = TransportFailure::Tls;
  } else if (error.kind == base::http::ErrorKind::Connect || closed) {
    failure = TransportFailure::Connect;
  }
  std::string detail(class_text(failure));
  if (!cause.empty()) {
    detail += "：" + app_log::sanitize(cause);
  }
  return Classified{.failure = failure, .detail = std::move(detail)};
}

Result<base::http::Client> tun_client() {
  base::http::ClientOptions options;
  options.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kTunConnectTimeout));
  options.total_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::scaled(kRequestTimeout));
  options.redirects.max_redirects = kMaxRedirects;
  options.fresh_connection_per_request = true;
  try {
    return base::http::Client(std::move(options));
  } catch (const std::exception& failure) {
    return fail(AppError::runtime(failure.what()));
  }
}

NetworkSafetyCheck check_target(const base::http::Client& client, const SafetyTarget& target,
                                std::stop_token stop) {
  NetworkSafetyCheck check;
  check.target = target.name;
  check.url = target.url;
  check.expected_status = target.expected_status;
  base::http::Request request;
  request.url = target.url;
  request.cancel = std::move(stop);
  // The head decides; the body is never read.
  request.on_head = [](const base::http::ResponseHead&) { return false; };
  const auto started = std::chrono::steady_clock::now();
  auto answer = client.send(request);
  check.latency_ms = elapsed_ms(started);
  if (!answer.ok()) {
    Classified classified = transport_error(answer.error());
    check.failure_kind = classified.failure;
    check.detail = std::move(classified.detail);
    return check;
  }
  const int status = answer.value().status;
  check.actual_status = static_cast<std::uint16_t>(status);
  check.success = status == target.expected_status;
  if (!check.success) {
    check.detail = fmt::format("期望 HTTP {}，实际 HTTP {}", target.expected_status, status);
  } else if (status == 401) {
    check.detail = "HTTP 401：仅证明接口可达，未验证登录或模型请求";
  } else {
    check.detail = fmt::format("HTTP {}", status);
  }
  return check;
}

NetworkSafetyReport assemble_report(std::string proxy_endpoint,
                                    std::vector<NetworkSafetyCheck> checks,
                                    const std::vector<SafetyTarget>& targets) {
  NetworkSafetyReport report;
  for (const NetworkSafetyCheck& check : checks) {
    const SafetyTarget* target = find_target(targets, check.target);
    if (check.success) {
      report.success = report.success || (target != nullptr && !target->advisory);
      continue;
    }
    if (target != nullptr && target->advisory) {
      report.warnings.push_back(
          fmt::format("OpenAI 专项检测未通过: {}；不影响基础连通性判定", check.detail));
    } else {
      report.warnings.push_back(
          fmt::format("基础连通性检测目标 {} 未通过: {}", check.target, check.detail));
    }
  }
  report.proxy_endpoint = std::move(proxy_endpoint);
  report.checks = std::move(checks);
  return report;
}

Result<NetworkSafetyReport> require_connectivity(NetworkSafetyReport report,
                                                 std::string_view prefix) {
  if (report.success) {
    return report;
  }
  std::string list;
  bool again = false;
  for (const NetworkSafetyCheck& check : report.checks) {
    if (check.success) {
      continue;
    }
    if (!list.empty()) {
      list += "; ";
    }
    list += check.target + ": " + check.detail;
    again = again ||
            (check.target != kOpenAiTarget && check.failure_kind && retryable(*check.failure_kind));
  }
  return fail(AppError::network_preflight(
      fmt::format("{}，本地核心已启动，但基础连通性目标均未通过: {}。请在“日志 → "
                  "应用日志”查看原因，并检查所选节点、系统时间及安全软件；未跳过安全预检",
                  prefix, list),
      again));
}

void log_check(const NetworkSafetyCheck& check) {
  app_log::record(check.success ? app_log::LogLevel::Info : app_log::LogLevel::Warn,
                  app_log::LogSource::NetworkPreflight,
                  fmt::format("{}；{}；{} ms", check.target, check.detail, check.latency_ms));
}

}  // namespace quorvine::network_safety
