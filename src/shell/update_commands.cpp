#include "shell/update_commands.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "store/app_log.hpp"
#include "update/download.hpp"
#include "update/release_sources.hpp"

namespace quorvine::shell {
namespace {

struct VersionTagArgs {
  std::string version_tag;
};

inline auto record_table(record::Tag<VersionTagArgs>) {
  return record::table<VersionTagArgs>(
      "VersionTagArgs", record::required("versionTag", &VersionTagArgs::version_tag));
}

// An IPv4 address in 127.0.0.0/8, or [::1]; never a name, which could resolve anywhere.
bool is_loopback(const std::string& host) {
  if (host == "[::1]") {
    return true;
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

void apply_release_network_for_test(app_update::UpdateEnvironment& environment) {
  const char* hosts = std::getenv("QUORVINE_RELEASE_HOSTS_FOR_TEST");
  const char* ca = std::getenv("QUORVINE_RELEASE_CA_FOR_TEST");
  if (hosts != nullptr && *hosts != '\0') {
    const auto parsed = base::url::parse(std::string("https://") + hosts + "/");
    if (!parsed.ok() || !parsed->host || !parsed->port || !is_loopback(*parsed->host)) {
      app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App,
                      "update test hosts refused: only a loopback address and port are taken");
    } else {
      const std::string target = *parsed->host + ":" + std::to_string(*parsed->port);
      std::vector<std::string> names = {
          std::string(app_update::kGithubApiHost), std::string(app_update::kGithubWebHost),
          std::string(app_update::kUpdateApiHost), std::string(app_update::kMirrorHost),
          std::string(app_update::kDownloadCentreHost)};
      for (const std::string_view asset : app_update::kGithubAssetHosts) {
        names.emplace_back(asset);
      }
      for (const std::string& name : names) {
        environment.network.lookup.connect_to.push_back(name + ":443:" + target);
      }
      // The trust is only taken for hosts that lead to loopback.
      if (ca != nullptr && *ca != '\0') {
        environment.network.lookup.ca_bundle_path = ca;
      }
    }
  }
}

void wire_update_commands(CommandTable& table, UpdateCommandContext context) {
  auto shared = std::make_shared<UpdateCommandContext>(std::move(context));
  table.wire("app_update_status", [shared](const base::json::Value&) -> Outcome {
    return record::write_compact(app_update::app_update_status(shared->manager));
  });
  table.wire("dismiss_app_update_notice", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<VersionTagArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    app_update::dismiss_app_update_notice(shared->manager, read->version_tag);
    return std::string("null");
  });
  table.wire("check_app_update", [shared](const base::json::Value&) -> Outcome {
    return reply(app_update::check_update(shared->environment, shared->manager,
                                          app_update::CheckTrigger::Manual));
  });
  table.wire("download_app_update", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<VersionTagArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return reply(
        app_update::download_app_update(shared->environment, shared->manager, read->version_tag));
  });
  table.wire("cancel_app_update", [shared](const base::json::Value&) -> Outcome {
    app_update::cancel_app_update(shared->manager);
    return std::string("null");
  });
}

}  // namespace quorvine::shell
