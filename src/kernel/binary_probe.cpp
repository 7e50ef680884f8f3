/*
 * Answers version queries from a single cached entry matched by file identity. A probe notes the
 * lifecycle word on admission, takes the gate, compares the file with the entry and runs the given
 * query only on a miss. The word is compared again after each sleep and after the query, so a
 * change seen there discards the answer. The gate is held through the query but the entry mutex
 * only around the entry itself, so the cache-only lookup never waits for a running query.
 */
#include "kernel/binary_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/sync.hpp"
#include "kernel/runtime_process.hpp"

namespace quorvine::binary_probe {
namespace {

using base::fail;

std::chrono::system_clock::time_point to_time(const struct statx_timestamp& stamp) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
}

std::string changed_text() {
  return std::string(lifecycle::kChangedText);
}

}  // namespace

base::Result<Identity, std::string> Identity::read(const std::filesystem::path& path) {
  std::error_code failed;
  // Resolving links first lets two links to one executable share the cached entry; a path that
  // doesn't exist fails here.
  const std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  if (failed) {
    return fail(failed.message());
  }
  struct statx info {};
  if (::statx(AT_FDCWD, canonical.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return fail(std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(info.stx_mode)) {
    return fail(std::string(kNotAFileText));
  }
  Identity identity;
  identity.path = canonical;
  if ((info.stx_mask & STATX_MTIME) != 0) {
    identity.modified = to_time(info.stx_mtime);
  }
  // Not every file system reports a birth time. A missing one stays empty, and two empty times
  // compare equal.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.created = to_time(info.stx_btime);
  }
  identity.size = info.stx_size;
  identity.device = static_cast<std::int32_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
  identity.inode = info.stx_ino;
  return identity;
}

Outcome ProbeCache::probe(const std::filesystem::path& path, const ProbeFunction& probe) {
  const auto admitted = lifecycle_.admitting();
  if (!admitted) {
    return fail(changed_text());
  }
  const std::uint64_t word = *admitted;
  const auto start = std::chrono::steady_clock::now();
  if (lifecycle_.load() != word) {
    return fail(changed_text());
  }
  std::unique_lock gate(gate_, std::defer_lock);
  // Polling instead of blocking lets a waiter notice both a lifecycle change and the time limit.
  while (!gate.try_lock()) {
    if (std::chrono::steady_clock::now() - start >= base::scaled(kGateWait)) {
      return fail(std::string(kBusyText));
    }
    const base::WaitScope waiting;
    std::this_thread::sleep_for(base::scaled(kGatePoll));
    if (lifecycle_.load() != word) {
      return fail(changed_text());
    }
  }
  // The word may have changed between the last check and getting the gate.
  if (lifecycle_.load() != word) {
    return fail(changed_text());
  }
  // Read only once the gate is held, so a caller that waited can reuse the entry the previous
  // holder just stored.
  auto before = Identity::read(path);
  if (!before) {
    return fail(std::move(before).error());
  }
  {
    const std::lock_guard lock(entry_mutex_);
    if (entry_ && entry_->identity == *before) {
      // A success has no age limit. A failure, before scaling, is reused at 1.5 s but queried
      // again at 2.5 s.
      if (entry_->result.ok()) {
        return entry_->result;
      }
      if (std::chrono::steady_clock::now() - entry_->probed_at < base::scaled(kFailureReuse)) {
        return entry_->result;
      }
    }
  }
  Outcome outcome = probe(path);
  if (lifecycle_.load() != word) {
    return fail(changed_text());
  }
  // Without this second read, a file replaced during the query could be cached with the version of
  // its predecessor.
  auto after = Identity::read(path);
  if (!after || !(*after == *before)) {
    return fail(std::string(kChangedDuringText));
  }
  // Failures are stored too, their age counted from the end of the query.
  const std::lock_guard lock(entry_mutex_);
  entry_ = Entry{outcome, std::move(*after), std::chrono::steady_clock::now()};
  return outcome;
}

std::optional<std::string> ProbeCache::version(const std::filesystem::path& path) const {
  auto identity = Identity::read(path);
  if (!identity) {
    return std::nullopt;
  }
  const std::lock_guard lock(entry_mutex_);
  if (entry_ && entry_->identity == *identity && entry_->result.ok()) {
    return entry_->result.value();
  }
  return std::nullopt;
}

}  // namespace quorvine::binary_probe

namespace quorvine::runtime {

binary_probe::ProbeCache& version_cache() {
  static binary_probe::ProbeCache VERSION_CACHE;
  return VERSION_CACHE;
}

binary_probe::Outcome binary_version(const std::filesystem::path& kernel) {
  return version_cache().probe(kernel, [](const std::filesystem::path& path) {
    // The cache keeps failures as plain text, so the error is flattened here.
    auto version = binary_version_uncached(path);
    if (!version) {
      return binary_probe::Outcome(base::fail(version.error().display()));
    }
    return binary_probe::Outcome(std::move(*version));
  });
}

}  // namespace quorvine::runtime
