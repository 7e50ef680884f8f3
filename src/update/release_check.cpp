/*
 * Turns the answer of a release source into a checked update offer and tries the sources in a
 * fixed order until one yields such an offer. first_update_candidate calls check_source for a
 * source; that runs check_source_at on a worker thread while it watches the clock and the abandon
 * callback. The worker finds a tag where one is needed, fetches the manifest through the updater
 * and hands the release to Candidate::from_update, which compares it with the raw manifest.
 * Failures travel back as values, so a failed source becomes a recorded outcome and the loop goes
 * on.
 */
#include "update/release_check.hpp"

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.hpp"
#include "store/app_log.hpp"
#include "store/update_source.hpp"

namespace quorvine::app_update {

namespace {

using Clock = std::chrono::steady_clock;

AppError update_error(std::string text) {
  return AppError::update(std::move(text));
}

// The string at platforms.{key}.{field}, if it is one.
std::optional<std::string> entry_text(const base::json::Value& manifest, const std::string& key,
                                      const char* field) {
  // A missing level or a wrong type gives an empty optional. It compares unequal to every string,
  // so from_update simply finds no match for that key.
  if (!manifest.is_object()) {
    return std::nullopt;
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return std::nullopt;
  }
  const auto entry = platforms->find(key);
  if (entry == platforms->end() || !entry->is_object()) {
    return std::nullopt;
  }
  const auto value = entry->find(field);
  if (value == entry->end() || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool is_blank(std::string_view text) {
  return base::utf8::trim(text).empty();
}

std::string last_segment(std::string_view address) {
  const std::size_t end = address.find_first_of("?#");
  const std::string_view path = address.substr(0, end);
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

Result<Candidate> Candidate::from_update(updater::Release release, UpdateSource source,
                                         const UpdatePlatform& platform) {
  auto version = parse_version(release.version);
  if (!version.ok()) {
    return base::fail(std::move(version).error());
  }
  // Parsed without exceptions: broken JSON comes back as a discarded value, which is no object, so
  // the version counts as not found and the check below refuses it.
  const auto raw = base::json::Value::parse(release.raw_json, nullptr, false);
  const auto manifest_version = raw.is_object() ? raw.find("version") : raw.end();
  const bool version_matches = manifest_version != raw.end() && manifest_version->is_string() &&
                               manifest_version->template get<std::string>() == release.version;
  // The is_discarded test has to come before dump(), so that a parsed manifest is what gets
  // measured. The size limit applies to the manifest as written out again, not to raw_json. The
  // versions are compared as text, so a different spelling of the same version is refused.
  if (release.signature.size() > kMaxSignatureBytes || is_blank(release.signature) ||
      raw.is_discarded() || raw.dump().size() > updater::kMaxManifestBytes || !version_matches) {
    return base::fail(update_error("更新清单的版本或签名无效，请重新检查更新"));
  }
  std::optional<std::string> key;
  // Address and signature must match within one platform entry; matched separately, one package
  // could be paired with the signature of another. The first matching key wins, in the order
  // keys() gives.
  for (const std::string& candidate_key : platform.keys()) {
    if (entry_text(raw, candidate_key, "url") == release.package &&
        entry_text(raw, candidate_key, "signature") == release.signature) {
      key = candidate_key;
      break;
    }
  }
  if (!key) {
    return base::fail(
        update_error("更新包的平台、架构或安装格式与当前应用不匹配，请使用对应系统的完整安装包"));
  }
  // "darwin-x86_64" gives "darwin". The release may name its target as the full target, as this
  // word or as the matched key.
  const std::string_view os_word =
      std::string_view(platform.target).substr(0, platform.target.find('-'));
  if (release.target != platform.target && release.target != os_word && release.target != *key) {
    return base::fail(update_error("更新器的平台信息不一致，请重新检查更新或使用完整安装包"));
  }
  auto facts = validate_asset(source, *key, release.version, release.package, raw);
  if (!facts.ok()) {
    return base::fail(std::move(facts).error());
  }
  std::string url = release.package;
  // The manifest's package address was validated in its GitHub form above; only now is it swapped
  // for the accelerator's, built from the version and the file name. candidate.update keeps the
  // manifest's address, while candidate.url holds the one to download from.
  if (source == UpdateSource::GithubAccelerator) {
    auto asset = accelerator_asset(release.version, last_segment(release.package));
    if (!asset.ok()) {
      return base::fail(std::move(asset).error());
    }
    url = std::move(*asset);
  }
  release.download_timeout = kCandidateDownloadLimit;
  Candidate candidate;
  candidate.update = std::move(release);
  candidate.url = std::move(url);
  candidate.sha256 = std::move(facts->sha256);
  candidate.platform_key = std::move(*key);
  candidate.version = *version;
  candidate.size = facts->size;
  candidate.source = source;
  return candidate;
}

Result<Candidate> check_source_at(const std::optional<std::string>& tag,
                                  const std::optional<std::string>& local_proxy,
                                  UpdateSource source, std::stop_token cancel,
                                  const CheckNetworkForTest& network) {
  std::optional<std::string> release_tag = tag;
  // A tag given by the caller is used as it is. Without one, the GitHub sources need a lookup,
  // while Hk goes on without a tag because its manifest address does not depend on one.
  if (source != UpdateSource::Hk && !release_tag) {
    auto found = github_release_tag(source, local_proxy, cancel, network.lookup);
    if (!found.ok()) {
      return base::fail(std::move(found).error());
    }
    release_tag = std::move(*found);
  }
  auto location = manifest_location(
      source, release_tag ? std::optional<std::string_view>(*release_tag) : std::nullopt);
  if (!location.ok()) {
    return base::fail(std::move(location).error());
  }
  auto platform = UpdatePlatform::native();
  if (!platform.ok()) {
    return base::fail(std::move(platform).error());
  }

  updater::Settings settings;
  settings.manifest_address = location->addresses.front();
  settings.connect_timeout = network.lookup.connect_timeout;
  settings.timeout = std::min(network.lookup.total_timeout, network.manifest_limit);
  settings.official_redirects =
      source == UpdateSource::Github || source == UpdateSource::GithubProxy;
  settings.ca_bundle_path = network.lookup.ca_bundle_path;
  settings.connect_to = network.lookup.connect_to;
  // The local proxy is mandatory for GithubProxy and optional for Hk, which connects without it
  // when there is none. The other sources leave local_proxy unused.
  if (source == UpdateSource::GithubProxy || source == UpdateSource::Hk) {
    if (local_proxy) {
      settings.proxy = *local_proxy;
    } else if (source == UpdateSource::GithubProxy) {
      return base::fail(update_error("Quorvine 本地代理未运行"));
    }
  }

  // Taken just before the request, to tell a timeout from other failures: an error that arrives at
  // or after this moment is reported as a timeout, whatever the transport says.
  const auto deadline = Clock::now() + network.manifest_limit;
  auto release = updater::check(settings, *platform, std::move(cancel));
  if (!release.ok()) {
    if (Clock::now() >= deadline) {
      return base::fail(update_error("读取更新清单超时，请稍后重试"));
    }
    const auto failure = transport::TransportFailure::from_updater(std::move(release).error());
    // The transport's own words (libcurl's, in English) are for the log; the user is told what
    // failed in the application's words. A refused connection is no read that failed half-way:
    // nothing answers at that address.
    app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App,
                    fmt::format("update source={} phase=manifest kind={} detail={}",
                                log_name(source), failure.error_kind, failure.detail));
    const std::string_view what = failure.refused ? " 更新服务器拒绝连接，请稍后重试"
                                                  : " 更新清单读取或验证未完成，请稍后重试";
    return base::fail(update_error(std::string(label(source)) + std::string(what)));
  }
  auto candidate = Candidate::from_update(std::move(*release), source, *platform);
  if (!candidate.ok()) {
    return base::fail(std::move(candidate).error());
  }
  // `expected` is set when the manifest was located by a tag. It catches a manifest stored under
  // one release that describes another version.
  if (location->expected && candidate->version != *location->expected) {
    return base::fail(update_error("所选发布标签与更新清单版本不一致"));
  }
  return candidate;
}

Result<Candidate> check_source(const std::optional<std::string>& tag,
                               const std::optional<std::string>& local_proxy, UpdateSource source,
                               const CheckNetworkForTest& network, const AbandonCheck& abandon) {
  constexpr std::chrono::milliseconds kAbandonWatch{50};
  // Declared before the thread on purpose: locals are destroyed in reverse order, so the jthread
  // joins the worker before the promise it writes to goes away.
  std::promise<Result<Candidate>> outcome;
  auto answered = outcome.get_future();
  // The worker is stopped and joined when the limit passes: its requests end on the stop.
  std::jthread attempt([&](std::stop_token stop) {
    outcome.set_value(check_source_at(tag, local_proxy, source, std::move(stop), network));
  });
  const auto deadline = Clock::now() + network.attempt_limit;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) {
      break;
    }
    // With a callback the wait is cut into slices of at most 50 ms, and the last slice is shorter:
    // with 20 ms left it waits 20 ms. Without one, a single wait covers the remaining time.
    const auto slice =
        abandon ? std::min<Clock::duration>(kAbandonWatch, deadline - now) : deadline - now;
    if (answered.wait_for(slice) == std::future_status::ready) {
      return answered.get();
    }
    if (abandon && abandon()) {
      // Returning destroys the jthread, which joins, so the caller gets this answer once the
      // worker has ended.
      attempt.request_stop();
      return base::fail(update_error("下载已取消"));
    }
  }
  attempt.request_stop();
  return base::fail(update_error(std::string(label(source)) + " 检查更新超时，请稍后重试"));
}

std::vector<SourceOutcome> first_update_candidate(
    const std::optional<std::string>& local_proxy,
    const std::function<void(const SourceOutcome&)>& after_each, const CheckNetworkForTest& network,
    const AbandonCheck& abandon) {
  std::vector<SourceOutcome> outcomes;
  for (const UpdateSource source : kSourceOrder) {
    // A skipped source leaves no outcome and is not reported to after_each.
    if (source == UpdateSource::GithubProxy && !local_proxy) {
      continue;
    }
    if (abandon && abandon()) {
      break;
    }
    auto attempt = check_source(std::nullopt, local_proxy, source, network, abandon);
    SourceOutcome outcome;
    outcome.source = source;
    if (attempt.ok()) {
      outcome.candidate = std::move(*attempt);
    } else {
      outcome.error = std::move(attempt).error();
    }
    if (after_each) {
      after_each(outcome);
    }
    // Read before the outcome is moved into the list.
    const bool found = outcome.candidate.has_value();
    outcomes.push_back(std::move(outcome));
    if (found) {
      break;
    }
  }
  return outcomes;
}

}  // namespace quorvine::app_update
