#pragma once
// The traffic entry point in effect: the saved network mode against what the system proxy, the
// kernel's running configuration and the TUN helper report, with the status line of a routing
// verification. The slow reads are single-flight: one read in flight, shared by every caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "kernel_app/runtime.hpp"
#include "kernel_app/runtime_app.hpp"
#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"

namespace quorvine::domain_routing::ingress {

inline constexpr std::chrono::seconds kIngressDeadline{3};
inline constexpr std::chrono::seconds kConfigReadLimit{2};
inline constexpr std::chrono::seconds kClientRequestLimit{10};

inline constexpr std::string_view kStoppedMessage = "代理核心已停止，路由当前不处理流量";
inline constexpr std::string_view kSwitchingMessage = "代理正在启停或恢复，入口核验尚未完成";
inline constexpr std::string_view kUnknownMessage = "代理入口状态待核对，请刷新；未自动改变网络";
inline constexpr std::string_view kTunFailedMessage = "TUN 入口未通过核对，路由暂不能视为已接管";
inline constexpr std::string_view kTunMessage = "已核对本次 TUN 入口；不代表外网或模型请求成功";
inline constexpr std::string_view kSystemProxyMessage =
    "已核对系统代理指向本应用；不代表外网或模型请求成功";
inline constexpr std::string_view kNotTakenOverMessage =
    "代理尚未接管系统流量；已保存的模式不代表实际开启";
inline constexpr std::string_view kLocalOnlyMessage =
    "仅本地代理入口可用；仅处理明确送入核心的连接";

enum class IngressState { Stopped, SystemProxy, Tun, LocalOnly, Unavailable, Unknown };

inline auto record_enum(record::Tag<IngressState>) {
  return record::enumeration<IngressState>("IngressState",
                                           {{IngressState::Stopped, "stopped"},
                                            {IngressState::SystemProxy, "system_proxy"},
                                            {IngressState::Tun, "tun"},
                                            {IngressState::LocalOnly, "local_only"},
                                            {IngressState::Unavailable, "unavailable"},
                                            {IngressState::Unknown, "unknown"}});
}

struct Ingress {
  IngressState state = IngressState::Unknown;
  std::string message{kUnknownMessage};

  friend bool operator==(const Ingress&, const Ingress&) = default;
};

inline auto record_table(record::Tag<Ingress>) {
  return record::table<Ingress>("Ingress", record::required("state", &Ingress::state),
                                record::required("message", &Ingress::message));
}

Ingress make(IngressState state);

// The entry point while the kernel does not count as running: stopped, or on its way in or out.
Ingress not_running(models::RuntimePhase phase);

// An observation that may not have been read in time or in a usable form.
enum class Tri { No, Yes, Unknown };

Ingress classify_ingress(models::NetworkMode saved, Tri system_proxy, Tri tun, Tri tun_verified);

// The status line of a verification word and an entry point.
std::string route_status(std::string_view verification, const Ingress& ingress);

// The helper's status fields the TUN verification reads.
struct HelperReading {
  enum class State { Ready, Checking, Unreachable, Other };
  State state = State::Other;
  bool supported = false;
  bool runtime_running = false;
  std::optional<std::int64_t> runtime_pid;
};

// One slow read in flight per key, joined by every caller that comes while it runs; each caller
// waits only until its own deadline, and a result is never kept once the read has ended.
template <typename T>
class Flight {
 public:
  // The result of the read in flight under `key` (or of a new one), or none when `deadline`
  // passed or the read failed.
  std::optional<T> await(const std::string& key, std::function<T()> read,
                         std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Shared> shared;
    {
      const std::lock_guard lock(slot_->mutex);
      if (slot_->current && slot_->key == key) {
        shared = slot_->current;
      } else {
        shared = std::make_shared<Shared>();
        slot_->current = shared;
        slot_->key = key;
        ++slot_->started;
        (void)base::blocking_pool().submit([slot = slot_, shared, read = std::move(read)] {
          std::optional<T> value;
          try {
            value = read();
          } catch (...) {
            value.reset();  // a failed read is an unknown answer
          }
          {
            const std::lock_guard done(shared->mutex);
            shared->value = std::move(value);
            shared->done = true;
          }
          shared->changed.notify_all();
          const std::lock_guard slot_lock(slot->mutex);
          if (slot->current == shared) {
            slot->current.reset();
          }
        });
      }
    }
    // A worker of the command pool lends its place while it waits, so that callers beyond the
    // pool's size join this read at once rather than queue behind the waiting ones.
    const base::WaitScope waiting;
    std::unique_lock lock(shared->mutex);
    if (!shared->changed.wait_until(lock, deadline, [&] { return shared->done; })) {
      return std::nullopt;
    }
    return shared->value;
  }

  // How many reads were started so far.
  std::uint64_t started() const {
    const std::lock_guard lock(slot_->mutex);
    return slot_->started;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<T> value;
  };
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<Shared> current;
    std::string key;
    std::uint64_t started = 0;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The kernel's live configuration and rule list, as one read; either is none when it failed.
struct LiveRules {
  std::shared_ptr<const base::json::Value> configs;
  std::shared_ptr<const base::json::Value> rules;
  // A read that failed only because its time ran out: the kernel gave no answer.
  bool timed_out = false;
};

// The status reads shared by every status call of the process.
struct ReadFlights {
  Flight<bool> system_proxy;
  Flight<HelperReading> helper;
  Flight<LiveRules> live_rules;
};

// What the entry-point read borrows of the application.
struct Sources {
  const runtime::AppHandle& app;
  runtime::MihomoRuntime& runtime;
  // The system proxy points at the application; blocking. An error is an unknown answer.
  std::function<Result<bool>()> system_proxy_active;
  // The helper's status; blocking. None is an unknown answer.
  std::function<std::optional<HelperReading>()> helper_status;
  std::shared_ptr<ReadFlights> flights;
};

// Never fails: every failure is a state with its message.
Ingress read_ingress(const Sources& sources, const models::AppSettings& settings, bool running);

}  // namespace quorvine::domain_routing::ingress
