#pragma once
// The secrets this process currently knows by value (the controller secret, subscription tokens),
// masked wherever kernel output or an error is shown, kept in the ring or logged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::known_secrets {

inline constexpr std::string_view kMask = "[REDACTED]";
// Shorter values are not masked: they would hide ordinary words.
inline constexpr std::size_t kMinSecretBytes = 6;

// Replaces the controller secret known so far; an empty text forgets it.
void set_controller_secret(std::string_view secret);
// The same for the secret of a kernel the helper runs, which the settings do not hold.
void set_session_secret(std::string_view secret);
// Remembers the tokens of a subscription address: its query values and its userinfo password.
void remember_subscription_url(std::string_view url);

// `text` with every occurrence of a known secret replaced by the mask. A secret is found also
// with control or format characters inside it (the sanitiser would drop them and show it whole);
// they go with it. Thread-safe; cheap when nothing is known or nothing matches.
std::string mask(std::string_view text);
// The same, or none when no known secret occurs in `text` (no copy is made then).
std::optional<std::string> mask_if_found(std::string_view text);

// Forgets everything (tests only).
void clear_for_test();

}  // namespace quorvine::known_secrets
