// Starts a screening kernel and waits to be killed, so that a test can kill the application that
// owns it. Arguments: the application-data folder, the kernel, the profile text's file. Prints
// "<kernel pid> <screening folder>" once the kernel answers.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "openai/openai_screening.hpp"
#include "openai/screening_support.hpp"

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
  const openai_policy::ScreeningServices services =
      openai_policy::screening_test::direct_services(app_data, kernel);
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
