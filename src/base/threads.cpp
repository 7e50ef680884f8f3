#include "base/threads.hpp"

#include <pthread.h>

#include <algorithm>

namespace quorvine::base {
namespace {

// Linux keeps 15 bytes of a thread name; the pool's prefix leaves room for a number.
constexpr std::size_t kNamePrefixLength = 12;

constexpr std::size_t kMinWorkerThreads = 2;
// As many blocking threads as the work needs, with a ceiling against runaway growth.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr std::chrono::seconds kBlockingKeepAlive{10};

void name_current_thread(const std::string& prefix, std::size_t number) {
  const std::string name = prefix.substr(0, kNamePrefixLength) + std::to_string(number % 100);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

ThreadPool::ThreadPool(PoolOptions options) : options_(std::move(options)) {}

ThreadPool::~ThreadPool() {
  std::unordered_map<std::thread::id, std::thread> running;
  std::vector<std::thread> exited;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    running = std::move(threads_);
    threads_.clear();
    exited = take_exited_locked();
  }
  work_ready_.notify_all();
  for (auto& [id, thread] : running) {
    thread.join();
  }
  for (auto& thread : exited) {
    thread.join();
  }
}

bool ThreadPool::post(Task task) {
  std::vector<std::thread> exited;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    queue_.push_back(std::move(task));
    // Every idle thread takes exactly one queued task; anything beyond them needs a new thread.
    if (queue_.size() > idle_ && threads_.size() < std::max<std::size_t>(options_.max_threads, 1)) {
      spawn_locked();
    }
    exited = take_exited_locked();
  }
  work_ready_.notify_one();
  for (auto& thread : exited) {
    thread.join();
  }
  return true;
}

std::size_t ThreadPool::thread_count() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::spawn_locked() {
  // The new thread waits for the lock held here before it looks at the pool.
  std::thread thread([this, number = next_number_++] {
    name_current_thread(options_.name, number);
    run_worker();
  });
  const std::thread::id id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

std::vector<std::thread> ThreadPool::take_exited_locked() {
  return std::exchange(exited_, {});
}

void ThreadPool::run_worker() {
  std::unique_lock lock(mutex_);
  const auto has_work = [&] { return !queue_.empty() || stopping_; };
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A posted task that throws must not take the thread down; submit() reports failures.
      }
      // Destroyed outside the lock: a task may own a permit whose release wakes others.
      task = Task();
      lock.lock();
      continue;
    }
    if (stopping_) {
      return;
    }
    ++idle_;
    bool woken = true;
    if (options_.keep_alive) {
      woken = work_ready_.wait_for(lock, *options_.keep_alive, has_work);
    } else {
      work_ready_.wait(lock, has_work);
    }
    --idle_;
    if (!woken) {
      // Idle for the keep-alive: leave, handing this thread's handle over to be joined.
      auto node = threads_.extract(std::this_thread::get_id());
      if (!node.empty()) {
        exited_.push_back(std::move(node.mapped()));
      }
      return;
    }
  }
}

ThreadPool& worker_pool() {
  // Never destroyed: detached work may still post from static destructors.
  static ThreadPool* const pool = new ThreadPool(PoolOptions{
      "qv-worker", std::max<std::size_t>(std::thread::hardware_concurrency(), kMinWorkerThreads),
      std::nullopt});
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* const pool = new ThreadPool(
      PoolOptions{"qv-blocking", kMaxBlockingThreads,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(kBlockingKeepAlive)});
  return *pool;
}

}  // namespace quorvine::base
