/*
 * Runs the domain-route switch as one exclusive network action and turns routing results into the
 * controller's own records. The outcome of the routing work is kept in a single result, so success
 * and failure go through the same steps: a fresh reading, a finished and published snapshot, the
 * release of the action, then the follow-up. The reader class wraps two callables and reduces
 * their answers to what the projection needs.
 */
#include "proxy_control/route_apply.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/uuid.hpp"
#include "proxy_control/executor.hpp"
#include "store/app_log.hpp"

namespace quorvine::proxy_control {

RouteStatus route_status_of(const domain_routing::Snapshot& snapshot) {
  return RouteStatus{
      .enabled = snapshot.document.enabled,
      .revision = snapshot.document.revision,
      .draft_domains = snapshot.document.draft.domains.size(),
      .draft_target = snapshot.document.draft.target,
      .readiness = snapshot.readiness,
      .verification = snapshot.verification,
      .ingress = snapshot.ingress.state,
      .status = snapshot.status,
      .profile_id = snapshot.profile_id,
      .profile_revision = snapshot.profile_revision,
      .answered = !snapshot.rules_unanswered,
  };
}

base::Result<domain_routing::Snapshot, AppErrorDto> apply_route(
    const Environment& env, const domain_routing::Environment& routing, const RouteIntent& intent,
    const std::function<void()>& spawn_follow_up) {
  // A refusal ends here, before an operation is recorded, and the follow-up does not run.
  auto held = begin_action(env, kRouting);
  if (!held) {
    return base::fail(std::move(held).error());
  }
  Service& service = env.service;

  domain_routing::Operation operation{.id = base::Uuid::v4(),
                                      .action = intent.enabled ? "enable" : "disable",
                                      .phase = std::string(domain_routing::kPrepare)};
  domain_routing::record_operation(operation, nullptr);
  // The operation's phase is read again after this call: a failure's stage is the route prefix
  // plus the phase held by then.
  auto applied = domain_routing::apply_confirmed(
      routing,
      domain_routing::Intent{.enabled = intent.enabled,
                             .expected_revision = intent.expected_revision,
                             .profile_id = intent.profile_id,
                             .profile_revision = intent.profile_revision,
                             .confirmed = intent.confirmed},
      operation);

  StepResult result = base::Unit{};
  std::optional<RouteStatus> route;
  if (applied) {
    operation.phase = std::string(domain_routing::kComplete);
    domain_routing::record_operation(operation, nullptr);
    route = route_status_of(*applied);
  } else {
    domain_routing::record_operation(operation, &applied.error());
    AppErrorDto failure = applied.error().dto();
    failure.stage = std::string(kRouteStagePrefix) + operation.phase;
    result = base::fail(std::move(failure));
  }
  // A successful switch hands its own status to the reading; a failed one has none, so the routing
  // state is read anew.
  Snapshot observed = route ? read(env, GivenRoute{route}) : read(env, ReadRoute{});
  publish(env, service.finish(std::move(observed), kRouting, result));
  // Released only after publishing, and before the follow-up, which runs for failed switches too.
  held->release();
  if (spawn_follow_up) {
    spawn_follow_up();
  }
  if (!result.ok()) {
    return base::fail(std::move(result).error());
  }
  return std::move(applied).value();
}

base::Result<RouteStatus, std::string> AppDomainRouting::verified_state() {
  auto snapshot = verified_();
  // The controller keeps only the display text of a routing error.
  if (!snapshot) {
    return base::fail(snapshot.error().display());
  }
  return route_status_of(*snapshot);
}

IngressState AppDomainRouting::read_ingress(const models::AppSettings& settings,
                                            std::chrono::steady_clock::time_point) {
  return ingress_(settings).state;
}

}  // namespace quorvine::proxy_control
