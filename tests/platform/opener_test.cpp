/*
 * Checks which links open_url passes on and in what form, without opening anything real. Calls
 * that get through end in the fixture's script, which appends to a file in the temporary folder,
 * and the test reads that file back after the calls.
 */
#include "platform/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvine::platform {
namespace {

// A stand-in xdg-open first on PATH that records what it was asked to open.
class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    const auto script = dir_.path() / "xdg-open";
    // Each argument goes on a line of its own and >> keeps the earlier ones, so the log shows the
    // calls in order.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log().string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~OpenerTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::filesystem::path log() const { return dir_.path() / "opened"; }
  std::string opened() const {
    std::ifstream in(log());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(OpenerTest, OpensWebMailAndTelephoneLinksOnly) {
  for (const char* url : {"https://example.com/release?x=1", "http://example.com/a b",
                          "mailto:user@example.com", "tel:+861234"}) {
    EXPECT_TRUE(open_url(url).ok()) << url;
  }
  // The space in "a b" arrives as %20; the other links arrive unchanged.
  EXPECT_EQ(opened(),
            "https://example.com/release?x=1\nhttp://example.com/a%20b\nmailto:user@example.com\n"
            "tel:+861234\n");
  // The third begins with a dash, which a command would take for an option.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x https://a/", ""}) {
    EXPECT_FALSE(open_url(url).ok()) << url;
  }
  EXPECT_EQ(opened().find("passwd"), std::string::npos);
}

}  // namespace
}  // namespace quorvine::platform
