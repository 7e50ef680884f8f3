#pragma once
// Documents built to make a YAML reader slow or large, shared by the reader's tests and its
// benchmark. Each is generated, so the table says what it holds rather than storing megabytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvine::test {

struct HostileYaml {
  std::string name;
  std::string text;
  // What the guarded reader must do: read it, or refuse it with an error that starts this way.
  bool parsed;
  std::string refusal;
};

// `unit` written `times` times.
std::string repeat(std::string_view unit, std::size_t times);

// The table, in a fixed order; each text is generated on the call.
std::vector<HostileYaml> hostile_yaml_documents();

// A root mapping of about 4.18 MB with 390,000 keys, each a small scalar.
std::string wide_root_mapping();

}  // namespace quorvine::test
