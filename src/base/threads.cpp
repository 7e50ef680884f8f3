#include "base/threads.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

namespace quorvine::base {
namespace {

// Linux keeps 15 bytes of a thread name; the pool's prefix leaves room for a number.
constexpr std::size_t kNamePrefixLength = 12;

constexpr std::size_t kMinWorkerThreads = 2;
// As many blocking threads as the work needs, with a ceiling against runaway growth; the worker
// pool may add as many stand-ins for its waiting workers.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr std::chrono::seconds kBlockingKeepAlive{10};
// One: the threads mostly wait on sockets and children, and the heavy allocations come one poll at
// a time; each thread's cache takes the small ones without the arena's lock. A second arena would
// in time hold a second copy of the largest poll's peak.
constexpr int kAllocatorArenas = 1;

// The pool whose worker this thread is, and how deep in WaitScopes the thread is.
thread_local ThreadPool* t_pool = nullptr;
thread_local std::size_t t_wait_depth = 0;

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
    if (queue_.size() > idle_ && has_room_locked()) {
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

bool ThreadPool::has_room_locked() const {
  const std::size_t max_threads = std::max<std::size_t>(options_.max_threads, 1);
  const std::size_t working = threads_.size() - waiting_;
  return working < max_threads && threads_.size() < max_threads + options_.max_lent_threads;
}

void ThreadPool::begin_wait() {
  std::vector<std::thread> exited;
  {
    const std::lock_guard lock(mutex_);
    ++waiting_;
    if (!stopping_ && queue_.size() > idle_ && has_room_locked()) {
      spawn_locked();
    }
    exited = take_exited_locked();
  }
  for (auto& thread : exited) {
    thread.join();
  }
}

void ThreadPool::end_wait() {
  const std::lock_guard lock(mutex_);
  --waiting_;
}

void ThreadPool::spawn_locked() {
  // The new thread waits for the lock held here before it looks at the pool.
  std::thread thread([this, number = next_number_++] {
    name_current_thread(options_.name, number);
    t_pool = this;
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
    // A stand-in whose worker came back from its wait is one too many now.
    const bool surplus =
        threads_.size() - waiting_ > std::max<std::size_t>(options_.max_threads, 1);
    if (surplus) {
      leave_locked();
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
      leave_locked();  // idle for the keep-alive
      return;
    }
  }
}

void ThreadPool::leave_locked() {
  // The thread's handle is handed over, to be joined by the next post or the destructor.
  auto node = threads_.extract(std::this_thread::get_id());
  if (!node.empty()) {
    exited_.push_back(std::move(node.mapped()));
  }
}

WaitScope::WaitScope() {
  if (t_wait_depth++ == 0 && t_pool != nullptr && t_pool->options_.max_lent_threads > 0) {
    lent_ = true;
    t_pool->begin_wait();
  }
}

WaitScope::~WaitScope() {
  --t_wait_depth;
  if (lent_) {
    t_pool->end_wait();
  }
}

ThreadPool& worker_pool() {
  // Never destroyed: detached work may still post from static destructors.
  static ThreadPool* const pool = new ThreadPool(PoolOptions{
      .name = "qv-worker",
      .max_threads = std::max<std::size_t>(std::thread::hardware_concurrency(), kMinWorkerThreads),
      .keep_alive = std::nullopt,
      .max_lent_threads = kMaxBlockingThreads,
  });
  return *pool;
}

void bound_allocator_arenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

ThreadPool& blocking_pool() {
  static ThreadPool* const pool = new ThreadPool(PoolOptions{
      .name = "qv-blocking",
      .max_threads = kMaxBlockingThreads,
      .keep_alive = std::chrono::duration_cast<std::chrono::nanoseconds>(kBlockingKeepAlive),
      .max_lent_threads = 0,
  });
  return *pool;
}

}  // namespace quorvine::base
