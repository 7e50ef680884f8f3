#pragma once
// The stability loop: one long-lived thread that checks the OpenAI failover group's outlet and a
// few ranked alternatives through the running kernel, records what it saw in each node's health,
// and writes a new choice into the group when its rules call for one.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/clock.hpp"
#include "guard/mutation_guard.hpp"
#include "openai/openai_stability.hpp"
#include "store/error.hpp"

namespace quorvine::openai_stability {

// The loop's waits: after a normal check at the latest 60 s after it ended, never sooner than
// 30 s; after one that asks for a quick re-check, the later of 8 s after it started and 2 s after
// it ended, never sooner than 2 s after it ended.
inline constexpr std::chrono::seconds kNormalWait{60};
inline constexpr std::chrono::seconds kNormalNotBefore{30};
inline constexpr std::chrono::seconds kQuickWait{8};
inline constexpr std::chrono::seconds kQuickNotBefore{2};
// The check's controller client: its requests to the controller.
inline constexpr std::chrono::milliseconds kCheckRequestLimit{1'500};
inline constexpr std::chrono::seconds kSweepDue{60};
inline constexpr std::chrono::seconds kExtendedDue{24};

inline constexpr std::string_view kWaitingForKernelMessage = "等待代理核心运行，尚未进行节点检查";
inline constexpr std::string_view kCheckedMessage = "根据目标连通性和节点权重选择后续新连接的出口";
inline constexpr std::string_view kCommonFailureMessage =
    "多个出口的目标检测同时失败，可能是公共网络或目标服务异常；保留当前合预算出口复查，未反复切换";
inline constexpr std::string_view kCurrentFailingMessage =
    "当前节点探测异常，等待备用节点核验，暂时保留当前出口";
inline constexpr std::string_view kStaysRejectedValueMessage =
    "没有符合预算的健康节点，后续新请求仍被拒绝；请调整倍率或预算";
inline constexpr std::string_view kStaysRejectedQualityMessage =
    "没有可验证的健康候选，后续新请求仍被拒绝；请核对网络与节点检测";
inline constexpr std::string_view kRejectedValueMessage =
    "没有符合预算的健康节点，拒绝后续新请求；未使用超预算或未获允许的未知倍率节点";
inline constexpr std::string_view kRejectedQualityMessage =
    "没有可验证的健康候选，拒绝后续新请求；未主动关闭现有连接";
inline constexpr std::string_view kSwitchedMessage =
    "已按最新权重为后续新连接选择合格出口，保留已有连接";
inline constexpr std::string_view kManualValidMessage =
    "手动选点中，稳定策略已暂停自动切换；可在代理页恢复自动";
inline constexpr std::string_view kManualInvalidMessage =
    "手动节点地区或候选资格失效，新请求已拒绝；请重新选点或恢复自动";
inline constexpr std::string_view kCheckFailedMessage =
    "稳定性检查暂不可用，保留当前节点；没有关闭连接";
inline constexpr std::string_view kCheckFailedLog = "稳定性检查暂不可用，保留当前节点；未关闭连接";
inline constexpr std::string_view kSwitchedLog =
    "依据健康状态与自动选点预算为后续新连接更新出口；未关闭现有连接或重放请求";
inline constexpr std::string_view kPolicyNotLoadedMessage = "核心尚未加载稳定策略";
inline constexpr std::string_view kNoRevisionMessage = "无配置版本";
inline constexpr std::string_view kStabilityPausedMessage =
    "增强稳定灾备暂时停用；基础 Fallback 保持可用";

// What the loop borrows of the application.
struct LoopEnvironment {
  user_rules::ConfigurationMutationGuard& guard;
  StoreOpener open_store;
  // The running kernel's identity; none while no kernel runs.
  user_rules::RunningIdentityProbe running_identity;
  // Health records, `lastCheck` and the sweep clocks read it; the loop's own waits do not.
  const base::Clock* clock = &base::Clock::system();
  // The target whose probe decides health, read at every check; empty: always ChatGPT.
  std::function<Result<route_health::Target>()> selection_target;
};

// One check; a stop abandons its probes and then the check.
Status tick(StabilityManager& manager, const LoopEnvironment& environment,
            std::stop_token stop = {});

// The loop, until the manager's stop: a first check at once, then one after each wait.
void run_loop(StabilityManager& manager, const LoopEnvironment& environment, std::stop_token stop);

// Starts the loop on the manager's thread.
void start(StabilityManager& manager, LoopEnvironment environment);

// The command that switched the stability per profile: refused while the enhanced stability
// stays paused, reading and changing nothing.
AppError set_openai_stability_refusal();

}  // namespace quorvine::openai_stability
