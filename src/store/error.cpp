/*
 * Builds AppError values and derives what the page and developers read from them. The factories
 * store a kind, a text and a few fields of their own; the accessors then look up fixed wording and
 * codes in three tables, by kind, TUN stage or startup reason. Optional title, description and
 * details set by the caller take precedence over the looked-up text. dto() gathers it all into the
 * page's record, and free text passes through masking and sanitising on the way there, while
 * display() and debug() return it raw.
 */
#include "store/error.hpp"

#include "store/app_log.hpp"
#include "store/known_secrets.hpp"
#include "store/subscription_message.hpp"

namespace quorvine::error {
namespace {

// The views point at string literals, so code() and stage() can hand them out without tying them
// to the life of an error.
struct KindRow {
  std::string_view name;    // for the debug form
  std::string_view prefix;  // display prefix; empty for the kinds formatted on their own
  std::string_view code;
  std::string_view stage;
  bool retryable;
  std::string_view title;
  std::string_view description;
  std::string_view action;
};

// Indexed by AppError::Kind. TunStartup, Startup and Subscription take their code, stage,
// retry hint and user message from their own fields; their rows hold only the name.
constexpr KindRow kKinds[] = {
    {"TunStartup", "", "TUN_START_FAILED", "", false, "", "", ""},
    {"Startup", "", "", "", false, "", "", ""},
    {"InvalidInput", "输入错误: ", "INVALID_INPUT", "input", false, "请检查填写的内容",
     "输入内容需要调整，详情中可查看具体原因。", "details"},
    {"NotFound", "资源不存在: ", "NOT_FOUND", "storage", false, "配置或所需文件未找到",
     "请检查当前选用的配置。", "profiles"},
    {"Conflict", "状态冲突: ", "STATE_CONFLICT", "state", false, "当前操作暂未完成",
     "配置或运行状态可能正在变化，请刷新后重试。", "refresh"},
    {"Io", "文件操作失败: ", "IO_ERROR", "storage", false, "本地数据读写未完成",
     "请检查磁盘空间及文件访问权限。", "details"},
    {"Subscription", "订阅请求失败: ", "SUBSCRIPTION_ERROR", "subscription", true, "", "",
     "subscriptions"},
    {"Update", "应用更新失败: ", "UPDATE_ERROR", "update", true, "软件更新未完成",
     "请稍后重试，详情中可查看具体原因。", "details"},
    {"Config", "配置处理失败: ", "CONFIG_ERROR", "config", false, "代理配置需要检查",
     "请查看配置中的问题，再重新开启代理。", "profiles"},
    {"Runtime", "Mihomo 运行失败: ", "CORE_ERROR", "runtime", true, "代理服务操作未完成",
     "请重试或查看详情。", "retry"},
    {"NetworkPreflight", "网络预检失败: ", "NETWORK_CHECK_FAILED", "network", false,
     "连接检查暂未通过", "检测请求未收到预期响应，请查看诊断结果。", "diagnostics"},
    {"Platform", "系统网络设置失败: ", "PLATFORM_ERROR", "platform", true, "系统设置操作未完成",
     "请检查系统权限和当前网络设置。", "settings"},
};

// `name` appears in debug(), `display` in the display text, and `id` is what stage() returns; the
// rest fills the user message.
struct TunStageRow {
  std::string_view name;
  std::string_view display;
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view action;
};

// Indexed by TunStage, so the rows must keep the enum's order. A stage added without a row would
// read past the end.
constexpr TunStageRow kTunStages[] = {
    {"Interface", "网卡就绪检查", "tun_interface", "TUN 网卡尚未就绪",
     "未完成网络接管，请查看详情中的网卡检查结果。", "diagnostics"},
    {"Route", "路由接管检查", "tun_route", "TUN 路由接管未通过",
     "检测流量未进入本应用的 TUN 网卡，请查看详情。", "diagnostics"},
    {"Dns", "DNS 解析检查", "tun_dns", "TUN DNS 验收未通过",
     "网卡与路由检查已通过，但 DNS 查询未收到有效结果。", "diagnostics"},
    {"Internet", "外网连通性检查", "tun_internet", "TUN 外网验收未通过",
     "TUN 启动后的外网检测仍未通过；详情包含检测与重试结果。", "diagnostics"},
    {"Cancelled", "启动已取消", "tun_cancelled", "TUN 启动已取消",
     "应用退出或运行状态发生变化，已停止本次验收。", "refresh"},
};

// Code and stage sit here because they vary by reason: PortInUse reports CORE_ERROR in "runtime",
// ProxyApply PLATFORM_ERROR in "platform".
struct ReasonRow {
  std::string_view name;
  std::string_view code;
  std::string_view stage;
  std::string_view title;
  std::string_view description;  // for ProxyApply: the text with `restored` absent
  std::string_view action;
};

// Indexed by StartupReason, in the enum's order.
constexpr ReasonRow kReasons[] = {
    {"PortInUse", "CORE_ERROR", "runtime", "代理端口正在被使用",
     "请关闭占用该端口的程序，或在设置中更换端口。", "settings"},
    {"CoreNotReady", "CORE_ERROR", "runtime", "代理服务尚未就绪",
     "本次未完成开启，请重试或查看详情。", "retry"},
    {"ProxyChanged", "STATE_CONFLICT", "platform", "当前代理设置需要确认",
     "检测到其他代理设置或操作期间设置发生变化，本次操作已暂停。", "details"},
    {"ProxyApply", "PLATFORM_ERROR", "platform", "系统代理设置未完成",
     "请检查系统权限和当前网络设置。", "settings"},
};

constexpr std::string_view kProxyApplyNotRestored = "恢复原设置时也遇到问题，请查看系统代理设置。";
constexpr std::string_view kProxyApplyRestored = "已恢复操作前的代理设置。";

// The cast is not range-checked, so table and enum must grow together. Kind::Config, for example,
// has the value 8 and picks the ninth row.
const KindRow& row(AppError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}
const TunStageRow& row(TunStage stage) {
  return kTunStages[static_cast<std::size_t>(stage)];
}
const ReasonRow& row(StartupReason reason) {
  return kReasons[static_cast<std::size_t>(reason)];
}

// A developer's rendering of a text field: quoted, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view text) {
  // For example, a"b becomes "a\"b". Other characters, line breaks included, are copied as they
  // are.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view display_name(TunStage stage) {
  return row(stage).display;
}
std::string_view stage_id(TunStage stage) {
  return row(stage).id;
}

AppError AppError::tun_startup(TunStage stage, std::string detail, bool retryable) {
  AppError error(Kind::TunStartup, std::move(detail));
  error.tun_stage_ = stage;
  // retryable() reads this field for TUN errors instead of the table, so the caller's choice
  // decides.
  error.own_retryable_ = retryable;
  return error;
}

AppError AppError::startup(StartupReason reason, std::string detail, std::optional<bool> restored) {
  AppError error(Kind::Startup, std::move(detail));
  error.reason_ = reason;
  // Three states: absent says nothing about the old proxy settings, true that they were put back,
  // false that this failed too. Only ProxyApply turns it into user text; debug() prints it for
  // every reason.
  error.restored_ = restored;
  return error;
}

AppError AppError::startup(StartupReason reason, const AppError& inner,
                           std::optional<bool> restored) {
  // Only the inner text survives; its kind, description and details are dropped. config("x") gives
  // the detail "配置处理失败: x", and as display() adds no prefix for Startup, the text is not prefixed
  // twice.
  return startup(reason, inner.display(), restored);
}

AppError AppError::kernel_refusal(std::string diagnostic) {
  // Wording, code and stage are those of any Config error; only the flag tells callers that the
  // text is the kernel's.
  AppError error(Kind::Config, std::move(diagnostic));
  error.kernel_refused_ = true;
  return error;
}

// The with_ setters are callable on rvalues only and return the error by value, so they chain on a
// fresh error: config(t).with_description(a).with_details(b). A named error needs std::move and is
// left moved-from.
AppError AppError::with_description(std::string description) && {
  description_ = std::move(description);
  return std::move(*this);
}

AppError AppError::with_details(std::string details) && {
  details_ = std::move(details);
  return std::move(*this);
}

AppError AppError::with_title(std::string title) && {
  title_ = std::move(title);
  return std::move(*this);
}

AppError AppError::network_preflight(std::string message, bool retryable) {
  AppError error(Kind::NetworkPreflight, std::move(message));
  // Needed because retryable() takes this kind's answer from the field, not from its table row.
  error.own_retryable_ = retryable;
  return error;
}

AppError AppError::from_io(const std::error_code& code) {
  std::string text = code.message();
  // The number is added only where it is an operating-system code; values of other categories
  // would mislead. ENOENT ends in "(os error 2)" on Linux.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return io(std::move(text));
}

AppError AppError::from_errno(int error_number) {
  return from_io(std::error_code(error_number, std::generic_category()));
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::TunStartup:
      // A Dns failure with the detail "timeout" reads "TUN DNS 解析检查: timeout".
      return "TUN " + std::string(display_name(tun_stage_)) + ": " + text_;
    case Kind::Startup:
      return text_;
    default:
      // A title takes the place of the prefix: config("x") titled "T" reads "T: x". TUN and
      // Startup errors return above, so a title does not change their display text.
      return title_ ? *title_ + ": " + text_ : std::string(row(kind_).prefix) + text_;
  }
}

std::string AppError::debug() const {
  const std::string name(row(kind_).name);
  switch (kind_) {
    case Kind::TunStartup:
      return name + " { stage: " + std::string(row(tun_stage_).name) +
             ", detail: " + debug_quoted(text_) +
             ", retryable: " + (own_retryable_ ? "true" : "false") + " }";
    case Kind::Startup: {
      // Spells out all three states: "None", "Some(true)" or "Some(false)".
      const std::string restored =
          restored_ ? (std::string("Some(") + (*restored_ ? "true" : "false") + ")") : "None";
      return name + " { reason: " + std::string(row(reason_).name) +
             ", detail: " + debug_quoted(text_) + ", restored: " + restored + " }";
    }
    case Kind::NetworkPreflight:
      return name + " { message: " + debug_quoted(text_) +
             ", retryable: " + (own_retryable_ ? "true" : "false") + " }";
    default:
      // Kinds with a single text field print like InvalidInput("x"). A title, description or
      // details set later do not appear.
      return name + "(" + debug_quoted(text_) + ")";
  }
}

std::string_view AppError::code() const {
  // Only Startup varies its code by reason. TUN errors share one code and are told apart by
  // stage().
  return kind_ == Kind::Startup ? row(reason_).code : row(kind_).code;
}

std::string_view AppError::stage() const {
  switch (kind_) {
    case Kind::TunStartup:
      return row(tun_stage_).id;
    case Kind::Startup:
      return row(reason_).stage;
    default:
      return row(kind_).stage;
  }
}

bool AppError::retryable() const {
  switch (kind_) {
    case Kind::TunStartup:
    case Kind::NetworkPreflight:
      return own_retryable_;
    default:
      // Startup lands here too, so its answer is the false of its row whatever the reason.
      return row(kind_).retryable;
  }
}

UserMessage AppError::user_message() const {
  UserMessage message;
  // Masking runs first, so it sees the secrets as they were written, before sanitising can alter
  // the text. Without details from the caller, the display text is used.
  message.details = app_log::sanitize(known_secrets::mask(details_ ? *details_ : display()));
  switch (kind_) {
    case Kind::TunStartup: {
      const TunStageRow& stage = row(tun_stage_);
      message.title = stage.title;
      message.description = stage.description;
      message.action = stage.action;
      break;
    }
    case Kind::Startup: {
      const ReasonRow& reason = row(reason_);
      message.title = reason.title;
      message.description = reason.description;
      message.action = reason.action;
      // `restored` matters only when taking over the system proxy failed.
      if (reason_ == StartupReason::ProxyApply && restored_) {
        // When `restored` is absent, the description from the reason's row stays.
        message.description = *restored_ ? kProxyApplyRestored : kProxyApplyNotRestored;
      }
      break;
    }
    case Kind::Subscription: {
      // Chosen from the bare text, without the display prefix. Only title and description depend
      // on it; the action is the same for all subscription errors.
      const auto chosen = subscription::subscription_user_message(text_);
      message.title = chosen.title;
      message.description = chosen.description;
      message.action = row(kind_).action;
      break;
    }
    default: {
      const KindRow& kind = row(kind_);
      message.title = kind.title;
      message.description = kind.description;
      message.action = kind.action;
      break;
    }
  }
  // These overrides come after the switch, which would otherwise overwrite them.
  if (title_) {
    message.title = *title_;
  }
  if (description_) {
    // A caller's description may quote a profile or other outside text, so it gets the same
    // treatment as the details; table wording needs none.
    message.description = app_log::sanitize(known_secrets::mask(*description_));
  }
  return message;
}

AppErrorDto AppError::dto() const {
  AppErrorDto dto;
  dto.code = code();
  dto.stage = stage();
  dto.user_message = user_message();
  // Built from display() even when the caller set details, so `message` and `user_message.details`
  // can differ. Without such details they start from the same text.
  dto.message = app_log::sanitize(known_secrets::mask(display()));
  dto.retryable = retryable();
  return dto;
}

}  // namespace quorvine::error
