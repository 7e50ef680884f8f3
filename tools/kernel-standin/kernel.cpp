#include "kernel.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <thread>

#include "config_source.hpp"
#include "log.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr std::string_view kDefaultVersion = "v1.19.30";
constexpr std::size_t kLongLineBytes = 100 * 1024;
constexpr std::int64_t kMaxPort = 65535;

// Reads the number as 64 bits so the range test comes before the narrowing: 70000 is refused here,
// where a plain cast would turn it into 4464. Strings and floating-point values are refused too,
// while 0 passes and later means "no listener" to `restart_mixed`.
std::optional<std::uint16_t> json_port(const nlohmann::json& value) {
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  const auto port = value.get<std::int64_t>();
  if (port < 0 || port > kMaxPort) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// Applies the `tun` part of a PATCH body; false when a value has the wrong type.
bool patch_tun(const nlohmann::json& tun, TunSettings& target) {
  if (!tun.is_object()) {
    return false;
  }
  // `enable` is a plain boolean in the kernel: leaving it out (or null) turns TUN off, and any
  // other type fails the body's decoding.
  if (tun.contains("enable") && !tun["enable"].is_null() && !tun["enable"].is_boolean()) {
    return false;
  }
  target.enable = tun.contains("enable") && tun["enable"].is_boolean() && tun["enable"].get<bool>();
  if (tun.contains("stack")) {
    // A value that is not a string becomes the empty string, which matches none of the three
    // names, so a wrong type and an unknown name fail in the same test.
    const std::string lower =
        tun["stack"].is_string() ? ascii_lower(tun["stack"].get<std::string>()) : std::string();
    if (lower != "gvisor" && lower != "system" && lower != "mixed") {
      return false;
    }
    // Input case is ignored but one spelling is stored: "GVISOR" ends up as "gVisor". Only "mixed"
    // can reach the last branch.
    target.stack = lower == "gvisor" ? "gVisor" : lower == "system" ? "System" : "Mixed";
  }
  if (tun.contains("device")) {
    if (!tun["device"].is_string()) {
      return false;
    }
    target.device = tun["device"].get<std::string>();
  }
  // Unlike `enable`, a key left out here keeps the field's current value, and null counts as a
  // wrong type.
  for (const auto& [key, field] : std::vector<std::pair<const char*, bool*>>{
           {"auto-route", &target.auto_route},
           {"auto-detect-interface", &target.auto_detect_interface},
           {"strict-route", &target.strict_route}}) {
    if (tun.contains(key)) {
      if (!tun[key].is_boolean()) {
        return false;
      }
      *field = tun[key].get<bool>();
    }
  }
  for (const auto& [key, field] : std::vector<std::pair<const char*, int*>>{
           {"file-descriptor", &target.file_descriptor}, {"mtu", &target.mtu}}) {
    if (tun.contains(key)) {
      if (!tun[key].is_number_integer()) {
        return false;
      }
      *field = tun[key].get<int>();
    }
  }
  if (tun.contains("dns-hijack")) {
    if (!tun["dns-hijack"].is_array()) {
      return false;
    }
    // The list is replaced, not extended, so an empty array clears it. A bad entry can leave
    // `target` half filled, which has no effect because `patch_configs` passes a copy that it
    // drops on failure.
    target.dns_hijack.clear();
    for (const auto& entry : tun["dns-hijack"]) {
      if (!entry.is_string()) {
        return false;
      }
      target.dns_hijack.push_back(entry.get<std::string>());
    }
  }
  return true;
}

// Ends the process by the configured signal, or by an exit status when no signal is set.
[[noreturn]] void crash(const Faults& faults) {
  if (faults.crash_signal) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // a deliberate crash leaves no core file behind
    ::signal(*faults.crash_signal, SIG_DFL);
    // Signals are blocked in every thread, and a new thread inherits that mask. Without unblocking
    // it here, a blocked signal would stay pending after `raise` and the process would live on.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, *faults.crash_signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(*faults.crash_signal);
  }
  // Also reached when the raised signal does not end the process, such as one whose default action
  // is to be ignored. `_Exit` skips static destructors and exit handlers, so nothing is shut down
  // in order.
  logger().log(Level::Fatal, "stand-in crash fault: exiting with status " +
                                 std::to_string(faults.crash_exit_code));
  std::_Exit(faults.crash_exit_code);
}

}  // namespace

void print_noisy_log_lines() {
  Logger& log = logger();
  log.info(
      "[Provider] sub1 fetching "
      "https://sub.example.com/api/v1/client/subscribe?token=8c2d5e0f9a1b4c3d"
      "&flag=meta");
  log.warning(
      "[Node] vless uuid 3f1e2d4c-5b6a-4789-8abc-def012345678 password=hunter2 secret: s3cr3t");
  // Uses the raw writer because `quote` would turn the invalid bytes into escapes. This way they
  // reach stdout as they are, whatever the threshold, and subscribers do not see the line.
  log.write_raw_line(format_log_line(base::now_utc(), Level::Error, "node name ") +
                     "\xff\xfe broken \xc3\x28 utf-8");
  log.info("long line " + std::string(kLongLineBytes, 'x'));
}

Kernel::Kernel(CommandLine line, Faults faults, ParseOptions options)
    : line_(std::move(line)),
      faults_(std::move(faults)),
      options_(std::move(options)),
      mixed_(*this) {}

Kernel::~Kernel() {
  // The controller goes first because its requests can reach `restart_mixed`, which would open the
  // mixed listener again. It is null when no address was configured.
  if (controller_) {
    controller_->stop();
  }
  mixed_.stop();
}

// The returned pointer keeps its engine alive even if a swap happens meanwhile. Two calls may give
// two different engines, so take it once for work that must see a single configuration.
std::shared_ptr<Engine> Kernel::engine() const {
  std::lock_guard lock(engine_mutex_);
  return engine_;
}

Mode Kernel::mode() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.mode;
}

std::string Kernel::version() const {
  return faults_.version_text.value_or(std::string(kDefaultVersion));
}

// Checks that a TUN descriptor handed in from outside is open; zero and negative numbers count as
// none given. With `fatal`, used at start, a bad one ends the process with status 1; on a reload
// or PATCH it is only logged and the settings still take effect.
void Kernel::check_tun(const TunSettings& tun, bool fatal) {
  if (!tun.enable || tun.file_descriptor <= 0) {
    return;
  }
  struct stat info {};
  // `fstat` serves only to learn whether the descriptor is open; what it fills in is not used.
  if (::fstat(tun.file_descriptor, &info) == 0) {
    return;
  }
  const std::string message = "Start TUN listening error: file-descriptor " +
                              std::to_string(tun.file_descriptor) + ": bad file descriptor";
  if (fatal) {
    logger().log(Level::Fatal, message);
    std::_Exit(1);
  }
  logger().error(message);
}

// Closes the old listener before binding, since the new port may be the same one. Port 0 leaves
// the listener closed, and so does a failed bind, which is logged but not reported to the caller.
void Kernel::restart_mixed(std::uint16_t port) {
  mixed_.stop();
  if (port == 0) {
    return;
  }
  auto bound = mixed_.start(port);
  if (!bound) {
    logger().error("Start Mixed(http+socks) server error: " + bound.error().message);
    return;
  }
  logger().info("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(*bound));
}

// Hands state from the running engine to `next`, publishes `next`, then stops the old one. Apart
// from the first call in `run`, callers hold `reload_mutex_`, so `engine_` cannot change between
// the two locked sections. Choices and subscription data are carried over before publishing, so no
// reader gets an engine that still lacks them.
void Kernel::swap_engine(std::shared_ptr<Engine> next, bool keep_choices) {
  std::shared_ptr<Engine> previous;
  {
    std::lock_guard lock(engine_mutex_);
    previous = engine_;
  }
  if (previous) {
    if (keep_choices) {
      next->adopt_choices(*previous);
    }
    for (const ProxyProviderConfig& settings : next->config().proxy_providers) {
      const LoadedProxyProvider* old = previous->proxy_provider(settings.name);
      // The name alone is not enough: a provider whose URL changed points at another subscription,
      // so the old data is not carried over.
      if (old != nullptr && old->subscription && old->settings.url == settings.url) {
        next->keep_subscription(settings.name, *old->subscription);
      }
    }
  }
  next->start_health_checks();
  {
    std::lock_guard lock(engine_mutex_);
    engine_ = next;
  }
  // Stopped only once `engine()` hands out the new one. Threads that fetched the old pointer
  // earlier still hold a live object.
  if (previous) {
    previous->stop();
  }
}

void Kernel::apply(Config config, bool force) {
  check_tun(config.general.tun, false);
  logger().set_threshold(config.general.log_level);
  // `config` is moved into `Engine::build` below, so the values needed during or after that call
  // are copied out first.
  const bool keep_choices = config.general.store_selected;
  const std::uint16_t mixed_port = config.general.mixed_port;
  {
    std::lock_guard lock(settings_mutex_);
    const std::string controller = settings_.external_controller;
    const std::string secret = settings_.secret;
    const General previous = settings_;
    settings_ = config.general;
    // The controller's address and secret never change after start.
    settings_.external_controller = controller;
    settings_.secret = secret;
    // Without `force` the listeners stay as they are, so the settings must keep their ports too.
    // If 7890 is in use and the new text says 7891, the settings go on saying 7890.
    if (!force) {
      settings_.port = previous.port;
      settings_.socks_port = previous.socks_port;
      settings_.redir_port = previous.redir_port;
      settings_.tproxy_port = previous.tproxy_port;
      settings_.mixed_port = previous.mixed_port;
    }
  }
  swap_engine(Engine::build(std::move(config), EngineOptions{faults_.allow_remote}), keep_choices);
  if (force) {
    restart_mixed(mixed_port);
  }
}

// Returns nothing on success and the error text on failure. A non-empty `payload` wins over
// `path`, and `path` wins over the file given at start. Nothing is applied until the text has
// parsed, so a bad configuration leaves the running one untouched.
std::optional<std::string> Kernel::reload(const std::string& path, const std::string& payload,
                                          bool force) {
  std::lock_guard lock(reload_mutex_);
  std::string text = payload;
  if (payload.empty()) {
    std::filesystem::path file = line_.config_file;
    if (!path.empty()) {
      file = path;
      if (!file.is_absolute()) {
        return std::string("path is not a absolute path");
      }
      if (auto safe = resolve_safe_path(path, options_); !safe) {
        return safe.error();
      }
      // The overload with an error code does not throw; a path whose status cannot be read is
      // reported as missing.
      std::error_code error;
      if (!std::filesystem::exists(file, error)) {
        return "stat " + path + ": no such file or directory";
      }
    }
    auto read = read_text_file(file);
    if (!read) {
      return read.error();
    }
    text = std::move(*read);
  }
  auto config = parse_config(text, options_);
  if (!config) {
    return config.error();
  }
  apply(std::move(*config), force);
  {
    // Done last, so `reloads_` counts only reloads that were applied. The first load in `run` is
    // not among them.
    std::lock_guard settings_lock(settings_mutex_);
    applied_text_ = std::move(text);
    ++reloads_;
  }
  return std::nullopt;
}

// Changes settings all or nothing: edits go into the copy `next`, and the first bad value returns
// false before anything is published. Holding `reload_mutex_` throughout keeps another writer from
// changing `settings_` between the copy and the store. The engine is not rebuilt, and unknown keys
// are ignored.
bool Kernel::patch_configs(const nlohmann::json& body) {
  std::lock_guard lock(reload_mutex_);
  General next;
  {
    std::lock_guard settings_lock(settings_mutex_);
    next = settings_;
  }
  // True means "absent or taken over", so a missing key keeps the current value; false means a
  // wrong type, null included.
  const auto boolean = [&](const char* key, bool& target) {
    if (!body.contains(key)) {
      return true;
    }
    if (!body[key].is_boolean()) {
      return false;
    }
    target = body[key].get<bool>();
    return true;
  };
  const auto text = [&](const nlohmann::json& object, const char* key, std::string& target) {
    if (!object.contains(key)) {
      return true;
    }
    if (!object[key].is_string()) {
      return false;
    }
    target = object[key].get<std::string>();
    return true;
  };
  // Kept apart from `next.mixed_port` to tell "not in the body" from 0: the first leaves the
  // listener alone, the second closes it.
  std::optional<std::uint16_t> mixed_port;
  for (const auto& [key, target] :
       std::vector<std::pair<const char*, std::uint16_t*>>{{"port", &next.port},
                                                           {"socks-port", &next.socks_port},
                                                           {"redir-port", &next.redir_port},
                                                           {"tproxy-port", &next.tproxy_port},
                                                           {"mixed-port", &next.mixed_port}}) {
    if (!body.contains(key)) {
      continue;
    }
    const auto port = json_port(body[key]);
    if (!port) {
      return false;
    }
    *target = *port;
    // `key` is a plain `const char*`, so without the `string_view` this would compare addresses
    // and not text.
    if (std::string_view(key) == "mixed-port") {
      mixed_port = *port;
    }
  }
  if (!boolean("allow-lan", next.allow_lan) || !boolean("ipv6", next.ipv6) ||
      !boolean("sniffing", next.sniffing) || !boolean("tcp-concurrent", next.tcp_concurrent) ||
      !text(body, "bind-address", next.bind_address) ||
      !text(body, "interface-name", next.interface_name)) {
    return false;
  }
  if (body.contains("mode")) {
    const auto mode =
        body["mode"].is_string() ? parse_mode(body["mode"].get<std::string>()) : std::nullopt;
    if (!mode) {
      return false;
    }
    next.mode = *mode;
  }
  // Accepts what `parse_level` knows, so "silent" works while "fatal" is refused.
  if (body.contains("log-level")) {
    const auto level = body["log-level"].is_string()
                           ? parse_level(body["log-level"].get<std::string>())
                           : std::nullopt;
    if (!level) {
      return false;
    }
    next.log_level = *level;
  }
  if (body.contains("tun")) {
    if (!patch_tun(body["tun"], next.tun)) {
      return false;
    }
    check_tun(next.tun, false);
  }
  // All values have been checked by now, so steps with an outside effect can begin.
  logger().set_threshold(next.log_level);
  {
    std::lock_guard settings_lock(settings_mutex_);
    settings_ = next;
    ++patches_;
  }
  if (mixed_port) {
    restart_mixed(*mixed_port);
  }
  return true;
}

// Three outcomes: nothing for an unknown name, an error text when the download failed, and an
// empty string for success. This differs from `reload`, where nothing means success.
std::optional<std::string> Kernel::update_proxy_provider(const std::string& name) {
  std::lock_guard lock(reload_mutex_);
  // `provider` points into this engine and the download runs through it, so the pointer must be
  // held until the end.
  const std::shared_ptr<Engine> current = engine();
  const LoadedProxyProvider* provider = current->proxy_provider(name);
  if (provider == nullptr) {
    return std::nullopt;
  }
  std::optional<SubscriptionInfo> subscription;
  // Other vehicles have nothing to download and go straight to the rebuild. A failed download
  // returns before that, leaving the running engine in place.
  if (provider->settings.vehicle == "http") {
    const Downloader downloader = [&current](const std::string& url) {
      return current->download(url);
    };
    LoadedProxyProvider fetched = load_proxy_provider(provider->settings, downloader, true);
    if (!fetched.error.empty()) {
      return fetched.error;
    }
    subscription = fetched.subscription;
  }
  auto next = Engine::build(current->config(), EngineOptions{faults_.allow_remote});
  if (subscription) {
    next->keep_subscription(name, *subscription);
  }
  swap_engine(std::move(next), true);
  return std::string();
}

nlohmann::json Kernel::configs_json() const {
  std::lock_guard lock(settings_mutex_);
  const General& general = settings_;
  const TunSettings& tun = general.tun;
  // The mixed port is asked of the listener itself, while the other ports come from the settings.
  // An empty `dns-hijack` list is shown as null, and entries with constant values do not follow
  // the configuration.
  return {{"port", general.port},
          {"socks-port", general.socks_port},
          {"redir-port", general.redir_port},
          {"tproxy-port", general.tproxy_port},
          {"mixed-port", mixed_.port()},
          {"tun",
           {{"enable", tun.enable},
            {"device", tun.device},
            {"stack", tun.stack},
            {"dns-hijack",
             tun.dns_hijack.empty() ? nlohmann::json(nullptr) : nlohmann::json(tun.dns_hijack)},
            {"auto-route", tun.auto_route},
            {"auto-detect-interface", tun.auto_detect_interface},
            {"strict-route", tun.strict_route},
            {"file-descriptor", tun.file_descriptor},
            {"mtu", tun.mtu}}},
          {"tuic-server",
           {{"enable", false}, {"listen", ""}, {"certificate", ""}, {"private-key", ""}}},
          {"ss-config", ""},
          {"vmess-config", ""},
          {"authentication", nlohmann::json::array()},
          {"skip-auth-prefixes", {"127.0.0.1/8", "::1/128"}},
          {"lan-allowed-ips", {"0.0.0.0/0", "::/0"}},
          {"lan-disallowed-ips", nullptr},
          {"allow-lan", general.allow_lan},
          {"bind-address", general.bind_address},
          {"inbound-tfo", false},
          {"inbound-mptcp", false},
          {"mode", mode_name(general.mode)},
          {"unified-delay", general.unified_delay},
          {"log-level", level_name(general.log_level)},
          {"ipv6", general.ipv6},
          {"interface-name", general.interface_name},
          {"routing-mark", general.routing_mark},
          {"geo-auto-update", false},
          {"geo-update-interval", 24},
          {"geodata-mode", false},
          {"geodata-loader", "memconservative"},
          {"tcp-concurrent", general.tcp_concurrent},
          {"find-process-mode", general.find_process_mode},
          {"sniffing", general.sniffing},
          {"global-client-fingerprint", ""},
          {"global-ua", general.global_ua},
          {"etag-support", true},
          {"keep-alive-idle", 0},
          {"keep-alive-interval", 0},
          {"disable-keep-alive", false}};
}

// Lists the top-level keys of the applied text: "mode: rule" followed by a "dns" block gives
// ["mode", "dns"]. One lock covers text and counters, so they belong to the same moment.
nlohmann::json Kernel::applied_config() const {
  std::lock_guard lock(settings_mutex_);
  nlohmann::json keys = nlohmann::json::array();
  try {
    const YAML::Node root = YAML::Load(applied_text_);
    if (root.IsMap()) {
      for (const auto& entry : root) {
        keys.push_back(entry.first.Scalar());
      }
    }
  } catch (const YAML::Exception&) {
    // The text was parsed once already; a text that cannot be read again shows no keys.
  }
  return {{"text", applied_text_}, {"keys", keys}, {"reloads", reloads_}, {"patches", patches_}};
}

void Kernel::start_controller() {
  std::string address;
  std::string secret;
  {
    // The lock is released before the controller starts, because answering a request such as
    // `configs_json` takes it again.
    std::lock_guard lock(settings_mutex_);
    address = settings_.external_controller;
    secret = settings_.secret;
  }
  if (address.empty()) {
    return;
  }
  controller_ = std::make_unique<Controller>(*this, faults_, secret);
  auto bound = controller_->start(address);
  if (!bound) {
    logger().error("External controller listen error: " + bound.error());
    return;
  }
  const std::string line = "RESTful API listening at: " + *bound;
  // With port 0 the system picks a free port and this line is what tells which, so it is announced
  // past the log threshold.
  if (split_host_port(address).value_or(HostPort{}).port == 0) {
    logger().announce(line);
  } else {
    logger().info(line);
  }
}

void Kernel::start_background_threads() {
  std::thread([this] {
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      tracker_.sample_traffic();
    }
  }).detach();
  if (faults_.crash_after) {
    // The thread gets its own copy of the faults and does not touch the Kernel. `run` starts it
    // before building the engine, so a short delay can end the process during startup.
    std::thread([faults = faults_] {
      std::this_thread::sleep_for(*faults.crash_after);
      crash(faults);
    }).detach();
  }
}

int Kernel::run() {
  const auto started = std::chrono::steady_clock::now();
  logger().info("Start initial configuration in progress");
  auto text = read_config_text(line_);
  if (!text) {
    logger().log(Level::Fatal, "Parse config error: " + text.error());
    return 1;
  }
  auto config = parse_config(*text, options_);
  if (!config) {
    logger().log(Level::Fatal, "Parse config error: " + config.error());
    return 1;
  }
  // Comes before any thread or listener exists, so a bad descriptor ends the start early.
  check_tun(config->general.tun, true);
  logger().set_threshold(config->general.log_level);
  const std::uint16_t mixed_port = config->general.mixed_port;
  {
    std::lock_guard lock(settings_mutex_);
    settings_ = config->general;
    applied_text_ = *text;
  }
  start_background_threads();
  swap_engine(Engine::build(std::move(*config), EngineOptions{faults_.allow_remote}), false);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  logger().info("Initial configuration complete, total time: " + std::to_string(elapsed.count()) +
                "ms");
  // A delayed controller waits on its own thread, so the mixed port below opens without waiting
  // for it.
  if (faults_.controller_delay.count() > 0) {
    std::thread([this] {
      std::this_thread::sleep_for(faults_.controller_delay);
      start_controller();
    }).detach();
  } else {
    start_controller();
  }
  restart_mixed(mixed_port);
  if (faults_.noisy_log) {
    print_noisy_log_lines();
  }
  if (faults_.run_error && faults_.run_error_delay.count() > 0) {
    std::thread([this] {
      std::this_thread::sleep_for(faults_.run_error_delay);
      logger().error(*faults_.run_error);
    }).detach();
  } else if (faults_.run_error) {
    logger().error(*faults_.run_error);
  }

  sigset_t signals;
  sigemptyset(&signals);
  // `sigwait` takes these signals as ordinary control flow, so the code below may lock mutexes and
  // write logs, which a signal handler must not do.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&signals, signal_number);
  }
  while (true) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) {
      continue;
    }
    if (received == SIGHUP) {
      // Two empty strings make `reload` read the startup file again, and `true` reopens the mixed
      // listener. On failure the loop goes on with the old configuration.
      if (auto error = reload("", "", true)) {
        logger().error("reload config failed: " + *error);
      }
      continue;
    }
    logger().warning("Mihomo shutting down");
    return 0;
  }
}

}  // namespace quorvine::kernel_standin
