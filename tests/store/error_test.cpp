/*
 * Checks how an application error becomes a display text and a record with code, stage, retry flag
 * and user message. A table runs errors from the factory functions through display() and dto(),
 * and the other tests cover hidden paths and addresses, system errors, the JSON form and the debug
 * form. The display text feeds the record: dto() puts a sanitised copy into message, and into
 * details as well unless the caller supplied details of its own.
 */
#include "store/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvine {
namespace {

// One built error with what it should turn into. The name merely labels failures. The display text
// doubles as the expected message, so a row must not contain a path or address that the sanitiser
// would replace.
struct Expected {
  const char* name;
  AppError error;
  const char* display;
  const char* code;
  const char* stage;
  bool retryable;
  const char* title;
  const char* description;
  const char* action;
};

// Wrapping changes more than the title. A runtime error is retryable by itself, but inside
// startup(CoreNotReady) it is not, and its text keeps the one prefix it had. For ProxyApply the
// last argument has three states: absent gives general advice, false says that restoring failed
// too, and true says that the earlier settings are back. PortInUse ignores that argument.
std::vector<Expected> every_variant() {
  // For TUN errors the stage picks the prefix, the stage name and the user texts, while the caller
  // decides on retrying; an empty detail leaves the prefix with its colon. A subscription error
  // takes its title and description from the wording of the detail, so "HTTP 403" reads
  // differently from a failed download. with_title replaces both the display prefix and the user
  // title but leaves code, stage and action as they were.
  return {
      {"tun interface", AppError::tun_startup(TunStage::Interface, "utun 未出现", true),
       "TUN 网卡就绪检查: utun 未出现", "TUN_START_FAILED", "tun_interface", true,
       "TUN 网卡尚未就绪", "未完成网络接管，请查看详情中的网卡检查结果。", "diagnostics"},
      {"tun route", AppError::tun_startup(TunStage::Route, "", false),
       "TUN 路由接管检查: ", "TUN_START_FAILED", "tun_route", false, "TUN 路由接管未通过",
       "检测流量未进入本应用的 TUN 网卡，请查看详情。", "diagnostics"},
      {"tun dns", AppError::tun_startup(TunStage::Dns, "d", true), "TUN DNS 解析检查: d",
       "TUN_START_FAILED", "tun_dns", true, "TUN DNS 验收未通过",
       "网卡与路由检查已通过，但 DNS 查询未收到有效结果。", "diagnostics"},
      {"tun internet", AppError::tun_startup(TunStage::Internet, "i", false),
       "TUN 外网连通性检查: i", "TUN_START_FAILED", "tun_internet", false, "TUN 外网验收未通过",
       "TUN 启动后的外网检测仍未通过；详情包含检测与重试结果。", "diagnostics"},
      {"tun cancelled", AppError::tun_startup(TunStage::Cancelled, "c", false), "TUN 启动已取消: c",
       "TUN_START_FAILED", "tun_cancelled", false, "TUN 启动已取消",
       "应用退出或运行状态发生变化，已停止本次验收。", "refresh"},
      {"port in use", AppError::startup(StartupReason::PortInUse, "端口 7890 已被占用"),
       "端口 7890 已被占用", "CORE_ERROR", "runtime", false, "代理端口正在被使用",
       "请关闭占用该端口的程序，或在设置中更换端口。", "settings"},
      {"core not ready",
       AppError::startup(StartupReason::CoreNotReady, AppError::runtime("控制接口未响应")),
       "Mihomo 运行失败: 控制接口未响应", "CORE_ERROR", "runtime", false, "代理服务尚未就绪",
       "本次未完成开启，请重试或查看详情。", "retry"},
      {"proxy changed", AppError::startup(StartupReason::ProxyChanged, "系统代理已被修改"),
       "系统代理已被修改", "STATE_CONFLICT", "platform", false, "当前代理设置需要确认",
       "检测到其他代理设置或操作期间设置发生变化，本次操作已暂停。", "details"},
      {"proxy apply, restored absent",
       AppError::startup(StartupReason::ProxyApply, AppError::platform("写入失败")),
       "系统网络设置失败: 写入失败", "PLATFORM_ERROR", "platform", false, "系统代理设置未完成",
       "请检查系统权限和当前网络设置。", "settings"},
      {"proxy apply, not restored",
       AppError::startup(StartupReason::ProxyApply, AppError::platform("写入失败"), false),
       "系统网络设置失败: 写入失败", "PLATFORM_ERROR", "platform", false, "系统代理设置未完成",
       "恢复原设置时也遇到问题，请查看系统代理设置。", "settings"},
      {"proxy apply, restored",
       AppError::startup(StartupReason::ProxyApply, AppError::platform("写入失败"), true),
       "系统网络设置失败: 写入失败", "PLATFORM_ERROR", "platform", false, "系统代理设置未完成",
       "已恢复操作前的代理设置。", "settings"},
      {"restored ignored for other reasons", AppError::startup(StartupReason::PortInUse, "p", true),
       "p", "CORE_ERROR", "runtime", false, "代理端口正在被使用",
       "请关闭占用该端口的程序，或在设置中更换端口。", "settings"},
      {"invalid input", AppError::invalid_input("配置名称为空"), "输入错误: 配置名称为空",
       "INVALID_INPUT", "input", false, "请检查填写的内容",
       "输入内容需要调整，详情中可查看具体原因。", "details"},
      {"not found", AppError::not_found("配置不存在"), "资源不存在: 配置不存在", "NOT_FOUND",
       "storage", false, "配置或所需文件未找到", "请检查当前选用的配置。", "profiles"},
      {"conflict", AppError::conflict("配置已变化"), "状态冲突: 配置已变化", "STATE_CONFLICT",
       "state", false, "当前操作暂未完成", "配置或运行状态可能正在变化，请刷新后重试。", "refresh"},
      {"io", AppError::io("磁盘已满"), "文件操作失败: 磁盘已满", "IO_ERROR", "storage", false,
       "本地数据读写未完成", "请检查磁盘空间及文件访问权限。", "details"},
      {"subscription", AppError::subscription("HTTP 403"), "订阅请求失败: HTTP 403",
       "SUBSCRIPTION_ERROR", "subscription", true, "订阅服务拒绝了请求",
       "请核对服务商要求的客户端标识（User-"
       "Agent）或重新复制订阅链接。其他客户端可用时，可填写相同的"
       "客户端标识后重试。",
       "subscriptions"},
      {"subscription, other wording", AppError::subscription("订阅请求发送或读取失败"),
       "订阅请求失败: 订阅请求发送或读取失败", "SUBSCRIPTION_ERROR", "subscription", true,
       "订阅下载未完成", "请重试或核对服务商指定的订阅格式与客户端标识；原有配置未受影响。",
       "subscriptions"},
      {"update", AppError::update("签名无效"), "应用更新失败: 签名无效", "UPDATE_ERROR", "update",
       true, "软件更新未完成", "请稍后重试，详情中可查看具体原因。", "details"},
      {"config", AppError::config("缺少 proxies"), "配置处理失败: 缺少 proxies", "CONFIG_ERROR",
       "config", false, "代理配置需要检查", "请查看配置中的问题，再重新开启代理。", "profiles"},
      {"runtime", AppError::runtime("进程已退出"), "Mihomo 运行失败: 进程已退出", "CORE_ERROR",
       "runtime", true, "代理服务操作未完成", "请重试或查看详情。", "retry"},
      {"runtime, titled as what happened",
       AppError::runtime("没有节点通过 OpenAI 连通性检测，至少需要 1 个")
           .with_title("没有节点通过筛选"),
       "没有节点通过筛选: 没有节点通过 OpenAI 连通性检测，至少需要 1 个", "CORE_ERROR", "runtime",
       true, "没有节点通过筛选", "请重试或查看详情。", "retry"},
      {"network preflight", AppError::network_preflight("未收到响应", true),
       "网络预检失败: 未收到响应", "NETWORK_CHECK_FAILED", "network", true, "连接检查暂未通过",
       "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
      {"network preflight, not retryable", AppError::network_preflight("x", false),
       "网络预检失败: x", "NETWORK_CHECK_FAILED", "network", false, "连接检查暂未通过",
       "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
      {"platform", AppError::platform("networksetup 失败"), "系统网络设置失败: networksetup 失败",
       "PLATFORM_ERROR", "platform", true, "系统设置操作未完成", "请检查系统权限和当前网络设置。",
       "settings"},
  };
}

TEST(AppError, EveryVariantMapsToItsRecord) {
  for (const Expected& e : every_variant()) {
    // The checks below are the same lines for each row, so the label is what tells which row
    // failed.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.error.display(), e.display);
    const AppErrorDto dto = e.error.dto();
    EXPECT_EQ(dto.code, e.code);
    EXPECT_EQ(dto.stage, e.stage);
    EXPECT_EQ(dto.retryable, e.retryable);
    EXPECT_EQ(dto.user_message.title, e.title);
    EXPECT_EQ(dto.user_message.description, e.description);
    EXPECT_EQ(dto.user_message.action, e.action);
    EXPECT_EQ(dto.message, e.display);  // nothing here for the sanitiser to hide
    // None of the rows sets details, so the field falls back to the message.
    EXPECT_EQ(dto.message, dto.user_message.details);
  }
}

TEST(AppError, MessageIsTheSanitisedDisplayText) {
  // The whole path is replaced by one placeholder and the words before it stay readable.
  const AppErrorDto dto = AppError::io("无法写入 /Users/alice/Library/x.json").dto();
  EXPECT_EQ(dto.message, "文件操作失败: 无法写入 [本地路径已隐藏]");
  EXPECT_EQ(dto.user_message.details, dto.message);

  const AppErrorDto subscription =
      AppError::subscription("请求 https://example.com/sub?token=abc 超时").dto();
  // The address is hidden up to the next space, query string included, so a token in it does not
  // reach the record.
  EXPECT_EQ(subscription.message, "订阅请求失败: 请求 [地址已隐藏] 超时");
  // The title follows the timeout wording in the text, unlike the titles of the two subscription
  // rows in the table.
  EXPECT_EQ(subscription.user_message.title, "获取订阅超时");

  // Details the caller filled take the text's place in the user message, sanitised too; the
  // record's message and the title stay the error's own.
  const AppErrorDto detailed = AppError::subscription("订阅格式不是有效的 Clash / Mihomo YAML")
                                   .with_details("YAML 第 3 行解析失败：at /Users/alice/sub.yaml")
                                   .dto();
  EXPECT_EQ(detailed.message, "订阅请求失败: 订阅格式不是有效的 Clash / Mihomo YAML");
  EXPECT_EQ(detailed.user_message.title, "订阅内容不符合配置格式");
  // Just the path is hidden; the line number stays, so the reader can still find the place in the
  // profile.
  EXPECT_EQ(detailed.user_message.details, "YAML 第 3 行解析失败：at [本地路径已隐藏]");
}

TEST(AppError, OperatingSystemErrorsKeepTheSystemText) {
  // ENOENT has the value 2, which is the number expected in brackets after the system's own text.
  // The error is of the Io kind and so gets the same prefix as one built with io().
  const AppError error = AppError::from_errno(ENOENT);
  EXPECT_EQ(error.kind(), AppError::Kind::Io);
  EXPECT_EQ(error.display(), "文件操作失败: No such file or directory (os error 2)");
}

TEST(AppError, DtoIsWrittenAsCompactJson) {
  const AppErrorDto dto =
      AppError::startup(StartupReason::ProxyApply, AppError::platform("失败"), true).dto();
  // The whole text is compared, so key order and the camel-case userMessage are part of what is
  // checked. The description is the one for restored settings because the last argument above is
  // true.
  EXPECT_EQ(record::write_compact(dto),
            R"({"code":"PLATFORM_ERROR","stage":"platform","message":"系统网络设置失败: 失败",)"
            R"("retryable":false,"userMessage":{"title":"系统代理设置未完成",)"
            R"("description":"已恢复操作前的代理设置。","action":"settings",)"
            R"("details":"系统网络设置失败: 失败"}})");
}

TEST(AppError, DebugFormNamesTheVariant) {
  // Some(false) keeps a failed restore apart from an outcome that was not given. The detail is
  // printed in quotes and without a display prefix.
  EXPECT_EQ(AppError::startup(StartupReason::ProxyApply, "d", false).debug(),
            "Startup { reason: ProxyApply, detail: \"d\", restored: Some(false) }");
  EXPECT_EQ(AppError::conflict("c").debug(), "Conflict(\"c\")");
}

}  // namespace
}  // namespace quorvine
