#pragma once
// The user's preferred interface languages, most preferred first, from the POSIX locale
// environment (this build's stand-in for the system's ordered language list).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::platform {

// Looks up one environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The entries of LANGUAGE (a colon-separated list) in order, then the message locale: the first
// of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as POSIX chooses it. Each entry
// loses its ".codeset" and "@modifier" and has "_" turned into "-" ("en_US.UTF-8" gives "en-US");
// empty entries and the "C" and "POSIX" locales give nothing. Tags are not validated here.
std::vector<std::string> preferred_languages(const EnvironmentLookup& lookup);

// The same, from this process's environment.
std::vector<std::string> preferred_languages();

}  // namespace quorvine::platform
