// Kernel output through the reader (read, cut, decode, classify, mask, ring) against a bare read
// of the same bytes from a pipe. Compare the two rows' items_per_second (CPU time of the reading
// thread) and their real times.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "kernel/runtime_log.hpp"
#include "store/known_secrets.hpp"

namespace {

using quorvine::base::process::Fd;

constexpr int kLines = 20000;

// Kernel-like lines: traffic, a warning with a subscription URL, an error with a UUID.
std::string sample_output() {
  std::string out;
  for (int i = 0; i < kLines; ++i) {
    switch (i % 4) {
      case 0:
        out +=
            "time=\"2024-05-06T07:08:09Z\" level=info msg=\"[TCP] 127.0.0.1:5000 --> "
            "example.com:443 match DomainSuffix(example.com) using Proxy[node-1]\"\n";
        break;
      case 1:
        out +=
            "time=\"2024-05-06T07:08:09Z\" level=warning msg=\"fetch "
            "https://sub.example.com/api?token=abcdef&flag=1 timed out\"\n";
        break;
      case 2:
        out +=
            "time=\"2024-05-06T07:08:09Z\" level=error msg=\"node "
            "123e4567-e89b-12d3-a456-426614174000 dial: connection refused\"\n";
        break;
      default:
        out += "time=\"2024-05-06T07:08:09Z\" level=debug msg=\"dns cache hit\"\n";
        break;
    }
  }
  return out;
}

// A pipe whose write end a thread fills with `bytes`, then closes.
Fd feed(const std::string& bytes, std::thread& writer) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::abort();
  }
  writer = std::thread([bytes_ptr = &bytes, write_end = ends[1]] {
    std::size_t done = 0;
    while (done < bytes_ptr->size()) {
      const ssize_t put = ::write(write_end, bytes_ptr->data() + done, bytes_ptr->size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    ::close(write_end);
  });
  return Fd(ends[0]);
}

void BM_KernelOutputThroughReader(benchmark::State& state) {
  const std::string bytes = sample_output();
  // As in the application, a controller secret is known and looked for in every line.
  quorvine::known_secrets::set_controller_secret(
      "Qm7vX2kP9tR4wZ8nB3cY6hL1dF5jS0aG2eK7uN4pV9xT3rW8");
  for (auto _ : state) {
    std::thread writer;
    auto ring = std::make_shared<quorvine::runtime::LogRing>();
    quorvine::runtime::drain_log_stream(ring, "stdout", feed(bytes, writer));
    writer.join();
    benchmark::DoNotOptimize(ring->size());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  quorvine::known_secrets::clear_for_test();
}
BENCHMARK(BM_KernelOutputThroughReader)->Unit(benchmark::kMillisecond);

void BM_KernelOutputBarePipeRead(benchmark::State& state) {
  const std::string bytes = sample_output();
  for (auto _ : state) {
    std::thread writer;
    const Fd read_end = feed(bytes, writer);
    std::array<char, 8192> buffer{};
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
      if (got <= 0) {
        break;
      }
      total += static_cast<std::size_t>(got);
    }
    writer.join();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_KernelOutputBarePipeRead)->Unit(benchmark::kMillisecond);

// Redaction of one longest line (16 KiB) made of a repeated hostile piece: every shape costs
// time linear in the line, never a scan per candidate.
void BM_RedactHostileLine(benchmark::State& state) {
  static const std::array<std::string, 9> kPieces = {"http://", "a://",          "http://x@",
                                                     "token=",  "\"password\":", "12345678-",
                                                     "a_token", "'secret':'",    "password='"};
  const std::string& piece = kPieces[static_cast<std::size_t>(state.range(0))];
  std::string line;
  while (line.size() + piece.size() <= quorvine::runtime::kMaxLineBytes) {
    line += piece;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvine::runtime::redact(line));
  }
  state.SetLabel(piece);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_RedactHostileLine)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace
