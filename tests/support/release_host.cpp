/*
 * Stages a complete update offer on a scripted TLS server: the latest-release answer, a manifest
 * and the package it points to. The constructor fixes the package path from the version and offers
 * the packed bundle; a later offer writes the new bytes to disk, signs that file and replaces both
 * answers under the same paths. Answers are keyed by path and not by host, so each host name in
 * the certificate gets the same ones.
 */
#include "support/release_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "support/package_archive.hpp"
#include "update/minisign.hpp"

namespace quorvine::test {
namespace {

namespace fs = std::filesystem;

std::string minisign_signature(const UpdateSigning& signing, const fs::path& file) {
  base::process::Command command;
  command.program = signing.tool;
  command.args = {"--key", signing.key_file.string(), file.string()};
  command.out = base::process::Output::pipe();
  auto child = base::process::spawn(std::move(command));
  if (!child) {
    throw std::runtime_error("cannot start the update signing tool");
  }
  std::string text;
  const base::process::Fd out = child->take_stdout();
  char buffer[4096];
  // The pipe is drained to its end before the wait, since a tool blocked on a full pipe would
  // never exit. A read error ends the loop like end of file does.
  for (ssize_t got; (got = ::read(out.get(), buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto ended = child->wait();
  if (!ended || !ended->success() || text.empty()) {
    throw std::runtime_error("the update signing tool failed on " + file.string());
  }
  return text;
}

ScriptedResponse answer(std::string body) {
  ScriptedResponse response;
  response.body = std::move(body);
  return response;
}

}  // namespace

ReleaseHost::ReleaseHost(const fs::path& folder, const fs::path& bundle, const std::string& version,
                         const UpdateSigning& signing)
    : ca_(folder),
      // Every release host's name leads to this one server.
      server_(&ca_,
              "DNS:api.github.com,DNS:github.com,DNS:update.nolbrek.com,"
              "DNS:mirror.nolbrek.com,DNS:download.nolbrek.com"),
      folder_(folder),
      version_(version),
      signing_(signing) {
  const std::string tag = "v" + version;
  const std::string download = "/nolbrek/quorvine/releases/download/" + tag;
  // Version 0.7.55 gives Quorvine_0.7.55_x64.app.tar.gz in the folder v0.7.55. This has to be set
  // before offer(), which scripts the package under it.
  package_path_ = download + "/Quorvine_" + version + "_x64.app.tar.gz";
  server_.script("/repos/nolbrek/quorvine/releases/latest",
                 answer(R"({"tag_name":")" + tag + R"(","draft":false,"prerelease":false,)" +
                        R"("assets":[{"name":"latest-quorvine.json"}]})"));
  offer(gzip_tar_of(bundle.parent_path(), bundle.filename().string()));
}

void ReleaseHost::offer(const std::string& package) {
  const std::string tag = "v" + version_;
  const std::string download = "/nolbrek/quorvine/releases/download/" + tag;
  const fs::path package_file = folder_ / ("Quorvine_" + version_ + "_x64.app.tar.gz");
  { std::ofstream(package_file, std::ios::binary | std::ios::trunc) << package; }
  // Signature, digest and size must describe the same bytes. The block above closes the file, so
  // its contents are flushed before the signing tool reads it.
  const nlohmann::json manifest = {
      {"version", version_},
      {"notes", "Next release"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"darwin-x86_64",
         {{"signature", minisign::base64_encode(minisign_signature(signing_, package_file))},
          {"url", "https://github.com" + package_path_},
          {"sha256", base::sha256_hex(package)},
          {"size", package.size()}}}}}};
  server_.script(download + "/latest-quorvine.json", answer(manifest.dump()));
  server_.script(package_path_, answer(package));
}

std::vector<std::pair<std::string, std::string>> ReleaseHost::environment() const {
  return {{"QUORVINE_RELEASE_HOSTS_FOR_TEST", "127.0.0.1:" + std::to_string(server_.port())},
          {"QUORVINE_RELEASE_CA_FOR_TEST", ca_.ca_file().string()}};
}

// Counts fetches of all packages offered so far, because a new offer keeps the path.
std::size_t ReleaseHost::package_requests() const {
  const std::vector<SeenRequest> seen = server_.requests();
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(),
                    [&](const SeenRequest& request) { return request.path == package_path_; }));
}

}  // namespace quorvine::test
