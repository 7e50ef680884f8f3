#pragma once
// How well a proxy node reaches the two OpenAI services: the probed service, the verdict of one
// probe through the kernel's delay test, the probe's report, and the failure record of a relayed
// request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "store/record.hpp"

namespace quorvine::route_health {

enum class Target { Chatgpt, OpenaiApi };

inline auto record_enum(record::Tag<Target>) {
  return record::enumeration<Target>(
      "Target", {{Target::Chatgpt, "chatgpt"}, {Target::OpenaiApi, "openai_api"}});
}

// What a probe of the service requests through the node, and the status that proves it.
std::string_view target_url(Target target);
std::uint16_t expected_status(Target target);

enum class ProbeState { Unknown, Passed, HttpUnverified, Failed };

inline auto record_enum(record::Tag<ProbeState>) {
  return record::enumeration<ProbeState>("ProbeState",
                                         {{ProbeState::Unknown, "unknown"},
                                          {ProbeState::Passed, "passed"},
                                          {ProbeState::HttpUnverified, "http_unverified"},
                                          {ProbeState::Failed, "failed"}});
}

// One probe's result; a target never probed is `unknown` at time 0 without a latency.
struct ProbeReport {
  std::optional<std::uint64_t> latency_ms{};  // set exactly when passed or http_unverified
  std::uint64_t checked_at = 0;               // epoch seconds
  ProbeState state = ProbeState::Unknown;

  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

inline auto record_table(record::Tag<ProbeReport>) {
  using R = ProbeReport;
  return record::table<R>("ProbeReport", record::required("state", &R::state),
                          record::required("checkedAt", &R::checked_at),
                          record::optional("latencyMs", &R::latency_ms));
}

// What one delay test of the node answered.
struct DelayAnswer {
  enum class Kind { Delay, TimedOut, Unusable };
  Kind kind = Kind::Unusable;
  std::uint64_t delay_ms = 0;  // set with Delay
};

// One delay test of the node against the target's URL, demanding `expected` when set.
using DelayTest = std::function<DelayAnswer(std::optional<std::uint16_t> expected)>;

// The two-step probe: a delay with the expected status passes; a time-out is tried again without
// it, where a delay reads as http_unverified and a second time-out as failed; anything unusable
// is unknown. `checkedAt` is read from `clock` when the probe ends.
ProbeReport probe(Target target, const DelayTest& test,
                  const base::Clock& clock = base::Clock::system());

// Whole seconds since the epoch; 0 for a time before it.
std::uint64_t epoch_seconds(base::Timestamp time);

enum class Failure {
  LocalProxyUnavailable,
  Dns,
  Tls,
  Certificate,
  ConnectTimeout,
  ConnectionReset,
  Connect,
  Send,
  ResponseTimeout,
  Authentication,
  Permission,
  RateOrQuota,
  UpstreamServer,
  UpstreamRequest,
  StreamInterrupted,
  StreamIdle,
  ModelRejected,
};

inline auto record_enum(record::Tag<Failure>) {
  return record::enumeration<Failure>("Failure",
                                      {{Failure::LocalProxyUnavailable, "local_proxy_unavailable"},
                                       {Failure::Dns, "dns"},
                                       {Failure::Tls, "tls"},
                                       {Failure::Certificate, "certificate"},
                                       {Failure::ConnectTimeout, "connect_timeout"},
                                       {Failure::ConnectionReset, "connection_reset"},
                                       {Failure::Connect, "connect"},
                                       {Failure::Send, "send"},
                                       {Failure::ResponseTimeout, "response_timeout"},
                                       {Failure::Authentication, "authentication"},
                                       {Failure::Permission, "permission"},
                                       {Failure::RateOrQuota, "rate_or_quota"},
                                       {Failure::UpstreamServer, "upstream_server"},
                                       {Failure::UpstreamRequest, "upstream_request"},
                                       {Failure::StreamInterrupted, "stream_interrupted"},
                                       {Failure::StreamIdle, "stream_idle"},
                                       {Failure::ModelRejected, "model_rejected"}});
}

// A failed relayed OpenAI request; its texts are the creator's constants, never outside text.
struct Diagnostic {
  std::int64_t timestamp = 0;
  Failure category = Failure::Connect;
  std::string code{};
  std::string message{};
  Target target = Target::OpenaiApi;
  std::string stage{};
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> http_status{};
  std::string attribution{};
};

inline auto record_table(record::Tag<Diagnostic>) {
  using D = Diagnostic;
  return record::table<D>(
      "Diagnostic", record::required("timestamp", &D::timestamp),
      record::required("category", &D::category), record::required("code", &D::code),
      record::required("message", &D::message), record::required("target", &D::target),
      record::required("stage", &D::stage), record::required("elapsedMs", &D::elapsed_ms),
      record::optional("httpStatus", &D::http_status),
      record::required("attribution", &D::attribution));
}

}  // namespace quorvine::route_health
