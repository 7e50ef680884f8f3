#pragma once
// The domain-route apply as an action of the network controller: admitted like any action, busy
// with "routing" while the routing work runs, traced by phase, and finished with a fresh reading
// of the network state. Also the controller's reader of the domain routing status.

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "proxy_control/observe.hpp"
#include "proxy_control/proxy_control.hpp"
#include "routing_app/route_commands.hpp"
#include "routing_app/route_status.hpp"
#include "store/error.hpp"

namespace quorvine::proxy_control {

inline constexpr std::string_view kRouteStagePrefix = "domain_route/";

// The routing status as the controller projects it.
RouteStatus route_status_of(const domain_routing::Snapshot& snapshot);

// Switches domain routing on or off for `intent`. `routing` is the routing environment the
// domain-routing work runs in.
base::Result<domain_routing::Snapshot, AppErrorDto> apply_route(
    const Environment& env, const domain_routing::Environment& routing, const RouteIntent& intent,
    const std::function<void()>& spawn_follow_up);

// The controller's reader of the domain routing, over the application's status reads.
class AppDomainRouting final : public DomainRouting {
 public:
  using Verified = std::function<Result<domain_routing::Snapshot>()>;
  using ReadIngress =
      std::function<domain_routing::ingress::Ingress(const models::AppSettings& settings)>;

  AppDomainRouting(Verified verified, ReadIngress ingress)
      : verified_(std::move(verified)), ingress_(std::move(ingress)) {}

  base::Result<RouteStatus, std::string> verified_state() override;
  IngressState read_ingress(const models::AppSettings& settings,
                            std::chrono::steady_clock::time_point deadline) override;

 private:
  Verified verified_;
  ReadIngress ingress_;
};

}  // namespace quorvine::proxy_control
