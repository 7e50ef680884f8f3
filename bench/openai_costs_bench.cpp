// The cost view (`get_openai_costs`) of a profile of 10,000 nodes with 300 manual multipliers,
// against parsing the same source.yaml alone. Both run in each iteration from one store in a
// temporary folder; `ratio` reports the view's time over the bare parse's; the goal is at most 2.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/yaml.hpp"
#include "openai/openai_cost.hpp"
#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::openai_cost {
namespace {

// Stores one synthetic profile, selects its revision and saves manual multipliers, then times two
// pieces of work back to back in each iteration. The text given to save_revision is also the one
// identities reads, so the saved preferences carry the identities of the stored nodes. Setup stays
// outside the timed spans, and two running totals yield the single reported counter.
constexpr std::size_t kNodes = 10'000;

// Both the profile and the preferences take their names from here; a name spelled differently on
// one side would not be found by the lookup in `ids`.
std::string node_name(std::size_t i) {
  return "🇯🇵 日本 " + std::to_string(i) + " | IEPL 1.5x";
}

std::string profile_text() {
  std::string yaml = "mixed-port: 7890\nproxies:\n";
  for (std::size_t i = 0; i < kNodes; ++i) {
    yaml += "  - {name: \"" + node_name(i) + "\", type: ss, server: n" + std::to_string(i) +
            ".example.net, port: " + std::to_string(20000 + i) +
            ", cipher: aes-256-gcm, password: \"p" + std::to_string(i * 7919) + "\", udp: true}\n";
  }
  yaml += "proxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
  return yaml;
}

void CostViewVsParse(benchmark::State& state) {
  const test::TempDir root;
  auto storage = storage::AppStorage::from_root(
      root.path(), {.user_rules = {}, .programs = {}, .cost_preferences = &check_stored});
  const std::string text = profile_text();
  auto profile = storage->create_profile("bench", models::InlineSource{.label = "bench"});
  auto revision = storage->save_revision(profile->id, text, text, std::nullopt,
                                         models::ValidationReport{}, profile->openai_policy);
  (void)storage->select_revision(profile->id, revision->id, true, std::nullopt);
  auto ids = identities(text);
  CostPreferences preferences;
  for (std::size_t i = 0; i < kMaxManualNodes; ++i) {
    // The stride spreads the manual entries over the whole profile: with 300 of them it is 10000 /
    // 300 = 33, giving nodes 0, 33, 66 up to 9867.
    const std::string name = node_name(i * (kNodes / kMaxManualNodes));
    preferences.nodes[name] = {ids->at(name), 0.5};
  }
  (void)storage->save_openai_costs(profile->id, record::write_compact(preferences));

  std::chrono::duration<double> view_time{0};
  std::chrono::duration<double> parse_time{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = snapshot(*storage, profile->id);
    const auto middle = std::chrono::steady_clock::now();
    // Reading the file counts towards the parse time, since `middle` was taken before it.
    auto source = storage->read_revision_file(profile->id, revision->id, "source.yaml");
    auto parsed = base::yaml::parse(*source);
    const auto end = std::chrono::steady_clock::now();
    // A view that lost nodes would look cheaper than it is, so the count must match.
    if (!view || view->nodes.size() != kNodes || !parsed) {
      state.SkipWithError("cost view or parse failed");
      return;
    }
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(parsed);
    view_time += middle - start;
    parse_time += end - middle;
  }
  // Quotient of the totals over all iterations, not a mean of per-iteration ratios.
  state.counters["ratio"] = view_time / parse_time;
}
BENCHMARK(CostViewVsParse)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvine::openai_cost
