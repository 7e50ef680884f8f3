/*
 * Loads proxy and rule providers into result objects. Both loaders take the same path: use the
 * inline payload, or get the content from the file or a download, then parse it and stamp
 * `updated_at`. A download is written to `path` before it is parsed, so a later load can start
 * from that file while `fresh` accepts it. On failure a loader fills `error` and returns early
 * with `updated_at` unset, so a caller has to look at `error` first.
 */
#include "providers.hpp"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "regex.hpp"
#include "text.hpp"

namespace quorvine::kernel_standin {

namespace {

constexpr int kHttpOk = 200;

base::Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::fail("open " + path.string() + ": no such file or directory");
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Returns the error text, or nothing on success. The result of creating the parent directories is
// not tested on its own: if the directory is still missing, the stream fails to open and the check
// after the write reports it.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    return "write " + path.string() + ": failed";
  }
  return std::nullopt;
}

// A cached file is used as it is while younger than the provider's interval.
bool fresh(const std::filesystem::path& path, int interval_seconds) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  // A missing file makes last_write_time fail. That counts as stale, which sends the loaders to
  // the download.
  if (error) {
    return false;
  }
  // Without a positive interval, a file that exists does not expire. With 3600, a file 3599
  // seconds old is still used and one exactly 3600 seconds old is not.
  if (interval_seconds <= 0) {
    return true;
  }
  return std::filesystem::file_time_type::clock::now() - modified <
         std::chrono::seconds(interval_seconds);
}

struct Fetched {
  std::string body;
  std::optional<SubscriptionInfo> subscription;
};

base::Result<Fetched, std::string> fetch(const std::string& url, const Downloader& download) {
  auto response = download(url);
  if (!response) {
    return base::fail(response.error());
  }
  // Any other status is a failure here, even another 2xx, so the body of an error page never
  // reaches the cached file.
  if (response->status != kHttpOk) {
    return base::fail("unexpected status code: " + std::to_string(response->status));
  }
  // Only the body is moved out, so the headers can still be read from the response below.
  Fetched fetched{std::move(response->body), std::nullopt};
  if (const auto info = response->header("Subscription-Userinfo")) {
    fetched.subscription = parse_subscription_userinfo(*info);
  }
  return fetched;
}

// Compares whole words without regard to case: "ss | vmess" splits into "ss " and " vmess", which
// are trimmed before the comparison. An empty list excludes nothing.
bool type_excluded(const std::string& exclude_type, const std::string& type) {
  if (exclude_type.empty()) {
    return false;
  }
  for (std::string_view word : split(exclude_type, '|')) {
    if (iequals(trim(word), type)) {
      return true;
    }
  }
  return false;
}

// Filters the nodes, then renames them and marks their provider. The list is taken by value so
// that kept nodes can be moved out, and they stay in their original order.
std::vector<ProxyConfig> shape_proxies(const ProxyProviderConfig& settings,
                                       std::vector<ProxyConfig> proxies) {
  // A null pointer means that no such filter applies, so the loop tests each pointer before
  // searching.
  std::shared_ptr<const Regex> keep;
  std::shared_ptr<const Regex> drop;
  if (!settings.filter.empty()) {
    if (auto regex = Regex::compile(settings.filter)) {
      keep = *regex;
    }
  }
  if (!settings.exclude_filter.empty()) {
    if (auto regex = Regex::compile(settings.exclude_filter)) {
      drop = *regex;
    }
  }
  std::vector<ProxyConfig> shaped;
  for (ProxyConfig& proxy : proxies) {
    if ((keep && !keep->search(proxy.name)) || (drop && drop->search(proxy.name)) ||
        type_excluded(settings.exclude_type, proxy.type)) {
      continue;
    }
    // The prefix is added after filtering, so the filters see the provider's own name. With prefix
    // "HK-" and filter "^Node", "Node1" passes and becomes "HK-Node1".
    proxy.name = settings.additional_prefix + proxy.name;
    proxy.provider_name = settings.name;
    shaped.push_back(std::move(proxy));
  }
  return shaped;
}

// Collects the entries first, then adds them until one is refused. Entries before the refused one
// are already in `rules` by then, so a caller should drop the set when an error comes back.
std::optional<std::string> fill_rule_set(RuleSet& rules, const RuleProviderConfig& settings,
                                         std::string_view content) {
  std::vector<std::string> entries;
  if (settings.format == "mrs") {
    return std::string("mrs rule sets are not supported by the stand-in kernel");
  }
  if (settings.format == "text") {
    for (std::string_view line : split(content, '\n')) {
      entries.emplace_back(trim(line));
    }
  } else {
    try {
      const YAML::Node root = YAML::Load(std::string(content));
      if (!root.IsMap() || !root["payload"].IsSequence()) {
        return std::string("file must have a `payload` field");
      }
      for (const YAML::Node& item : root["payload"]) {
        entries.push_back(item.Scalar());
      }
    } catch (const YAML::Exception& error) {
      // The parser's mark counts lines from 0, the message from 1.
      return "yaml: line " + std::to_string(error.mark.line + 1) + ": " + error.msg;
    }
  }
  for (const std::string& entry : entries) {
    if (auto error = rules.add(entry)) {
      return error;
    }
  }
  return std::nullopt;
}

// Any word other than "ipcidr" and "classical" gives a domain set.
RuleSet::Behavior behavior_of(const std::string& behavior) {
  if (behavior == "ipcidr") {
    return RuleSet::Behavior::IpCidr;
  }
  if (behavior == "classical") {
    return RuleSet::Behavior::Classical;
  }
  return RuleSet::Behavior::Domain;
}

}  // namespace

// Needs at least one known key with an integer value. "upload=1; foo=2; total=x" yields upload 1
// and leaves the other fields at 0, while "foo=2" alone yields nothing. When a key is repeated,
// its last valid value wins.
std::optional<SubscriptionInfo> parse_subscription_userinfo(std::string_view header) {
  SubscriptionInfo info;
  bool any = false;
  for (std::string_view part : split(header, ';')) {
    std::string compact;
    for (char c : part) {
      if (c != ' ' && c != '\t') {
        compact.push_back(c);
      }
    }
    const auto equals = compact.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = ascii_lower(compact.substr(0, equals));
    const auto value = parse_integer(compact.substr(equals + 1));
    if (!value) {
      continue;
    }
    if (key == "upload") {
      info.upload = *value;
    } else if (key == "download") {
      info.download = *value;
    } else if (key == "total") {
      info.total = *value;
    } else if (key == "expire") {
      info.expire = *value;
    } else {
      continue;
    }
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return info;
}

LoadedProxyProvider load_proxy_provider(const ProxyProviderConfig& settings,
                                        const Downloader& download, bool force_download) {
  LoadedProxyProvider loaded;
  loaded.settings = settings;
  std::string content;
  if (settings.vehicle == "inline") {
    loaded.proxies = shape_proxies(settings, settings.inline_proxies);
    loaded.updated_at = base::now_utc();
    return loaded;
  }
  // `force_download` only bypasses the freshness test. A "file" provider is read from disk either
  // way, and an inline one has already returned.
  const bool use_file =
      settings.vehicle == "file" || (!force_download && fresh(settings.path, settings.interval));
  if (use_file) {
    auto file = read_file(settings.path);
    if (!file) {
      loaded.error = file.error();
      return loaded;
    }
    content = std::move(*file);
  } else {
    auto fetched = fetch(settings.url, download);
    if (!fetched) {
      loaded.error = fetched.error();
      return loaded;
    }
    content = std::move(fetched->body);
    loaded.subscription = fetched->subscription;
    if (auto error = write_file(settings.path, content)) {
      loaded.error = *error;
      return loaded;
    }
  }
  auto proxies = parse_provider_document(content);
  if (!proxies) {
    loaded.error = proxies.error();
    return loaded;
  }
  loaded.proxies = shape_proxies(settings, std::move(*proxies));
  loaded.updated_at = base::now_utc();
  return loaded;
}

LoadedRuleProvider load_rule_provider(const RuleProviderConfig& settings,
                                      const Downloader& download) {
  LoadedRuleProvider loaded;
  loaded.settings = settings;
  // Publishing an empty set first keeps `rules` non-null on every early return below. The local
  // pointer stays mutable, so the inline branch adds its entries to that same object.
  auto rules = std::make_shared<RuleSet>(behavior_of(settings.behavior));
  loaded.rules = rules;
  std::string content;
  if (settings.vehicle == "inline") {
    for (const std::string& entry : settings.payload) {
      if (auto error = rules->add(entry)) {
        loaded.error = *error;
        return loaded;
      }
    }
    loaded.updated_at = base::now_utc();
    return loaded;
  }
  if (settings.vehicle == "file" || fresh(settings.path, settings.interval)) {
    auto file = read_file(settings.path);
    if (!file) {
      loaded.error = file.error();
      return loaded;
    }
    content = std::move(*file);
  } else {
    auto fetched = fetch(settings.url, download);
    if (!fetched) {
      loaded.error = fetched.error();
      return loaded;
    }
    content = std::move(fetched->body);
    if (auto error = write_file(settings.path, content)) {
      loaded.error = *error;
      return loaded;
    }
  }
  // The content goes into a separate set that is published only once complete, so a bad entry
  // halfway through leaves `loaded.rules` on the empty set.
  auto filled = std::make_shared<RuleSet>(behavior_of(settings.behavior));
  if (auto error = fill_rule_set(*filled, settings, content)) {
    loaded.error = *error;
    return loaded;
  }
  loaded.rules = filled;
  loaded.updated_at = base::now_utc();
  return loaded;
}

}  // namespace quorvine::kernel_standin
