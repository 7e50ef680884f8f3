#pragma once
// Open proxied connections with their metadata and byte counts (GET/DELETE /connections), and
// the traffic totals and per-second rates (GET /traffic).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "rules.hpp"

namespace quorvine::kernel_standin {

struct ConnectionInfo {
  std::string id;
  Metadata metadata;
  std::string dns_mode = "normal";
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  base::Timestamp start;
};

class TrackedConnection {
 public:
  explicit TrackedConnection(ConnectionInfo info) : info_(std::move(info)) {}

  const ConnectionInfo& info() const { return info_; }
  void add_upload(std::uint64_t bytes) { upload_ += bytes; }
  void add_download(std::uint64_t bytes) { download_ += bytes; }
  std::uint64_t upload() const { return upload_; }
  std::uint64_t download() const { return download_; }

  // The sockets that close() shuts down; detach them before closing them.
  void attach(int client_fd, int remote_fd);
  void detach();
  // Ends the relay: both sockets are shut down, so their readers see end of stream.
  void close();
  bool closed() const { return closed_; }

  nlohmann::json to_json() const;

 private:
  ConnectionInfo info_;
  std::atomic<std::uint64_t> upload_{0};
  std::atomic<std::uint64_t> download_{0};
  std::mutex fds_mutex_;
  int client_fd_ = -1;
  int remote_fd_ = -1;
  std::atomic<bool> closed_{false};
};

struct TrafficSample {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t up_total = 0;
  std::uint64_t down_total = 0;
};

class ConnectionTracker {
 public:
  void add(const std::shared_ptr<TrackedConnection>& connection);
  void remove(const std::string& id);
  void count_upload(std::uint64_t bytes) { upload_total_ += bytes; }
  void count_download(std::uint64_t bytes) { download_total_ += bytes; }

  nlohmann::json snapshot() const;
  void close(const std::string& id);
  void close_all();
  std::size_t size() const;

  // Called once a second: turns the totals into the last second's rates.
  void sample_traffic();
  TrafficSample traffic() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrackedConnection>> open_;
  std::vector<std::string> order_;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
  mutable std::mutex sample_mutex_;
  TrafficSample last_sample_;
};

}  // namespace quorvine::kernel_standin
