#include "store/subscription_errors.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace quorvine::subscription {
namespace {

constexpr std::string_view kHttpPrefix = "HTTP ";
constexpr std::size_t kStatusDigits = 3;
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 599;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The status of a message that starts "HTTP " and three digits not followed by a fourth.
std::optional<int> http_status(std::string_view message) {
  if (!message.starts_with(kHttpPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = message.substr(kHttpPrefix.size());
  if (rest.size() < kStatusDigits ||
      !std::all_of(rest.begin(), rest.begin() + kStatusDigits, is_digit)) {
    return std::nullopt;
  }
  if (rest.size() > kStatusDigits && is_digit(rest[kStatusDigits])) {
    return std::nullopt;
  }
  const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (status < kLowestStatus || status > kHighestStatus) {
    return std::nullopt;
  }
  return status;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

std::string subscription_failure_text(std::string_view message) {
  if (const auto status = http_status(message)) {
    return "订阅请求失败：HTTP " + std::to_string(*status) + "；已保留原配置和用量记录";
  }
  if (message.find("超时") != std::string_view::npos ||
      ascii_lower(message).find("timed out") != std::string::npos) {
    return "订阅请求超时；已保留原配置和用量记录";
  }
  return "订阅请求失败；已保留原配置和用量记录";
}

}  // namespace

std::string safe_subscription_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::InvalidInput:
      return "订阅地址或请求参数无效；请检查订阅设置";
    case AppError::Kind::NotFound:
    case AppError::Kind::Io:
      return "订阅本地数据读写失败；请检查本地记录";
    case AppError::Kind::Conflict:
      return "订阅更新遇到状态冲突；请稍后重试";
    case AppError::Kind::Subscription:
      return subscription_failure_text(error.text());
    case AppError::Kind::Config:
    case AppError::Kind::Runtime:
      return "订阅配置校验或应用失败；已保留原配置和用量记录";
    default:
      return "订阅更新未完成；请稍后重试";
  }
}

}  // namespace quorvine::subscription
