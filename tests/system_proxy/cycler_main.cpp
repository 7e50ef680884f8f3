// A process that takes the system proxy over and restores it, over and over, for the crash test;
// and the one restore run after a crash. HOME and QUORVINE_PLATFORM_ROOT name its Mac.
//
//   system_proxy_cycler cycle <port>   takeover, restore, repeated until killed
//   system_proxy_cycler once <port>    one takeover and one restore
//   system_proxy_cycler restore        one restore

#include <cstdio>
#include <string>
#include <string_view>

#include "system_proxy/restore.hpp"
#include "system_proxy/takeover.hpp"

namespace {

using quorvine::system_proxy::App;

bool cycle(const App& app, std::uint16_t port) {
  bool started = false;
  const auto taken =
      quorvine::system_proxy::enable_system_proxy_guarded(app, port, std::nullopt, started);
  if (!taken) {
    std::fprintf(stderr, "takeover: %s\n", taken.error().display().c_str());
    return false;
  }
  const auto restored = quorvine::system_proxy::restore_system_proxy(app);
  if (!restored) {
    std::fprintf(stderr, "restore: %s\n", restored.error().display().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const App app = App::current();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "restore") {
    const auto restored = quorvine::system_proxy::restore_system_proxy(app);
    if (!restored) {
      std::fprintf(stderr, "restore: %s\n", restored.error().display().c_str());
      return 1;
    }
    return restored->active ? 1 : 0;
  }
  if ((mode != "cycle" && mode != "once") || argc != 3) {
    std::fprintf(stderr, "usage: system_proxy_cycler cycle|once <port> | restore\n");
    return 64;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  if (mode == "once") {
    return cycle(app, port) ? 0 : 1;
  }
  while (cycle(app, port)) {
  }
  return 1;
}
