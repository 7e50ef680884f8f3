#pragma once
// Checking a subscription response: its content's shape, the provider's usage header and the delay
// a server asks for before a retry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "store/error.hpp"
#include "store/models.hpp"

namespace quorvine::subscription {

inline constexpr std::uint64_t kMaxBodyBytes = 4ULL * 1024 * 1024;
inline constexpr std::uint64_t kProgressStep = 64ULL * 1024;
inline constexpr std::size_t kMaxUsageHeaderBytes = 4096;

inline constexpr std::string_view kTooLarge = "订阅内容超过 4 MiB 限制";
inline constexpr std::string_view kBodyIdle = "订阅正文读取超时";
inline constexpr std::string_view kEmptyBody = "订阅内容为空";
inline constexpr std::string_view kNotUtf8 = "订阅内容不是 UTF-8 文本";
inline constexpr std::string_view kWebPage = "订阅服务返回了网页而非配置";
inline constexpr std::string_view kNotYaml = "订阅格式不是有效的 Clash / Mihomo YAML";

// A downloaded subscription, as the import and refresh store it.
struct FetchedSubscription {
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> entity_tag;
  std::optional<std::string> last_modified;
  std::uint64_t length = 0;
  std::optional<models::SubscriptionUsage> usage;
  bool not_modified = false;

  // The HTTP facts stored with a revision made from this download.
  models::SubscriptionMetadata metadata() const {
    return models::SubscriptionMetadata{.content_type = content_type,
                                        .etag = entity_tag,
                                        .last_modified = last_modified,
                                        .bytes = length,
                                        .usage = usage};
  }
};

// True for a body that can be a text: well-formed UTF-8 without a NUL byte, which no text file
// holds and most binary ones (compressed files, images) do.
bool is_text(std::string_view body);

// Nothing, or SUBSCRIPTION_ERROR: a web page, or not one YAML document whose top is a mapping. A
// text that does not parse carries, as the error's details, the line of the text where it stops
// reading and the reader's reason.
Status validate_content(std::string_view text);

// The provider's `subscription-userinfo` usage, when it is present once and readable.
std::optional<models::SubscriptionUsage> response_usage(const base::http::Headers& headers);

// How long to wait before a retry the server asked for with `Retry-After` (500 ms by default).
std::chrono::milliseconds retry_delay(const base::http::Headers& headers,
                                      const base::Clock& clock = base::Clock::system());

// The value of the single-valued header `name` when it holds only visible ASCII and tabs.
std::optional<std::string> printable_header(const base::http::Headers& headers,
                                            std::string_view name);

}  // namespace quorvine::subscription
