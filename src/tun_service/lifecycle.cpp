/*
 * Runs a probe body on a named, detached thread and returns a failed start as text.
 */
#include "tun_service/lifecycle.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace quorvine::tun_service::lifecycle {

base::Result<base::Unit, std::string> start_probe_thread(std::function<void()> body) {
  try {
    std::thread thread([body = std::move(body)] {
      // Linux refuses names above 15 characters, so the 17 here become "tun-helper-stat".
      const std::string name(kProbeThreadName.substr(0, 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& failure) {
    return base::fail(failure.code().message());
  }
  return base::Unit{};
}

}  // namespace quorvine::tun_service::lifecycle
