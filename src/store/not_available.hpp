#pragma once
// The refusal of a feature whose owner is not part of this build yet.

#include <string_view>

namespace quorvine::error {

inline constexpr std::string_view kNotAvailableText = "该功能尚未在此版本中提供";

}  // namespace quorvine::error
