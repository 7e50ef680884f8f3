/*
 * Checks a link, finds xdg-open on the search path, starts it with the link as its single argument
 * and waits a bounded time for it to finish. Each stage that fails returns its own message, and
 * nothing is started until the link has parsed and its scheme is on the short list.
 */
#include "platform/opener.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/process.hpp"
#include "base/url.hpp"

namespace quorvine::platform {
namespace {

constexpr std::chrono::seconds kHandOverWait{10};

// `xdg-open` from PATH, searched here so that the spawner runs it by its full path.
std::optional<std::filesystem::path> find_opener() {
  const char* path = std::getenv("PATH");
  // The default folders apply only when PATH is unset; a PATH that is set but empty searches
  // nothing.
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    // An empty entry, as in "/usr/bin::/bin", traditionally means the current folder; skipping it
    // keeps the search out of there.
    if (folder.empty()) {
      continue;
    }
    const std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
    std::error_code error;
    // With the error overload, a folder that is missing or unreadable counts as no match instead
    // of throwing.
    if (std::filesystem::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<base::Unit, std::string> open_url(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed.ok()) {
    return base::fail(std::string(base::url::failure_message(parsed.error())));
  }
  const std::string& scheme = parsed.value().scheme;
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return base::fail("links of the scheme " + scheme + " are not opened");
  }
  const auto opener = find_opener();
  if (!opener) {
    return base::fail(std::string("xdg-open was not found"));
  }
  // The serialised URL, so the handler never sees text the parser did not accept.
  base::process::Command command;
  command.program = *opener;
  command.args = {parsed.value().href()};
  auto child = base::process::spawn(std::move(command));
  if (!child.ok()) {
    return base::fail("xdg-open could not start: " + child.error().message());
  }
  auto ended = child.value().wait_for(kHandOverWait);
  // A wait that fails and one that ends without an exit status are reported alike.
  if (!ended.ok() || !ended.value()) {
    return base::fail(std::string("xdg-open did not return"));
  }
  if (!ended.value()->success()) {
    return base::fail("xdg-open failed: " + ended.value()->text());
  }
  return base::Unit{};
}

}  // namespace quorvine::platform
