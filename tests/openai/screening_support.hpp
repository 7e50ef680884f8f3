#pragma once
// What the screening run's tests, the host of a killed application and the bench share: the
// screening kernel's services without the application's admission gate, and the probe that notes
// how many nodes the stand-in kernel saw probed at once.

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kernel/runtime_process.hpp"
#include "openai/openai_screening.hpp"

namespace quorvine::openai_policy::screening_test {

// One `proxies` entry; `script` holds the stand-in's keys for the node.
inline std::string node(const std::string& name, const std::string& server,
                        const std::string& script) {
  return "  - {name: " + name + ", type: socks5, server: " + server + ", port: 1080, " + script +
         "}\n";
}

// A profile of `proxies` with one plain group.
inline std::string profile(const std::string& proxies) {
  return "proxies:\n" + proxies +
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
         "rules:\n  - MATCH,Proxy\n";
}

inline ScreeningServices direct_services(std::filesystem::path app_data,
                                         std::filesystem::path kernel) {
  return ScreeningServices{
      .app_data_dir = [app_data]() -> Result<std::filesystem::path> { return app_data; },
      .kernel_binary = [kernel]() -> std::optional<std::filesystem::path> { return kernel; },
      .validate =
          [](const std::filesystem::path& binary, const std::filesystem::path& folder,
             const std::filesystem::path& file) {
            return runtime::validate_file_cancellable(binary, folder, file, nullptr);
          },
      .spawn = [](base::process::Command command) -> Result<base::process::Child> {
        auto child = base::process::spawn(std::move(command));
        if (!child) {
          return fail(AppError::runtime(child.error().message()));
        }
        return std::move(child).value();
      },
      .ready_limit = kControllerReadyLimit,
  };
}

// The real probe; after each one, the stand-in's peak of nodes probed at once goes into `peak`.
inline auto counting_probe(std::atomic<int>& peak) {
  return [&peak](const mihomo_api::MihomoApiClient& client, const CandidateNode& candidate,
                 std::stop_token stop) {
    ProbePair pair = probe_candidate(client, candidate.name, stop);
    if (auto url = client.path_url({"standin", "delay-requests"})) {
      if (auto counted = client.get_url(*url)) {
        const int seen = counted->value("peakNodes", 0);
        int known = peak.load();
        while (seen > known && !peak.compare_exchange_weak(known, seen)) {
        }
      }
    }
    return pair;
  };
}

}  // namespace quorvine::openai_policy::screening_test
