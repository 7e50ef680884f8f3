#pragma once
// How an update transfer fails: the failure value of one attempt, the classification of the
// updater's errors into it, and the redirect rule of manifest and package requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace quorvine::app_update::transport {

// The error kinds of a failed transfer, as the status, the attempt records and the log write them.
namespace kind {
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kConnection = "connection";
inline constexpr std::string_view kHttp = "http";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kRedirect = "redirect";
inline constexpr std::string_view kDecode = "decode";
inline constexpr std::string_view kClient = "client";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kIntegrity = "integrity";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kBudget = "budget";
}  // namespace kind

// The text a refused redirect fails its request with.
inline constexpr std::string_view kRedirectRefusedText =
    "Update redirect is outside the official asset origins";
// The same, for an official target that came after the last redirect a request may follow.
inline constexpr std::string_view kRedirectLimitText =
    "Update redirects are more than the 3 a request follows";
// How the updater words a download answered with a non-success status.
inline constexpr std::string_view kDownloadStatusPrefix = "Download request failed with status: ";

// The reason phrase written after a status code ("Not Found"); empty for codes not listed.
std::string_view reason_phrase(int status);

// What the updater's HTTP client reported about a failure of its own.
enum class ClientFailure {
  Timeout,
  Connect,
  Request,
  Body,
  RedirectRefused,
  RedirectLimit,
  Decode,
  Build
};

// An error of the updater, as the classification reads it.
struct UpdaterError {
  enum class Category {
    HttpClient,  // raised by the HTTP client while connecting, sending, redirecting or reading
    Network,     // a network error that carries only its message
    Other,       // the package signature check, manifest, file and format errors
  };

  Category category = Category::Other;
  std::string text;                 // the error's own display text
  std::vector<std::string> causes;  // display texts of the underlying causes, outermost first
  ClientFailure client_failure = ClientFailure::Build;  // HttpClient only
  bool refused = false;  // HttpClient only: the server (or the proxy) refused the connection

  static UpdaterError http_client(ClientFailure failure, std::string text,
                                  std::vector<std::string> causes = {});
  static UpdaterError network(std::string message);
  static UpdaterError other(std::string text, std::vector<std::string> causes = {});
  // A failed exchange of the project's HTTP client, with libcurl's explanation as its cause.
  static UpdaterError from_http(const base::http::Error& error);
  // A request whose redirect to `target` was not followed: outside the official origins, or an
  // official address past the number of redirects a request follows.
  static UpdaterError redirect_refused(std::string_view target);
  // A download answered outside 2xx: "Download request failed with status: 503 Service
  // Unavailable".
  static UpdaterError download_status(int status, std::string_view reason);
};

// The outcome of one failed download attempt.
struct TransportFailure {
  std::string message;  // for the user
  std::string detail;   // technical, at most 1200 characters; empty is recorded as null
  std::string_view error_kind;
  std::optional<std::uint16_t> http_status;  // the http kind only, when the code was readable
  bool retryable = false;                    // the same path may be tried again
  bool is_final = false;                     // no further attempt and no further path
  bool refused = false;                      // the server (or the proxy) refused the connection

  // A failure the download detects itself: no detail, no status.
  static TransportFailure create(std::string_view error_kind, std::string message, bool retryable,
                                 bool is_final);
  static TransportFailure from_updater(UpdaterError error);
};

// "verify" for identity, signature and integrity; "download" for every other kind.
std::string_view stage_of(std::string_view error_kind);

// Whether a download that gave up on a path with this kind goes on with the next path.
bool continues_with_next_path(std::optional<std::string_view> error_kind);

// A small document fetched into memory: its body is read only for a 2xx answer and only up to a
// cap, counted as the pieces arrive, so an unsuccessful answer is known by its status whatever
// the length of its body.
struct SmallDocument {
  base::Result<base::http::Response, base::http::Error> answer;
  std::string body;
  bool too_large = false;  // the body passed the cap and the transfer was stopped there
};
SmallDocument fetch_small_document(const base::http::Client& client, base::http::Request request,
                                   std::uint64_t max_bytes);

// The redirect rule of GitHub manifest and package requests.
inline constexpr int kMaxRedirects = 3;
// Whether one redirect target is an official release-asset address.
bool redirect_allowed(std::string_view target);
// The HTTP client's policy: at most kMaxRedirects hops, each one allowed by redirect_allowed.
base::http::RedirectPolicy redirect_policy();

}  // namespace quorvine::app_update::transport
