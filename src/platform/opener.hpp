#pragma once
// The opener: hands a web, mail or telephone link to the desktop's handler (`xdg-open`), the
// Linux stand-in for opening a URL with the system. Nothing else is ever opened this way.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvine::platform {

// Opens `url` when its scheme is http, https, mailto or tel; the error says why it was not.
base::Result<base::Unit, std::string> open_url(std::string_view url);

}  // namespace quorvine::platform
