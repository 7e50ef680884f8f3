// A writer killed at random moments never leaves the store without a complete record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "store/storage.hpp"
#include "support/temp_dir.hpp"

namespace quorvine::storage {
namespace {

// Each trial forks and kills one child after at most 6 ms, so the sleeps of all 300 add up to less
// than 2 seconds (300 × 6 ms = 1.8 s).
constexpr int kTrials = 300;

TEST(StorageCrash, KilledWriterLeavesOneOfTheTwoCompleteRecords) {
  test::TempDir temp;
  const AppStorage storage = std::move(AppStorage::from_root(temp.path())).value();

  models::AppSettings settings_a = models::AppSettings::make_default();
  // The settings check below compares only controller_secret; the theme gives the second record
  // another value to write.
  models::AppSettings settings_b = models::AppSettings::make_default();
  settings_b.theme = "dark";
  models::PersistentAppState state_a;
  models::PersistentAppState state_b;
  state_b.system_proxy_snapshot_present = true;
  state_b.clean_shutdown = false;
  // Both files exist before the first fork, so a kill that lands ahead of the child's first write
  // still leaves a record to read.
  ASSERT_TRUE(storage.save_settings(settings_a).ok());
  ASSERT_TRUE(storage.save_state(state_a).ok());

  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(200, 6000);
  int failures = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child cannot fall through into the parent's checks; only the
      // signal ends it.
      for (bool flip = false;; flip = !flip) {
        (void)storage.save_settings(flip ? settings_b : settings_a);
        (void)storage.save_state(flip ? state_b : state_a);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    // Reaping the child first means no writer is alive during the reads below, and no zombies pile
    // up over the trials.
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto settings = storage.settings();
    const auto state = storage.state();
    const bool settings_whole =
        settings.ok() && (settings->controller_secret == settings_a.controller_secret ||
                          settings->controller_secret == settings_b.controller_secret);
    // The state is compared as its whole compact text, so a mix of the two records fails as well.
    const bool state_whole =
        state.ok() && (record::write_compact(*state) == record::write_compact(state_a) ||
                       record::write_compact(*state) == record::write_compact(state_b));
    if (!settings_whole || !state_whole) {
      // A failure is counted without leaving the loop, so the line printed at the end covers all
      // the trials.
      ++failures;
      ADD_FAILURE() << "trial " << trial << ": "
                    << (settings.ok() ? "settings replaced by defaults"
                                      : settings.error().display())
                    << " / " << (state.ok() ? "state changed" : state.error().display());
    }
  }
  std::printf("storage crash trials: %d, failures: %d\n", kTrials, failures);
}

// Kills a child that runs `write` in a loop after a random short while.
template <typename Write>
void kill_while_writing(std::mt19937& random, const Write& write) {
  // Long enough for a few synced writes, so that the kill lands anywhere inside one.
  std::uniform_int_distribution<int> delay_us(1000, 20000);
  // The ASSERT below returns from this helper only, which is why the helper must return void.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (bool flip = false;; flip = !flip) {
      write(flip);
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(StorageCrash, ARemovedFileStaysRemovedAfterAKilledWriter) {
  constexpr int kRemovalTrials = 100;
  test::TempDir temp;
  const AppStorage storage = std::move(AppStorage::from_root(temp.path())).value();
  std::mt19937 random(20261215);
  for (int trial = 0; trial < kRemovalTrials; ++trial) {
    // Every write in the child replaces an existing file.
    ASSERT_TRUE(storage.restore_active_runtime_config("mode: direct\n").ok());
    // The child starts from an existing file, so the kill may fall inside a replacement. The
    // removal that follows must also clear whatever that replacement left, or the next read could
    // bring old text back.
    kill_while_writing(random, [&](bool flip) {
      (void)storage.restore_active_runtime_config(flip ? "mode: rule\n" : "mode: global\n");
    });
    ASSERT_TRUE(storage.restore_active_runtime_config(std::nullopt).ok());
    const auto read = storage.active_runtime_config();
    ASSERT_TRUE(read.ok());
    ASSERT_FALSE(read->has_value()) << "trial " << trial << ": a removed file came back";
  }
}

TEST(StorageCrash, OpeningTheStoreRemovesWhatKilledWritersLeft) {
  constexpr int kTemporaryTrials = 60;
  test::TempDir temp;
  // Not opened in this process before the kills, so the open below sweeps.
  const fs::path root = temp.path() / "data";
  fs::create_directories(root);
  std::mt19937 random(20261216);
  for (int trial = 0; trial < kTemporaryTrials; ++trial) {
    // The children use the write function directly and open no store, so leftovers of earlier
    // kills can gather until the single open after the loop.
    kill_while_writing(random, [&](bool flip) {
      (void)write_private_atomic(root / "settings.json", flip ? "{\"a\":1}" : "{\"b\":2}");
    });
  }
  ASSERT_TRUE(AppStorage::from_root(root).ok());
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

}  // namespace
}  // namespace quorvine::storage
