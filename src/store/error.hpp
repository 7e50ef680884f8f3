#pragma once
// The one application error, and the records the page receives for it.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "store/record.hpp"

namespace quorvine::error {

// The step of the TUN start acceptance at which a TUN start stopped.
enum class TunStage { Interface, Route, Dns, Internet, Cancelled };

// Why starting the proxy or changing the network mode failed.
enum class StartupReason { PortInUse, CoreNotReady, ProxyChanged, ProxyApply };

// The error as the user reads it.
struct UserMessage {
  std::string title;
  std::string description;
  std::string action;   // "retry", "refresh", "settings", "profiles", "diagnostics", "details"
                        // or "subscriptions"
  std::string details;  // the sanitised display text
};

inline auto record_table(record::Tag<UserMessage>) {
  return record::table<UserMessage>("UserMessage", record::required("title", &UserMessage::title),
                                    record::required("description", &UserMessage::description),
                                    record::required("action", &UserMessage::action),
                                    record::required("details", &UserMessage::details));
}

// The error record for the page.
struct AppErrorDto {
  std::string code;
  std::string stage;
  std::string message;  // the sanitised display text
  bool retryable = false;
  UserMessage user_message;
};

inline auto record_table(record::Tag<AppErrorDto>) {
  return record::table<AppErrorDto>("AppErrorDto", record::required("code", &AppErrorDto::code),
                                    record::required("stage", &AppErrorDto::stage),
                                    record::required("message", &AppErrorDto::message),
                                    record::required("retryable", &AppErrorDto::retryable),
                                    record::required("userMessage", &AppErrorDto::user_message));
}

class AppError {
 public:
  // In this order; the index is the kind's place.
  enum class Kind {
    TunStartup,
    Startup,
    InvalidInput,
    NotFound,
    Conflict,
    Io,
    Subscription,
    Update,
    Config,
    Runtime,
    NetworkPreflight,
    Platform,
  };

  static AppError tun_startup(TunStage stage, std::string detail, bool retryable);
  static AppError startup(StartupReason reason, std::string detail,
                          std::optional<bool> restored = std::nullopt);
  // The inner error's full display text, prefix included, becomes the detail.
  static AppError startup(StartupReason reason, const AppError& inner,
                          std::optional<bool> restored = std::nullopt);
  static AppError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError subscription(std::string text) { return {Kind::Subscription, std::move(text)}; }
  static AppError update(std::string text) { return {Kind::Update, std::move(text)}; }
  static AppError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // A configuration Mihomo's test mode refused, with the kernel's reason.
  static AppError kernel_refusal(std::string diagnostic);
  static AppError runtime(std::string text) { return {Kind::Runtime, std::move(text)}; }
  static AppError network_preflight(std::string message, bool retryable);
  static AppError platform(std::string text) { return {Kind::Platform, std::move(text)}; }

  // An operating-system error passed on without context of its own.
  static AppError from_io(const std::error_code& code);
  static AppError from_errno(int error_number);

  Kind kind() const { return kind_; }
  // The variant's own text: its detail, message or single text field.
  const std::string& text() const { return text_; }
  TunStage tun_stage() const { return tun_stage_; }
  StartupReason reason() const { return reason_; }
  std::optional<bool> restored() const { return restored_; }
  // Whether this is the kernel's refusal of a configuration, its text the kernel's own.
  bool kernel_refused() const { return kernel_refused_; }

  // The same error with `description` told to the user in place of its kind's advice, where the
  // caller can say what exactly to change (the line of a profile the kernel refused, say).
  AppError with_description(std::string description) &&;
  const std::optional<std::string>& description() const { return description_; }
  // The same error with `details` told in place of its text, where the caller knows more of the
  // fault than the text says (where a downloaded profile stops reading as YAML, say).
  AppError with_details(std::string details) &&;
  const std::optional<std::string>& details() const { return details_; }
  // The same error titled with what happened, in place of its kind's title and display prefix,
  // where the caller knows better than the kind (no node passed a screening, though its kernel
  // ran well).
  AppError with_title(std::string title) &&;
  const std::optional<std::string>& title() const { return title_; }

  // The display text, e.g. "输入错误: 配置名称为空".
  std::string display() const;
  // Variant and field names, for developers.
  std::string debug() const;

  UserMessage user_message() const;
  // The page's record; writes nothing to any log.
  AppErrorDto dto() const;

  std::string_view code() const;
  std::string_view stage() const;
  bool retryable() const;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  TunStage tun_stage_ = TunStage::Interface;
  StartupReason reason_ = StartupReason::PortInUse;
  std::optional<bool> restored_;
  bool own_retryable_ = false;
  bool kernel_refused_ = false;
  std::optional<std::string> description_;
  std::optional<std::string> details_;
  std::optional<std::string> title_;
};

// Display name of a TUN stage ("网卡就绪检查", ...) and its stage id ("tun_interface", ...).
std::string_view display_name(TunStage stage);
std::string_view stage_id(TunStage stage);

}  // namespace quorvine::error

namespace quorvine {

using error::AppError;
using error::AppErrorDto;
using error::StartupReason;
using error::TunStage;
using error::UserMessage;

template <typename T>
using Result = base::Result<T, AppError>;
using Status = base::Status<AppError>;
using base::fail;

}  // namespace quorvine
