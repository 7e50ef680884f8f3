/*
 * Turns the command line's choice of configuration source into text and gathers the settings for
 * parsing it. One path decodes base64 held in the command line, one drains standard input and one
 * reads a file; they return the text or a one-line error. The parse settings are copied separately
 * from the command line, the fault settings and the SAFE_PATHS variable, so neither half depends
 * on the other.
 */
#include "config_source.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr int kBitsPerSextet = 6;
constexpr int kBitsPerByte = 8;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Collects six bits per character and emits a byte once eight are there. "TQ==": T is 19 and Q is
// 16, so the buffer is 1232 with 12 bits; shifted right by 4 it gives 77, 'M'. The first '=' ends
// decoding.
base::Result<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      break;
    }
    const int value = base64_value(text[i]);
    if (value < 0) {
      return base::fail("illegal base64 data at input byte " + std::to_string(i));
    }
    // Bits already emitted stay in the buffer and fall off the top; unsigned shifts make that well
    // defined, and the 0xff mask hides them.
    buffer = (buffer << kBitsPerSextet) | static_cast<unsigned>(value);
    bits += kBitsPerSextet;
    if (bits >= kBitsPerByte) {
      bits -= kBitsPerByte;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later library calls may overwrite errno.
    const int error = errno;
    std::string reason = error == ENOENT ? "no such file or directory" : std::strerror(error);
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return base::fail("open " + path.string() + ": " + reason);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

base::Result<std::string, std::string> read_config_text(const CommandLine& line) {
  // Order decides when several sources are set: base64 text wins over standard input, and both win
  // over the file.
  if (!line.config_base64.empty()) {
    return decode_base64(line.config_base64);
  }
  if (line.config_from_stdin) {
    std::ostringstream content;
    content << std::cin.rdbuf();
    return content.str();
  }
  return read_text_file(line.config_file);
}

ParseOptions parse_options_for(const CommandLine& line, const Faults& faults,
                               const EnvironmentLookup& getenv) {
  ParseOptions options;
  options.home_dir = line.home_dir;
  options.require_geodata = faults.require_geodata;
  options.external_controller_override = line.external_controller_override;
  options.secret_override = line.secret_override;
  // An unset variable leaves the list empty, and empty entries are skipped: "/a::/b" gives "/a"
  // and "/b".
  if (const char* safe = getenv("SAFE_PATHS"); safe != nullptr) {
    for (std::string_view folder : split(safe, ':')) {
      if (!folder.empty()) {
        options.safe_paths.emplace_back(std::string(folder));
      }
    }
  }
  return options;
}

}  // namespace quorvine::kernel_standin
