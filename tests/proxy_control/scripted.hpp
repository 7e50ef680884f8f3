/*
 * Hand-driven doubles for three interfaces: a test fills the public answer fields, runs the code
 * under test, then reads the counters and recordings left behind. The two status reads count the
 * call first, then run an optional hook, and look at the answer last, so a hook can change what
 * that very call returns. An optional answer left empty makes its read fail.
 */
#pragma once
// Scripted neighbours of the controller: the TUN helper, the domain routing and the status menu.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy_control/observe.hpp"

namespace quorvine::proxy_control {

class ScriptedHelper final : public session::TunHelperClient {
 public:
  base::Result<session::TunHelperStatus, std::string> status() override {
    calls += 1;
    if (during) {
      during();
    }
    if (!answer) {
      return base::fail(std::string("辅助服务无应答"));
    }
    return *answer;
  }
  Result<runtime::RuntimeStatus> start_with_device(const runtime::AppHandle&,
                                                   runtime::MihomoRuntime&,
                                                   std::string_view) override {
    // Both start calls fail without counting, so a path that reaches them shows up as a runtime
    // error.
    return fail(AppError::runtime("not used"));
  }
  Result<runtime::RuntimeStatus> start_tun(const runtime::AppHandle&, runtime::MihomoRuntime&,
                                           std::string_view) override {
    return fail(AppError::runtime("not used"));
  }
  base::Result<session::TunHelperStatus, std::string> install() override {
    installs += 1;
    if (!after_install) {
      return base::fail(std::string("安装未完成"));
    }
    // A finished install also becomes the answer of later status reads; an unfinished one is
    // counted too but leaves the earlier answer in place.
    answer = after_install;
    return *after_install;
  }
  Status open_approval_settings() override {
    approval_panes += 1;
    return {};
  }
  Status prepare_tun() override {
    prechecks += 1;
    return precheck;
  }
  std::optional<session::TunHelperStatus> answer;
  std::optional<session::TunHelperStatus> after_install;
  Status precheck;
  std::function<void()> during;  // runs inside the status read
  std::atomic<int> calls{0};
  int installs = 0;
  int approval_panes = 0;
  int prechecks = 0;
};

class ScriptedRouting final : public DomainRouting {
 public:
  base::Result<RouteStatus, std::string> verified_state() override {
    // Taken from the increment itself, not read back, so concurrent readings each pass the hook
    // their own number, starting at 1.
    const int call = ++calls;
    if (during) {
      during(call);
    }
    if (!status) {
      return base::fail(std::string("无路由状态"));
    }
    return *status;
  }
  IngressState read_ingress(const models::AppSettings&,
                            std::chrono::steady_clock::time_point deadline) override {
    ingress_calls += 1;
    ingress_deadline = deadline;
    return ingress;
  }
  std::optional<RouteStatus> status;
  IngressState ingress = IngressState::Unknown;
  std::function<void(int)> during;  // runs inside the reading, with the call's number
  std::atomic<int> calls{0};
  std::atomic<int> ingress_calls{0};
  std::chrono::steady_clock::time_point ingress_deadline;
};

class RecordingMenu final : public StatusMenuControls {
 public:
  void update_controls(const Snapshot& snapshot) override {
    // The mutex is public so that a test can hold it too while it reads the updates another thread
    // may still be adding.
    const std::lock_guard lock(mutex);
    updates.push_back(snapshot);
  }
  std::mutex mutex;
  std::vector<Snapshot> updates;
};

}  // namespace quorvine::proxy_control
