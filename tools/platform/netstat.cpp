// Stand-in for macOS `/usr/sbin/netstat`: answers `-an -p tcp` with the machine's real TCP
// sockets (/proc/net/tcp and tcp6) in the macOS listing format.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageExit = 64;
constexpr std::size_t kIpv4HexDigits = 8;
// Four 32-bit words of eight digits each.
constexpr std::size_t kIpv6HexDigits = 32;
constexpr std::size_t kWordHexDigits = 8;

struct Table {
  const char* path;
  const char* protocol;
};

constexpr std::array<Table, 2> kTables = {{{"/proc/net/tcp", "tcp4"}, {"/proc/net/tcp6", "tcp6"}}};

// The kernel's state numbers (include/net/tcp_states.h) under their macOS names.
std::string_view state_name(unsigned state) {
  switch (state) {
    case 0x01:
      return "ESTABLISHED";
    case 0x02:
      return "SYN_SENT";
    case 0x03:
      return "SYN_RECEIVED";
    case 0x04:
      return "FIN_WAIT_1";
    case 0x05:
      return "FIN_WAIT_2";
    case 0x06:
      return "TIME_WAIT";
    case 0x07:
      return "CLOSED";
    case 0x08:
      return "CLOSE_WAIT";
    case 0x09:
      return "LAST_ACK";
    case 0x0A:
      return "LISTEN";
    case 0x0B:
      return "CLOSING";
    // Numbers outside 0x01 to 0x0B also print as CLOSED, so an unknown state does not drop the
    // row.
    default:
      return "CLOSED";
  }
}

// Builds the value digit by digit: "1F90" goes 1, 31, 505, 8080. Empty text gives 0 and not
// nullopt, and with more than eight digits only the low 32 bits remain.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// "0100007F:1F90" → "127.0.0.1.8080"; the all-zero address and port print as "*", as on macOS.
std::optional<std::string> mac_address(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view host = field.substr(0, colon);
  const auto port = hex_word(field.substr(colon + 1));
  // Limiting the host to 8 or 32 digits means the loop below fills one or four words and cannot
  // run past the array.
  if (!port || (host.size() != kIpv4HexDigits && host.size() != kIpv6HexDigits)) {
    return std::nullopt;
  }
  // The table holds each 32-bit word in the machine's byte order, as in memory.
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < host.size() / kWordHexDigits; ++i) {
    const auto word = hex_word(host.substr(i * kWordHexDigits, kWordHexDigits));
    if (!word) {
      return std::nullopt;
    }
    words[i] = *word;
  }
  const bool v4 = host.size() == kIpv4HexDigits;
  // Stays true only while every word is zero. The three words an IPv4 address does not use are
  // zero already, so one test serves both families.
  bool any = true;
  for (const std::uint32_t word : words) {
    any = any && word == 0;
  }
  std::string text;
  if (any) {
    text = "*";
  } else {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      // Copying the word back to memory restores the network byte order that inet_ntop expects. On
      // a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
      std::memcpy(bytes.data() + i * 4, &words[i], 4);
    }
    if (inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer.data(), buffer.size()) == nullptr) {
      return std::nullopt;
    }
    text = buffer.data();
  }
  text += '.';
  // The address and the port are starred separately: a listener on port 8080 of all addresses
  // prints "*.8080", and its remote side prints "*.*".
  text += *port == 0 ? std::string("*") : std::to_string(*port);
  return text;
}

void print_table(const Table& table) {
  // If the table cannot be opened, the reads fail at once and it adds no rows, without an error.
  std::ifstream in(table.path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    // The fifth column holds both queues as "send:receive" in hex, so it is split at the colon
    // below.
    fields >> slot >> local >> remote >> state >> queues;
    const auto local_text = mac_address(local);
    const auto remote_text = mac_address(remote);
    const auto state_number = hex_word(state);
    const std::size_t colon = queues.find(':');
    // A line that is short or malformed is skipped and the rest of the table still prints.
    if (!local_text || !remote_text || !state_number || colon == std::string::npos) {
      continue;
    }
    const auto send_queue = hex_word(std::string_view(queues).substr(0, colon));
    const auto receive_queue = hex_word(std::string_view(queues).substr(colon + 1));
    // The receive queue is printed first, the reverse of the kernel's order, and a queue that does
    // not parse shows as 0.
    std::printf("%-6s %6u %6u  %-22s %-22s %-11s\n", table.protocol, receive_queue.value_or(0),
                send_queue.value_or(0), local_text->c_str(), remote_text->c_str(),
                std::string(state_name(*state_number)).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  bool numeric = false;
  std::string protocol;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-p" && i + 1 < argc) {
      // Takes the next argument as the value and steps over it. A final "-p" without a value fails
      // this branch and the flag test after it, ending in the usage text.
      protocol = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-' &&
               arg.find_first_not_of("an", 1) == std::string_view::npos) {
      // Flags add up over arguments, so "-an", "-na" and "-a -n" all pass the check after the
      // loop.
      all = all || arg.find('a') != std::string_view::npos;
      numeric = numeric || arg.find('n') != std::string_view::npos;
    } else {
      std::fprintf(stderr, "usage: netstat -an -p tcp\n");
      return kUsageExit;
    }
  }
  if (!all || !numeric || protocol != "tcp") {
    std::fprintf(stderr, "usage: netstat -an -p tcp\n");
    return kUsageExit;
  }
  std::printf("Active Internet connections (including servers)\n");
  std::printf("%-6s %6s %6s  %-22s %-22s %-11s\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
              "Foreign Address", "(state)");
  for (const Table& table : kTables) {
    print_table(table);
  }
  return 0;
}
