// Starts a screening kernel and waits to be killed, so that a test can kill the application that
// owns it. Arguments: the application-data folder, the kernel, the profile text's file. Prints
// "<kernel pid> <screening folder>" once the kernel answers.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/runtime_process.hpp"
#include "openai/openai_screening.hpp"

int main(int argc, char** argv) {
  using namespace quorvine;
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fprintf(stderr, "usage: screening_host APP_DATA KERNEL SOURCE\n");
    return 2;
  }
  const fs::path app_data = argv[1];
  const fs::path kernel = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream source;
  source << in.rdbuf();
  auto candidates = openai_policy::extract_candidates(source.str());
  if (!candidates) {
    std::fprintf(stderr, "%s\n", candidates.error().display().c_str());
    return 1;
  }
  const openai_policy::ScreeningServices services{
      .app_data_dir = [&]() -> Result<fs::path> { return app_data; },
      .kernel_binary = [&]() -> std::optional<fs::path> { return kernel; },
      .validate = [](const fs::path& binary, const fs::path& folder, const fs::path& file) {
        return runtime::validate_file_cancellable(binary, folder, file, nullptr);
      },
      .spawn = [](base::process::Command command) -> Result<base::process::Child> {
        auto child = base::process::spawn(std::move(command));
        if (!child) {
          return fail(AppError::runtime(child.error().message()));
        }
        return std::move(child).value();
      },
      .ready_limit = openai_policy::kControllerReadyLimit,
  };
  auto core = openai_policy::BenchmarkCore::start(services, source.str(), *candidates);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().display().c_str());
    return 1;
  }
  std::printf("%d %s\n", static_cast<int>(core->pid()), core->folder().c_str());
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
