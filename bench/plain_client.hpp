#pragma once
// The plain client of the loopback benchmarks: one libcurl handle that keeps its connection
// between requests, as a browser keeps its connection to the page's host.

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvine::bench {

class PlainClient {
 public:
  // Every request carries `Authorization: Bearer <bearer>`.
  explicit PlainClient(const std::string& bearer)
      : handle_(curl_easy_init()),
        headers_(curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str())) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &PlainClient::collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &PlainClient::header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &head_);
  }
  ~PlainClient() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // The body of a 200 answer to GET `url`, or none.
  std::optional<std::string> get(const std::string& url) {
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    return perform(url);
  }

  // The body of a 200 answer to POST `url` with a JSON body, or none.
  std::optional<std::string> post(const std::string& url, const std::string& body) {
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return perform(url);
  }

  // The value of a header of the last answer (the name in lower case), or empty.
  std::string header_value(std::string_view name) const {
    std::string lower;
    for (const char c : head_) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string key = "\n" + std::string(name) + ":";
    const std::size_t at = ("\n" + lower).find(key);
    if (at == std::string::npos) {
      return {};
    }
    std::size_t from = at + key.size() - 1;
    while (from < head_.size() && head_[from] == ' ') {
      ++from;
    }
    return head_.substr(from, head_.find_first_of("\r\n", from) - from);
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
  }

  std::optional<std::string> perform(const std::string& url) {
    body_.clear();
    head_.clear();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(handle_) != CURLE_OK ||
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      return std::nullopt;
    }
    return std::move(body_);
  }

  CURL* handle_;
  curl_slist* headers_;
  std::string body_;
  std::string head_;
};

}  // namespace quorvine::bench
