#pragma once
// The transfer alone, as the reference of the download benchmarks: a body read into memory with a
// bare libcurl handle.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quorvine::bench {

// Seconds one GET of `url` took, body included, and `then` on the body when it is given (timed
// with the transfer).
inline double bare_transfer(const std::string& url,
                            const std::function<void(const std::string&)>& then = {}) {
  auto collect = +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const auto start = std::chrono::steady_clock::now();
  curl_easy_perform(handle);
  if (then) {
    then(body);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_cleanup(handle);
  benchmark::DoNotOptimize(body.data());
  return seconds;
}

}  // namespace quorvine::bench
