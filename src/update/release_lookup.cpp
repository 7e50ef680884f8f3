/*
 * Finds the tag of the latest stable GitHub release and decides which local proxy an update
 * request may use. github_release_tag takes the lookup address from the source, builds a client
 * with github_release_client, fetches a bounded document and checks its JSON step by step before
 * returning the tag. proxy_for_update supplies the optional proxy address that the client builder
 * consumes. Each refusal is an update error with a text for the user, and the transport's details
 * go to the log.
 */
#include "update/release_lookup.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "store/app_log.hpp"
#include "update/release_sources.hpp"
#include "update/transport.hpp"

namespace quorvine::app_update {

namespace {

AppError update_error(std::string text) {
  return AppError::update(std::move(text));
}

std::string status_text(int status) {
  const std::string_view reason = transport::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Strict on purpose: a missing key, null or a non-boolean does not count as false, so a release
// that fails to state its draft or prerelease flag is refused.
bool is_false(const base::json::Value& release, const char* key) {
  const auto found = release.find(key);
  return found != release.end() && found->is_boolean() && !found->get<bool>();
}

bool lists_manifest(const base::json::Value& assets) {
  for (const auto& asset : assets) {
    if (!asset.is_object()) {
      continue;
    }
    const auto name = asset.find("name");
    if (name != asset.end() && name->is_string() &&
        name->get<std::string>() == kGithubManifestName) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> proxy_for_update(
    const storage::AppStorage& storage,
    const std::function<models::RuntimePhase()>& runtime_phase) {
  auto settings = storage.settings();
  if (!settings.ok()) {
    return base::fail(std::move(settings).error());
  }
  // No running kernel is a success holding an empty optional, not an error. A settings failure, by
  // contrast, is returned above without the phase being asked.
  if (runtime_phase() != models::RuntimePhase::Running) {
    return std::optional<std::string>{};
  }
  // The port the settings name, even if the kernel listens elsewhere.
  std::string address = fmt::format("http://127.0.0.1:{}", settings->mixed_port);
  if (!base::url::parse(address).ok()) {
    return base::fail(update_error("本地代理地址无效"));
  }
  return std::optional<std::string>{std::move(address)};
}

Result<base::http::Client> github_release_client(UpdateSource source,
                                                 const std::optional<std::string>& local_proxy,
                                                 const ReleaseNetworkForTest& network) {
  base::http::ClientOptions options;
  options.connect_timeout = network.connect_timeout;
  options.total_timeout = network.total_timeout;
  options.ca_bundle_path = network.ca_bundle_path;
  // A redirect is not followed; a 3xx status that comes back as an answer fails the 200 to 299
  // check in github_release_tag.
  options.redirects.max_redirects = 0;
  if (source == UpdateSource::GithubProxy) {
    // An error rather than a direct connection, so a caller that chose the proxy source does not
    // bypass the proxy unnoticed.
    if (!local_proxy) {
      return base::fail(update_error("Quorvine 本地代理未运行"));
    }
    const auto parsed = base::url::parse(*local_proxy);
    // Parsing alone is not enough: the address may carry another scheme or have no host, and both
    // are refused here.
    if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty()) {
      return base::fail(update_error("本地代理地址无效"));
    }
    options.proxy = *local_proxy;
  } else {
    // The mapping stands in for name resolution, which a proxy does on its side.
    options.connect_to = network.connect_to;
  }
  return base::http::Client(std::move(options));
}

Result<std::string> github_release_tag(UpdateSource source,
                                       const std::optional<std::string>& local_proxy,
                                       std::stop_token cancel,
                                       const ReleaseNetworkForTest& network) {
  const auto lookup = latest_release_lookup(source);
  assert(lookup && "hk reads the download centre's manifest instead");
  // Where NDEBUG removes the assert, this check still keeps the empty optional from being
  // dereferenced below.
  if (!lookup) {
    return base::fail(update_error("下载中心不查询 GitHub 发行"));
  }
  auto client = github_release_client(source, local_proxy, network);
  if (!client.ok()) {
    return base::fail(std::move(client).error());
  }
  base::http::Request request;
  request.url = *lookup;
  // GitHub's REST API rejects requests that carry no User-Agent.
  request.headers = {{"User-Agent", "Quorvine"}, {"Accept", "application/vnd.github+json"}};
  request.cancel = std::move(cancel);
  const auto document =
      transport::fetch_small_document(*client, std::move(request), kMaxLookupBodyBytes);
  const auto& answer = document.answer;
  // Tested before the answer, so an oversized body gets its own message whatever the answer holds.
  if (document.too_large) {
    return base::fail(update_error("GitHub 发行数据超过大小限制"));
  }
  if (!answer.ok()) {
    const base::http::Error& failure = answer.error();
    if (failure.kind == base::http::ErrorKind::BodyRead) {
      return base::fail(update_error("GitHub 发行读取未完成"));
    }
    // libcurl's explanation is for the log; the user is told what failed in the application's
    // words.
    app_log::record(
        app_log::LogLevel::Warn, app_log::LogSource::App,
        "update source=github phase=lookup detail=" + app_log::sanitize(failure.message()));
    return base::fail(
        update_error(failure.refused ? "GitHub 发行服务器拒绝连接" : "GitHub 发行查询未完成"));
  }
  if (answer->status < 200 || answer->status > 299) {
    return base::fail(update_error("GitHub 发行查询返回 HTTP " + status_text(answer->status)));
  }
  const auto release = base::json::Value::parse(document.body, nullptr, false);
  if (release.is_discarded()) {
    return base::fail(update_error("GitHub 发行数据格式无效"));
  }
  const auto assets = release.is_object() ? release.find("assets") : release.end();
  if (!release.is_object() || assets == release.end() || !assets->is_array()) {
    return base::fail(update_error("GitHub 发行缺少工件列表"));
  }
  // The manifest must be among the assets because the next step fetches it from this release. A
  // release whose files are still being uploaded is therefore reported as not ready.
  if (!is_false(release, "draft") || !is_false(release, "prerelease") || !lists_manifest(*assets)) {
    return base::fail(update_error("GitHub 当前稳定发行的更新清单尚未就绪"));
  }
  const auto tag = release.find("tag_name");
  if (tag == release.end() || !tag->is_string()) {
    return base::fail(update_error("GitHub 发行标签无效"));
  }
  std::string text = tag->get<std::string>();
  // Called for its checks alone; the page address is dropped. The tag must start with "v" and
  // continue with a version that parses, so "1.4.0" is refused here rather than when the manifest
  // address is built.
  if (auto page = official_release_url(source, text); !page.ok()) {
    return base::fail(std::move(page).error());
  }
  return text;
}

}  // namespace quorvine::app_update
