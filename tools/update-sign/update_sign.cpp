// quorvine-update-sign --key <secret key file> [--legacy] [--comment <text>] <file>: prints the
// file's minisign signature (prehashed unless --legacy), as a release manifest carries it.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "update/minisign.hpp"

// Exit status 2 means bad usage and 1 means a key or input file failure; the signature goes to
// stdout and errors to stderr, so output can be redirected straight to a file.
int main(int argc, char** argv) {
  std::string key_file;
  std::string comment = "quorvine update package";
  std::string path;
  bool prehashed = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The bound check keeps argv[++i] in range, and the increment consumes the value so the loop
    // doesn't read it again as the path.
    if (arg == "--key" && i + 1 < argc) {
      key_file = argv[++i];
    } else if (arg == "--comment" && i + 1 < argc) {
      comment = argv[++i];
    } else if (arg == "--legacy") {
      prehashed = false;
    } else {
      path = arg;
    }
  }
  if (key_file.empty() || path.empty()) {
    std::cerr << "usage: quorvine-update-sign --key <secret key file> [--legacy] "
                 "[--comment <text>] <file>\n";
    return 2;
  }
  std::ifstream key_in(key_file);
  // The extra parentheses stop this from parsing as a function declaration.
  std::string key_text((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  auto pair = quorvine::minisign::KeyPair::from_secret_key_text(key_text);
  if (!pair.ok()) {
    std::cerr << "quorvine-update-sign: " << pair.error() << "\n";
    return 1;
  }
  // Binary mode matters because newline translation on Windows would change the bytes being
  // signed.
  std::ifstream file_in(path, std::ios::binary);
  if (!file_in) {
    std::cerr << "quorvine-update-sign: cannot read " << path << "\n";
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(file_in)),
                          std::istreambuf_iterator<char>());
  // Nothing is appended, so stdout holds exactly the text sign returns.
  std::cout << pair->sign(bytes, comment, prehashed);
  return 0;
}
