/*
 * Keeps one atomic word, whose low three bits are phases and whose higher bits count changes, and
 * a mutex held for each process creation. Callers take a copy of the word and later compare it
 * whole, so a phase that was set and cleared meanwhile still shows as a different number. An
 * admission checks the word before, during and after its wait for the gate, then gives the locked
 * gate to an AdmissionGuard, which unlocks it. Phase changes go through compare-exchange, so
 * racing callers cannot overwrite each other's bits.
 */
#include "lifecycle/lifecycle.hpp"

#include <chrono>
#include <thread>
#include <type_traits>

#include "base/sync.hpp"
#include "store/app_log.hpp"

namespace quorvine::lifecycle {
namespace {

using namespace std::chrono_literals;

// The gate is retried in 2 ms steps for at most 250 ms (a creation takes a few milliseconds).
constexpr std::chrono::nanoseconds kGateRetryStep = 2ms;
constexpr std::chrono::nanoseconds kGateWaitLimit = 250ms;

constexpr std::string_view kCreationFailedText = "进程创建失败: ";

}  // namespace

// Constant-initialised and trivially destructible: usable from any thread at any time, before
// main and during exit.
constinit Lifecycle PROCESS_LIFECYCLE;
static_assert(std::is_trivially_destructible_v<Lifecycle>);

Snapshot snapshot_of(std::uint64_t word) {
  Snapshot snapshot;
  // The division drops the three phase bits: word 20 is 2 * 8 + 4, so generation 2 while updating.
  snapshot.generation = word / kGenerationStep;
  // Several bits can be set together, so the order of the tests decides: closing during a pause
  // turns word 12 into 22, shown as closing.
  if ((word & kClosing) != 0) {
    snapshot.phase = Phase::Closing;
  } else if ((word & kPreparing) != 0) {
    snapshot.phase = Phase::Preparing;
  } else if ((word & kUpdating) != 0) {
    snapshot.phase = Phase::Updating;
  } else {
    snapshot.phase = Phase::Open;
  }
  return snapshot;
}

std::string_view phase_text(std::uint64_t word) {
  return record::spelling(snapshot_of(word).phase);
}

std::string_view label(Purpose purpose) {
  switch (purpose) {
    case Purpose::Runtime:
      return "runtime";
    case Purpose::Validation:
      return "validation";
    case Purpose::Version:
      return "version";
  }
  return "runtime";
}

AppError creation_failed(std::string_view what) {
  return AppError::io(std::string(kCreationFailedText) + std::string(what));
}

// ---- AdmissionGuard ----

AdmissionGuard::~AdmissionGuard() {
  // The count is compared with the one at construction, not with zero, so a guard made while
  // another exception unwinds does not break the gate by leaving normally.
  if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
    // The creation left the critical section by an exception: whatever it held is unknown now.
    owner_->gate_broken_.store(true, std::memory_order_release);
  }
  // The unlock comes after the flag is stored, so the next thread to get the gate already sees it
  // as broken.
  release();
}

void AdmissionGuard::release() {
  if (owner_ != nullptr) {
    // Clearing the owner makes a second call, or the destructor after an early release, do
    // nothing. A std::mutex must be unlocked by the thread that locked it.
    std::exchange(owner_, nullptr)->gate_.unlock();
  }
}

// ---- Lifecycle ----

Result<std::uint64_t> Lifecycle::admitting() const {
  const std::uint64_t word = load();
  if ((word & kPhaseBits) != 0 || load() != word) {
    return fail(AppError::io(std::string(kChangedText)));
  }
  return word;
}

AppError Lifecycle::refuse(Purpose purpose, AppError error) const {
  std::string line = "core_process purpose=";
  line += label(purpose);
  line += " action=skip phase=";
  // Read afresh, so the logged phase can be later than the word that caused the refusal; a pause
  // that has just ended logs as open.
  line += phase_text(load());
  app_log::record(app_log::LogLevel::Info, app_log::LogSource::Runtime, line);
  return error;
}

Result<AdmissionGuard> Lifecycle::admission(Purpose purpose) {
  const auto changed = [&] {
    return fail(refuse(purpose, AppError::io(std::string(kChangedText))));
  };
  const std::uint64_t word = load();
  if ((word & kPhaseBits) != 0 || load() != word) {
    return changed();
  }
  const auto start = std::chrono::steady_clock::now();
  if (load() != word) {
    return changed();
  }
  while (true) {
    // Polling instead of a blocking lock lets the wait end at the limit or as soon as the word
    // moves.
    if (gate_.try_lock()) {
      if (gate_broken()) {
        gate_.unlock();
        return fail(refuse(purpose, AppError::io(std::string(kGateBrokenText))));
      }
      // The word can move between the last check and the lock. After a whole pause 8 has become 20
      // and then 24: no phase bit is set, yet the admission is refused.
      if (load() == word) {
        return AdmissionGuard(*this);
      }
      gate_.unlock();
      return changed();
    }
    if (std::chrono::steady_clock::now() - start >= base::scaled(kGateWaitLimit)) {
      return fail(refuse(purpose, AppError::io(std::string(kGateBusyText))));
    }
    if (gate_wait_hook_ != nullptr) {
      gate_wait_hook_();
    }
    std::this_thread::sleep_for(base::scaled(kGateRetryStep));
    if (load() != word) {
      return changed();
    }
  }
}

bool Lifecycle::begin_closing() {
  std::uint64_t word = load();
  while ((word & kClosing) == 0) {
    // A failed exchange reloads the word, so the loop tests closing again and only one caller can
    // get true.
    if (word_.compare_exchange_weak(word, (word & ~kClosing) + kClosing + kGenerationStep,
                                    std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

Status Lifecycle::begin_update_pause() {
  auto quiet = admitting();
  if (!quiet) {
    return fail(std::move(quiet).error());
  }
  std::uint64_t expected = *quiet;
  // One attempt only, since any change after admitting() must refuse the pause. Adding is enough
  // because the phase bits are known to be clear: 16 becomes 28, generation 3 and updating.
  if (!word_.compare_exchange_strong(expected, expected + kUpdating + kGenerationStep,
                                     std::memory_order_acq_rel)) {
    return fail(AppError::io(std::string(kPauseRaceText)));
  }
  announce();
  return base::Unit{};
}

void Lifecycle::end_update_pause() {
  std::uint64_t word = load();
  // Once closing is set the word is left alone, so ending a pause cannot reopen the session.
  // Otherwise 12 becomes 16: updating cleared, generation 2.
  while ((word & (kClosing | kUpdating)) == kUpdating) {
    if (word_.compare_exchange_weak(word, (word & ~(kClosing | kUpdating)) + kGenerationStep,
                                    std::memory_order_acq_rel)) {
      break;
    }
  }
  announce();
}

void Lifecycle::announce() const {
  if (const Listener listener = listener_.load(std::memory_order_acquire)) {
    listener(current());
  }
}

// ---- process-wide entry points ----

Result<AdmissionGuard> admission(Purpose purpose) {
  return PROCESS_LIFECYCLE.admission(purpose);
}

Snapshot app_lifecycle_status() {
  return PROCESS_LIFECYCLE.current();
}

std::string app_lifecycle_payload(const Snapshot& snapshot) {
  return record::write_compact(snapshot);
}

}  // namespace quorvine::lifecycle
