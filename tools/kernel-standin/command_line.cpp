/*
 * Turns program arguments and environment variables into a CommandLine, or into one error text.
 * The table of known flags decides both how each argument is read and what the usage text lists.
 * Values are gathered by flag name in two maps, with environment values put in first, and only
 * after the whole scan are they turned into fields, so the order of different flags does not
 * matter. Paths come out absolute, resolved against the working directory the caller passes in.
 */
#include "command_line.hpp"

#include <functional>
#include <map>
#include <optional>

#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

enum class FlagKind { Bool, String, Int };

struct FlagInfo {
  FlagKind kind;
  std::string_view help;
};

// The transparent comparator lets the parser look up a string_view without building a string. The
// map's sorted order is also the order of the flags in the usage text.
const std::map<std::string, FlagInfo, std::less<>>& known_flags() {
  static const std::map<std::string, FlagInfo, std::less<>> kFlags = {
      {"d", {FlagKind::String, "set configuration directory"}},
      {"f", {FlagKind::String, "configuration file"}},
      {"config", {FlagKind::String, "base64-encoded configuration"}},
      {"t", {FlagKind::Bool, "test configuration and exit"}},
      {"v", {FlagKind::Bool, "show current version of mihomo"}},
      {"m", {FlagKind::Bool, "set geodata mode"}},
      {"h", {FlagKind::Bool, "show this help"}},
      {"help", {FlagKind::Bool, "show this help"}},
      {"ext-ctl", {FlagKind::String, "override external controller address"}},
      {"ext-ctl-tls", {FlagKind::String, "override external controller tls address"}},
      {"ext-ctl-unix", {FlagKind::String, "override external controller unix address"}},
      {"ext-ctl-pipe", {FlagKind::String, "override external controller pipe address"}},
      {"ext-ctl-routing-mark", {FlagKind::Int, "override external controller routing mark"}},
      {"ext-ui", {FlagKind::String, "override external ui directory"}},
      {"secret", {FlagKind::String, "override secret for RESTful API"}},
      {"post-up", {FlagKind::String, "set post-up script"}},
      {"post-down", {FlagKind::String, "set post-down script"}},
      {"age-secret-key", {FlagKind::String, "set age secret key"}},
  };
  return kFlags;
}

std::optional<bool> parse_go_bool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return std::nullopt;
}

// Purely textual: with cwd /work, "../etc/a.yaml" becomes /etc/a.yaml whether or not the file
// exists.
std::filesystem::path absolute_from(const std::filesystem::path& cwd, const std::string& path) {
  const std::filesystem::path given(path);
  return (given.is_absolute() ? given : cwd / given).lexically_normal();
}

std::string env_or_empty(const EnvironmentLookup& getenv, const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

base::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args,
                                                          const EnvironmentLookup& getenv,
                                                          const std::filesystem::path& cwd) {
  // Environment values go in first so that a flag overwrites them. A variable that is unset and
  // one that is empty look the same from here on, and "-secret=" on the command line clears a
  // value that came from the environment.
  std::map<std::string, std::string, std::less<>> strings = {
      {"d", env_or_empty(getenv, "CLASH_HOME_DIR")},
      {"f", env_or_empty(getenv, "CLASH_CONFIG_FILE")},
      {"config", env_or_empty(getenv, "CLASH_CONFIG_STRING")},
      {"ext-ctl", env_or_empty(getenv, "CLASH_OVERRIDE_EXTERNAL_CONTROLLER")},
      {"secret", env_or_empty(getenv, "CLASH_OVERRIDE_SECRET")},
  };
  std::map<std::string, bool, std::less<>> bools;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag, so it ends the scan too.
    if (arg.size() < 2 || arg.front() != '-') {
      break;  // first non-flag argument ends the flags
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--" terminates the flags
      }
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    // Catches "---x" and "-=x", where no flag name follows the dashes.
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return base::fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> inline_value;
    // Only the first '=' splits, so "-secret=a=b" gives the value "a=b".
    if (const auto equals = body.find('='); equals != std::string_view::npos) {
      inline_value = body.substr(equals + 1);
      body = body.substr(0, equals);
    }
    const auto settings = known_flags().find(body);
    if (settings == known_flags().end()) {
      return base::fail("flag provided but not defined: -" + std::string(body));
    }
    const std::string name(body);
    // A Bool flag never takes the next argument. "-t false" therefore sets t to true, and "false"
    // then ends the scan as the first non-flag argument; turning it off needs "-t=false".
    if (settings->second.kind == FlagKind::Bool) {
      bool value = true;
      if (inline_value) {
        const auto parsed = parse_go_bool(*inline_value);
        if (!parsed) {
          return base::fail("invalid boolean value \"" + std::string(*inline_value) + "\" for -" +
                            name + ": parse error");
        }
        value = *parsed;
      }
      bools[name] = value;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, which is what lets "-f -" deliver "-"
      // as the value. The increment keeps the loop from reading it again as a flag.
      value = args[++i];
    } else {
      return base::fail("flag needs an argument: -" + name);
    }
    if (settings->second.kind == FlagKind::Int && !parse_integer(value)) {
      return base::fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    strings[name] = value;
  }

  CommandLine line;
  line.show_version = bools["v"];
  line.test = bools["t"];
  line.help = bools["h"] || bools["help"];
  // home_dir has to be settled before config_file, which falls back to config.yaml inside it. With
  // HOME=/home/u and no -d, it is /home/u/.config/mihomo; without HOME, the working directory
  // takes the place of /home/u.
  if (!strings["d"].empty()) {
    line.home_dir = absolute_from(cwd, strings["d"]);
  } else {
    const std::string home = env_or_empty(getenv, "HOME");
    line.home_dir =
        absolute_from(cwd, home.empty() ? std::string(".") : home) / ".config" / "mihomo";
  }
  if (strings["f"] == "-") {
    line.config_from_stdin = true;
    line.config_file = line.home_dir / "config.yaml";
  } else if (!strings["f"].empty()) {
    line.config_file = absolute_from(cwd, strings["f"]);
  } else {
    line.config_file = line.home_dir / "config.yaml";
  }
  line.config_base64 = strings["config"];
  line.external_controller_override = strings["ext-ctl"];
  line.secret_override = strings["secret"];
  return line;
}

std::string usage_text(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, settings] : known_flags()) {
    text += "  -" + name;
    if (settings.kind == FlagKind::String) {
      text += " string";
    } else if (settings.kind == FlagKind::Int) {
      text += " int";
    }
    text += "\n    \t" + std::string(settings.help) + "\n";
  }
  text += "\nThis program is a stand-in for the Mihomo kernel, for tests on loopback.\n";
  text += fault_help_text();
  return text;
}

}  // namespace quorvine::kernel_standin
