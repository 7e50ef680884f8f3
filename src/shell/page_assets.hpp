#pragma once
// The page's files, built from ui/ and embedded into the application.

#include <optional>
#include <string_view>

namespace quorvine::shell {

struct PageAsset {
  std::string_view path;  // "/index.html", "/app.js", "/app.css", "/icon.png", "/locales/en.js"…
  std::string_view content_type;
  std::string_view body;
  std::string_view gzip_body;  // the same bytes gzipped at build time; empty for the icon
};

// The file served at a path; "/" is the page itself.
std::optional<PageAsset> page_asset(std::string_view path);

}  // namespace quorvine::shell
