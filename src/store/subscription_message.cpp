/*
 * Turns the text of a failed subscription request into a title and a description for the user. One
 * function tries its rules from top to bottom, by whole text, by prefix or by a contained phrase,
 * and returns at the first hit; a text that fits none gets a general answer. The rules share no
 * state, so only their order decides between two that fit.
 */
#include "store/subscription_message.hpp"

#include <string_view>

namespace quorvine::subscription {
namespace {

constexpr std::string_view kAction = "subscriptions";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

SubscriptionUserMessage make(std::string_view title, std::string_view description) {
  return {title, description, kAction};
}

}  // namespace

SubscriptionUserMessage subscription_user_message(std::string_view message) {
  // Order matters: the first rule that fits wins, e.g. "HTTP 503 超时" is a server fault.
  if (message == "订阅任务已取消") {
    return make("订阅任务已取消", "原有配置未改变，添加表单已保留。");
  }
  if (contains(message, "规则资源未就绪")) {
    return make(
        "订阅已下载，校验资源尚未就绪",
        "Mihomo 所需的地理规则资源缺失或下载失败。请检查资源下载网络后重试；原有配置未改变。");
  }
  if (contains(message, "网页")) {
    // This title and those of the format, not-text and needs-checking rules are compared whole
    // with kContentTitles in subscription_errors.cpp. Rewording one only here would stop
    // safe_subscription_error from recognising such a refusal when the error carries no details.
    return make("服务商返回了网页内容",
                "请使用 Clash / Mihomo 订阅地址，而非登录页或分享页面；原有配置未改变。");
  }
  if (contains(message, "格式不是") || contains(message, "首次添加")) {
    return make("订阅内容不符合配置格式",
                "请使用服务商提供的 Clash / Mihomo YAML 订阅；原有配置未改变。");
  }
  if (message.starts_with("HTTP 401") || message.starts_with("HTTP 403")) {
    return make("订阅服务拒绝了请求",
                "请核对服务商要求的客户端标识（User-Agent）或重新复制订阅链接。"
                "其他客户端可用时，可填写相同的客户端标识后重试。");
  }
  if (message.starts_with("HTTP 429")) {
    return make("订阅请求过于频繁", "请稍等片刻再试，避免连续点击刷新。");
  }
  // Only the first digit is tested, so "HTTP 502" fits, while "HTTP 404" passes all three status
  // rules and, with no later phrase in it, reaches the general answer.
  if (message.starts_with("HTTP 5")) {
    return make("订阅服务暂时异常", "服务商暂未返回可用结果，请稍后重试。");
  }
  if (contains(message, "超时")) {
    return make("获取订阅超时",
                "当前下载路径未在等待时间内取得完整响应。原有配置和节点已保留；"
                "可重试或在「订阅下载路径」中选择其他路径。");
  }
  // Compared whole: with anything appended, the text would fall through to the rules below.
  if (message == "订阅安全连接校验失败") {
    return make("订阅安全连接未通过校验", "请检查系统时间，或联系服务商检查 HTTPS 证书。");
  }
  if (message == "订阅安全连接握手中断" || message == "订阅服务器连接失败" ||
      message == "订阅连接意外中断") {
    return make("连接订阅服务未成功",
                "连接失败或中途断开，请检查当前网络路径后重试。原有配置未受影响。");
  }
  if (message == "订阅域名解析失败") {
    return make("订阅域名解析失败", "请检查 DNS 与当前网络连接后重试。");
  }
  // Bytes that are not text (a compressed file, an image) are neither empty nor too large.
  if (contains(message, "UTF-8")) {
    return make("订阅返回的内容不是文本",
                "服务商返回了二进制数据，而非配置文本。请使用服务商提供的 Clash / Mihomo YAML "
                "订阅；原有配置未改变。");
  }
  if (contains(message, "为空") || contains(message, "4 MiB")) {
    return make("订阅返回的内容需要检查",
                "请使用服务商提供的 Clash / Mihomo 订阅格式，并检查是否返回了空内容或超大文件。");
  }
  return make("订阅下载未完成", "请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。");
}

}  // namespace quorvine::subscription
