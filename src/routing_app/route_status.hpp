#pragma once
// The domain routing view: the stored document against the active profile's groups and mode
// (readiness), whether the applied rules are live in the kernel (verification), and the traffic
// entry point, with the status line the page and the status menu show.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "config_tx/transaction.hpp"
#include "lifecycle/lifecycle.hpp"
#include "routing/domain_routing.hpp"
#include "routing_app/ingress.hpp"
#include "store/error.hpp"
#include "store/record.hpp"

namespace quorvine::domain_routing {

inline constexpr std::string_view kWarningText =
    "域名路由优先于本地规则、AI 规则与订阅规则；未匹配流量保持原规则。*.example.com "
    "仅匹配子域，根域须另列；覆盖 HTTPS/WSS 的所有路径，不解密内容，不修改 Codex 配置。";
inline constexpr std::string_view kEffectiveUnreadableText = "读取有效配置失败";
inline constexpr std::string_view kNotMappingText = "配置不是对象";
inline constexpr std::string_view kChooseProfileText = "请先选用配置";
inline constexpr std::string_view kReselectProfileText = "请重新选用配置";

struct Snapshot {
  Document document;
  std::vector<Preset> presets;
  std::vector<std::string> targets;
  std::optional<base::Uuid> profile_id;
  std::optional<base::Uuid> profile_revision;
  std::string status;
  std::string readiness;
  std::string verification;
  ingress::Ingress ingress;
  std::string warning{kWarningText};
  std::uint64_t user_rule_count = 0;
  // The kernel did not answer the live rule check in time: the verification is no news of the
  // rules (not sent to the page).
  bool rules_unanswered = false;
};

inline auto record_table(record::Tag<Snapshot>) {
  using S = Snapshot;
  return record::table<S>(
      "Snapshot", record::required("document", &S::document),
      record::required("presets", &S::presets), record::required("targets", &S::targets),
      record::required("profileId", &S::profile_id),
      record::required("profileRevision", &S::profile_revision),
      record::required("status", &S::status), record::required("readiness", &S::readiness),
      record::required("verification", &S::verification), record::required("ingress", &S::ingress),
      record::required("warning", &S::warning),
      record::required("userRuleCount", &S::user_rule_count));
}

// What the status reads and the route commands borrow of the application.
struct Environment {
  const user_rules::AppContext& context;  // application, store, guard, kernel, build steps
  const lifecycle::Lifecycle& lifecycle;
  ingress::Sources sources;
};

// The snapshot from stored data and the kernel's phase only; `running` given overrides the phase.
Result<Snapshot> state_with_runtime(const Environment& env, std::optional<bool> running);

// The outcome of the live rule check: none, success, or the error.
using RuleOutcome = std::optional<Status>;

void publish_observations(Snapshot& snapshot, const ingress::Ingress& observed,
                          const RuleOutcome& outcome, bool unchanged);

// The snapshot with the kernel's live rules checked and the entry point read, unless the
// configuration moved meanwhile.
Result<Snapshot> verified_state(const Environment& env);

// The command `domain_route_status`; its error is converted without a log entry.
base::Result<Snapshot, AppErrorDto> domain_route_status(const Environment& env);

}  // namespace quorvine::domain_routing
