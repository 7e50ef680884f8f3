#pragma once
// Where a broken connection breaks on the local side, one stage at a time: does anything listen
// on the kernel's mixed port, on its controller port, and does an HTTPS request through the mixed
// port come back as the connectivity check expects.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/models.hpp"
#include "store/record.hpp"
#include "store/storage.hpp"

namespace quorvine::diagnostics {

inline constexpr std::chrono::seconds kPortTimeout{2};
inline constexpr std::chrono::seconds kHttpTimeout{10};
inline constexpr std::string_view kPortTimeoutText = "本地端口连接超时";
// The connectivity endpoint answers 204; anything else came from someone else.
inline constexpr std::uint16_t kExpectedStatus = 204;

enum class DiagnosticStage { LocalProxy, Controller, HttpProxy };

inline auto record_enum(record::Tag<DiagnosticStage>) {
  return record::enumeration<DiagnosticStage>("DiagnosticStage",
                                              {{DiagnosticStage::LocalProxy, "local_proxy"},
                                               {DiagnosticStage::Controller, "controller"},
                                               {DiagnosticStage::HttpProxy, "http_proxy"}});
}

std::string_view stage_word(DiagnosticStage stage);

struct DiagnosticCheck {
  std::string stage{};
  bool success = false;
  // Null when no attempt reached the network.
  std::optional<std::uint64_t> latency_ms{};
  std::string detail{};
};

inline auto record_table(record::Tag<DiagnosticCheck>) {
  using C = DiagnosticCheck;
  return record::table<C>("DiagnosticCheck", record::required("stage", &C::stage),
                          record::required("success", &C::success),
                          record::optional("latencyMs", &C::latency_ms),
                          record::required("detail", &C::detail));
}

// The arguments of `run_connectivity_diagnostic_step`.
struct StepArgs {
  DiagnosticStage stage = DiagnosticStage::LocalProxy;
};

inline auto record_table(record::Tag<StepArgs>) {
  return record::table<StepArgs>("StepArgs", record::required("stage", &StepArgs::stage));
}

// Where the HTTP stage goes and whom it trusts: the connectivity endpoint and the system's store,
// or a test's loopback server and throw-away CA.
struct Endpoint {
  std::string url = "https://www.gstatic.com/generate_204";
  std::string trusted_ca_file{};  // empty: the system store
};

// A TCP connect to 127.0.0.1:port within `timeout`, closed at once. Never fails.
DiagnosticCheck check_tcp_port(std::string_view stage, std::uint16_t port,
                               std::chrono::nanoseconds timeout);
// A GET of the endpoint through the kernel's mixed port. Never fails.
DiagnosticCheck check_http_proxy(const models::AppSettings& settings,
                                 const Endpoint& endpoint = {});

DiagnosticCheck run_step(const models::AppSettings& settings, DiagnosticStage stage,
                         const Endpoint& endpoint = {});
// The three stages in order, each finished before the next; a failed one stops nothing.
std::vector<DiagnosticCheck> run(const models::AppSettings& settings,
                                 const Endpoint& endpoint = {});

// The command `run_connectivity_diagnostics`: the stored settings, then `run`.
Result<std::vector<DiagnosticCheck>> run_connectivity_diagnostics(const storage::AppStorage& store,
                                                                  const Endpoint& endpoint = {});

}  // namespace quorvine::diagnostics
