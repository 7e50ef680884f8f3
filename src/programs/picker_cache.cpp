/*
 * Answers the picker from the cached catalog and leaves scanning to a task handed to the spawner.
 * The lock covers only reads and updates of the cache, while spawning and scanning run outside it.
 * The refreshing flag, set before the spawn and cleared by finish, keeps a second scan from
 * starting.
 */
#include "programs/picker_cache.hpp"

#include <utility>

#include "base/sync.hpp"

namespace quorvine::app_binding::picker_cache {

void PickerCache::finish(const base::Result<CatalogSnapshot, std::string>& outcome,
                         const base::Clock& clock) {
  if (outcome) {
    catalog = *outcome;
  } else {
    catalog.warnings = {outcome.error()};
  }
  refreshing = false;
  scan_time =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // Set after a failure too, so a failed scan is repeated only when the cache is due again or a
  // refresh is asked for.
  refreshed = clock.steady_now();
}

PickerSnapshot Picker::list(bool refresh, const Spawn& spawn, Scan scan) {
  bool start = false;
  PickerSnapshot snapshot;
  {
    const std::lock_guard lock(state_->mutex);
    PickerCache& cache = state_->cache;
    if (!cache.refreshing) {
      start = refresh || !cache.refreshed ||
              state_->clock.steady_now() - *cache.refreshed >= base::scaled(kRenewAfter);
    }
    if (start) {
      cache.refreshing = true;
    }
    snapshot.applications = cache.catalog.applications;
    snapshot.warnings = cache.catalog.warnings;
    snapshot.refreshing = cache.refreshing;
    snapshot.checked_at = cache.scan_time;
  }
  if (start) {
    // The task owns a share of the state and takes the lock itself, so it is spawned after the
    // lock is released.
    spawn([state = state_, scan = std::move(scan)] { scan_and_finish(*state, scan); });
  }
  return snapshot;
}

void Picker::scan_and_finish(State& state, const Scan& scan) {
  base::Result<CatalogSnapshot, std::string> outcome = base::fail(std::string());
  auto scanned = scan();
  if (scanned) {
    CatalogSnapshot catalog;
    for (const DesktopApplication& application : *scanned) {
      catalog.applications.push_back(to_installed(application));
    }
    outcome = std::move(catalog);
  } else {
    outcome = base::fail(scanned.error());
  }
  const std::lock_guard lock(state.mutex);
  state.cache.finish(outcome, state.clock);
}

}  // namespace quorvine::app_binding::picker_cache
