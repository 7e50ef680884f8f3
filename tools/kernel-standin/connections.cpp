/*
 * Keeps the set of open proxied connections and the byte totals, and renders both as JSON. A relay
 * attaches its two sockets to a connection so that another thread can end it by shutting them
 * down; the relay remains the owner of the descriptors. The tracker holds the connections in a map
 * by id and their order of arrival in a list, both under one mutex, while byte counters are
 * atomics that need no lock. A separate mutex guards the traffic sample.
 */
#include "connections.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "memory_usage.hpp"

namespace quorvine::kernel_standin {

void TrackedConnection::attach(int client_fd, int remote_fd) {
  std::lock_guard lock(fds_mutex_);
  client_fd_ = client_fd;
  remote_fd_ = remote_fd;
}

// Must run before the relay closes its descriptors. Otherwise a later close() could shut down an
// unrelated socket that was given the same number.
void TrackedConnection::detach() {
  std::lock_guard lock(fds_mutex_);
  client_fd_ = -1;
  remote_fd_ = -1;
}

void TrackedConnection::close() {
  // Set before the shutdown, so a reader woken by end of stream already finds closed() true.
  closed_ = true;
  std::lock_guard lock(fds_mutex_);
  // Shutting down (not closing) keeps the descriptors owned by the relay, which closes them.
  for (int fd : {client_fd_, remote_fd_}) {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

// Takes no lock: info_ is not changed after construction and the counters are atomic.
nlohmann::json TrackedConnection::to_json() const {
  const Metadata& metadata = info_.metadata;
  const std::string destination_ip =
      metadata.destination_ip ? metadata.destination_ip->to_string() : std::string();
  nlohmann::json meta = {{"network", metadata.network},
                         {"type", metadata.inbound_type},
                         {"sourceIP", metadata.source_ip.to_string()},
                         {"destinationIP", destination_ip},
                         {"sourceGeoIP", nullptr},
                         {"destinationGeoIP", nullptr},
                         {"sourceIPASN", ""},
                         {"destinationIPASN", ""},
                         {"sourcePort", std::to_string(metadata.source_port)},
                         {"destinationPort", std::to_string(metadata.destination_port)},
                         {"inboundIP", "127.0.0.1"},
                         {"inboundPort", std::to_string(metadata.inbound_port)},
                         {"inboundName", "DEFAULT-MIXED"},
                         {"inboundUser", ""},
                         {"host", metadata.host},
                         {"dnsMode", info_.dns_mode},
                         {"uid", 0},
                         {"process", ""},
                         {"processPath", ""},
                         {"specialProxy", ""},
                         {"specialRules", ""},
                         {"remoteDestination", destination_ip},
                         {"dscp", 0},
                         {"sniffHost", ""}};
  nlohmann::json provider_chains = nlohmann::json::array();
  // Keeps this list as long as chains, with "default" for the first entry and an empty string for
  // the others; three chains give ["default", "", ""].
  for (std::size_t i = 0; i < info_.chains.size(); ++i) {
    provider_chains.push_back(i == 0 ? "default" : "");
  }
  return {{"id", info_.id},
          {"metadata", std::move(meta)},
          {"upload", upload()},
          {"download", download()},
          {"start", base::format_rfc3339(info_.start, base::SubsecondPrecision::Nanos)},
          {"chains", info_.chains},
          {"providerChains", std::move(provider_chains)},
          {"rule", info_.rule},
          {"rulePayload", info_.rule_payload}};
}

// Ids must be unique. A repeated id would replace the map entry but stand twice in order_, and
// snapshot() would list the connection twice.
void ConnectionTracker::add(const std::shared_ptr<TrackedConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_[connection->info().id] = connection;
  order_.push_back(connection->info().id);
}

void ConnectionTracker::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
  std::erase(order_, id);
}

nlohmann::json ConnectionTracker::snapshot() const {
  nlohmann::json list = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const std::string& id : order_) {
      // at() relies on add() and remove() changing open_ and order_ together under the mutex; an
      // id in order_ alone would make it throw.
      list.push_back(open_.at(id)->to_json());
    }
  }
  return {{"downloadTotal", download_total_.load()},
          {"uploadTotal", upload_total_.load()},
          {"memory", resident_memory_bytes()},
          {"connections", std::move(list)}};
}

void ConnectionTracker::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> connection;
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) {
      return;
    }
    // The copied pointer keeps the connection alive after the lock is dropped, so the shutdown
    // runs without blocking the tracker. The entry stays listed until remove() is called.
    connection = it->second;
  }
  connection->close();
}

void ConnectionTracker::close_all() {
  std::vector<std::shared_ptr<TrackedConnection>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, connection] : open_) {
      all.push_back(connection);
    }
  }
  for (const auto& connection : all) {
    connection->close();
  }
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void ConnectionTracker::sample_traffic() {
  const std::uint64_t up_total = upload_total_.load();
  const std::uint64_t down_total = download_total_.load();
  std::lock_guard lock(sample_mutex_);
  // The stored totals still belong to the previous sample here, so they must be overwritten after
  // the subtraction. A total going from 1000 to 1500 gives a rate of 500.
  last_sample_.up = up_total - last_sample_.up_total;
  last_sample_.down = down_total - last_sample_.down_total;
  last_sample_.up_total = up_total;
  last_sample_.down_total = down_total;
}

TrafficSample ConnectionTracker::traffic() const {
  std::lock_guard lock(sample_mutex_);
  return last_sample_;
}

}  // namespace quorvine::kernel_standin
