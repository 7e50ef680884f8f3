/*
 * Fetches the update manifest and turns it into a Release for the given platform. check builds a
 * client from the settings, lets transport fetch the document under a size cap, sorts out transfer
 * failures before it looks at the body, and then picks version, notes and platform entry from the
 * JSON. Failures come back as an UpdaterError that transport can classify. The package itself is
 * not downloaded here, and the version is not compared with the running one.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace quorvine::app_update::updater {

namespace {

using transport::UpdaterError;

base::http::Client client_for(const Settings& settings) {
  base::http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.timeout;
  options.proxy = settings.proxy;
  options.ca_bundle_path = settings.ca_bundle_path;
  // The mapping stands in for name resolution, which a proxy does on its side.
  if (settings.proxy.empty()) {
    options.connect_to = settings.connect_to;
  }
  if (settings.official_redirects) {
    options.redirects = transport::redirect_policy();
  }
  return base::http::Client(std::move(options));
}

// Null for a missing key and also for a value that is no object, so lookups can be chained on a
// manifest of the wrong shape. The pointer refers into object and must not outlive it.
const base::json::Value* member(const base::json::Value& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

base::Result<Release, UpdaterError> check(const Settings& settings, const UpdatePlatform& platform,
                                          std::stop_token cancel) {
  // The updater speaks HTTPS only.
  const auto address = base::url::parse(settings.manifest_address);
  if (!address.ok() || address->scheme != "https") {
    return base::fail(UpdaterError::http_client(
        transport::ClientFailure::Build, "builder error: the manifest address is not HTTPS"));
  }
  base::http::Request request;
  request.url = settings.manifest_address;
  request.headers = {{"Accept", "application/json"}};
  request.cancel = std::move(cancel);
  auto document =
      transport::fetch_small_document(client_for(settings), std::move(request), kMaxManifestBytes);
  const auto& answer = document.answer;
  // Tested before answer.ok(), as the stop at the cap may have left an error in answer that would
  // hide the real cause.
  if (document.too_large) {
    return base::fail(UpdaterError::http_client(transport::ClientFailure::Body,
                                                "error decoding response body",
                                                {"the manifest is larger than 524288 bytes"}));
  }
  if (!answer.ok()) {
    return base::fail(UpdaterError::from_http(answer.error()));
  }
  // Comes before the status test, so that a refused 302 is reported as a refused redirect and not
  // as a failed status.
  if (answer->redirect_refused) {
    return base::fail(UpdaterError::redirect_refused(answer->refused_target));
  }
  if (answer->status < 200 || answer->status > 299) {
    return base::fail(UpdaterError::network(
        fmt::format("Manifest request failed with status: {}", answer->status)));
  }
  auto raw = base::json::Value::parse(document.body, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) {
    return base::fail(UpdaterError::other("the manifest is not a JSON object"));
  }
  const base::json::Value* version = member(raw, "version");
  if (version == nullptr || !version->is_string()) {
    return base::fail(UpdaterError::other("the manifest has no version text"));
  }
  Release release;
  release.version = version->get<std::string>();
  // "v1.4.0" becomes "1.4.0"; a bare "v" leaves nothing and fails just below.
  if (release.version.starts_with('v')) {
    release.version.erase(0, 1);
  }
  if (release.version.empty()) {
    return base::fail(UpdaterError::other("the manifest has no version text"));
  }
  if (const base::json::Value* notes = member(raw, "notes");
      notes != nullptr && notes->is_string()) {
    release.notes = notes->get<std::string>();
  }
  const base::json::Value* platforms = member(raw, "platforms");
  const base::json::Value* entry = nullptr;
  // The order of keys() decides: the first one present wins, even when its entry turns out
  // unusable, and later keys are not tried.
  for (const std::string& key : platform.keys()) {
    if (platforms != nullptr && (entry = member(*platforms, key.c_str())) != nullptr) {
      break;
    }
  }
  if (entry == nullptr) {
    return base::fail(UpdaterError::other(fmt::format(
        "the platform `{}` was not found in the response `platforms` object", platform.target)));
  }
  const base::json::Value* package = member(*entry, "url");
  const base::json::Value* signature = member(*entry, "signature");
  if (package == nullptr || !package->is_string() || signature == nullptr ||
      !signature->is_string()) {
    return base::fail(UpdaterError::other("the platform entry lacks its url or signature"));
  }
  if (!base::url::parse(package->get<std::string>()).ok()) {
    return base::fail(UpdaterError::other("the platform entry's url is not a URL"));
  }
  release.target = platform.target;
  release.package = package->get<std::string>();
  release.signature = signature->get<std::string>();
  // raw holds its own copies of the parsed text, so the body can be moved out without a further
  // copy.
  release.raw_json = std::move(document.body);
  release.settings = settings;
  return release;
}

}  // namespace quorvine::app_update::updater
