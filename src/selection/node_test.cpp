/*
 * Measures the delay of the running kernel's nodes in rounds, with one active round per manager,
 * and keeps each round's progress as a snapshot. A start fixes the scope (profile, revision, mode,
 * kernel run), collects node names from the kernel's proxy list and hands the round to a worker,
 * which sends probes to a pool and records their results. The scope is read again during the round
 * and at each status call, and a difference makes the results invalid. A task guards its snapshot
 * with one mutex, and the cancel flag and the probes' shared box with another.
 */
#include "selection/node_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <deque>
#include <map>
#include <set>

#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "config_tx/manual_outbound.hpp"
#include "store/app_log.hpp"
#include "store/config.hpp"

namespace quorvine::node_test {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the worker waits for abandoned probes to let go of their requests (the HTTP client
// notices a cancel within about a second).
constexpr std::chrono::seconds kSettleLimit{3};

// Excluded by name, whatever type the kernel reports for them.
constexpr std::array<std::string_view, 5> kBuiltInNames = {"PASS", "DIRECT", "REJECT", "COMPATIBLE",
                                                           "REJECT-DROP"};
// Types that are not measured. A group type whose entry has no `all` array is therefore neither a
// group nor a node and drops out of the walk.
constexpr std::array<std::string_view, 10> kNonNodeTypes = {
    "Pass",     "Relay",    "Direct",     "Reject",     "URLTest",
    "Selector", "Fallback", "RejectDrop", "Compatible", "LoadBalance"};
// Left out only as starting points in rule mode. The walk still enters one of them when another
// group lists it as a member.
constexpr std::array<std::string_view, 4> kNotRuleSeeds = {"PASS", "GLOBAL", "COMPATIBLE",
                                                           kFailoverGroup};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// Goes by the `all` array alone and not by the type, so a group with an empty array still counts
// as a group.
bool is_group(const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return false;
  }
  const auto all = entry.find("all");
  return all != entry.end() && all->is_array();
}

// The name is judged before the entry, so a subscription's information line is refused even when
// its type looks like a real node. An entry without a string type is no node either.
bool is_node(const std::string& name, const nlohmann::json& entry) {
  if (one_of(kBuiltInNames, name) || config::is_subscription_metadata_node_name(name)) {
    return false;
  }
  if (!entry.is_object()) {
    return false;
  }
  const auto type = entry.find("type");
  return type != entry.end() && type->is_string() &&
         !one_of(kNonNodeTypes, type->get_ref<const std::string&>());
}

std::string_view phase_word(Phase phase) {
  switch (phase) {
    case Phase::Running:
      return "Running";
    case Phase::Cancelling:
      return "Cancelling";
    case Phase::Completed:
      return "Completed";
    case Phase::Cancelled:
      return "Cancelled";
    case Phase::Failed:
      return "Failed";
  }
  return "Failed";
}

template <typename T>
Status forward(Result<T>& result) {
  return fail(std::move(result).error());
}

}  // namespace

AppError too_many_nodes(std::size_t limit) {
  return AppError::invalid_input(
      fmt::format("当前配置超过 {} 个测试节点，请拆分配置后测试；本次未开始", limit));
}

// Writes the zero offset as digits: "2024-01-02T03:04:05Z" becomes "2024-01-02T03:04:05+00:00".
// The kernel's start time goes through here into the scope and is compared as part of it, so a
// change of format must reach every place that builds a scope.
std::string utc_text(base::Timestamp time) {
  std::string text = base::format_rfc3339(time);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// ---- Task ----

Task::Task(Scope scope, const std::vector<std::string>& names, const base::Clock& clock)
    : clock_(clock), id_(base::Uuid::v4()) {
  snapshot_.id = id_;
  snapshot_.scope = std::move(scope);
  snapshot_.message = std::string(kRunningMessage);
  snapshot_.nodes.reserve(names.size());
  // Fixes the round's nodes and their order. Later results look a node up by name and add no
  // entries.
  for (const std::string& name : names) {
    snapshot_.nodes.push_back(NodeResult{name, NodeState::Pending, std::nullopt});
  }
  snapshot_.started_at = utc_text(clock_.now());
}

// The snapshot changes before the signal is raised, and the two locks are never held together. In
// the other order the worker could wake and finish while the phase is still Running, and the round
// would end as Failed instead of Cancelled. On an inactive task the phase stays, but the message
// and, if asked, the validity still change.
void Task::cancel(bool invalidate, std::string message) {
  {
    const std::lock_guard hold(mutex_);
    if (invalidate) {
      snapshot_.valid = false;
    }
    if (active_.load()) {
      snapshot_.phase = Phase::Cancelling;
    }
    snapshot_.message = std::move(message);
    ++snapshot_.sequence;
  }
  {
    const std::lock_guard hold(signal_mutex_);
    cancelled_ = true;
  }
  signal_changed_.notify_all();
}

// Writes only while the round is Running and valid, so a late result cannot alter a cancelled
// round. An unknown name is ignored. The sequence grows in each of these cases.
void Task::result(std::string_view name, NodeState state, std::optional<std::uint64_t> delay_ms) {
  const std::lock_guard hold(mutex_);
  if (snapshot_.phase == Phase::Running && snapshot_.valid) {
    const auto node = std::ranges::find(snapshot_.nodes, name, &NodeResult::name);
    if (node != snapshot_.nodes.end()) {
      node->state = state;
      node->delay_ms = delay_ms;
    }
  }
  ++snapshot_.sequence;
}

// `edit` runs with the snapshot's lock held, so keep it short and do not call back into the task
// from it.
void Task::change(const std::function<void(Snapshot&)>& edit) {
  const std::lock_guard hold(mutex_);
  edit(snapshot_);
  ++snapshot_.sequence;
}

Snapshot Task::snapshot() const {
  const std::lock_guard hold(mutex_);
  return snapshot_;
}

bool Task::cancel_signalled() const {
  const std::lock_guard hold(signal_mutex_);
  return cancelled_;
}

// Runs `update` under the signal lock and tells it whether a cancel has been signalled, so one
// call can weigh the flag and the probe box together. The waiters are woken after the lock is
// released.
void Task::notify(const std::function<void(bool cancelled)>& update) {
  {
    const std::lock_guard hold(signal_mutex_);
    update(cancelled_);
  }
  signal_changed_.notify_all();
}

// Settles the phase: Cancelling becomes Cancelled, and a phase still Running means that the worker
// left without completing, so it becomes Failed. A Completed round keeps its phase.
void Task::finish() {
  Snapshot ended;
  {
    const std::lock_guard hold(mutex_);
    if (snapshot_.phase == Phase::Cancelling) {
      snapshot_.phase = Phase::Cancelled;
    } else if (snapshot_.phase == Phase::Running) {
      snapshot_.phase = Phase::Failed;
    }
    // Only the untouched running message is replaced; a more specific one survives.
    if (snapshot_.phase == Phase::Failed && snapshot_.message == kRunningMessage) {
      snapshot_.message = std::string(kInterruptedMessage);
    }
    snapshot_.finished_at = utc_text(clock_.now());
    // A node still marked Testing has no recorded result, so it goes back to Pending rather than
    // seeming to be in progress after the end.
    for (NodeResult& node : snapshot_.nodes) {
      if (node.state == NodeState::Testing) {
        node.state = NodeState::Pending;
      }
    }
    ++snapshot_.sequence;
    // The copy lets the counting and logging below run without the lock.
    ended = snapshot_;
  }
  if (ended.scope.kind == Kind::Ai) {
    // Pending nodes enter the total but none of the four counts. With 10 nodes, 6 passed and 1
    // timed out, the line can show zero failed and zero unknown while 3 were not measured.
    const auto count = [&](NodeState state) {
      return std::ranges::count(ended.nodes, state, &NodeResult::state);
    };
    app_log::record(
        app_log::LogLevel::Info, app_log::LogSource::NodeStability,
        fmt::format("ai health task={} phase={} valid={} total={} passed={} timeout={} failed={} "
                    "unknown={}",
                    ended.id.to_string(), phase_word(ended.phase), ended.valid ? "true" : "false",
                    ended.nodes.size(), count(NodeState::Passed), count(NodeState::Timeout),
                    count(NodeState::Failed), count(NodeState::Unavailable)));
  }
  // Cleared last, because `begin` replaces a task as soon as it is inactive. A new round can thus
  // not start before this one's final state is written.
  active_.store(false);
}

// ---- NodeTestManager ----

Result<NodeTestManager::Begun> NodeTestManager::begin(const Scope& scope,
                                                      const std::vector<std::string>& names) {
  const std::lock_guard hold(mutex_);
  // An ended task is replaced whatever its outcome, and its results go with it.
  if (!current_ || !current_->active()) {
    current_ = std::make_shared<Task>(scope, names, clock_);
    return Begun{current_, true};
  }
  // A second request for the same scope joins the running round, and its own `names` are not used.
  // A round that is being cancelled, is invalid or has another scope must end first, hence the
  // conflict.
  const Snapshot running = current_->snapshot();
  if (running.scope == scope && running.valid && running.phase == Phase::Running) {
    return Begun{current_, false};
  }
  return fail(AppError::conflict(std::string(kPreviousEndingMessage)));
}

// The id keeps a page that still shows an older round from stopping a newer one. For an ended
// round nothing is changed and its snapshot is returned.
Result<Snapshot> NodeTestManager::cancel(const base::Uuid& task_id) {
  const std::lock_guard hold(mutex_);
  if (!current_ || current_->id() != task_id) {
    return fail(AppError::conflict(std::string(kTaskChangedMessage)));
  }
  if (current_->active()) {
    current_->cancel(false, std::string(kCancelMessage));
  }
  return current_->snapshot();
}

// Also reaches an ended round, so that its kept results are marked as no longer valid. The task
// itself stays available to `snapshot`.
void NodeTestManager::invalidate() {
  const std::lock_guard hold(mutex_);
  if (current_) {
    current_->cancel(true, std::string(kInvalidatedMessage));
  }
}

std::optional<Snapshot> NodeTestManager::snapshot() const {
  const std::lock_guard hold(mutex_);
  if (!current_) {
    return std::nullopt;
  }
  return current_->snapshot();
}

// ---- scope ----

Result<Scope> scope(const Environment& environment, Kind kind) {
  // The order of the checks decides which message the user sees when several conditions fail: the
  // proxy mode comes first, then the stopped kernel, then the missing profile, the AI policy and
  // direct routing.
  auto opened = environment.open_store();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  const storage::AppStorage store = std::move(opened).value();
  auto settings = store.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  const bool ai_mode = settings->proxy_mode == manual_outbound::ProxyMode::Ai;
  if (kind == Kind::Manual) {
    if (Status manual = manual_outbound::require_manual_mode(*settings); !manual) {
      return fail(std::move(manual).error());
    }
  } else if (!ai_mode) {
    return fail(AppError::conflict(std::string(kNotAiModeMessage)));
  }
  auto state = store.state();
  if (!state) {
    return fail(std::move(state).error());
  }
  const runtime::RuntimeStatus status = environment.runtime_status();
  if (status.phase != models::RuntimePhase::Running) {
    return fail(AppError::conflict(std::string(kKernelStoppedMessage)));
  }
  if (!state->active_profile_id || !state->active_revision_id) {
    return fail(AppError::conflict(std::string(kNoActiveProfileMessage)));
  }
  auto profile = store.load_profile(*state->active_profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  if (kind == Kind::Ai) {
    // Without a callable no policy generation is taken to be running. If the question itself
    // fails, the error is returned instead of a guess.
    bool generating = false;
    if (environment.policy_generation_running) {
      auto running = environment.policy_generation_running();
      if (!running) {
        return fail(std::move(running).error());
      }
      generating = *running;
    }
    if (!profile->openai_policy.enabled || generating) {
      return fail(AppError::conflict(std::string(kNoPolicyMessage)));
    }
  }
  if (profile->routing_mode == models::RoutingMode::Direct) {
    return fail(AppError::conflict(std::string(kDirectModeMessage)));
  }
  // Callers compare this value as a whole. The start time stands beside the pid so that a
  // restarted kernel differs even if the system hands out the same pid again.
  return Scope{
      .kind = kind,
      .profile_id = *state->active_profile_id,
      .revision_id = *state->active_revision_id,
      .mode_revision = settings->proxy_mode_revision,
      .runtime_pid = status.pid,
      .runtime_started_at = status.started_at
                                ? std::optional<std::string>(utc_text(*status.started_at))
                                : std::nullopt,
      .routing_mode = profile->routing_mode,
  };
}

// ---- collecting the nodes ----

Result<std::vector<std::string>> collect_nodes_for(const nlohmann::json& answer,
                                                   models::RoutingMode routing_mode, bool ai) {
  // `find` is used only on an object. Text that failed to parse arrives here as null and ends in
  // the bad list error.
  const auto list = answer.is_object() ? answer.find("proxies") : answer.end();
  if (!answer.is_object() || list == answer.end() || !list->is_object()) {
    return fail(AppError::runtime(std::string(kBadProxyListMessage)));
  }
  const nlohmann::json& proxies = *list;
  if (proxies.size() > kMaxProxyEntries) {
    return fail(AppError::invalid_input(std::string(kTooManyEntriesMessage)));
  }
  if (routing_mode == models::RoutingMode::Direct) {
    return std::vector<std::string>{};
  }
  std::deque<std::string> queue;
  std::size_t limit = kManualNodeLimit;
  // The AI kind starts from the failover group alone, whatever the routing mode, and has its own
  // node limit.
  if (ai) {
    queue.emplace_back(kFailoverGroup);
    limit = kAiNodeLimit;
  } else if (routing_mode == models::RoutingMode::Global) {
    queue.emplace_back("GLOBAL");
  } else {
    // The map's keys are already in ascending byte order.
    for (const auto& [name, entry] : proxies.items()) {
      if (!one_of(kNotRuleSeeds, name) && is_group(entry)) {
        queue.push_back(name);
      }
    }
    if (queue.empty()) {
      return std::vector<std::string>{};
    }
  }
  // Visited names stop cycles and repeated work. Say A lists B and n1, and B lists A and n1: the
  // queue A, B grows to B, n1, A, n1, and only the first n1 is examined, so the answer is n1 once.
  // `found` is sorted, which also sets the order of probing.
  std::set<std::string, std::less<>> visited;
  std::set<std::string, std::less<>> found;
  std::size_t members = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(name).second) {
      continue;
    }
    const auto entry = proxies.find(name);
    // A group may name a member that the list does not contain; it is passed over.
    if (entry == proxies.end()) {
      continue;
    }
    if (is_group(*entry)) {
      const nlohmann::json& all = entry->at("all");
      // Counted before the members are queued, so the cap also bounds the queue. A name listed by
      // two groups counts twice, and entries that are not strings count too.
      members += all.size();
      if (members > kMaxGroupMembers) {
        return fail(AppError::invalid_input(std::string(kTooManyMembersMessage)));
      }
      for (const nlohmann::json& member : all) {
        if (member.is_string()) {
          queue.push_back(member.get<std::string>());
        }
      }
      continue;
    }
    if (is_node(name, *entry)) {
      found.insert(std::move(name));
      // Exactly `limit` nodes are accepted; the next one refuses the whole request instead of
      // cutting the list short.
      if (found.size() > limit) {
        return fail(too_many_nodes(limit));
      }
    }
  }
  return std::vector<std::string>(found.begin(), found.end());
}

// ---- the worker ----

namespace {

struct ProbeOutcome {
  std::string name;
  mihomo_api::MeasuredProbe measured;
};

// What the worker shares with its probes; touched only under the task's signal lock.
struct ProbeBox {
  std::deque<ProbeOutcome> finished;
  // Probes dispatched whose outcome the worker has not yet taken, so those waiting in `finished`
  // are included. When both numbers are equal, no probe is still running.
  std::size_t in_flight = 0;
};

// Finishes the round however the worker ends.
class Worker {
 public:
  explicit Worker(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  ~Worker() { task_->finish(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  std::shared_ptr<Task> task_;
};

}  // namespace

void execute(const std::shared_ptr<Task>& task, Kind kind, const Probe& probe,
             const ScopeCheck& scope_holds) {
  // Declared first and so destroyed last: `finish` runs after the closing wait for abandoned
  // probes, and on the early return as well.
  const Worker guard(task);
  if (task->cancel_signalled()) {
    return;
  }
  std::vector<std::string> names;
  for (const NodeResult& node : task->snapshot().nodes) {
    names.push_back(node.name);
  }
  const auto start = Clock::now();
  const auto deadline =
      start + base::scaled(kind == Kind::Ai ? std::chrono::nanoseconds(kAiDeadline)
                                            : std::chrono::nanoseconds(kManualDeadline));
  const auto interval = base::scaled(kScopeRecheckInterval);
  // The first tick is due at once, so the scope is checked before any result is recorded.
  auto next_tick = start;

  // Shared with the probes, because one that outlasts the closing wait still writes its outcome
  // here.
  auto box = std::make_shared<ProbeBox>();
  std::stop_source abandon;
  std::size_t next = 0;
  // Probes wait on the kernel, so they run on the blocking pool; the worker only dispatches.
  const auto dispatch = [&] {
    while (next < names.size()) {
      bool room = false;
      // The slot is reserved under the lock before the probe is posted. Only the worker gives
      // slots back, so the limit on probes in flight cannot be exceeded.
      task->notify([&](bool) {
        room = box->in_flight < kProbesInFlight;
        if (room) {
          ++box->in_flight;
        }
      });
      if (!room) {
        return;
      }
      const std::string name = names[next++];
      task->result(name, NodeState::Testing, std::nullopt);
      const bool posted =
          base::blocking_pool().post([task, box, probe, name, stop = abandon.get_token()] {
            // The request runs outside the lock; only handing over the outcome takes it. Holding
            // the lock here would block the worker and the other probes for the whole request.
            mihomo_api::MeasuredProbe measured = probe(name, stop);
            task->notify([&](bool) {
              box->finished.push_back(ProbeOutcome{name, std::move(measured)});
            });
          });
      if (!posted) {
        // The process is shutting down: the node stays unmeasured.
        task->notify([&](bool) { box->finished.push_back(ProbeOutcome{name, {}}); });
      }
    }
  };
  dispatch();

  enum class Source { Cancel, Tick, Deadline, Result, Done };
  for (;;) {
    std::optional<ProbeOutcome> outcome;
    Source source = Source::Done;
    {
      const base::WaitScope waiting;
      task->wait_until(std::min(next_tick, deadline), [&] {
        return Clock::now() >= next_tick || Clock::now() >= deadline || !box->finished.empty() ||
               (box->in_flight == 0 && next >= names.size());
      });
    }
    const auto now = Clock::now();
    // The order is a priority. A cancel wins over everything, and the deadline wins over finished
    // outcomes, so those still in the box at that moment are not recorded. When a tick and the
    // deadline are both due, the tick goes first and the next pass sees the deadline.
    task->notify([&](bool cancelled) {
      if (cancelled) {
        source = Source::Cancel;
      } else if (now >= next_tick) {
        source = Source::Tick;
      } else if (now >= deadline) {
        source = Source::Deadline;
      } else if (!box->finished.empty()) {
        source = Source::Result;
        outcome = std::move(box->finished.front());
        box->finished.pop_front();
        --box->in_flight;
      } else if (box->in_flight == 0 && next >= names.size()) {
        source = Source::Done;
      } else {
        source = Source::Tick;  // a spurious wake: nothing is ready
      }
    });
    if (source == Source::Cancel) {
      break;
    }
    if (source == Source::Tick) {
      // Tells the spurious wake from a real tick; only the real one pays for a scope check.
      if (now < next_tick) {
        continue;
      }
      if (!scope_holds()) {
        task->cancel(true, std::string(kScopeChangedMessage));
        break;
      }
      // Late ticks are not made up one by one. With an interval of 1 s and a tick due at 5.0, a
      // wake at 5.2 sets the next to 6.0, while a wake at 7.5 sets it to 7.5: one more check at
      // once, then the normal pace.
      next_tick = std::max(next_tick + interval, now);
      continue;
    }
    if (source == Source::Deadline) {
      // The round ends as cancelled but stays valid, so the results recorded so far remain usable.
      task->cancel(false, std::string(kDeadlineMessage));
      break;
    }
    if (source == Source::Result) {
      // The freed slot takes the next probe at once: the scope re-check must not hold the stream
      // up. Should the scope have changed, the new probe is abandoned with the others.
      dispatch();
      // Checked before the result is stored, so a delay is not credited to a scope that has since
      // changed.
      if (!scope_holds()) {
        task->cancel(true, std::string(kScopeChangedMessage));
        break;
      }
      task->result(outcome->name, outcome->measured.state, outcome->measured.delay_ms);
      continue;
    }
    task->change([](Snapshot& snapshot) {
      // A cancel may have arrived after the last look at the flag. The phase is then Cancelling
      // and must stay so for `finish` to turn it into Cancelled.
      if (snapshot.phase == Phase::Running) {
        snapshot.phase = Phase::Completed;
        snapshot.message = std::string(kCompletedMessage);
      }
    });
    break;
  }
  // The probes still out are dropped; the round ends once their requests have been given up.
  abandon.request_stop();
  const base::WaitScope waiting;
  // Waits until each dispatched probe has delivered its outcome, or the limit passes. The manager
  // refuses a new round until then, which keeps old requests from overlapping with new ones.
  task->wait_until(
      Clock::now() + kSettleLimit, [&] { return box->in_flight == box->finished.size(); }, false);
}

// ---- starting, reading ----

namespace {

Probe probe_for(mihomo_api::MihomoApiClient client, Kind kind) {
  const std::string_view url = kind == Kind::Ai ? kAiTestUrl : kManualTestUrl;
  const std::string_view expected = kind == Kind::Ai ? kAiExpected : kManualExpected;
  const std::uint64_t design_ms = kind == Kind::Ai ? kAiProbeTimeoutMs : kManualProbeTimeoutMs;
  // Rounded up and held to at least 1, so scaling cannot yield a timeout of zero: 0.3 ms would
  // become 1.
  const auto scaled_ms = std::chrono::ceil<std::chrono::milliseconds>(
      base::scaled(std::chrono::milliseconds(design_ms)));
  const auto timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, scaled_ms.count()));
  return [client = std::move(client), url, expected, timeout_ms](const std::string& name,
                                                                 std::stop_token stop) {
    // Probes run side by side, so each uses its own clone of the client.
    return client.clone().measured_probe(name, url, timeout_ms, expected, std::move(stop));
  };
}

}  // namespace

// The configuration permit is held until the return. The scope is read before and after the proxy
// list is fetched, and the round starts only if both readings agree; the worker then carries on
// without the permit.
Result<Snapshot> start_kind(const Environment& environment, const StartArgs& request, Kind kind) {
  assert(environment.guard != nullptr && environment.manager);
  auto permit = user_rules::acquire_configuration(*environment.guard);
  if (!permit) {
    return fail(std::move(permit).error());
  }
  auto first = scope(environment, kind);
  if (!first) {
    return fail(std::move(first).error());
  }
  // The request must name the profile, revision and mode that are current now; a page with older
  // values is turned away before the kernel is asked.
  if (request.profile_id != first->profile_id || request.revision_id != first->revision_id ||
      request.mode_revision != first->mode_revision) {
    return fail(AppError::conflict(std::string(kRequestStaleMessage)));
  }
  NodeTestManager& manager = *environment.manager;
  // Answers a repeated start without fetching the proxy list again. `begin` makes the same check
  // under its own lock, since a round may start or end in between.
  if (const std::optional<Snapshot> current = manager.snapshot();
      current && current->scope == *first && current->valid && current->phase == Phase::Running) {
    return *current;
  }
  auto opened = environment.open_store();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  auto settings = opened->settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  auto client = mihomo_api::MihomoApiClient::create(*settings);
  if (!client) {
    return fail(std::move(client).error());
  }
  auto body = client->get_text("proxies");
  if (!body) {
    return fail(std::move(body).error());
  }
  // Parsed into sorted objects: lookups by name stay logarithmic on large graphs.
  const nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
  auto names = collect_nodes_for(answer.is_discarded() ? nlohmann::json() : answer,
                                 first->routing_mode, kind == Kind::Ai);
  if (!names) {
    return fail(std::move(names).error());
  }
  if (names->empty()) {
    return fail(AppError::invalid_input(std::string(kNoNodesMessage)));
  }
  // The fetch takes time, and the kernel or the profile may change during it. The collected names
  // would then belong to another scope.
  auto second = scope(environment, kind);
  if (!second) {
    return fail(std::move(second).error());
  }
  if (*second != *first) {
    return fail(AppError::conflict(std::string(kScopeMovedMessage)));
  }
  auto begun = manager.begin(*second, *names);
  if (!begun) {
    return fail(std::move(begun).error());
  }
  // Taken before the work is handed over, so a new round is reported in its starting state.
  Snapshot snapshot = begun->task->snapshot();
  if (begun->created) {
    // The work outlives this call, so it owns copies of the environment and the scope.
    Environment checks = environment;
    const Scope round_scope = *second;
    auto work = [task = begun->task, kind, probe = probe_for(std::move(client).value(), kind),
                 checks, round_scope] {
      execute(task, kind, probe, [&] {
        auto now = scope(checks, kind);
        // A scope that can no longer be read counts as changed.
        return now && *now == round_scope;
      });
    };
    const bool started = environment.spawn ? environment.spawn(std::move(work))
                                           : base::worker_pool().post(std::move(work));
    if (!started) {
      // No worker will run, so the round is ended here. Otherwise it would stay active and `begin`
      // could not replace it.
      begun->task->finish();
    }
  }
  return snapshot;
}

std::optional<Snapshot> status(const Environment& environment) {
  NodeTestManager& manager = *environment.manager;
  const std::optional<Snapshot> current = manager.snapshot();
  // An invalid round is not checked again, so repeated polls do not keep raising its sequence.
  // Ended rounds are checked too, and their results lose validity when the scope changes or cannot
  // be read.
  if (current && current->valid) {
    auto now = scope(environment, current->scope.kind);
    if (!now || *now != current->scope) {
      manager.invalidate();
    }
  }
  // Read anew so that the answer shows an invalidation made just above.
  return manager.snapshot();
}

}  // namespace quorvine::node_test
