/*
 * Runs a table of stored failure texts through subscription_user_message and compares the title,
 * description and action that come back. The constants at the top hold the expected texts, so
 * several inputs can share one answer, and the table pairs each input with one of them. Since a
 * text can fit more than one rule, the rows also fix which rule wins and which near misses fall
 * through to the general answer.
 */
#include "store/subscription_message.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvine::subscription {
namespace {

struct Expected {
  std::string_view title;
  std::string_view description;
};

constexpr Expected kCancelled{"订阅任务已取消", "原有配置未改变，添加表单已保留。"};
constexpr Expected kRuleResources{
    "订阅已下载，校验资源尚未就绪",
    "Mihomo 所需的地理规则资源缺失或下载失败。请检查资源下载网络后重试；原有配置未改变。"};
constexpr Expected kWebPage{
    "服务商返回了网页内容",
    "请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。"};
constexpr Expected kFormat{"订阅内容不符合配置格式",
                           "请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。"};
constexpr Expected kRefused{
    "订阅服务拒绝了请求",
    "请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。其他客户端可用时，"
    "可填写相同的客户端标识后重试。"};
constexpr Expected kTooFrequent{"订阅请求过于频繁", "请稍等片刻再试，避免连续点击刷新。"};
constexpr Expected kServerFault{"订阅服务暂时异常", "服务商暂未返回可用结果，请稍后重试。"};
constexpr Expected kTimeout{
    "获取订阅超时",
    "当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；可重试或在「订阅下载路径」"
    "中选择其他路径。"};
constexpr Expected kCertificate{"订阅安全连接未通过校验",
                                "请检查系统时间，或联系服务商检查 HTTPS 证书。"};
constexpr Expected kConnection{"连接订阅服务未成功",
                               "连接失败或中途断开，请检查当前网络路径后重试。原有配置未受影响。"};
constexpr Expected kDns{"订阅域名解析失败", "请检查 DNS 与当前网络连接后重试。"};
constexpr Expected kContent{
    "订阅返回的内容需要检查",
    "请使用服务商提供的 Clash / Mihomo 订阅格式，并检查是否返回了空内容或超大文件。"};
constexpr Expected kNotText{
    "订阅返回的内容不是文本",
    "服务商返回了二进制数据，而非配置文本。请使用服务商提供的 Clash / Mihomo "
    "YAML 订阅；原有配置未改变。"};
// The answer when no rule fits: here that covers HTTP 404 and 304, lower-case "http 403" and the
// empty string.
constexpr Expected kFallback{"订阅下载未完成",
                             "请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。"};

struct Case {
  std::string_view message;
  Expected expected;
};

// Some rules compare the whole text and others look for a part of it. One character added to the
// cancelled text gives the fallback, while the rule-resource text is still found inside a longer
// sentence. Order matters too: "HTTP 503 超时" also holds the timeout word, yet it must give the
// server fault.
constexpr Case kCases[] = {
    {"订阅任务已取消", kCancelled},
    {"订阅任务已取消了", kFallback},
    {"规则资源未就绪", kRuleResources},
    {"订阅已保存，但规则资源未就绪（GeoIP）", kRuleResources},
    {"订阅服务返回了网页而非配置", kWebPage},
    {"订阅内容格式不是 YAML", kFormat},
    {"订阅服务未返回首次添加所需内容", kFormat},
    {"HTTP 401", kRefused},
    {"HTTP 403", kRefused},
    {"http 403", kFallback},
    {"HTTP 429 Too Many Requests", kTooFrequent},
    {"HTTP 500", kServerFault},
    {"HTTP 503 超时", kServerFault},
    {"HTTP 404", kFallback},
    {"HTTP 304", kFallback},
    {"订阅请求超时（兼容重试总计不超过 60 秒）", kTimeout},
    {"订阅正文读取超时", kTimeout},
    {"订阅安全连接校验失败", kCertificate},
    {"订阅安全连接校验失败：证书过期", kFallback},
    {"订阅安全连接握手中断", kConnection},
    {"订阅服务器连接失败", kConnection},
    {"订阅连接意外中断", kConnection},
    {"订阅域名解析失败", kDns},
    {"订阅内容为空", kContent},
    {"订阅内容不是 UTF-8 文本", kNotText},
    {"订阅内容超过 4 MiB 限制", kContent},
    {"订阅请求发送或读取失败", kFallback},
    {"", kFallback},
};

TEST(SubscriptionUserMessage, FirstMatchingRuleChoosesTheTexts) {
  for (const Case& c : kCases) {
    // The input is printed with each mismatch, because the loop alone would not tell which row
    // failed.
    const SubscriptionUserMessage message = subscription_user_message(c.message);
    EXPECT_EQ(message.title, c.expected.title) << c.message;
    EXPECT_EQ(message.description, c.expected.description) << c.message;
    EXPECT_EQ(message.action, "subscriptions") << c.message;
  }
}

}  // namespace
}  // namespace quorvine::subscription
