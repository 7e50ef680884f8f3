#pragma once
// Another user's program that takes 127.0.0.1:<port> as soon as it is free and answers every
// request with `{}`, telling on each connection what it was asked: "asked <Authorization>" for a
// request head, "silent" for a connection that sent none. Run as `uid` (root runs the test).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.hpp"
#include "support/captured.hpp"

namespace quorvine::test {

class PortSquatter {
 public:
  PortSquatter(uid_t uid, gid_t gid, std::uint16_t port) {
    auto out = base::process::anonymous_temp_file();
    if (!out) {
      return;
    }
    auto reader = out->duplicate();
    if (!reader) {
      return;
    }
    reader_ = std::move(*reader);
    base::process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(gid),
                    "--clear-groups",
                    "--",
                    "/usr/bin/python3",
                    "-c",
                    std::string(kScript),
                    std::to_string(port)};
    command.out = base::process::Output::file(std::move(*out));
    auto child = base::process::spawn(std::move(command));
    if (child) {
      child_ = std::move(*child);
    }
  }
  ~PortSquatter() {
    if (child_) {
      (void)child_->kill_and_reap();
    }
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  // What it told so far, one line each.
  std::string said() const { return child_ ? read_back(reader_) : std::string(); }

  // Whether it has told `line` within `limit`: "binding" once it tries the port every
  // millisecond, "listening" once it holds it.
  bool told(std::string_view line, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const std::string wanted = std::string(line) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (said().find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !child_) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static constexpr std::string_view kScript = R"(
import socket, sys, time
port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
deadline = time.monotonic() + 60
print("binding", flush=True)
while True:
    try:
        listener.bind(("127.0.0.1", port))
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.001)
listener.listen(16)
print("listening", flush=True)
while True:
    connection, _ = listener.accept()
    connection.settimeout(2)
    asked = b""
    try:
        while b"\r\n\r\n" not in asked:
            part = connection.recv(4096)
            if not part:
                break
            asked += part
    except OSError:
        pass
    if b"\r\n\r\n" not in asked:
        print("silent", flush=True)
        connection.close()
        continue
    authorization = ""
    for line in asked.decode(errors="replace").split("\r\n"):
        if line.lower().startswith("authorization:"):
            authorization = line.split(":", 1)[1].strip()
    print("asked " + authorization, flush=True)
    try:
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
    except OSError:
        pass
    connection.close()
)";

  base::process::Fd reader_;
  std::optional<base::process::Child> child_;
};

}  // namespace quorvine::test
