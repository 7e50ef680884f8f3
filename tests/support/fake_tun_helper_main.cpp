// A scripted stand-in for the TUN helper's service: it answers each connection's one request with
// the next reply of its script (the last one repeats) and records every request it read.
//   fake_tun_helper --socket PATH --script FILE --record FILE [--uid N]
// Reply script: {"replies": [{"delay_ms": 0, "dictionary": {"status": {"int64": 0}, ...}},
//                            {"string": "not a dictionary"}]}
// Values: {"string": s}, {"string_hex": hex bytes}, {"int64": n}, {"uint64": n}, {"bool": b},
// {"data": text}, {"fd": path}.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/xpc.hpp"

namespace {

namespace xpc = quorvine::platform::xpc;
using json = nlohmann::ordered_json;

// The object's first key names the type and its value is the content; later members are ignored,
// so `value` must be an object with at least one member. A key not tested for below is taken as
// "fd".
xpc::Scalar scalar_of(const json& value) {
  const auto& [kind, item] = *value.items().begin();
  if (kind == "string") {
    return item.get<std::string>();
  }
  if (kind == "string_hex") {
    const std::string hex = item.get<std::string>();
    std::string bytes;
    // Two hex digits make one byte: "0aff" gives 0x0a and 0xff, and a last odd digit is dropped.
    // This form carries bytes that are not valid UTF-8, which a JSON string cannot hold.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }
  if (kind == "int64") {
    return item.get<std::int64_t>();
  }
  if (kind == "uint64") {
    return item.get<std::uint64_t>();
  }
  if (kind == "bool") {
    return item.get<bool>();
  }
  if (kind == "data") {
    const std::string text = item.get<std::string>();
    return xpc::Data(text.begin(), text.end());
  }
  // The path is opened anew each time the reply is sent, with the rights of the user main switched
  // to.
  return xpc::Fd(::open(item.get<std::string>().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// Writes a request in the script's own notation, so a test can compare the two.
json record_of(const xpc::Message& message) {
  json out = json::object();
  const auto* dictionary = std::get_if<xpc::Dictionary>(&message);
  if (dictionary == nullptr) {
    out["not_a_dictionary"] = true;
    return out;
  }
  for (const auto& [key, value] : dictionary->entries()) {
    std::visit(
        [&, &name = key](const auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out[name] = {{"string", item}};
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out[name] = {{"int64", item}};
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            out[name] = {{"uint64", item}};
          } else if constexpr (std::is_same_v<T, bool>) {
            out[name] = {{"bool", item}};
          } else if constexpr (std::is_same_v<T, xpc::Data>) {
            out[name] = {{"data", std::string(item.begin(), item.end())}};
          } else {
            // Only the presence of a descriptor is noted: its number differs from run to run.
            out[name] = {{"fd", true}};
          }
        },
        value);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string script_path;
  std::string record_path;
  std::optional<uid_t> uid;
  // Flags come in pairs. An unknown flag is skipped with its value, and a last flag without one is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--socket") {
      socket_path = argv[i + 1];
    } else if (flag == "--script") {
      script_path = argv[i + 1];
    } else if (flag == "--record") {
      record_path = argv[i + 1];
    } else if (flag == "--uid") {
      uid = static_cast<uid_t>(std::stoul(argv[i + 1]));
    }
  }
  // Read before the change of user, so the script may be a file only the starting user can open. A
  // missing or malformed script throws here, before anything listens.
  std::ifstream script_file(script_path);
  const json script = json::parse(script_file);
  const json& replies = script.at("replies");
  // The peer's credentials are those it had when it listened.
  if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
    // The group is changed first, because a process that has given up root may no longer change
    // it.
    std::perror("fake_tun_helper: setuid");
    return 1;
  }
  auto listener = xpc::listen(socket_path);
  if (!listener) {
    std::fprintf(stderr, "fake_tun_helper: %s\n", listener.error().c_str());
    return 1;
  }
  // `continue` also runs `++served`, so a connection that ends before its request is read still
  // moves the script on by one reply.
  for (std::size_t served = 0;; ++served) {
    xpc::Fd client(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      continue;
    }
    if (!xpc::send_identity(client.get()) || !xpc::send_ready(client.get())) {
      continue;
    }
    auto request = xpc::read_message(client.get());
    if (!request) {
      continue;
    }
    {
      // Closed by the block before the delay and the reply, so a client that has its answer finds
      // the request already recorded.
      std::ofstream record(record_path, std::ios::app);
      record << record_of(*request).dump() << "\n";
    }
    // With three replies, connections 0 to 4 get replies 0, 1, 2, 2, 2.
    const json& reply = replies.at(std::min(served, replies.size() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.value("delay_ms", 0)));
    xpc::Message message;
    if (reply.contains("dictionary")) {
      xpc::Dictionary dictionary;
      for (const auto& [key, value] : reply.at("dictionary").items()) {
        dictionary.set(key, scalar_of(value));
      }
      message = std::move(dictionary);
    } else {
      // A bare reply must name its value before "delay_ms", since scalar_of reads the first member
      // and ordered_json keeps the script's order.
      message = scalar_of(reply);
    }
    (void)xpc::write_message(client.get(), message);
  }
}
