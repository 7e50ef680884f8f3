#pragma once
// Property lists (Info.plist) in place of Foundation's serialisation: the top level of a list in
// any format libplist reads, with the string values the system looks at.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvine::platform::property_list {

struct TopLevel {
  bool dictionary = false;  // the root is a dictionary
  // Each key of a dictionary root; the value when it is a string, none for any other type.
  std::map<std::string, std::optional<std::string>> entries;
  // Each key whose value is an array: its elements, the text of a string, none for any other.
  std::map<std::string, std::vector<std::optional<std::string>>> arrays;
};

// Parses the bytes; the error describes why they are not a property list.
base::Result<TopLevel, std::string> parse(std::string_view bytes);

}  // namespace quorvine::platform::property_list
