// libFuzzer target for the XPC frame decoder: any bytes, with up to two descriptors attached,
// must either be refused or decode into a message that encodes back to the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/xpc.hpp"

namespace xpc = quorvine::platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<xpc::Fd> fds;
  for (int i = 0; i < data[0] % 3; ++i) {
    fds.emplace_back(::dup(null_device));
  }
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  auto message = xpc::decode(body, fds);
  if (!message) {
    return 0;
  }
  std::vector<int> borrowed;
  auto encoded = xpc::encode(*message, borrowed);
  if (!encoded || encoded->size() != body.size() ||
      !std::equal(body.begin(), body.end(), encoded->begin(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    std::abort();
  }
  return 0;
}
