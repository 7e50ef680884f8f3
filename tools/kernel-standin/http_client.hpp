#pragma once
// One HTTP/1.1 exchange over a stream the caller has already opened through an outbound, with TLS
// for https: the delay test's HEAD and the providers' downloads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net.hpp"

namespace quorvine::kernel_standin {

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  static base::Result<HttpUrl, std::string> parse(std::string_view text);
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  bool read_body = false;
  std::size_t body_limit = 0;
};

// Sends the request over `stream` (TLS without certificate checks when the URL is https; the
// stand-in measures reachability, not trust) and reads the answer before the deadline.
NetResult<HttpResponse> http_exchange(UniqueFd stream, const HttpUrl& url,
                                      const HttpRequest& request, Deadline deadline);

}  // namespace quorvine::kernel_standin
