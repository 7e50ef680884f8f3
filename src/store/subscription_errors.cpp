#include "store/subscription_errors.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/subscription_message.hpp"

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

// The longest reason kept with a refusal: a line and the reader's or kernel's words, never a page
// of the refused text.
constexpr std::size_t kReasonScalars = 300;

constexpr std::string_view kKept = "；已保留原配置和用量记录";

// Titles of a download the server answered whose content was refused.
constexpr std::string_view kContentTitles[] = {
    "订阅内容不符合配置格式",
    "服务商返回了网页内容",
    "订阅返回的内容需要检查",
    "订阅返回的内容不是文本",
};

// What the user is told of a refusal, as any shown text is: known secrets masked, addresses and
// paths scrubbed, cut to a bounded length.
std::string reason_text(std::string_view reason) {
  return std::string(
      base::utf8::prefix(app_log::sanitize(known_secrets::mask(reason)), kReasonScalars));
}

std::optional<std::string> content_refusal(const AppError& error) {
  const std::string_view title = subscription_user_message(error.text()).title;
  const bool content = std::find(std::begin(kContentTitles), std::end(kContentTitles), title) !=
                       std::end(kContentTitles);
  if (!content && !error.details()) {
    return std::nullopt;
  }
  // The reader's line and reason where the check knew them, else the check's own fixed words.
  const std::string reason = reason_text(error.details() ? *error.details() : error.text());
  return "订阅内容未通过检查：" + reason + std::string(kKept);
}

std::string subscription_failure_text(const AppError& error) {
  const std::string_view message = error.text();
  if (auto refused = content_refusal(error)) {
    return std::move(*refused);
  }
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
      return subscription_failure_text(error);
    case AppError::Kind::Config:
      // The profile's check told what to change: kept with the status, so that it outlasts the
      // toast.
      if (error.description()) {
        return "订阅配置校验或应用失败：" + reason_text(*error.description()) + std::string(kKept);
      }
      return "订阅配置校验或应用失败；已保留原配置和用量记录";
    case AppError::Kind::Runtime:
      return "订阅配置校验或应用失败；已保留原配置和用量记录";
    default:
      return "订阅更新未完成；请稍后重试";
  }
}

}  // namespace quorvine::subscription
