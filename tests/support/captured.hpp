#pragma once
// What a child wrote into a file this test reads back, from its start.

#include <unistd.h>

#include <string>

#include "base/process.hpp"

namespace quorvine::test {

inline std::string read_back(const base::process::Fd& file) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  ssize_t got = 0;
  while ((got = ::pread(file.get(), buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace quorvine::test
