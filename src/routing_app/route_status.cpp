/*
 * Builds the domain routing status in two layers. state_with_runtime derives it from the stored
 * document, the active profile and the kernel phase; verified_state adds what the running kernel
 * reports. The second captures a fingerprint, reads the ingress and the live rules side by side,
 * then looks at lifecycle, document and fingerprint again, because the observations count only if
 * nothing moved meanwhile. The verification word links the layers: "pending" asks for a live rule
 * check, and publish_observations replaces it with the outcome.
 */
#include "routing_app/route_status.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "base/sync.hpp"
#include "base/yaml.hpp"
#include "kernel/effective.hpp"
#include "kernel/mihomo_api.hpp"

namespace quorvine::domain_routing {
namespace {

using models::RuntimePhase;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The build input of the active revision: its source text and profile record.
struct Active {
  models::ProfileRecord profile;
  std::string source;
};

Result<Active> load_active(const storage::AppStorage& storage, const base::Uuid& profile_id,
                           const base::Uuid& revision_id) {
  auto profile = storage.load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  auto source = storage.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  return Active{std::move(profile).value(), std::move(source).value()};
}

Result<effective::EffectiveConfig> build(const Environment& env, const Active& active,
                                         const models::AppSettings& settings) {
  const models::ProfileRecord& profile = active.profile;
  return effective::build_effective_config_with_policy(active.source, settings,
                                                       profile.routing_mode, &profile.openai_policy,
                                                       env.context.build_steps);
}

// The proxy groups of the active revision's configuration without domain rules.
Result<std::vector<std::string>> active_targets(const Environment& env, const Active& active,
                                                const Document& document) {
  // This settings record is a local copy for one build; the changed document in it is not written
  // to the store here.
  auto settings = env.context.storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // Built with routing off, the group list does not depend on the domain rules, so a stored target
  // that has vanished can be reported as missing instead of getting in the way of the listing.
  Document off = document;
  off.enabled = false;
  settings->domain_routing_document = record::write_compact(off);
  auto built = build(env, active, *settings);
  if (!built) {
    return fail(std::move(built).error());
  }
  auto parsed = base::yaml::parse(built->yaml);
  if (!parsed) {
    return fail(AppError::config(std::string(kEffectiveUnreadableText)));
  }
  // Text can parse as YAML and still be a list or a single value, which has no group section to
  // look up.
  if (!parsed->IsMap()) {
    return fail(AppError::config(std::string(kNotMappingText)));
  }
  return targets(*parsed);
}

// Refuses once the lifecycle left the word read at the start.
class LifecycleCheck {
 public:
  // Keeps a reference, so the lifecycle must outlive the check. The word is taken once here, and
  // each later call compares with it.
  explicit LifecycleCheck(const lifecycle::Lifecycle& lifecycle)
      : lifecycle_(lifecycle), word_(lifecycle.load()) {}
  Status operator()() const {
    const std::uint64_t now = lifecycle_.load();
    // Two separate refusals: phase bits set now, even if they were already set at construction,
    // and any difference from the first word, even if the phase bits are clear again.
    if ((now & lifecycle::kPhaseBits) != 0 || now != word_) {
      return fail(AppError::io(std::string(lifecycle::kChangedText)));
    }
    return {};
  }

 private:
  const lifecycle::Lifecycle& lifecycle_;
  std::uint64_t word_;
};

// The kernel's live mode and rules against `expected_yaml`, within the rule-check limit;
// `unanswered` tells a check the kernel left without an answer in time.
Status check_live_rules(const Environment& env, const models::AppSettings& settings,
                        const std::string& expected_yaml, bool& unanswered) {
  // Cleared first, so the early failures below, such as a client that cannot be built, do not
  // count as a kernel that gave no answer.
  unanswered = false;
  auto client = mihomo_api::MihomoApiClient::build_client(
      settings.controller_port, settings.controller_secret,
      std::chrono::duration_cast<std::chrono::milliseconds>(
          base::scaled(ingress::kClientRequestLimit)));
  if (!client) {
    return fail(std::move(client).error());
  }
  auto expectation = mihomo_api::RuleExpectation::from_yaml(expected_yaml);
  if (!expectation) {
    return fail(std::move(expectation).error());
  }
  const auto limit = base::scaled(mihomo_api::kRuleCheckLimit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Keyed by the controller it asks; the key stays in memory.
  const std::string key =
      std::to_string(settings.controller_port) + '\n' + settings.controller_secret;
  // The key names the controller but not the expected configuration, so the shared reading holds
  // raw answers and the comparison is left to the end of this function. Client and limit are
  // captured by value, which keeps the reading free of references to this call's frame.
  auto live = env.sources.flights->live_rules.await(
      key,
      [client = *client, limit]() -> ingress::LiveRules {
        ingress::LiveRules read;
        // A read that fails at its limit ran out of time (the client's timer may end a little
        // before the limit as this clock counts it).
        const auto ran_out = [](std::chrono::steady_clock::time_point began, auto within) {
          // Nine tenths of the limit already count as running out. With a limit of 2000 ms, a
          // failure after 1800 ms is a timeout and one after 300 ms is an ordinary read failure.
          return (std::chrono::steady_clock::now() - began) * 10 >= within * 9;
        };
        auto began = std::chrono::steady_clock::now();
        auto configs =
            client.runtime_config(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        if (!configs) {
          // The rules are not asked for once the mode could not be read, since the check needs
          // both.
          read.timed_out = ran_out(began, limit);
          return read;
        }
        read.configs = std::make_shared<const base::json::Value>(std::move(configs).value());
        // The clock starts again, so a slow first read is not charged to the second, which is
        // measured against the client's own request limit.
        began = std::chrono::steady_clock::now();
        if (auto rules = client.rules(); rules) {
          read.rules = std::make_shared<const base::json::Value>(std::move(rules).value());
        } else {
          read.timed_out = ran_out(began, client.request_limit());
        }
        return read;
      },
      deadline);
  // No reading arrived by the deadline. This differs from a reading that arrived with its parts
  // missing, handled next.
  if (!live) {
    unanswered = true;
    return fail(AppError::runtime(std::string(mihomo_api::kRuleCheckTimeoutText)));
  }
  if (!live->configs || !live->rules) {
    // A half-filled reading fails either way; the flag keeps apart a kernel that was too slow and
    // one that refused or failed quickly.
    unanswered = live->timed_out;
    return fail(AppError::runtime(std::string(mihomo_api::kRuleReadFailedText)));
  }
  return expectation->check(*live->configs, *live->rules);
}

}  // namespace

// An explicit `running` overrides the runtime's own phase, which lets verified_state use the value
// it captured together with the fingerprint. Without one the current phase decides.
Result<Snapshot> state_with_runtime(const Environment& env, std::optional<bool> running) {
  const storage::AppStorage& storage = env.context.storage;
  auto document = Document::read(storage.root());
  if (!document) {
    return fail(std::move(document).error());
  }
  auto state = storage.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  Snapshot snapshot;
  snapshot.document = std::move(document).value();
  bool mode_ok = true;
  // Without a complete active revision the target list stays empty, and an enabled document then
  // gets "missing_target" as its verification.
  if (state->active_profile_id && state->active_revision_id) {
    auto active = load_active(storage, *state->active_profile_id, *state->active_revision_id);
    if (!active) {
      return fail(std::move(active).error());
    }
    auto names = active_targets(env, *active, snapshot.document);
    if (!names) {
      return fail(std::move(names).error());
    }
    snapshot.targets = std::move(names).value();
    mode_ok = active->profile.routing_mode == models::RoutingMode::Rule;
  }
  const Document& stored = snapshot.document;
  // The applied selection is looked up here, not the draft. An enabled document may apply group A,
  // which exists, while its draft names a missing group B: readiness is then "missing_target", yet
  // verification can go on to "pending".
  const bool applied_found = stored.applied && !snapshot.targets.empty() &&
                             contains(snapshot.targets, stored.applied->target);
  const RuntimePhase phase = env.context.runtime.status(&env.context.app).phase;
  const bool kernel_running = running.value_or(phase == RuntimePhase::Running);

  // The first obstacle wins, in the order in which a user would clear them: a profile, then
  // domains, then a target, then the mode.
  if (!state->active_profile_id) {
    snapshot.readiness = "no_profile";
  } else if (stored.draft.domains.empty()) {
    snapshot.readiness = "empty_domains";
  } else if (!contains(snapshot.targets, stored.draft.target)) {
    snapshot.readiness = "missing_target";
  } else {
    snapshot.readiness = mode_ok ? "ready" : "wrong_mode";
  }

  if (!stored.enabled) {
    snapshot.verification = "off";
  } else if (!applied_found) {
    snapshot.verification = "missing_target";
  } else if (!mode_ok) {
    snapshot.verification = "wrong_mode";
  } else {
    // "pending" requires an enabled document, a target that exists, rule mode and a running
    // kernel, so a live check is started only where it can say something.
    snapshot.verification = kernel_running ? "pending" : "waiting_core";
  }

  snapshot.ingress =
      kernel_running ? ingress::make(ingress::IngressState::Unknown) : ingress::not_running(phase);
  snapshot.status = ingress::route_status(snapshot.verification, snapshot.ingress);
  snapshot.presets = registry();
  auto rules = storage.user_rules();
  if (!rules) {
    return fail(std::move(rules).error());
  }
  snapshot.user_rule_count = rules->rules.size();
  snapshot.profile_id = state->active_profile_id;
  snapshot.profile_revision = state->active_revision_id;
  return snapshot;
}

void publish_observations(Snapshot& snapshot, const ingress::Ingress& observed,
                          const RuleOutcome& outcome, bool unchanged) {
  // An empty outcome means that no rule check ran, and the verification word from the stored state
  // stays.
  if (unchanged) {
    snapshot.ingress = observed;
    if (outcome) {
      if (outcome->ok()) {
        snapshot.verification = "verified";
      } else if (outcome->error().kind() == AppError::Kind::Conflict) {
        // A conflict means the kernel answered with something other than expected. Other errors,
        // such as a timeout, say nothing about its rules and become "unavailable".
        snapshot.verification = "mismatch";
      } else {
        snapshot.verification = "unavailable";
      }
    }
  } else {
    snapshot.ingress = ingress::make(ingress::IngressState::Unknown);
    // A disabled document keeps "off", because there are no applied rules whose state could be in
    // doubt.
    if (snapshot.document.enabled) {
      snapshot.verification = "changed";
    }
  }
  // The overall status is derived from the two fields set above, so it has to be computed last.
  snapshot.status = ingress::route_status(snapshot.verification, snapshot.ingress);
}

Result<Snapshot> verified_state(const Environment& env) {
  const LifecycleCheck check(env.lifecycle);
  // Refuses at once if a lifecycle change is already under way, before the configuration is
  // captured.
  if (Status quiet = check(); !quiet) {
    return fail(std::move(quiet).error());
  }
  auto captured = user_rules::configuration_runtime(env.context);
  if (!captured) {
    return fail(std::move(captured).error());
  }
  // Asked again, since the capture takes time and a lifecycle change during it would make the
  // captured values stale.
  if (Status quiet = check(); !quiet) {
    return fail(std::move(quiet).error());
  }
  auto snapshot = state_with_runtime(env, captured->running);
  if (!snapshot) {
    return snapshot;
  }
  auto settings = env.context.storage.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  // Stays empty unless a rule check is due, and so decides below whether one is started.
  std::optional<std::string> expected;
  if (snapshot->verification == "pending") {
    if (!snapshot->profile_id) {
      return fail(AppError::conflict(std::string(kChooseProfileText)));
    }
    if (!snapshot->profile_revision) {
      return fail(AppError::conflict(std::string(kReselectProfileText)));
    }
    auto active =
        load_active(env.context.storage, *snapshot->profile_id, *snapshot->profile_revision);
    if (!active) {
      return fail(std::move(active).error());
    }
    // Unlike the target list, this build uses the settings with the stored document as it is, so
    // the expected text includes the domain rules.
    auto built = build(env, *active, *settings);
    if (!built) {
      return fail(std::move(built).error());
    }
    expected = std::move(built->yaml);
  }

  std::future<Status> rule_check;
  bool rules_unanswered = false;
  if (expected) {
    // Runs on its own thread so that the two readings overlap instead of adding up their waits. It
    // borrows locals by reference, so its result has to be collected before they go.
    rule_check = std::async(std::launch::async, [&env, &settings, &expected, &rules_unanswered] {
      return check_live_rules(env, *settings, *expected, rules_unanswered);
    });
  }
  const ingress::Ingress observed =
      ingress::read_ingress(env.sources, *settings, captured->running);
  RuleOutcome outcome;
  if (rule_check.valid()) {
    const base::WaitScope waiting;
    outcome = rule_check.get();
  }

  if (Status quiet = check(); !quiet) {
    return fail(std::move(quiet).error());
  }
  auto again = Document::read(env.context.storage.root());
  if (!again) {
    return fail(std::move(again).error());
  }
  // Example: the snapshot was built at revision 7 and the document now reads 8. The observations
  // are then dropped without computing a fingerprint, and an enabled route is shown as "changed".
  bool unchanged = again->revision == snapshot->document.revision;
  if (unchanged) {
    auto fingerprint = user_rules::configuration_fingerprint(env.context);
    if (!fingerprint) {
      return fail(std::move(fingerprint).error());
    }
    // The revision covers the document alone; the fingerprint has to match the captured one as
    // well before the observations are accepted.
    unchanged = *fingerprint == captured->fingerprint;
  }
  publish_observations(*snapshot, observed, outcome, unchanged);
  // A check without an answer is reported only while the configuration is unchanged; otherwise it
  // concerned a state that has passed.
  snapshot->rules_unanswered = unchanged && rules_unanswered;
  return snapshot;
}

// The error is converted at this outer edge, so that apply_confirmed can call verified_state and
// still work with the plain error.
base::Result<Snapshot, AppErrorDto> domain_route_status(const Environment& env) {
  auto snapshot = verified_state(env);
  if (!snapshot) {
    return base::fail(snapshot.error().dto());
  }
  return std::move(snapshot).value();
}

}  // namespace quorvine::domain_routing
