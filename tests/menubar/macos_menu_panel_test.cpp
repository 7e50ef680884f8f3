// The status-menu line exchange: the exact bytes written, what a line may and may not hold, and
// the two ends over real pipes.

#include "menubar/macos_menu_panel_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvine::macos_menu_panel::process {
namespace {

// Lower case on purpose: ids are written in lower case, and the expected lines below repeat this
// text.
const base::Uuid kCommandId = *base::Uuid::parse("6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11");
const base::Uuid kProfile = *base::Uuid::parse("0e6c7f3a-1111-4222-8333-944455556666");

// Gives most fields a value other than their default, with different numbers for the two serials,
// so a dropped or swapped field changes the encoded line. The target holds quotation marks to
// exercise escaping, and the missing profile revision must come out as null.
Controls full_controls() {
  Controls controls;
  controls.serial = 7;
  controls.action_serial = 5;
  controls.busy = "switching";
  controls.status = "系统代理 · 规则";
  controls.can_switch = true;
  controls.can_stop = true;
  controls.system_proxy = true;
  controls.tun_supported = true;
  controls.tun_hint = "需要安装辅助程序";
  controls.route = RouteRow{RouteToken{true, 3, kProfile, std::nullopt},
                            "AI 分流",
                            "已应用",
                            true,
                            false,
                            12,
                            "Proxy \"A\""};
  // An empty detail is still written as an empty string, not left out.
  controls.detail = "";
  return controls;
}

// Compares whole lines, which fixes the key order, null for absent optionals, unescaped non-ASCII
// text, escaped quotation marks and the single newline at the end.
TEST(MenuLines, WritesExactBytesInKeyOrder) {
  const Snapshot snapshot{"zh-Hans", full_controls(), Traffic{true, 1024, 2048}, std::nullopt};
  EXPECT_EQ(encode(snapshot),
            "{\"locale\":\"zh-Hans\",\"controls\":{\"serial\":7,\"action_serial\":5,"
            "\"busy\":\"switching\",\"status\":\"系统代理 · 规则\",\"can_switch\":true,"
            "\"can_start\":false,\"can_stop\":true,\"system_proxy\":true,\"tun\":false,"
            "\"tun_supported\":true,\"tun_hint\":\"需要安装辅助程序\",\"route\":{\"token\":"
            "{\"enabled\":true,\"revision\":3,\"profile\":\"0e6c7f3a-1111-4222-8333-944455556666\","
            "\"profile_revision\":null},\"label\":\"AI 分流\",\"message\":\"已应用\","
            "\"can_toggle\":true,\"active\":false,\"domains\":12,\"target\":\"Proxy \\\"A\\\"\"},"
            "\"detail\":\"\"},\"traffic\":{\"enabled\":true,\"upload\":1024,\"download\":2048},"
            "\"rejection\":null}\n");

  // The empty controls the application holds before anything is published.
  const Snapshot empty{"en", Controls{}, Traffic{},
                       Rejection{kCommandId, "配置有变化，请重新打开菜单确认。"}};
  // Default controls still write all their keys, so a reader does not have to tell a missing key
  // from a default value here.
  EXPECT_EQ(encode(empty),
            "{\"locale\":\"en\",\"controls\":{\"serial\":0,\"action_serial\":0,\"busy\":null,"
            "\"status\":\"\",\"can_switch\":false,\"can_start\":false,\"can_stop\":false,"
            "\"system_proxy\":false,\"tun\":false,\"tun_supported\":false,\"tun_hint\":\"\","
            "\"route\":null,\"detail\":\"\"},\"traffic\":{\"enabled\":false,\"upload\":0,"
            "\"download\":0},\"rejection\":{\"command\":\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\","
            "\"detail\":\"配置有变化，请重新打开菜单确认。\"}}\n");
}

TEST(MenuLines, WritesEveryEventAndActionInItsForm) {
  // The id is the last key of a command, so this tail also closes the command and the outer object
  // and ends the line.
  const std::string id = "\"id\":\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}\n";
  // Wraps an action in a command with fixed serial and id, so the cases differ in the action
  // alone.
  auto command = [&](Action action) {
    return encode(Event{event::Command{MenuCommand{std::move(action), 9, kCommandId}}});
  };
  // A value without a payload is written as a bare string, one with a payload as an object with a
  // single key. Both forms occur for events and for actions.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {encode(Event{event::Ready{}}), "\"Ready\"\n"},
      {encode(Event{event::Visible{true}}), "{\"Visible\":true}\n"},
      {command(action::SystemProxy{false}),
       "{\"Command\":{\"action\":{\"SystemProxy\":false},\"action_serial\":9," + id},
      {command(action::Tun{true}),
       "{\"Command\":{\"action\":{\"Tun\":true},\"action_serial\":9," + id},
      {command(action::Route{RouteToken{false, 4, std::nullopt, std::nullopt}}),
       "{\"Command\":{\"action\":{\"Route\":{\"enabled\":false,\"revision\":4,\"profile\":null,"
       "\"profile_revision\":null}},\"action_serial\":9," +
           id},
      {command(action::Refresh{}),
       "{\"Command\":{\"action\":\"Refresh\",\"action_serial\":9," + id},
      {command(action::Start{}), "{\"Command\":{\"action\":\"Start\",\"action_serial\":9," + id},
      {command(action::Stop{}), "{\"Command\":{\"action\":\"Stop\",\"action_serial\":9," + id},
      {command(action::OpenWindow{}),
       "{\"Command\":{\"action\":\"OpenWindow\",\"action_serial\":9," + id},
      {command(action::OpenRoute{}),
       "{\"Command\":{\"action\":\"OpenRoute\",\"action_serial\":9," + id},
      {command(action::Quit{}), "{\"Command\":{\"action\":\"Quit\",\"action_serial\":9," + id},
  };
  for (const auto& [written, expected] : cases) {
    EXPECT_EQ(written, expected);
    // Every written line reads back as itself.
    auto read = decode_event(written);
    ASSERT_TRUE(read) << written << read.error();
    // Compares the line encoded again with the first one, so a field lost in reading would show.
    EXPECT_EQ(encode(*read), written);
  }
}

TEST(MenuLines, EventLinesAcceptedAndRefused) {
  // Accepted beyond the written form: trailing whitespace, a payload-free name given as a key with
  // null, upper-case hex in the id, and unknown keys. Refused: text after the value, a missing or
  // wrong payload, two events in one object, names in another case, negative serials, repeated
  // keys and malformed ids.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\"Ready\"\n", true},
      {"\"Ready\"  \t\r\n", true},
      {"{\"Ready\":null}\n", true},
      {"{\"Visible\":false}\n", true},
      {"{\"Command\":{\"action\":{\"Start\":null},\"action_serial\":1,\"id\":"
       "\"6F1C2B1E-4D1A-4C8E-9A52-0B7A0F3D2C11\",\"extra\":[1]}}\n",
       true},
      {"\"Ready\"x\n", false},
      {"\"Ready\" \"Ready\"\n", false},
      {"\n", false},
      {"", false},
      {"\"Visible\"\n", false},
      {"\"Command\"\n", false},
      {"{\"Ready\":1}\n", false},
      {"{\"Visible\":\"true\"}\n", false},
      {"{\"Visible\":true,\"Ready\":null}\n", false},
      {"{\"Shown\":true}\n", false},
      {"\"ready\"\n", false},
      {"{}\n", false},
      {"{\"Command\":{\"action\":\"Tun\",\"action_serial\":1,\"id\":"
       "\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}\n",
       false},
      {"{\"Command\":{\"action\":{\"Quit\":true},\"action_serial\":1,\"id\":"
       "\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}\n",
       false},
      {"{\"Command\":{\"action\":\"Start\",\"action_serial\":-1,\"id\":"
       "\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}\n",
       false},
      {"{\"Command\":{\"action\":\"Start\",\"action_serial\":1,\"action_serial\":1,\"id\":"
       "\"6f1c2b1e-4d1a-4c8e-9a52-0b7a0f3d2c11\"}}\n",
       false},
      {"{\"Command\":{\"action\":\"Start\",\"action_serial\":1,\"id\":\"not-a-uuid\"}}\n", false},
  };
  for (const auto& [line, accepted] : cases) {
    EXPECT_EQ(static_cast<bool>(decode_event(line)), accepted) << line;
  }
  // Acceptance alone would not show that the value false survives, so it is checked here.
  auto visible = decode_event("{\"Visible\":false}\n");
  ASSERT_TRUE(visible);
  EXPECT_EQ(*visible, Event{event::Visible{false}});
}

TEST(MenuLines, SnapshotLinesAcceptedAndRefused) {
  const Snapshot base{"en", full_controls(), Traffic{true, 1, 2}, std::nullopt};
  const std::string whole = encode(base);
  // Edits a copy of the encoded line by its text, at the first match. The position check names the
  // fragment when the encoding no longer contains it, so a case cannot pass by leaving the line
  // unchanged.
  auto without = [&](std::string text, const std::string& key_and_value) {
    const auto at = text.find(key_and_value);
    EXPECT_NE(at, std::string::npos) << key_and_value;
    text.erase(at, key_and_value.size());
    return text;
  };
  // The first match counts here too. Searching with the opening quotation mark keeps `"serial"`
  // from matching inside `"action_serial"`.
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };

  // Removes three optional keys, each together with one neighbouring comma so that the line stays
  // valid JSON. A missing key must read the same as null.
  auto no_optional = decode_snapshot(
      without(without(without(whole, "\"busy\":\"switching\","), ",\"rejection\":null"),
              ",\"profile_revision\":null"));
  ASSERT_TRUE(no_optional) << no_optional.error();
  EXPECT_FALSE(no_optional->controls.busy);
  EXPECT_FALSE(no_optional->rejection);
  EXPECT_FALSE(no_optional->controls.route->token.profile_revision);
  EXPECT_EQ(no_optional->controls.route->token.profile, kProfile);

  // Cuts the route from its key up to the comma before the detail key. That comma is not part of
  // the text, so it is added when the route is removed.
  const std::string route = whole.substr(whole.find("\"route\":{"),
                                         whole.find(",\"detail\"") - whole.find("\"route\":{"));
  auto no_route = decode_snapshot(without(whole, route + ","));
  ASSERT_TRUE(no_route) << no_route.error();
  EXPECT_FALSE(no_route->controls.route);

  // The number 18446744073709551616 is 2^64, one more than an unsigned 64-bit serial can hold. The
  // status case makes the status an object and moves the old text to an unknown key, so the line
  // stays well formed and the type is what is wrong.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {without(whole, ",\"detail\":\"\""), "missing field `detail`"},
      {without(whole, ",\"traffic\":{\"enabled\":true,\"upload\":1,\"download\":2}"),
       "missing field `traffic`"},
      {replaced(whole, "\"revision\":3", "\"revision\":-1"), "revision"},
      {replaced(whole, "\"revision\":3", "\"revision\":2.5"), "revision"},
      {replaced(whole, "\"serial\":7", "\"serial\":18446744073709551616"), "serial"},
      {replaced(whole, "\"can_stop\":true", "\"can_stop\":\"true\""), "can_stop"},
      {replaced(whole, "\"status\":\"", "\"status\":{},\"x\":\""), "status"},
      {replaced(whole, "\"serial\":7", "\"serial\":7,\"serial\":8"), "serial"},
      {"{}\n", "{}"},
      {whole.substr(0, whole.size() - 1) + "x\n", "trailing"},
  };
  for (const auto& [line, why] : refused) {
    // The second string just labels a failure; the decoder's own error text is not compared with
    // it.
    EXPECT_FALSE(decode_snapshot(line)) << why;
  }

  auto extra =
      decode_snapshot(replaced(whole, "\"locale\":", "\"theme\":{\"a\":[1,2]},\"locale\":"));
  ASSERT_TRUE(extra) << extra.error();
  // An unknown key is skipped together with its nested value and leaves the rest of the snapshot
  // as it was.
  EXPECT_EQ(*extra, base);
}

// Holds both ends of a pipe and closes what is left when it goes out of scope. The value -1 marks
// an end that is closed or has been handed to a stream.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // The ASSERT macros return from the function and cannot be used in a constructor, so EXPECT is
    // used.
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) {
      ::close(read_end);
      // Without the reset the destructor would close the number again, and by then it could belong
      // to another open file.
      read_end = -1;
    }
  }
  void close_write() {
    if (write_end >= 0) {
      ::close(write_end);
      write_end = -1;
    }
  }
};

TEST(MenuLines, SnapshotsTravelThroughAPipeAndEndQuietly) {
  Pipe pipe;
  const Snapshot first{"en", full_controls(), Traffic{}, std::nullopt};
  const Snapshot second{"de", Controls{}, Traffic{true, 5, 6},
                        Rejection{kCommandId, "配置有变化，请重新打开菜单确认。"}};
  // Writing everything before reading works in one thread because these few short lines fit in the
  // pipe's buffer.
  ASSERT_TRUE(send(pipe.write_end, first));
  ASSERT_TRUE(send(pipe.write_end, second));
  // Five bytes forming two bad lines: an object without its required keys, and a single byte that
  // is not valid UTF-8.
  ASSERT_EQ(::write(pipe.write_end, "{}\n\xff\n", 5), 5);
  // With the last writer closed, the final read sees the end of input and does not block.
  pipe.close_write();

  std::FILE* in = ::fdopen(pipe.read_end, "r");
  ASSERT_NE(in, nullptr);
  // The stream owns the descriptor now and closes it in `fclose`, so the pipe must let go of it.
  pipe.read_end = -1;
  auto one = receive(in);
  // The result has two layers: a failed outer value is an error, and an empty inner one is the end
  // of input.
  ASSERT_TRUE(one && *one) << (one ? "end" : one.error());
  EXPECT_EQ(**one, first);
  auto two = receive(in);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, second);
  auto empty_object = receive(in);
  // A bad line is an error for that call alone; the next call goes on with the line after it.
  EXPECT_FALSE(empty_object);
  auto not_utf8 = receive(in);
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().find("UTF-8"), std::string::npos);
  auto end = receive(in);
  // The end of input is a success that holds no snapshot.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  std::fclose(in);
}

TEST(MenuLines, EventsAreFlushedAtOnceAndAGoneReaderIsAnError) {
  std::signal(SIGPIPE, SIG_IGN);  // as the application and the worker do
  Pipe pipe;
  std::FILE* out = ::fdopen(pipe.write_end, "w");
  ASSERT_NE(out, nullptr);
  // The descriptor now belongs to the stream, which closes it.
  pipe.write_end = -1;
  ASSERT_TRUE(send(out, Event{event::Visible{true}}));
  char buffer[64] = {};
  // A stream on a pipe is normally fully buffered, so without a flush inside `send` nothing would
  // have arrived and this read would block.
  const ssize_t count = ::read(pipe.read_end, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "{\"Visible\":true}\n");

  pipe.close_read();
  // With SIGPIPE ignored, writing to a pipe without a reader fails with an error, and `send` has
  // to report it.
  EXPECT_FALSE(send(out, Event{event::Ready{}}));
  std::fclose(out);

  Pipe gone;
  gone.close_read();
  // The snapshot side writes to a plain descriptor, not a stream, and must report the gone reader
  // as well.
  EXPECT_FALSE(send(gone.write_end, Snapshot{}));
}

}  // namespace
}  // namespace quorvine::macos_menu_panel::process
