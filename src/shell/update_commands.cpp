/*
 * Connects the page's update commands to the update code. A handler reads its JSON arguments, if
 * it has any, into a small struct through that struct's record table, calls the matching function
 * with the shared environment and manager, and turns the outcome into a reply; bad arguments end
 * the command before the manager is touched. The receipt reset is carried out here as well, under
 * the manager's operation slot. A separate function, meant to run on the environment before it is
 * shared as const, redirects the release hosts to loopback for tests.
 */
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
#include "update/update_receipt.hpp"

namespace quorvine::shell {
namespace {

// Used by both the dismissal and the download.
struct VersionTagArgs {
  std::string version_tag;
};

// Ties the JSON key to the member. The quoted key is what the page sends: changing it breaks the
// page, while renaming the member does not.
inline auto record_table(record::Tag<VersionTagArgs>) {
  return record::table<VersionTagArgs>(
      "VersionTagArgs", record::required("versionTag", &VersionTagArgs::version_tag));
}

// The three keys are declared required, so these values are starting values and not fallbacks for
// an absent key.
struct PreferenceArgs {
  app_update::UpdateSource source = app_update::UpdateSource::Hk;
  bool auto_check = true;
  bool auto_download = false;
};

inline auto record_table(record::Tag<PreferenceArgs>) {
  return record::table<PreferenceArgs>(
      "PreferenceArgs", record::required("source", &PreferenceArgs::source),
      record::required("autoCheck", &PreferenceArgs::auto_check),
      record::required("autoDownload", &PreferenceArgs::auto_download));
}

struct ReleasePageArgs {
  app_update::UpdateSource source = app_update::UpdateSource::Hk;
  std::string version_tag;
};

inline auto record_table(record::Tag<ReleasePageArgs>) {
  return record::table<ReleasePageArgs>(
      "ReleasePageArgs", record::required("source", &ReleasePageArgs::source),
      record::required("versionTag", &ReleasePageArgs::version_tag));
}

// The confirmation is passed on to the install function and not tested in this file.
struct InstallArgs {
  std::string version_tag;
  bool confirmed = false;
};

inline auto record_table(record::Tag<InstallArgs>) {
  return record::table<InstallArgs>("InstallArgs",
                                    record::required("versionTag", &InstallArgs::version_tag),
                                    record::required("confirmed", &InstallArgs::confirmed));
}

// Starts as false, so a value that was never filled in counts as a refusal.
struct ConfirmedArgs {
  bool confirmed = false;
};

inline auto record_table(record::Tag<ConfirmedArgs>) {
  return record::table<ConfirmedArgs>("ConfirmedArgs",
                                      record::required("confirmed", &ConfirmedArgs::confirmed));
}

// The update commands convert their errors directly, writing no log entry of the shell.
template <typename T>
base::Result<T, AppErrorDto> unlogged(Result<T> result) {
  // Converting here gives `reply` a finished AppErrorDto in place of an AppError.
  if (!result.ok()) {
    return base::fail(result.error().dto());
  }
  return std::move(result).value();
}

// An IPv4 address in 127.0.0.0/8, or [::1]; never a name, which could resolve anywhere.
bool is_loopback(const std::string& host) {
  // The IPv6 form is compared as text with its brackets, as a URL writes it; other spellings of
  // the same address are refused.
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
  // An empty variable counts as unset; the CA variable is then ignored as well.
  if (hosts != nullptr && *hosts != '\0') {
    // Wrapping the value as a URL lets the URL parser split host and port. A value without a port
    // is refused below.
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

Status reset_update_receipt(const UpdateCommandContext& context, bool confirmed) {
  // Tested before the slot is taken, so an unconfirmed call leaves the manager alone.
  if (!confirmed) {
    return base::fail(AppError::invalid_input("清除安装记录需要确认"));
  }
  // The receipt's writers hold the operation slot; so does its removal.
  auto operation = context.manager.begin();
  if (!operation.ok()) {
    return base::fail(std::move(operation).error());
  }
  // The store is opened only for its root directory, where the receipt is removed. `operation`
  // stays in scope until the return and so covers the steps below.
  auto store = context.environment->open_store();
  if (!store.ok()) {
    return base::fail(std::move(store).error());
  }
  if (auto removed = update_receipt::reset(store->root()); !removed.ok()) {
    return base::fail(std::move(removed).error());
  }
  // The session's copy is cleared after the removal succeeded; when the removal fails, the status
  // keeps its last_install.
  context.manager.with_session(
      [](app_update::Session& session) { session.status.last_install.reset(); });
  app_log::record(app_log::LogLevel::Warn, app_log::LogSource::App, "update receipt=reset by=user");
  return base::Unit{};
}

void wire_update_commands(CommandTable& table, UpdateCommandContext context) {
  // The handlers outlive this call, so each one holds a share of the context. The manager
  // reference and the install pointer inside are still borrowed and must live as long as the
  // table.
  auto shared = std::make_shared<UpdateCommandContext>(std::move(context));
  table.wire("app_update_status", [shared](const base::json::Value&) -> Outcome {
    return reply(app_update::app_update_status(*shared->environment, shared->manager));
  });
  table.wire("dismiss_app_update_notice", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<VersionTagArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    app_update::dismiss_app_update_notice(shared->manager, read->version_tag);
    // The JSON text for a command that has no value to return.
    return std::string("null");
  });
  table.wire("check_app_update", [shared](const base::json::Value&) -> Outcome {
    // Manual marks the check as asked for by the user, which sets it apart from other triggers.
    return reply(app_update::check_update(*shared->environment, shared->manager,
                                          app_update::CheckTrigger::Manual));
  });
  table.wire("download_app_update", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<VersionTagArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return reply(
        app_update::download_app_update(*shared->environment, shared->manager, read->version_tag));
  });
  table.wire("cancel_app_update", [shared](const base::json::Value&) -> Outcome {
    app_update::cancel_app_update(shared->manager);
    return std::string("null");
  });
  table.wire("save_update_preferences", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<PreferenceArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    // The three preferences are saved together, so the page sends the full set even when only one
    // changed.
    return reply(unlogged(app_update::save_update_preferences(*shared->environment, shared->manager,
                                                              read->source, read->auto_check,
                                                              read->auto_download)));
  });
  table.wire("open_official_release", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<ReleasePageArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    return reply(unlogged(
        app_update::open_official_release(*shared->environment, read->source, read->version_tag)));
  });
  // Without an InstallApp the command is not added to the table at all. The test is made once,
  // here, and the handler relies on it when it dereferences the pointer.
  if (shared->install != nullptr) {
    table.wire("install_app_update", [shared](const base::json::Value& args) -> Outcome {
      auto read = read_args<InstallArgs>(args);
      if (!read.ok()) {
        return base::fail(std::move(read).error());
      }
      return reply(unlogged(app_update::install_app_update(*shared->install, shared->manager,
                                                           read->version_tag, read->confirmed)));
    });
  }
  table.wire("reset_update_receipt", [shared](const base::json::Value& args) -> Outcome {
    auto read = read_args<ConfirmedArgs>(args);
    if (!read.ok()) {
      return base::fail(std::move(read).error());
    }
    // A false confirmation is not caught here; reset_update_receipt refuses it with its own error.
    return reply(unlogged(reset_update_receipt(*shared, read->confirmed)));
  });
}

}  // namespace quorvine::shell
