// The proxy list the page polls (`get_proxies`) for a profile of 10,000 nodes in 200 groups,
// against the bare controller read it is built on: GET /proxies and a JSON parse of the same
// answer. The AI mode (cost rows, region facts and the failover group's pin on every entry) is
// measured beside the manual mode with the application's own cost resolver and rows, under stored
// preferences that price 300 nodes by hand.
//
// `BM_ProxyListThroughTheBridge` measures what the page gets: the headless application with the
// kernel it started, its answer serialised, sent over the bridge and parsed by the client, against
// the fastest plain way to the same list: a plain client's GET /proxies from that kernel, parsed.
// Both sides use the same plain client (libcurl, its connection kept) and the same JSON parse. The
// two alternate in 5 samples of a few reads each; `ratio` is the samples' median ratio, and the
// goal is at most 1.3, in the AI mode with its 300 priced nodes too. A read that fails (no answer,
// a rejection, no JSON object) fails the run: it is never counted as a fast one.
// `BM_ProxyList` times the list's routine in this process (no bridge): the tree, and the text the
// page gets.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/mihomo_api.hpp"
#include "kernel_standin/child_process.hpp"
#include "openai/openai_cost.hpp"
#include "plain_client.hpp"
#include "selection/node_selection.hpp"
#include "support/free_port.hpp"
#include "support/stored_profile.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::node_selection {
namespace {

constexpr std::size_t kNodes = 10'000;
constexpr std::size_t kGroups = 200;
constexpr int kRounds = 20;
// The bridge's samples, and the reads of each side in one.
constexpr int kSamples = 5;
constexpr int kReadsPerSample = 4;
constexpr std::string_view kSecret = "bench-secret";
constexpr std::string_view kControllerLine = "RESTful API listening at: 127.0.0.1:";
constexpr std::chrono::seconds kStartupLimit{60};

std::string node_name(std::size_t i) {
  return "🇯🇵 node " + std::to_string(i) + " 1.5x";
}

std::string profile_text() {
  std::string yaml = "mixed-port: 0\nproxies:\n";
  for (std::size_t i = 0; i < kNodes; ++i) {
    yaml += "  - {name: \"" + node_name(i) + "\", type: http, server: 127.0.0.1, port: 1}\n";
  }
  yaml += "proxy-groups:\n";
  const std::size_t per_group = kNodes / kGroups;
  for (std::size_t g = 0; g < kGroups; ++g) {
    yaml += "  - {name: \"group " + std::to_string(g) + "\", type: select, proxies: [";
    for (std::size_t i = 0; i < per_group; ++i) {
      yaml += (i ? ", " : "") + ("\"" + node_name(g * per_group + i) + "\"");
    }
    yaml += "]}\n";
  }
  yaml += "rules:\n  - MATCH,DIRECT\n";
  return yaml;
}

// A budget with every hand-priced node the preferences may hold.
bool price_nodes(const storage::AppStorage& storage, const base::Uuid& profile,
                 const std::string& yaml) {
  auto identities = openai_cost::identities(yaml);
  if (!identities) {
    return false;
  }
  openai_cost::CostPreferences preferences;
  preferences.mode = openai_cost::CostMode::Value;
  preferences.max_multiplier = 2.0;
  for (std::size_t i = 0; i < openai_cost::kMaxManualNodes; ++i) {
    const std::string name = node_name(i * (kNodes / openai_cost::kMaxManualNodes));
    preferences.nodes[name] = {identities->at(name), 0.5};
  }
  return storage.save_openai_costs(profile, record::write_compact(preferences)).ok();
}

struct World {
  test::TempDir home;
  std::unique_ptr<test::ChildProcess> kernel;
  std::optional<storage::AppStorage> storage;
  user_rules::ConfigurationMutationGuard guard;
  std::optional<mihomo_api::MihomoApiClient> client;
  std::shared_ptr<ListCache> list_cache = std::make_shared<ListCache>();

  Environment environment() {
    return Environment{
        .guard = guard,
        .open_store = [this]() -> Result<storage::AppStorage> { return *storage; },
        .running_identity =
            [] {
              return std::optional(user_rules::RunningIdentity{.process_id = 1, .started_at = {}});
            },
        .resolve_costs = &openai_cost::resolve_carried,
        .cost_rows = &openai_cost::list_rows,
        .stability = {},
        .list_cache = list_cache,
    };
  }
};

// Starts the kernel and stores the profile as the active one; false when either failed.
bool build(World& world, manual_outbound::ProxyMode mode) {
  const std::string yaml = profile_text();
  const auto config = world.home.path() / "config.yaml";
  std::ofstream(config) << yaml;
  world.kernel = std::make_unique<test::ChildProcess>(
      test::ChildOptions{.program = QUORVINE_STANDIN_PATH,
                         .args = {"-d", world.home.path().string(), "-f", config.string(),
                                  "-ext-ctl", "127.0.0.1:0", "-secret", std::string(kSecret)},
                         .env = {},
                         .stdin_text = {}});
  const auto line = world.kernel->wait_for_line(kControllerLine, kStartupLimit);
  if (!line) {
    return false;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  auto storage = storage::AppStorage::from_root(world.home.path() / "data");
  if (!storage) {
    return false;
  }
  world.storage = *storage;
  auto settings = *world.storage->settings();
  settings.controller_port = port;
  settings.controller_secret = std::string(kSecret);
  settings.proxy_mode = mode;
  auto profile = world.storage->create_profile("bench", models::InlineSource{"bench"});
  if (!world.storage->save_settings(settings) || !profile) {
    return false;
  }
  auto revision = world.storage->save_revision(profile->id, yaml, yaml, std::nullopt, {}, {});
  if (!revision || !world.storage->select_revision(profile->id, revision->id, true, yaml)) {
    return false;
  }
  if (!price_nodes(*world.storage, profile->id, yaml)) {
    return false;
  }
  auto client = mihomo_api::MihomoApiClient::create(settings);
  if (!client) {
    return false;
  }
  world.client = std::move(client).value();
  return true;
}

// Milliseconds one run took; a failed run counts in `failures`, which fails the benchmark.
double timed_ms(const std::function<bool()>& run, std::size_t& failures) {
  const auto start = std::chrono::steady_clock::now();
  failures += run() ? 0 : 1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_ProxyList(benchmark::State& state, manual_outbound::ProxyMode mode) {
  World world;
  if (!build(world, mode)) {
    state.SkipWithError("stand-in kernel or store did not start");
    return;
  }
  std::size_t failures = 0;
  const auto bare = [&] {
    auto body = world.client->get_text("proxies");
    return body && !nlohmann::json::parse(*body, nullptr, false).is_discarded();
  };
  const auto listed = [&] { return proxies(world.environment()).ok(); };
  const auto text = [&] { return proxies_text(world.environment()).ok(); };
  const auto read = [&] { return world.client->get_text("proxies").ok(); };

  // One warm-up of each, so that neither pays for the first connection.
  (void)bare();
  (void)listed();
  (void)text();
  // They alternate, so that a change of the machine's load meanwhile weighs on all alike.
  double bare_ms = 0;
  double list_ms = 0;
  double text_ms = 0;
  double read_only_ms = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      bare_ms += timed_ms(bare, failures) / kRounds;
      list_ms += timed_ms(listed, failures) / kRounds;
      text_ms += timed_ms(text, failures) / kRounds;
      read_only_ms += timed_ms(read, failures) / kRounds;
    }
  }
  if (failures > 0) {
    state.SkipWithError("a read failed");
    return;
  }
  state.counters["bare_ms"] = bare_ms;
  state.counters["get_proxies_ms"] = list_ms;
  state.counters["ratio"] = list_ms / bare_ms;
  state.counters["text_ms"] = text_ms;
  state.counters["text_ratio"] = text_ms / bare_ms;
  state.counters["read_ms"] = read_only_ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Milliseconds one read and its parse took, its size into `bytes`; -1 when it failed or its
// body is no JSON object.
double read_ms(const std::function<std::optional<std::string>()>& read, std::size_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> answer = read();
  if (!answer || !nlohmann::json::parse(*answer, nullptr, false).is_object()) {
    return -1;
  }
  const auto end = std::chrono::steady_clock::now();
  bytes = answer->size();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_ProxyListThroughTheBridge(benchmark::State& state, manual_outbound::ProxyMode mode) {
  test::TempDir root;
  const std::filesystem::path home = root.path() / "home";
  const std::filesystem::path data = home / "Library/Application Support/com.nolbrek.pallidon";
  const std::string yaml = profile_text();
  const base::Uuid profile = test::store_profile(data, models::InlineSource{"bench"}, true, yaml);
  auto storage = storage::AppStorage::from_root(data);
  if (!storage) {
    state.SkipWithError("the store did not open");
    return;
  }
  auto settings = *storage->settings();
  settings.proxy_mode = mode;
  // Off the default ports, which other work on the machine may hold.
  settings.mixed_port = test::free_port();
  settings.controller_port = test::free_port();
  if (!storage->save_settings(settings) || !price_nodes(*storage, profile, yaml)) {
    state.SkipWithError("the store refused the settings or the costs");
    return;
  }
  std::filesystem::create_directories(root.path() / "run");
  test::ChildProcess app(
      test::ChildOptions{.program = QUORVINE_APP_BINARY,
                         .args = {},
                         .env = {{"HOME", home.string()},
                                 {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
                                 {"QUORVINE_PLATFORM_ROOT", (root.path() / "platform").string()},
                                 {"QUORVINE_RELEASE_HOSTS_FOR_TEST", "127.0.0.1:1"},
                                 {"MIHOMO_BIN", QUORVINE_MIHOMO}},
                         .stdin_text = {}});
  const auto line = app.wait_for_line("Quorvine page: ", kStartupLimit);
  if (!line) {
    state.SkipWithError("the application did not start");
    return;
  }
  const std::string address = line->substr(line->find("http://"));
  const std::string origin =
      address.substr(0, address.find('/', std::string_view("http://").size()));
  bench::PlainClient page(address.substr(address.find('#') + 1));
  const auto started = page.post(origin + "/invoke/start_active_profile", "{}");
  if (!started || page.header_value("quorvine-outcome") != "ok") {
    state.SkipWithError("the kernel did not start");
    return;
  }
  const auto running = *storage->settings();
  bench::PlainClient kernel(running.controller_secret);
  const std::string kernel_list =
      "http://127.0.0.1:" + std::to_string(running.controller_port) + "/proxies";
  const auto bare = [&] { return kernel.get(kernel_list); };
  const auto bridged = [&]() -> std::optional<std::string> {
    auto answer = page.post(origin + "/invoke/get_proxies", "{}");
    if (page.header_value("quorvine-outcome") != "ok") {
      return std::nullopt;
    }
    return answer;
  };
  std::size_t kernel_bytes = 0;
  std::size_t answer_bytes = 0;
  // One warm-up of each, so that neither pays for the first connection or the first cost rows.
  if (read_ms(bare, kernel_bytes) < 0 || read_ms(bridged, answer_bytes) < 0) {
    state.SkipWithError("a read failed");
    return;
  }
  std::vector<double> bare_ms;
  std::vector<double> list_ms;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int sample = 0; sample < kSamples; ++sample) {
      double bare_total = 0;
      double list_total = 0;
      for (int i = 0; i < kReadsPerSample; ++i) {
        // Each side goes first in turn: neither always follows the other's work on the kernel.
        double one = 0;
        double two = 0;
        if (i % 2 == 0) {
          one = read_ms(bare, kernel_bytes);
          two = read_ms(bridged, answer_bytes);
        } else {
          two = read_ms(bridged, answer_bytes);
          one = read_ms(bare, kernel_bytes);
        }
        if (one < 0 || two < 0) {
          state.SkipWithError(one < 0 ? "the plain read failed"
                                      : "the read through the bridge failed");
          app.send_signal(SIGTERM);
          app.wait(kStartupLimit);
          return;
        }
        bare_total += one;
        list_total += two;
      }
      bare_ms.push_back(bare_total / kReadsPerSample);
      list_ms.push_back(list_total / kReadsPerSample);
      ratios.push_back(list_total / bare_total);
    }
  }
  state.counters["bare_ms"] = median(bare_ms);
  state.counters["bridge_ms"] = median(list_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["kernel_mb"] = static_cast<double>(kernel_bytes) / 1e6;
  state.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
  app.send_signal(SIGTERM);
  app.wait(kStartupLimit);
}

BENCHMARK_CAPTURE(BM_ProxyListThroughTheBridge, manual, manual_outbound::ProxyMode::Manual)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProxyListThroughTheBridge, ai, manual_outbound::ProxyMode::Ai)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_CAPTURE(BM_ProxyList, manual, manual_outbound::ProxyMode::Manual)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProxyList, ai, manual_outbound::ProxyMode::Ai)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace quorvine::node_selection
