/*
 * Screens the proxy nodes of a stored profile through a short-lived private kernel, ranks them by
 * two rounds of probes and stores the best ones as a policy in a new profile revision.
 * generate_and_apply drives the run: it filters the source's nodes, starts a BenchmarkCore on
 * them, sweeps them, sweeps the survivors again, scores the paired reports and picks a spread of
 * servers. The kernel and its folder live as long as the BenchmarkCore handle, which is dropped
 * before the policy goes to environment.apply. The revision functions at the end rebuild the
 * effective config around a policy; given a PolicyApplyCheck, they refuse when the state the run
 * started from has changed.
 */
#include "openai/openai_screening.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/sha256.hpp"
#include "base/sync.hpp"
#include "base/threads.hpp"
#include "base/yaml_edit.hpp"
#include "config_tx/manual_outbound.hpp"
#include "kernel/runtime_process.hpp"
#include "nodes/node_metadata.hpp"
#include "openai/openai_cost.hpp"
#include "openai/openai_stability_probes.hpp"
#include "store/active_selection.hpp"

namespace quorvine::openai_policy {

namespace fs = std::filesystem;
namespace yaml = base::yaml;

// Puts the numbers into the "{}" marks from left to right: "{} of {}" with {3, 7} gives "3 of 7".
// Spare numbers are ignored.
std::string fill(std::string_view pattern, std::initializer_list<std::uint64_t> numbers) {
  std::string out;
  auto next = numbers.begin();
  std::size_t at = 0;
  for (;;) {
    const std::size_t mark = pattern.find("{}", at);
    // Once the numbers run out, the rest of the pattern is copied as it stands, so a surplus "{}"
    // stays visible in the text.
    if (mark == std::string_view::npos || next == numbers.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, mark - at));
    out.append(std::to_string(*next++));
    at = mark + 2;
  }
}

// ---- the screening configuration ----

namespace {

// The nodes the screening kernel needs: each candidate that can be dialled from the source's own
// list, with every node it dials through. A chain that leaves the list (a group, a provider's node
// or nothing) cannot be screened privately; such a candidate stays out of the group.
struct Closure {
  std::set<std::string, std::less<>> nodes;
  // Names of the candidates whose whole chain is in `nodes`, in candidate order; they become the
  // members of the select group.
  std::vector<std::string> offered;
};

// Follows "dialer-proxy" from each candidate until a node without one ends the chain, or until the
// chain leaves the list or loops. With A dialling through B and B dialling directly, A brings both
// A and B into the closure.
Closure dialable(const yaml::Node& proxies, const std::vector<CandidateNode>& candidates) {
  std::unordered_map<std::string, yaml::Node> by_name;
  for (const yaml::Node& entry : proxies) {
    if (!yaml::is_mapping(entry)) {
      continue;
    }
    if (const auto name = yaml::as_string(yaml::find(entry, "name"))) {
      // emplace keeps the first entry of a repeated name. build_benchmark_config also writes the
      // first one, so the chain walked here belongs to the entry that ends up in the config.
      by_name.emplace(std::string(*name), entry);
    }
  }
  Closure closure;
  // Whether a name's chain ends in the list, found once per name: chains shared by many
  // candidates (or one long chain) are walked once in all.
  std::unordered_map<std::string, bool> resolved;
  for (const CandidateNode& candidate : candidates) {
    std::vector<std::string> chain;
    std::set<std::string, std::less<>> seen;
    std::string name = candidate.name;
    bool complete = false;
    for (;;) {
      if (const auto known = resolved.find(name); known != resolved.end()) {
        complete = known->second;
        break;
      }
      const auto entry = by_name.find(name);
      // The name is either not in the list or already on this walk. For A through B through A, the
      // second visit to A fails the insert and ends the loop with `complete` still false.
      if (entry == by_name.end() || !seen.insert(name).second) {
        break;
      }
      chain.push_back(name);
      const auto via = yaml::as_string(yaml::find(entry->second, "dialer-proxy"));
      if (!via || via->empty()) {
        complete = true;
        break;
      }
      name = std::string(*via);
    }
    // The outcome holds for the whole walked chain, since every node on it leads to the same end.
    // A later candidate that reaches one of these names stops there.
    for (const std::string& walked : chain) {
      resolved.emplace(walked, complete);
    }
    if (!complete) {
      continue;
    }
    // The rest of a known chain is in the closure already.
    closure.nodes.insert(chain.begin(), chain.end());
    closure.offered.push_back(candidate.name);
  }
  return closure;
}

}  // namespace

// Builds the config from a fresh document instead of editing the source, so the source's own
// groups, rules, ports and DNS settings do not reach the screening kernel. What is taken over is
// the proxy entries of the closure, copied unchanged.
Result<std::string> build_benchmark_config(std::string_view source_yaml,
                                           const models::AppSettings& settings,
                                           const std::vector<CandidateNode>& candidates) {
  auto root = yaml::parse(source_yaml);
  if (!root) {
    return fail(AppError::config(std::move(root).error()));
  }
  if (!yaml::is_mapping(*root)) {
    return fail(AppError::config(std::string(kRootNotMappingMessage)));
  }
  const yaml::Node source_proxies = yaml::find(*root, "proxies");
  if (!yaml::is_sequence(source_proxies)) {
    return fail(AppError::config(std::string(kNoExplicitProxiesMessage)));
  }
  const Closure closure = dialable(source_proxies, candidates);

  yaml::Node proxies = yaml::sequence_node();
  // Names already copied. The kernel needs unique proxy names, so a second source entry with the
  // same name is left out.
  std::set<std::string, std::less<>> written;
  for (const yaml::Node& entry : source_proxies) {
    if (!yaml::is_mapping(entry)) {
      continue;
    }
    const auto name = yaml::as_string(yaml::find(entry, "name"));
    if (name && closure.nodes.contains(*name) && written.insert(std::string(*name)).second) {
      proxies.push_back(entry.clone());
    }
  }

  yaml::Node group = yaml::mapping_node();
  yaml::insert(group, "name", yaml::string_node(kBenchmarkGroupName));
  yaml::insert(group, "type", yaml::string_node("select"));
  yaml::Node members = yaml::sequence_node();
  for (const std::string& name : closure.offered) {
    members.push_back(yaml::string_node(name));
  }
  if (closure.offered.empty()) {
    // A select group needs a member; nothing offered means every probe finds no node.
    members.push_back(yaml::string_node("REJECT"));
  }
  yaml::insert(group, "proxies", members);
  yaml::Node groups = yaml::sequence_node();
  groups.push_back(group);
  yaml::Node rules = yaml::sequence_node();
  // The single rule sends all traffic that enters the mixed port to the select group, whatever its
  // destination.
  rules.push_back(yaml::string_node("MATCH," + std::string(kBenchmarkGroupName)));

  const std::string loopback(kLoopbackAddress);
  yaml::Node document = yaml::mapping_node();
  // Both ports come from the caller's settings and have to be free when the kernel starts;
  // BenchmarkCore::start reserves them beforehand.
  yaml::insert(document, "mixed-port", yaml::int_node(settings.mixed_port));
  yaml::insert(document, "allow-lan", yaml::bool_node(false));
  yaml::insert(document, "bind-address", yaml::string_node(loopback));
  yaml::insert(document, "mode", yaml::string_node("rule"));
  yaml::insert(document, "log-level", yaml::string_node("warning"));
  yaml::insert(document, "ipv6", yaml::bool_node(false));
  yaml::insert(document, "external-controller",
               yaml::string_node(loopback + ":" + std::to_string(settings.controller_port)));
  yaml::insert(document, "secret", yaml::string_node(settings.controller_secret));
  yaml::insert(document, "proxies", proxies);
  yaml::insert(document, "proxy-groups", groups);
  yaml::insert(document, "rules", rules);
  auto text = yaml::write(document);
  if (!text) {
    return fail(AppError::config(std::move(text).error()));
  }
  return std::move(text).value();
}

// Copies the geodata files that exist in `source` into `target`. A file that is absent is skipped
// without an error, while a copy that fails ends the function, leaving earlier copies in place.
Status copy_runtime_assets(const fs::path& source, const fs::path& target) {
  static constexpr std::array<std::string_view, 4> kAssets = {"GeoSite.dat", "geoip.metadb",
                                                              "GeoIP.dat", "Country.mmdb"};
  for (const std::string_view name : kAssets) {
    const fs::path from = source / name;
    std::error_code code;
    // A lookup error also makes this false, so `code` is not examined here; copy_file sets it anew
    // for the check below.
    if (!fs::is_regular_file(from, code)) {
      continue;
    }
    fs::copy_file(from, target / name, fs::copy_options::overwrite_existing, code);
    if (code) {
      return fail(AppError::io(code.message()));
    }
  }
  return {};
}

// ---- the screening kernel ----

namespace {

// A loopback listener on a port the system chooses, held until the kernel is about to bind it.
struct HeldPort {
  // Owns the listening descriptor. While it is open the system will not hand out the port again;
  // resetting it frees the port for the kernel.
  base::process::Fd socket;
  std::uint16_t port = 0;
};

Result<HeldPort> hold_loopback_port() {
  base::process::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return fail(AppError::from_errno(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname below reads back which one it picked, in
  // network byte order.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    return fail(AppError::from_errno(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(AppError::from_errno(errno));
  }
  return HeldPort{std::move(socket), ntohs(address.sin_port)};
}

}  // namespace

// Reserves ports, writes a private folder with config and geodata, validates the config, then
// starts the kernel and waits for its controller. The order matters: the config needs the port
// numbers, validation needs the finished folder, and the client needs a running kernel.
Result<BenchmarkCore> BenchmarkCore::start(const ScreeningServices& services,
                                           std::string_view source_yaml,
                                           const std::vector<CandidateNode>& candidates) {
  auto mixed = hold_loopback_port();
  if (!mixed) {
    return fail(std::move(mixed).error());
  }
  // The first listener is still open here, so the two ports are certain to differ.
  auto controller = hold_loopback_port();
  if (!controller) {
    return fail(std::move(controller).error());
  }
  models::AppSettings settings = models::AppSettings::make_default();
  settings.mixed_port = mixed->port;
  settings.controller_port = controller->port;
  settings.network_mode = models::NetworkMode::Manual;
  auto config = build_benchmark_config(source_yaml, settings, candidates);
  if (!config) {
    return fail(std::move(config).error());
  }
  auto app_data = services.app_data_dir();
  if (!app_data) {
    return fail(std::move(app_data).error());
  }
  // A random name per start keeps runs apart, and the fixed prefix is what remove_stale_benchmarks
  // looks for after a run that could not clean up.
  const fs::path folder = *app_data / kBenchmarksFolderName /
                          (std::string(kBenchmarkFolderPrefix) + base::Uuid::v4().to_string());
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) {
    return fail(AppError::io(code.message()));
  }
  // From here on the handle owns the folder: every way out of this function removes it unless the
  // kernel is up and the handle is handed over.
  BenchmarkCore core(folder);
  // The folder is made private before anything is put in it, as the config holds node credentials
  // and the controller secret.
  if (Status modes = runtime::set_private_directory_permissions(folder); !modes) {
    return fail(std::move(modes).error());
  }
  if (Status copied = copy_runtime_assets(*app_data / kRuntimeFolderName, folder); !copied) {
    return fail(std::move(copied).error());
  }
  const fs::path file = folder / kBenchmarkFileName;
  if (Status written = runtime::write_private_file(file, *config); !written) {
    return fail(std::move(written).error());
  }
  const std::optional<fs::path> kernel = services.kernel_binary();
  if (!kernel) {
    return fail(AppError::runtime(std::string(kKernelMissingText)));
  }
  if (Status valid = services.validate(*kernel, folder, file); !valid) {
    return fail(std::move(valid).error());
  }
  // The listeners are kept through config building and validation and closed just before the
  // spawn, because the kernel has to bind both ports itself.
  mixed->socket.reset();
  controller->socket.reset();
  base::process::Command command;
  command.program = *kernel;
  command.args = {"-d", folder.string(), "-f", file.string()};
  command.die_with_parent = true;
  // The kernel leads its own process group, which release() relies on when it signals the negative
  // pid. Without this, that signal would not address a group belonging to the kernel.
  command.own_process_group = true;
  auto child = services.spawn(std::move(command));
  if (!child) {
    return fail(std::move(child).error());
  }
  // Handing the child to `core` straight after the spawn means that a failure to build the client
  // or to become ready still kills the process on return.
  core.child_.emplace(std::move(child).value());
  auto client = mihomo_api::MihomoApiClient::build_client(
      settings.controller_port, settings.controller_secret, kControllerRequestLimit);
  if (!client) {
    return fail(std::move(client).error());
  }
  core.client_.emplace(std::move(client).value());
  // A started process is not yet a listening one. The controller must answer within ready_limit
  // before the handle may be used for probes.
  if (auto ready = core.client_->wait_ready(services.ready_limit); !ready) {
    return fail(std::move(ready).error());
  }
  return core;
}

// Empties the source explicitly, since a moved-from path or optional need not be empty. Otherwise
// the old handle's destructor could kill the kernel and delete the folder that the new handle now
// owns.
BenchmarkCore::BenchmarkCore(BenchmarkCore&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      client_(std::exchange(other.client_, std::nullopt)),
      child_(std::exchange(other.child_, std::nullopt)) {}

BenchmarkCore::~BenchmarkCore() {
  release();
}

// Stops the kernel first and removes its folder second, so that a live process does not write into
// a folder being deleted. Both fields are cleared, which makes a second call do nothing.
void BenchmarkCore::release() noexcept {
  if (child_) {
    // The whole group: anything the kernel started goes with it.
    ::kill(-child_->pid(), SIGKILL);
    (void)child_->kill_and_reap();
    child_.reset();
  }
  if (!folder_.empty()) {
    // Removal is best effort: this runs from the destructor and is noexcept, so an error has
    // nowhere to go. A folder left behind is picked up by remove_stale_benchmarks.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
  }
}

namespace {

// The process ids whose command line runs a kernel in `folder` ("-d" followed by it).
std::vector<pid_t> processes_in(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code code;
  const std::string wanted = folder.string();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", code)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Numeric names under /proc are processes; other entries such as "meminfo" are passed over.
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string previous;
    std::string argument;
    // The kernel separates the arguments in cmdline with NUL bytes, so each getline yields one
    // argument. A process that has exited meanwhile gives an unreadable file, and the loop simply
    // does not run.
    while (std::getline(in, argument, '\0')) {
      // Matches the argument pair that BenchmarkCore::start builds. The folder must be spelled the
      // same way as at start, because the comparison is on text and not on the resolved path.
      if (previous == "-d" && argument == wanted) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      previous = std::move(argument);
    }
  }
  return found;
}

}  // namespace

// Clears up after earlier runs that ended without their destructor. It treats each matching folder
// as left over, even one in use, so it belongs before any screening is started.
void remove_stale_benchmarks(const fs::path& app_data) {
  std::error_code code;
  const fs::path benchmarks = app_data / kBenchmarksFolderName;
  // The folders are gathered first and deleted later, so the directory is not changed while it is
  // being iterated. A missing benchmarks folder gives an empty iteration and nothing to do.
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : fs::directory_iterator(benchmarks, code)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symbolic links, hence the separate is_symlink test: a link with a
    // matching name is left alone along with the directory it points to.
    if (name.starts_with(kBenchmarkFolderPrefix) && entry.is_directory(code) &&
        !entry.is_symlink(code)) {
      stale.push_back(entry.path());
    }
  }
  for (const fs::path& folder : stale) {
    for (const pid_t pid : processes_in(folder)) {
      if (pid != ::getpid()) {
        ::kill(pid, SIGKILL);
      }
    }
    fs::remove_all(folder, code);
  }
}

// ---- probes ----

route_health::ProbeReport probe_target(const mihomo_api::MihomoApiClient& client,
                                       std::string_view node, route_health::Target target,
                                       std::stop_token stop) {
  return openai_stability::standard_probe(client.clone())(node, target, std::move(stop));
}

// Probes both targets at the same time: the API on the blocking pool, ChatGPT on the calling
// thread. The total time is therefore near that of the slower probe and not the sum of both.
ProbePair probe_candidate(const mihomo_api::MihomoApiClient& client, std::string_view node,
                          std::stop_token stop) {
  // The task gets its own client and a string copy of the name, because a string_view into the
  // caller's data must not be relied on from another thread.
  auto api =
      base::blocking_pool().submit([client = client.clone(), name = std::string(node), stop] {
        return probe_target(client, name, route_health::Target::OpenaiApi, stop);
      });
  ProbePair pair;
  pair.chatgpt = probe_target(client, node, route_health::Target::Chatgpt, stop);
  // If the task did not finish or gives no report, openai_api keeps its default value, and the
  // ChatGPT report is still returned.
  if (api.wait() == base::WaitStatus::Ready) {
    if (auto report = api.take()) {
      pair.openai_api = *report;
    }
  }
  return pair;
}

namespace {

// What the probes of one sweep share with it; outlives an abandoned sweep.
struct SweepState {
  std::mutex mutex;
  std::condition_variable changed;
  // Finished probes in order of completion, as pairs of candidate index and reports. Guarded by
  // `mutex`; `changed` is signalled after a worker adds one.
  std::deque<std::pair<std::size_t, ProbePair>> done;
  std::size_t out = 0;
};

}  // namespace

// Probes all candidates with at most `in_flight` at once and hands over the results as they
// finish, so `index` and not the order of calls tells which candidate a result belongs to.
// on_result and keep_going run on the calling thread and may touch the caller's locals without a
// lock. The first error from either ends the sweep and is returned.
Status sweep(const std::vector<CandidateNode>& candidates, std::size_t in_flight,
             const CandidateProbe& probe, const SweepResult& on_result,
             const std::function<Status()>& keep_going) {
  // A limit of 0 would launch nothing and leave the loop waiting for ever, so it is raised to 1.
  const std::size_t limit = std::max<std::size_t>(in_flight, 1);
  auto state = std::make_shared<SweepState>();
  std::stop_source abandon;
  std::size_t next = 0;
  std::size_t received = 0;
  const auto launch = [&](std::size_t index) {
    // State, probe and candidate are captured by value because the task may still be running after
    // sweep has returned on an error. A reference to a local of this function would then dangle.
    const bool posted = base::blocking_pool().post(
        [state, probe, candidate = candidates[index], index, stop = abandon.get_token()] {
          ProbePair pair = probe(candidate, stop);
          const std::lock_guard lock(state->mutex);
          state->done.emplace_back(index, std::move(pair));
          state->changed.notify_all();
        });
    if (!posted) {
      // Shutting down: the candidate counts as probed without an answer.
      const std::lock_guard lock(state->mutex);
      state->done.emplace_back(index, ProbePair{});
    }
  };
  while (received < candidates.size()) {
    // `next - received` is the number still in flight. With a limit of 2, candidates 0 and 1 start
    // first; after one result the difference is 2 - 1 = 1, so candidate 2 follows.
    while (next < candidates.size() && next - received < limit) {
      launch(next++);
    }
    std::pair<std::size_t, ProbePair> result;
    {
      const base::WaitScope waiting;
      std::unique_lock lock(state->mutex);
      // Wakes at least every 100 ms without a result so that a cancel is noticed while slow probes
      // are running. When results come in quickly keep_going may not be called at all, which is
      // why on_result should check for a cancel too.
      while (!state->changed.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return !state->done.empty(); })) {
        if (!keep_going) {
          continue;
        }
        // keep_going is the caller's code and may take its own locks, so it runs without this one;
        // workers can also deliver results in the meantime.
        lock.unlock();
        if (Status going = keep_going(); !going) {
          // Asks running probes to stop but does not wait for them. Their late results go into the
          // shared state, which is freed with the last task that holds it.
          abandon.request_stop();
          return going;
        }
        lock.lock();
      }
      result = std::move(state->done.front());
      state->done.pop_front();
    }
    ++received;
    // Called after the lock is released, so a slow callback does not hold up workers that want to
    // store a result.
    if (Status kept = on_result(result.first, std::move(result.second)); !kept) {
      abandon.request_stop();
      return kept;
    }
  }
  return {};
}

// ---- scores and the choice ----

namespace {

bool passed_with_latency(const route_health::ProbeReport& report) {
  return report.state == route_health::ProbeState::Passed && report.latency_ms.has_value();
}

// Values above the 32-bit range become UINT32_MAX instead of wrapping round to a small,
// good-looking latency.
std::uint32_t as_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

double round_tenth(double value) {
  return std::round(value * 10.0) / 10.0;
}

}  // namespace

// Condenses two rounds for one node into the inputs of score_of. Connection counts come from the
// ChatGPT probes alone; the API probes serve as a substitute for latency. The stream fields are
// left at their defaults.
BenchmarkSignals benchmark_signals(const ProbePair& first, const ProbePair& recheck,
                                   std::optional<double> multiplier) {
  BenchmarkSignals signals;
  signals.multiplier = multiplier;
  std::vector<std::uint64_t> chatgpt;
  for (const route_health::ProbeReport* report : {&first.chatgpt, &recheck.chatgpt}) {
    if (passed_with_latency(*report)) {
      chatgpt.push_back(*report->latency_ms);
    }
    if (report->state == route_health::ProbeState::Passed) {
      ++signals.connection_successes;
    }
    // States other than Passed and Failed are not samples, so an inconclusive probe neither helps
    // nor hurts the success rate.
    if (report->state == route_health::ProbeState::Passed ||
        report->state == route_health::ProbeState::Failed) {
      ++signals.connection_samples;
    }
  }
  const std::uint64_t l1 = chatgpt.empty() ? 0 : chatgpt[0];
  // With a single measured round, l2 repeats l1 and the jitter comes out as 0. With 420 ms and 300
  // ms, the latency is the slower 420 and the jitter 120.
  const std::uint64_t l2 = chatgpt.size() > 1 ? chatgpt[1] : l1;
  std::uint64_t latency = std::max(l1, l2);
  // Zero means no ChatGPT latency is known. The API latency then stands in, the slower one if both
  // rounds have it, while the jitter stays 0.
  if (latency == 0) {
    const bool first_api = passed_with_latency(first.openai_api);
    const bool second_api = passed_with_latency(recheck.openai_api);
    if (first_api && second_api) {
      latency = std::max(*first.openai_api.latency_ms, *recheck.openai_api.latency_ms);
    } else if (first_api) {
      latency = *first.openai_api.latency_ms;
    } else if (second_api) {
      latency = *recheck.openai_api.latency_ms;
    }
  }
  signals.latency_ms = as_u32(latency);
  // The larger minus the smaller, as the values are unsigned and a negative difference would wrap.
  signals.jitter_ms = as_u32(l1 > l2 ? l1 - l2 : l2 - l1);
  return signals;
}

Score score_of(const BenchmarkSignals& signals) {
  // The connection part is in the weight from the start, so a node without connection samples gets
  // 0 of 25 and is not excused from it.
  double weight = 25;
  double sum = 0;
  // Fewer than three stream samples are left out of both points and weight. From three on, streams
  // bring up to 45 points and lift the weight from 25 to 70.
  if (signals.stream_samples >= 3) {
    sum = 45.0 * static_cast<double>(std::min(signals.stream_completed, signals.stream_samples)) /
          static_cast<double>(signals.stream_samples);
    weight = 70;
  }
  if (signals.connection_samples > 0) {
    sum += 25.0 *
           static_cast<double>(std::min(signals.connection_successes, signals.connection_samples)) /
           static_cast<double>(signals.connection_samples);
  }
  // An unknown latency adds neither points nor weight. A known one can earn 7 points, falling to 0
  // at 3000 ms, and 3 for jitter, falling to 0 at 1500 ms.
  if (signals.latency_ms != 0) {
    weight += 10;
    sum += 7.0 * std::clamp(1.0 - signals.latency_ms / 3000.0, 0.0, 1.0) +
           3.0 * std::clamp(1.0 - signals.jitter_ms / 1500.0, 0.0, 1.0);
  }
  double cost = 0;
  // Without a usable multiplier the cost points are 0, yet the 20 stays in the divisor below, so
  // such a node ranks under an otherwise equal one with a known cost.
  if (signals.multiplier && std::isfinite(*signals.multiplier) && *signals.multiplier > 0) {
    cost = 20.0 / std::sqrt(*signals.multiplier + 1.0);
  }
  Score score;
  score.score = round_tenth((sum + cost) / (weight + 20.0) * 100.0);
  // quality_score leaves cost out entirely and is set only when some connection or stream evidence
  // exists; otherwise it stays empty.
  if (signals.connection_samples > 0 || signals.stream_samples >= 3) {
    score.quality_score = round_tenth(sum / weight * 100.0);
  }
  return score;
}

// Orders the better node first, so "less" means preferred: higher score, then more connection
// samples, then lower latency, then name. strong_order gives a total order even for unusual
// doubles, which the sorts need.
std::weak_ordering compare_recommendations(const models::OpenAiNodeScore& a,
                                           const models::OpenAiNodeScore& b) {
  // Higher first: b against a.
  if (const auto order = std::strong_order(b.score, a.score); order != 0) {
    return order;
  }
  if (a.connection_samples != b.connection_samples) {
    return b.connection_samples <=> a.connection_samples;
  }
  if (a.latency_ms != b.latency_ms) {
    return a.latency_ms <=> b.latency_ms;
  }
  return a.name.compare(b.name) <=> 0;
}

// Expects `ranked` best first. The first pass takes at most two nodes per server, the second fills
// the remaining places regardless of server. With servers S, S, S, T, a limit of 3 picks two from
// S and the one from T; a limit of 4 also brings in the third S.
std::vector<models::OpenAiNodeScore> select_diverse_nodes(const std::vector<RankedNode>& ranked,
                                                          std::size_t limit) {
  std::vector<models::OpenAiNodeScore> chosen;
  std::set<std::string, std::less<>> taken;
  std::map<std::string, std::size_t, std::less<>> per_server;
  const auto take = [&](const RankedNode& node) {
    taken.insert(node.score.name);
    ++per_server[node.candidate.server];
    chosen.push_back(node.score);
  };
  for (const RankedNode& node : ranked) {
    if (chosen.size() >= limit) {
      break;
    }
    const auto count = per_server.find(node.candidate.server);
    // A name is taken once even if it occurs twice in `ranked`, and the third node of a server
    // waits for the second pass.
    if (taken.contains(node.score.name) || (count != per_server.end() && count->second >= 2)) {
      continue;
    }
    take(node);
  }
  for (const RankedNode& node : ranked) {
    if (chosen.size() >= limit) {
      break;
    }
    if (!taken.contains(node.score.name)) {
      take(node);
    }
  }
  // Nodes from the second pass were appended last but may outrank earlier picks, so the order is
  // restored before returning.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return compare_recommendations(a, b) < 0; });
  return chosen;
}

// ---- the run ----

namespace {

Status cancelled_at(const OpenAiPolicyTaskManager& manager) {
  return check_cancelled(manager);
}

bool any_passed(const ProbePair& pair) {
  return pair.chatgpt.state == route_health::ProbeState::Passed ||
         pair.openai_api.state == route_health::ProbeState::Passed;
}

}  // namespace

// Runs one screening from reading the profile to the applied policy, reporting progress to the
// manager on the way. Errors return at once, and a kernel that is already up is then stopped by
// the destructor of `core`.
Result<RunOutcome> generate_and_apply(const GenerationEnvironment& environment,
                                      OpenAiPolicyTaskManager& manager, const RunInputs& inputs) {
  using Phase = OpenAiTaskPhase;
  update_progress(manager, Phase::Preparing, 0, 0, std::string(kReadingMessage));
  auto store = environment.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto profile = store->load_profile(inputs.profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  if (!profile->active_revision_id) {
    return fail(AppError::not_found(std::string(kNoActiveRevisionMessage)));
  }
  // Fixed for the whole run. The revision goes into the PolicyApplyCheck at the end, so a result
  // found on this source is not applied to a newer one.
  const base::Uuid revision_id = *profile->active_revision_id;
  auto source = store->read_revision_file(inputs.profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto preferences = openai_cost::stored_preferences(*store, inputs.profile_id);
  if (!preferences) {
    return fail(std::move(preferences).error());
  }
  auto costs = preferences->resolve(*source);
  if (!costs) {
    return fail(std::move(costs).error());
  }
  auto candidates = extract_candidates(*source);
  if (!candidates) {
    return fail(std::move(candidates).error());
  }

  SelectionDiagnostics counted;
  counted.extracted = candidates->size();
  std::vector<CandidateNode> screened;
  for (CandidateNode& candidate : *candidates) {
    // Region is tested before cost, so a node that fails both counts as excluded_region alone, and
    // the three counters add up to `extracted`.
    if (!node_metadata::eligible(candidate.name)) {
      ++counted.excluded_region;
    } else if (!costs->allowed(candidate.name)) {
      ++counted.excluded_cost;
    } else {
      ++counted.eligible;
      // The cap limits what is probed, not what is counted: `eligible` goes on rising beyond
      // kMaxScreened. Candidates are kept in source order, so the later ones drop out.
      if (screened.size() < kMaxScreened) {
        screened.push_back(std::move(candidate));
      }
    }
  }
  manager.diagnostics([&](SelectionDiagnostics& diagnostics) {
    diagnostics.extracted = counted.extracted;
    diagnostics.excluded_region = counted.excluded_region;
    diagnostics.excluded_cost = counted.excluded_cost;
    diagnostics.eligible = counted.eligible;
    diagnostics.tested = 0;
  });
  if (screened.empty()) {
    return fail(AppError::config(fill(kNoEligibleText, {counted.extracted, counted.excluded_region,
                                                        counted.excluded_cost, counted.eligible})));
  }
  if (Status going = cancelled_at(manager); !going) {
    return fail(std::move(going).error());
  }
  const std::uint64_t total = screened.size();
  update_progress(manager, Phase::Preparing, 0, total,
                  fill(kEligibleMessage, {counted.eligible, total}));
  update_progress(manager, Phase::Preparing, 0, total, fill(kStartingKernelMessage, {total}));

  auto started = BenchmarkCore::start(environment.screening, *source, screened);
  if (!started) {
    return fail(std::move(started).error());
  }
  // Optional so that the kernel can be stopped by reset() before the apply, while the rest of the
  // run's data stays in scope.
  std::optional<BenchmarkCore> core(std::move(started).value());
  if (Status going = cancelled_at(manager); !going) {
    return fail(std::move(going).error());
  }
  const mihomo_api::MihomoApiClient client = core->client().clone();
  // Copied into the probes: a probe abandoned by a cancel can outlive this run and its environment.
  const CandidateProbe probe = [custom = environment.probe, client](const CandidateNode& candidate,
                                                                    std::stop_token stop) {
    if (custom) {
      return custom(client, candidate, stop);
    }
    return probe_candidate(client, candidate.name, stop);
  };
  const auto not_cancelled = [&manager] { return cancelled_at(manager); };

  // The first sweep.
  std::vector<std::optional<ProbePair>> first(screened.size());
  // Indices into `screened` of the nodes that answered on at least one target, in order of
  // completion until they are sorted for the re-check.
  std::vector<std::size_t> passed;
  std::uint64_t tested = 0;
  Status swept = sweep(screened, kProbesInFlight, probe, [&](std::size_t index, ProbePair pair) {
    // sweep asks not_cancelled only while it waits, so the check is repeated here for a steady
    // stream of results.
    if (Status going = cancelled_at(manager); !going) {
      return going;
    }
    ++tested;
    if (any_passed(pair)) {
      passed.push_back(index);
    }
    first[index] = std::move(pair);
    manager.diagnostics([&](SelectionDiagnostics& diagnostics) { diagnostics.tested = tested; });
    update_progress(manager, Phase::Checking, tested, total,
                    fill(kCheckingMessage, {tested, total, passed.size()}));
    return Status{};
  }, not_cancelled);
  if (!swept) {
    return fail(std::move(swept).error());
  }
  const std::uint64_t reachable = passed.size();
  manager.diagnostics(
      [&](SelectionDiagnostics& diagnostics) { diagnostics.reachable = reachable; });
  if (reachable == 0) {
    return fail(AppError::runtime(std::string(kNoneReachableText))
                    .with_title(std::string(kNoNodePassedTitle)));
  }
  update_progress(manager, Phase::Rechecking, 0, reachable,
                  fill(kRecheckStartMessage, {reachable}));

  // The re-check over the nodes that passed, in candidate order.
  std::sort(passed.begin(), passed.end());
  // Built from the sorted `passed`, so again[i] is screened[passed[i]]. The second sweep uses this
  // to find the first-round reports, and `passed` must not change after this point.
  std::vector<CandidateNode> again;
  again.reserve(passed.size());
  for (const std::size_t index : passed) {
    again.push_back(screened[index]);
  }
  std::vector<RankedNode> qualified;
  std::uint64_t rechecked = 0;
  swept = sweep(again, kProbesInFlight, probe, [&](std::size_t at, ProbePair pair) {
    if (Status going = cancelled_at(manager); !going) {
      return going;
    }
    ++rechecked;
    const CandidateNode& candidate = again[at];
    // Goes from the position in `again` back to the index in `screened`. The optional is set,
    // because the first sweep stored the reports in the same call that added the index to
    // `passed`.
    const ProbePair& earlier = *first[passed[at]];
    const bool chatgpt_failed_twice = earlier.chatgpt.state == route_health::ProbeState::Failed &&
                                      pair.chatgpt.state == route_health::ProbeState::Failed;
    // One target must pass in the second round as well. A node whose ChatGPT probe failed in both
    // rounds is dropped even if the API answered; a single failure merely lowers its connection
    // rate.
    if (any_passed(pair) && !chatgpt_failed_twice) {
      const BenchmarkSignals signals =
          benchmark_signals(earlier, pair, costs->multiplier(candidate.name));
      const Score score = score_of(signals);
      qualified.push_back(RankedNode{
          candidate, models::OpenAiNodeScore{.name = candidate.name,
                                             .latency_ms = signals.latency_ms,
                                             .jitter_ms = signals.jitter_ms,
                                             .bandwidth_mbps = std::nullopt,
                                             .score = score.score,
                                             .checked_at = environment.clock->now(),
                                             .connection_samples = signals.connection_samples,
                                             .connection_successes = signals.connection_successes,
                                             .quality_score = score.quality_score}});
    }
    update_progress(manager, Phase::Rechecking, rechecked, reachable,
                    fill(kRecheckingMessage, {rechecked, reachable, qualified.size()}));
    return Status{};
  }, not_cancelled);
  if (!swept) {
    return fail(std::move(swept).error());
  }
  const std::uint64_t quality_passed = qualified.size();
  manager.diagnostics(
      [&](SelectionDiagnostics& diagnostics) { diagnostics.quality_passed = quality_passed; });

  // select_diverse_nodes works from best to worst, and the backup test below takes the front as
  // the best node, so the sort has to come before both.
  std::stable_sort(qualified.begin(), qualified.end(), [](const auto& a, const auto& b) {
    return compare_recommendations(a.score, b.score) < 0;
  });
  std::vector<models::OpenAiNodeScore> chosen = select_diverse_nodes(qualified, kMaxSelected);
  bool independent = false;
  if (!qualified.empty()) {
    const std::string& best_server = qualified.front().candidate.server;
    for (const RankedNode& node : qualified) {
      // Looks for a chosen node on a server other than the best node's. If all chosen nodes share
      // one server, `independent` stays false, since losing that server would take them all down.
      if (node.candidate.server != best_server &&
          std::any_of(chosen.begin(), chosen.end(),
                      [&](const auto& score) { return score.name == node.score.name; })) {
        independent = true;
        break;
      }
    }
  }
  const std::uint64_t selected = chosen.size();
  manager.diagnostics([&](SelectionDiagnostics& diagnostics) { diagnostics.selected = selected; });
  if (chosen.empty()) {
    return fail(AppError::runtime(fill(kNoneQualifiedText, {reachable, 0}))
                    .with_title(std::string(kNoNodePassedTitle)));
  }

  models::OpenAiPolicy policy;
  policy.enabled = true;
  // Stability checks are carried over, not switched on: cost mode must be Quality, the profile
  // must have been benchmarked before, and the setting must already have been on.
  policy.stability_enabled = preferences->mode == openai_cost::CostMode::Quality &&
                             profile->openai_policy.last_benchmarked_at.has_value() &&
                             profile->openai_policy.stability_enabled;
  policy.auto_maintain = inputs.auto_maintain;
  policy.max_nodes = static_cast<std::uint8_t>(kMaxSelected);
  policy.selected_nodes = std::move(chosen);
  // Counts the nodes that were probed, after the cap, whereas healthy_count is the number that
  // passed the first sweep and not the number chosen.
  policy.candidate_count = total;
  policy.healthy_count = reachable;
  policy.last_benchmarked_at = environment.clock->now();
  policy.benchmark_version = kBenchmarkVersion;
  policy.independent_backup = independent;
  // The screening kernel goes before anything is applied.
  core.reset();

  // Last check in this function before the apply begins. The manager is passed on as well, so that
  // the apply can look again for itself.
  if (Status going = cancelled_at(manager); !going) {
    return fail(std::move(going).error());
  }
  update_progress(manager, Phase::Applying, 0, 1, std::string(kApplyingMessage));
  auto outlet = environment.apply(
      manager,
      ApplyRequest{.profile_id = inputs.profile_id,
                   .policy = policy,
                   .check = PolicyApplyCheck{.revision = revision_id,
                                             .mode_revision = inputs.proxy_mode_revision,
                                             .cost_revision = preferences->revision,
                                             .running_identity = inputs.running_identity}});
  if (!outlet) {
    return fail(std::move(outlet).error());
  }
  update_progress(manager, Phase::Applying, 1, 1, std::string(kAppliedMessage));
  return RunOutcome{.policy = std::move(policy), .outlet = *outlet};
}

Run screening_run(GenerationEnvironment environment) {
  // The closure owns the environment, so it can be called repeatedly and after the caller's own
  // copy has gone.
  return [environment = std::move(environment)](OpenAiPolicyTaskManager& manager,
                                                const RunInputs& inputs) {
    return generate_and_apply(environment, manager, inputs);
  };
}

// ---- the revision apply ----

Result<node_selection::AutoOutlet> apply_policy_revision_checked(
    const RevisionWriter& writer, const base::Uuid& profile_id, const models::OpenAiPolicy& policy,
    const std::optional<PolicyApplyCheck>& check, const OpenAiPolicyTaskManager* manager) {
  using node_selection::AutoOutlet;
  // The permit is held until the apply returns.
  auto ground = policy_ground(writer.guard, writer.open_store, profile_id);
  // Store, profile and permit come together from one place, and the references below point into
  // `ground`, which therefore has to outlive them.
  if (!ground) {
    return fail(std::move(ground).error());
  }
  const storage::AppStorage& store = ground->store;
  const models::ProfileRecord& profile = ground->profile;
  const base::Uuid revision_id = *profile.active_revision_id;
  // With a check, the proxy mode revision, the active revision and the cost preferences must match
  // what the screening started from. A mismatch is returned as an error before anything is
  // written. Without a check the policy is applied to the current state as it is.
  if (check) {
    if (manager != nullptr) {
      if (Status going = check_cancelled(*manager); !going) {
        return fail(std::move(going).error());
      }
    }
    auto settings = store.settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    if (Status same = manual_outbound::require_revision(*settings, check->mode_revision); !same) {
      return fail(std::move(same).error());
    }
    if (revision_id != check->revision) {
      return fail(AppError::conflict(std::string(kChangedDuringScreeningText)));
    }
    auto preferences = openai_cost::stored_preferences(store, profile_id);
    if (!preferences) {
      return fail(std::move(preferences).error());
    }
    if (preferences->revision != check->cost_revision) {
      return fail(AppError::conflict(std::string(kChangedDuringScreeningText)));
    }
  }
  // The cost preferences and the manual node are read again from the store and replace those in
  // the given policy, so that an older policy object cannot overwrite a choice the user has made
  // since.
  models::OpenAiPolicy copy = policy;
  auto costs = store.openai_costs(profile_id);
  if (!costs) {
    return fail(std::move(costs).error());
  }
  copy.cost_preferences = std::move(costs).value();
  auto manual = store.openai_manual_node(profile_id);
  if (!manual) {
    return fail(std::move(manual).error());
  }
  copy.manual_node = std::move(manual).value();
  auto revision = store.load_revision(profile_id, revision_id);
  if (!revision) {
    return fail(std::move(revision).error());
  }
  auto source = store.read_revision_file(profile_id, revision_id, "source.yaml");
  if (!source) {
    return fail(std::move(source).error());
  }
  auto settings = store.settings();
  if (!settings) {
    return fail(std::move(settings).error());
  }
  const user_rules::AppContext context = writer.context(store);
  auto built = effective::build_effective_config_with_policy(
      *source, *settings, profile.routing_mode, &copy, context.build_steps);
  if (!built) {
    return fail(std::move(built).error());
  }
  // Filled in as valid before any validation has run, so `write` may be called only once the
  // config has been accepted. The branch for an inactive profile validates first for this reason.
  const models::ValidationReport report{.valid = true,
                                        .warnings = built->summary.warnings,
                                        .errors = {},
                                        .native_core_validated = true};
  // Shared by both branches below, so the same source, generated config and policy are stored
  // whether or not the profile is active.
  const auto write = [&]() -> Result<models::ConfigRevision> {
    return store.save_revision(profile_id, *source, built->yaml, revision->subscription, report,
                               copy);
  };
  auto state = store.state();
  if (!state) {
    return fail(std::move(state).error());
  }

  if (state->active_profile_id != profile_id) {
    // Nothing runs with this profile: check, store and select; node tests and the stability loop
    // are not told.
    if (Status valid = user_rules::validate_config_with_task(context.app, built->yaml, nullptr);
        !valid) {
      return fail(std::move(valid).error());
    }
    auto saved = write();
    if (!saved) {
      return fail(std::move(saved).error());
    }
    auto selected = store.select_revision(profile_id, saved->id, false, std::nullopt);
    if (!selected) {
      // The revision is saved but could not be selected, so the profile record read at the
      // beginning is put back. If that fails too, its error is the one returned.
      if (Status back = store.save_profile(profile); !back) {
        return fail(std::move(back).error());
      }
      return fail(std::move(selected).error());
    }
    return AutoOutlet::Saved;
  }

  // Set after both saving and selecting have succeeded. An empty value afterwards means the commit
  // step did not complete, and the screened outlet is then left alone.
  std::optional<base::Uuid> committed;
  // Passed as a callback so that apply_profile_config decides when the revision is stored and made
  // the active selection.
  const user_rules::CommitStep commit = [&]() -> Status {
    auto saved = write();
    if (!saved) {
      return fail(std::move(saved).error());
    }
    auto selected =
        profile_service::commit_active_selection(store, profile_id, saved->id, built->yaml);
    if (!selected) {
      return fail(std::move(selected).error());
    }
    committed = saved->id;
    return {};
  };
  // Gets the permit taken at the start, so the change is made under the same hold as the checks
  // above.
  if (Status applied = user_rules::apply_profile_config(context, ground->permit, built->yaml,
                                                        std::nullopt, commit);
      !applied) {
    return fail(std::move(applied).error());
  }
  AutoOutlet outlet = AutoOutlet::Saved;
  // The screened outlet, only in the kernel run the screening saw.
  if (check && committed && check->running_identity && check->running_identity->process_id != 0 &&
      writer.running_identity && writer.selection) {
    const std::optional<user_rules::RunningIdentity> now = writer.running_identity();
    // The identity is read again because the kernel may have been restarted since the screening
    // began. If it differs, the outlet stays as Saved and no node is selected here.
    if (now && *now == *check->running_identity) {
      auto screened =
          node_selection::apply_screened_first(writer.selection(), store, *now, profile_id,
                                               *committed, check->mode_revision, revision_id);
      // The revision is already committed by now, so failing to select the node does not fail the
      // apply; it is reported as Unverified instead.
      outlet = screened ? screened->outlet : AutoOutlet::Unverified;
    }
  }
  if (writer.update_policy_status) {
    writer.update_policy_status();
  }
  return outlet;
}

// Applies a policy without a PolicyApplyCheck and without a cancel check, for changes such as
// disabling that do not rest on a screening result.
Result<node_selection::AutoOutlet> apply_policy_revision(const RevisionWriter& writer,
                                                         const base::Uuid& profile_id,
                                                         const models::OpenAiPolicy& policy) {
  return apply_policy_revision_checked(writer, profile_id, policy, std::nullopt, nullptr);
}

// Applies the outcome of a screening with its check and with the manager, so a cancel is still
// honoured. The result is wrapped in an optional, the form in which generate_and_apply hands the
// outlet on.
Result<std::optional<node_selection::AutoOutlet>> write_policy_revision(
    const RevisionWriter& writer, OpenAiPolicyTaskManager& manager, const ApplyRequest& request) {
  auto outlet = apply_policy_revision_checked(writer, request.profile_id, request.policy,
                                              request.check, &manager);
  if (!outlet) {
    return fail(std::move(outlet).error());
  }
  return std::optional<node_selection::AutoOutlet>(*outlet);
}

// Turns the policy and its automatic upkeep off by writing a new revision. The chosen nodes and
// counts stay in the policy, so what the last screening found is kept.
Result<models::OpenAiPolicy> disable_openai_policy(const RevisionWriter& writer,
                                                   const base::Uuid& profile_id) {
  auto store = writer.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto profile = store->load_profile(profile_id);
  if (!profile) {
    return fail(std::move(profile).error());
  }
  models::OpenAiPolicy policy = std::move(profile->openai_policy);
  policy.enabled = false;
  policy.auto_maintain = false;
  // Goes through the normal apply, so the effective config is rebuilt with the disabled policy
  // and, for the active profile, applied as well. The policy is returned only if this succeeds.
  auto applied = apply_policy_revision(writer, profile_id, policy);
  if (!applied) {
    return fail(std::move(applied).error());
  }
  return policy;
}

}  // namespace quorvine::openai_policy
