/*
 * Points the proxies of a SystemConfiguration network service at a loopback port and later puts
 * back what was there. ProxyLease::enable keeps the earlier and the written dictionary as binary
 * property lists in record_, writes through a locked Preferences session and polls until the
 * proxies in effect match. restore compares the current dictionary with both and undoes only the
 * groups of keys that still hold the lease's values; the destructor and move assignment call it
 * too. During both, FileAccessOf may give the thread a user's file identity. The JSON and
 * property-list conversions serve the record and the comparisons.
 */
#include "tun_service/proxy_preferences.hpp"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.hpp"
#include "base/sync.hpp"
#include "platform/network_state.hpp"

namespace quorvine::tun_service::proxy_preferences {

namespace {

// The pointer leads into the dictionary itself, so it must not be used after that dictionary
// changes. Null stands for a missing key and for a value that is not an object.
const Dictionary* find(const Dictionary& dictionary, std::string_view key) {
  if (!dictionary.is_object()) {
    return nullptr;
  }
  const auto found = dictionary.find(std::string(key));
  return found == dictionary.end() ? nullptr : &*found;
}

std::string key_of(std::string_view protocol, std::string_view suffix) {
  return std::string(protocol) + std::string(suffix);
}

}  // namespace

std::string failure_text(std::string_view step) {
  // Takes the last error at the time of the call, so this overload belongs directly after the call
  // that failed.
  return failure_text(step, sc::last_error());
}

std::string failure_text(std::string_view step, int status) {
  return std::string(step) + "失败（SystemConfiguration " + std::to_string(status) + "）";
}

TextResult<sc::Preferences> preferences(const fs::path& root) {
  auto session = sc::Preferences::create(root, kClientName);
  if (!session) {
    return base::fail(failure_text("读取系统网络偏好"));
  }
  return std::move(*session);
}

TextResult<sc::NetworkService> service(const sc::Preferences& session, std::string_view id) {
  auto copy = session.copy_service(id);
  if (!copy) {
    return base::fail(failure_text("读取活动网络服务"));
  }
  return std::move(*copy);
}

// The status is given explicitly below because no call has failed at this point, so there is no
// last error to report.
TextResult<Dictionary> proxy_protocol(const sc::NetworkService& service) {
  if (!service.proxies_protocol) {
    // SCNetworkServiceCopyProtocol finds no such protocol.
    return base::fail(failure_text("读取系统代理协议", sc::kStatusNoKey));
  }
  return *service.proxies_protocol;
}

std::optional<std::string> primary_service(const fs::path& root) {
  // IPv4 decides first. The IPv6 entry is consulted when the IPv4 one is missing or names no
  // primary service.
  for (const std::string_view key : {sc::kGlobalIpv4Key, sc::kGlobalIpv6Key}) {
    const auto entry = sc::dynamic_store_copy_value(root, key);
    if (!entry) {
      continue;
    }
    if (auto id = string(*entry, sc::kPrimaryServiceKey)) {
      return id;
    }
  }
  return std::nullopt;
}

// A missing key, another type and a value outside the int32 range all read as 0, so a caller
// cannot tell them from a stored 0. A boolean is not a number here and reads as 0 too.
std::int32_t number(const Dictionary& dictionary, std::string_view key) {
  const Dictionary* value = find(dictionary, key);
  if (value == nullptr) {
    return 0;
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // The unsigned case is tested first because is_number_integer is also true for unsigned
    // values, and reading a huge one as int64 would wrap.
    return n <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(n) : 0;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= kMin && n <= kMax ? static_cast<std::int32_t>(n) : 0;
  }
  if (value->is_number_float()) {
    // Read only when the conversion loses nothing.
    const double n = value->get<double>();
    // 7890.0 gives 7890 and 7890.5 gives 0. NaN fails the first comparison, and the range is
    // tested before the cast, which would be undefined for a value outside it.
    return std::trunc(n) == n && n >= kMin && n <= kMax ? static_cast<std::int32_t>(n) : 0;
  }
  return 0;
}

std::optional<std::string> string(const Dictionary& dictionary, std::string_view key) {
  const Dictionary* value = find(dictionary, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> exclusions(const Dictionary& dictionary) {
  std::vector<std::string> entries;
  const Dictionary* list = find(dictionary, kExceptionsList);
  if (list == nullptr || !list->is_array()) {
    return entries;
  }
  for (const Dictionary& entry : *list) {
    // Entries that are not strings are skipped, so they are also missing from a list that
    // lease_dictionary builds from this one.
    if (entry.is_string()) {
      entries.push_back(entry.get<std::string>());
    }
  }
  return entries;
}

bool matches_loopback(const Dictionary& proxies, std::uint16_t port) {
  for (const std::string_view protocol : kProtocols) {
    // Each protocol must be enabled, with this port and the loopback host. A missing host is an
    // empty optional and never equals kLoopback, so one incomplete protocol fails the whole match.
    if (number(proxies, key_of(protocol, "Enable")) != 1 ||
        number(proxies, key_of(protocol, "Port")) != port ||
        string(proxies, key_of(protocol, "Proxy")) != kLoopback) {
      return false;
    }
  }
  return true;
}

bool loopback_is_active(const fs::path& root, std::uint16_t port) {
  const auto proxies = sc::dynamic_store_copy_proxies(root);
  return proxies && matches_loopback(*proxies, port);
}

// ---- the lease ----

namespace {

using Plain = nlohmann::json;

// Key order is not part of a dictionary's value.
Plain plain(const Dictionary& value) {
  // Writing and parsing again rebuilds nested objects with sorted keys too, so the comparison is
  // independent of order at every depth. Array order still counts.
  return Plain::parse(value.dump());
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Converts a JSON value to a property-list node; none (with `error` set) for what a property list
// cannot hold.
plist_t to_plist(const Dictionary& value, std::string& error) {
  if (value.is_object()) {
    // Owns the partly built container, so an early return for an item that cannot be converted
    // frees the nodes added so far.
    Plist dict(plist_new_dict());
    for (const auto& [key, item] : value.items()) {
      plist_t node = to_plist(item, error);
      if (node == nullptr) {
        return nullptr;
      }
      // The container takes ownership of the node, which must not be freed separately afterwards.
      plist_dict_set_item(dict.get(), key.c_str(), node);
    }
    return dict.release();
  }
  if (value.is_array()) {
    Plist array(plist_new_array());
    for (const Dictionary& item : value) {
      plist_t node = to_plist(item, error);
      if (node == nullptr) {
        return nullptr;
      }
      plist_array_append_item(array.get(), node);
    }
    return array.release();
  }
  if (value.is_string()) {
    return plist_new_string(value.get<std::string>().c_str());
  }
  if (value.is_boolean()) {
    return plist_new_bool(value.get<bool>() ? 1 : 0);
  }
  if (value.is_number_unsigned()) {
    return plist_new_uint(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    // Negative numbers travel in two's complement and come back as such.
    return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  }
  if (value.is_number_float()) {
    return plist_new_real(value.get<double>());
  }
  // Reached by a JSON null, for one. The callers above pass the failure up, so a single such value
  // anywhere rejects the whole tree.
  error = "Property list invalid for format: a value of type " + std::string(value.type_name());
  return nullptr;
}

std::optional<Dictionary> from_plist(plist_t node, std::string& error) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Dictionary object = Dictionary::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        // A null key or item marks the end of the dictionary. The key is a copy that this loop
        // must free, while the item still belongs to the node.
        if (key == nullptr || item == nullptr) {
          std::free(key);
          break;
        }
        std::string name(key);
        std::free(key);
        auto converted = from_plist(item, error);
        if (!converted) {
          // The iterator is a separate allocation and has to be freed on this exit as well as
          // after the loop.
          std::free(iterator);
          return std::nullopt;
        }
        object[name] = std::move(*converted);
      }
      std::free(iterator);
      return object;
    }
    case PLIST_ARRAY: {
      Dictionary array = Dictionary::array();
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t index = 0; index < size; ++index) {
        auto converted = from_plist(plist_array_get_item(node, index), error);
        if (!converted) {
          return std::nullopt;
        }
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string copy = text == nullptr ? std::string() : std::string(text);
      std::free(text);
      return Dictionary(copy);
    }
    case PLIST_BOOLEAN: {
      std::uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return Dictionary(flag != 0);
    }
    case PLIST_UINT: {
      std::uint64_t number = 0;
      plist_get_uint_val(node, &number);
      // Numbers above the signed range are the negative ones written in two's complement.
      return Dictionary(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return Dictionary(number);
    }
    default:
      // Dates and raw data end here, for example. The conversion fails as a whole instead of
      // dropping the value, so a backup is never restored with parts left out.
      error = "Property list holds a value a proxy configuration never has";
      return std::nullopt;
  }
}

bool same_value(const Dictionary& left, const Dictionary& right) {
  return plain(left) == plain(right);
}

// A key absent from both counts as equal.
bool same_key(const Dictionary& left, const Dictionary& right, const std::string& key) {
  const Dictionary* a = find(left, key);
  const Dictionary* b = find(right, key);
  if (a == nullptr || b == nullptr) {
    // With at least one pointer null, this is true only when both are.
    return a == b;
  }
  return same_value(*a, *b);
}

void put_back_group(Dictionary& result, const Dictionary& current, const Dictionary& applied,
                    const Dictionary& previous, const std::vector<std::string>& group) {
  // The whole group is compared before any key is written, so it goes back together or not at all.
  // If the lease wrote port 7890 and the port now reads 8080, that protocol's enable flag and host
  // stay as they are too. Otherwise a restored host could end up beside someone else's port.
  for (const std::string& key : group) {
    if (!same_key(current, applied, key)) {
      return;
    }
  }
  for (const std::string& key : group) {
    if (const Dictionary* value = find(previous, key)) {
      result[key] = *value;
    } else {
      // A key that did not exist before the lease is removed, not left with the lease's value.
      result.erase(key);
    }
  }
}

Dictionary lease_dictionary(const Dictionary& current, std::uint16_t port) {
  // Starts from a copy, so keys that the lease does not set survive unchanged.
  Dictionary next = current;
  for (const std::string_view protocol : kProtocols) {
    next[key_of(protocol, kEnable)] = std::int32_t{1};
    next[key_of(protocol, kProxy)] = std::string(kLoopback);
    next[key_of(protocol, kPort)] = static_cast<std::int32_t>(port);
  }
  std::vector<std::string> list = exclusions(current);
  for (const std::string_view wanted : kLeaseExceptions) {
    // Existing exclusions keep their place and missing ones are appended: a list of "a" with "a"
    // and "b" wanted becomes "a", "b". A renewed lease therefore adds no duplicates.
    if (std::find(list.begin(), list.end(), wanted) == list.end()) {
      list.emplace_back(wanted);
    }
  }
  Dictionary exceptions = Dictionary::array();
  for (std::string& entry : list) {
    exceptions.push_back(std::move(entry));
  }
  next[std::string(kExceptionsList)] = std::move(exceptions);
  return next;
}

// The proxies in effect follow what `written` asks of each protocol.
bool follows(const Dictionary& effective, const Dictionary& written) {
  for (const std::string_view protocol : kProtocols) {
    const std::string enable = key_of(protocol, kEnable);
    // A missing enable key reads as 0, so proxies in effect that leave out a disabled protocol
    // still agree with a written 0.
    if (number(effective, enable) != number(written, enable)) {
      return false;
    }
    // Host and port count only for an enabled protocol; leftovers of a disabled one may differ.
    if (number(written, enable) != 0 &&
        (string(effective, key_of(protocol, kProxy)) != string(written, key_of(protocol, kProxy)) ||
         number(effective, key_of(protocol, kPort)) != number(written, key_of(protocol, kPort)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool same_dictionary(const Dictionary& left, const Dictionary& right) {
  return same_value(left, right);
}

TextResult<Bytes> serialized(const Dictionary& dictionary) {
  std::string error;
  Plist root(to_plist(dictionary, error));
  if (!root) {
    return base::fail(std::move(error));
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  // The output pointer starts as null and is the only sign of failure used here.
  if (bytes == nullptr) {
    return base::fail(std::string("Property list could not be written in binary format"));
  }
  Bytes out(bytes, bytes + length);
  plist_to_bin_free(bytes);
  return out;
}

TextResult<Dictionary> deserialize(const Bytes& bytes) {
  plist_t node = nullptr;
  // The library takes a 32-bit length. A larger buffer is not parsed at all, so node stays null
  // and gives the same error as unreadable bytes, instead of a cut length being read.
  if (bytes.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &node);
  }
  Plist root(node);
  if (!root) {
    return base::fail(std::string("Property list could not be read: not a binary property list"));
  }
  if (plist_get_node_type(root.get()) != PLIST_DICT) {
    return base::fail(std::string(kBackupFormText));
  }
  std::string error;
  auto value = from_plist(root.get(), error);
  if (!value) {
    return base::fail(std::move(error));
  }
  return std::move(*value);
}

Dictionary configuration(const Dictionary& protocol) {
  // A service without a proxy dictionary starts as an empty object. The first lease then records
  // an empty dictionary as the previous state.
  return protocol.is_object() ? protocol : Dictionary::object();
}

Dictionary restore_owned_fields(const Dictionary& current, const Dictionary& applied,
                                const Dictionary& previous) {
  // Nothing has changed since the lease wrote, so the earlier dictionary returns whole. Otherwise
  // the current one is the base, and keys outside the groups below keep their present values.
  if (same_dictionary(current, applied)) {
    return previous;
  }
  Dictionary result = current;
  for (const std::string_view protocol : kProtocols) {
    put_back_group(result, current, applied, previous,
                   {key_of(protocol, kEnable), key_of(protocol, kProxy), key_of(protocol, kPort)});
  }
  // The exclusions form a group of their own: an edit to that list does not stop the protocols
  // from going back, nor the other way round.
  put_back_group(result, current, applied, previous, {std::string(kExceptionsList)});
  return result;
}

TextResult<Preferences> Preferences::lock(const fs::path& root) {
  auto session = preferences(root);
  if (!session) {
    return base::fail(std::move(session).error());
  }
  if (!session->lock(false)) {
    return base::fail(failure_text("锁定系统网络偏好"));
  }
  return Preferences(std::move(*session));
}

Preferences::Preferences(Preferences&& other) noexcept : session_(std::move(other.session_)) {
  // The source must end up empty, because its destructor unlocks whenever session_ is still set.
  other.session_.reset();
}

Preferences& Preferences::operator=(Preferences&& other) noexcept {
  if (this != &other) {
    // A lock held here is released before the session is replaced, as the destructor will only see
    // the new one.
    if (session_) {
      session_->unlock();
    }
    session_ = std::move(other.session_);
    other.session_.reset();
  }
  return *this;
}

Preferences::~Preferences() {
  if (session_) {
    session_->unlock();
  }
}

base::Status<std::string> Preferences::write(std::string_view service_id,
                                             const Dictionary& dictionary) {
  // The three steps build on each other: set the dictionary in the session, commit the session,
  // then apply it. The first failure ends the write, so a failure to apply comes after a commit
  // that succeeded. An object that has been moved from has no session and must not be written
  // through.
  if (!session_->set_proxies(service_id, dictionary)) {
    return base::fail(failure_text("写入系统代理"));
  }
  if (!session_->commit()) {
    return base::fail(failure_text("提交系统代理"));
  }
  if (!session_->apply()) {
    return base::fail(failure_text("应用系统代理"));
  }
  return base::Unit{};
}

base::Status<std::string> wait_effective(const EffectiveProxies& effective,
                                         const std::function<bool(const Dictionary&)>& done) {
  const auto began = std::chrono::steady_clock::now();
  const auto limit = base::scaled(kReadBackLimit);
  while (true) {
    // The condition is tested before the time, so it is tried at least once even with a limit of
    // zero. Proxies that cannot be read count as not there yet. The sleep comes after the time
    // test, so the wait can pass the limit by about one poll interval.
    if (const auto proxies = effective(); proxies && done(*proxies)) {
      return base::Unit{};
    }
    if (std::chrono::steady_clock::now() - began >= limit) {
      return base::fail(std::string(kReadBackTimeoutText));
    }
    std::this_thread::sleep_for(kReadBackPoll);
  }
}

namespace {

// While it lives, this thread's file accesses are checked as the owner's (its file-system identity)
// when root changes a network configuration whose folder is not root's alone: a folder of a user's
// may be linked anywhere by that user, and root then writes only where the user could.
class FileAccessOf {
 public:
  FileAccessOf(const fs::path& root, std::optional<uid_t> owner) {
    // Nothing is switched without an owner, for root as owner, or in a process that is not root.
    if (!owner || *owner == 0 || ::geteuid() != 0) {
      return;
    }
    const fs::path folder = platform::network_state::state_path(root).parent_path();
    // A folder that opens under this check is changed by root alone, so root's own identity is
    // kept.
    if (folder.is_absolute() &&
        base::open_only_root_changes("/", folder.relative_path(), O_RDONLY | O_DIRECTORY)) {
      return;
    }
    // Used only when the user database has no entry for the owner: a uid of 501 then gives group
    // 501.
    gid_t group = static_cast<gid_t>(*owner);
    passwd record{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*owner, &record, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      group = found->pw_gid;
    }
    // The owner's groups in place of root's, for this thread alone: the raw call, not the
    // library's, which would give them to every thread of the process.
    std::vector<gid_t> groups(256);
    int count = static_cast<int>(groups.size());
    // Falls back to the single group when the owner is unknown or has more than the 256 groups
    // that fit. The thread then has fewer rights than the owner, not more.
    if (found == nullptr || ::getgrouplist(found->pw_name, group, groups.data(), &count) < 0) {
      groups.assign(1, group);
      count = 1;
    }
    groups.resize(static_cast<std::size_t>(count));
    // A size of 0 only asks for the number of groups. The list is saved before the switch so that
    // the destructor can put it back.
    const int held = ::getgroups(0, nullptr);
    previous_groups_.resize(static_cast<std::size_t>(std::max(held, 0)));
    if (held < 0 || ::getgroups(held, previous_groups_.data()) != held ||
        ::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      // Without the owner's groups it does not act as the owner at all: nothing is changed.
      refused_ = true;
      return;
    }
    // The groups were switched first, so a refusal leaves the thread's identity as it was. Both
    // calls return the previous identity, which the destructor needs.
    previous_group_ = static_cast<gid_t>(::setfsgid(group));
    previous_user_ = static_cast<uid_t>(::setfsuid(*owner));
    // Set only after the whole switch, so the destructor leaves a thread alone that was never
    // switched.
    active_ = true;
  }
  // The thread could not take the owner's groups: the change must not go ahead as root.
  bool refused() const { return refused_; }
  FileAccessOf(const FileAccessOf&) = delete;
  FileAccessOf& operator=(const FileAccessOf&) = delete;
  ~FileAccessOf() {
    if (active_) {
      ::setfsuid(previous_user_);
      ::setfsgid(previous_group_);
      ::syscall(SYS_setgroups, previous_groups_.size(), previous_groups_.data());
    }
  }

 private:
  bool active_ = false;
  bool refused_ = false;
  std::vector<gid_t> previous_groups_;
  uid_t previous_user_ = 0;
  gid_t previous_group_ = 0;
};

}  // namespace

ProxyLease::ProxyLease(fs::path root, std::optional<uid_t> owner)
    : root_(std::move(root)), owner_(owner) {
  // Captures a copy of the path, not the lease, so the function stays valid when a move hands it
  // to another object.
  effective_ = [root = root_] { return sc::dynamic_store_copy_proxies(root); };
}

ProxyLease::ProxyLease(ProxyLease&& other) noexcept
    : root_(std::move(other.root_)),
      owner_(other.owner_),
      record_(std::move(other.record_)),
      effective_(std::move(other.effective_)) {
  // A moved-from optional still holds a value. Without the reset the source's destructor would
  // restore the proxies while the new lease is in use.
  other.record_.reset();
}

ProxyLease& ProxyLease::operator=(ProxyLease&& other) noexcept {
  // The lease held here is given up before its record is overwritten; assigning a lease to itself
  // must not end it.
  if (this != &other) {
    (void)restore();
    root_ = std::move(other.root_);
    owner_ = other.owner_;
    record_ = std::move(other.record_);
    effective_ = std::move(other.effective_);
    other.record_.reset();
  }
  return *this;
}

ProxyLease::~ProxyLease() {
  (void)restore();
}

void ProxyLease::set_effective_proxies_for_test(EffectiveProxies effective) {
  effective_ = std::move(effective);
}

void ProxyLease::set_previous_for_test(Bytes previous) {
  if (record_) {
    record_->previous = std::move(previous);
  }
}

base::Status<std::string> ProxyLease::enable(std::uint16_t port, std::string_view service_id) {
  // Declared before the lock and therefore destroyed after it, so unlocking still runs under the
  // same file identity as the write.
  const FileAccessOf access(root_, owner_);
  if (access.refused()) {
    return base::fail(std::string(kNoActiveServiceText));
  }
  const auto primary = primary_service(root_);
  if (!primary) {
    return base::fail(std::string(kNoActiveServiceText));
  }
  // The caller's choice must still be the primary service, since the read-back below watches the
  // proxies in effect.
  if (*primary != service_id) {
    return base::fail(std::string(kServiceChangedText));
  }
  auto locked = Preferences::lock(root_);
  if (!locked) {
    return base::fail(std::move(locked).error());
  }
  auto found = service(locked->session(), service_id);
  if (!found) {
    return base::fail(std::move(found).error());
  }
  auto protocol = proxy_protocol(*found);
  if (!protocol) {
    return base::fail(std::move(protocol).error());
  }
  const Dictionary current = configuration(*protocol);
  // A lease that is already held may be renewed, for instance with another port, but only on the
  // same service and while the dictionary is still exactly what the lease wrote.
  if (record_) {
    if (record_->service != service_id) {
      return base::fail(std::string(kLeaseChangedText));
    }
    auto applied = deserialize(record_->applied);
    if (!applied) {
      return base::fail(std::move(applied).error());
    }
    if (!same_dictionary(*applied, current)) {
      return base::fail(std::string(kLeaseChangedText));
    }
  }
  const Dictionary next = lease_dictionary(current, port);
  Bytes previous;
  // A renewal keeps the first backup. With proxies off, then port 7890, then 7891, the previous
  // state remains "off"; taking the current dictionary would make restore return to 7890.
  if (record_) {
    previous = record_->previous;
  } else {
    auto encoded = serialized(current);
    if (!encoded) {
      return base::fail(std::move(encoded).error());
    }
    previous = std::move(*encoded);
  }
  auto applied = serialized(next);
  if (!applied) {
    return base::fail(std::move(applied).error());
  }
  // Recorded before the write, so if applying or the read-back fails after the commit, restore
  // still has both dictionaries to work with.
  record_ = Record{std::string(service_id), std::move(previous), std::move(*applied)};
  if (auto written = locked->write(service_id, next); !written) {
    return written;
  }
  return wait_effective(
      effective_, [port](const Dictionary& proxies) { return matches_loopback(proxies, port); });
}

base::Status<std::string> ProxyLease::restore() {
  // Without a record there is nothing to undo, so calling this again after a success does nothing.
  if (!record_) {
    return base::Unit{};
  }
  const FileAccessOf access(root_, owner_);
  if (access.refused()) {
    return base::fail(std::string(kNoActiveServiceText));
  }
  auto locked = Preferences::lock(root_);
  if (!locked) {
    return base::fail(std::move(locked).error());
  }
  auto found = service(locked->session(), record_->service);
  if (!found) {
    return base::fail(std::move(found).error());
  }
  auto protocol = proxy_protocol(*found);
  if (!protocol) {
    return base::fail(std::move(protocol).error());
  }
  auto previous = deserialize(record_->previous);
  if (!previous) {
    return base::fail(std::move(previous).error());
  }
  const Dictionary current = configuration(*protocol);
  auto applied = deserialize(record_->applied);
  if (!applied) {
    return base::fail(std::move(applied).error());
  }
  const Dictionary target = restore_owned_fields(current, *applied, *previous);
  // Equal dictionaries mean nothing of the lease is left to undo, and both the write and the wait
  // are skipped.
  if (!same_dictionary(target, current)) {
    if (auto written = locked->write(record_->service, target); !written) {
      return written;
    }
    // Only the primary service is expected to show in the proxies in effect; waiting for another
    // one would run into the time limit. Having no primary service compares unequal as well.
    if (primary_service(root_) == record_->service) {
      if (auto effective = wait_effective(
              effective_,
              [&target](const Dictionary& proxies) { return follows(proxies, target); });
          !effective) {
        return effective;
      }
    }
  }
  // The early returns above keep the record, so a failed restore can be tried again. After a
  // read-back that timed out, the next call finds the target already stored and finishes without a
  // write.
  record_.reset();
  return base::Unit{};
}

}  // namespace quorvine::tun_service::proxy_preferences
