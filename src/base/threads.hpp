#pragma once
// Thread pools: the worker pool for asynchronous commands and the blocking pool for work that
// waits on files, child processes or hung reads, so that such work never starves the workers. A
// worker that waits itself (in a WaitScope) lends its place, so a slow download or check never
// delays the commands queued behind it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace quorvine::base {

// A move-only unit of work (std::function would demand copyable captures, and a task often owns
// a permit or a promise).
class Task {
 public:
  Task() = default;
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Task> && std::is_invocable_v<F&>)
      Task(F&& work)  // NOLINT: implicit, so that lambdas can be posted directly
      : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(work))) {}

  explicit operator bool() const { return body_ != nullptr; }
  void operator()() { body_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Body final : Base {
    explicit Body(F&& body) : work(std::move(body)) {}
    explicit Body(const F& body) : work(body) {}
    void run() override { work(); }
    F work;
  };
  std::unique_ptr<Base> body_;
};

struct PoolOptions {
  std::string name;  // thread name prefix, at most 12 characters are kept
  std::size_t max_threads = 1;
  // Idle threads end after this long; without it they stay until the pool is destroyed.
  std::optional<std::chrono::nanoseconds> keep_alive;
  // How many threads beyond max_threads may stand in for workers waiting in a WaitScope; 0: a
  // waiting worker keeps its place. A stand-in that finds the pool above max_threads once the
  // waits are over leaves when it has nothing to do.
  std::size_t max_lent_threads = 0;
};

// A pool that starts threads on demand, up to its maximum, whenever every thread is busy.
class ThreadPool {
 public:
  explicit ThreadPool(PoolOptions options);
  // Runs everything already queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task; false (and the task is dropped) once the pool is shutting down.
  bool post(Task task);

  // Runs `work` on the pool. The future reports Abandoned when `work` throws (the text of the
  // exception is its failure) or when the pool refused it.
  template <typename F>
  auto submit(F&& work) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
    Promise<Value> promise;
    Future<Value> future = promise.future();
    post([promise = std::move(promise), work = std::forward<F>(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise.set_value(Unit{});
        } else {
          promise.set_value(work());
        }
      } catch (const std::exception& failure) {
        promise.abandon(failure.what());
      } catch (...) {
        promise.abandon("unknown exception");
      }
    });
    return future;
  }

  std::size_t thread_count() const;

 private:
  friend class WaitScope;

  void run_worker();
  void begin_wait();
  void end_wait();
  bool has_room_locked() const;
  void spawn_locked();
  void leave_locked();
  std::vector<std::thread> take_exited_locked();

  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Task> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;  // ended after keep-alive, still to be joined
  std::size_t idle_ = 0;
  std::size_t waiting_ = 0;  // workers inside a WaitScope, their places lent
  std::size_t next_number_ = 0;
  bool stopping_ = false;
};

// The process-wide pool for asynchronous commands, proxy actions and loops: as many working
// threads as cores, and a stand-in for each worker that waits.
ThreadPool& worker_pool();

// The process-wide pool for blocking work (guarded reads, validation runs, waits); it grows as far
// as the work needs, so a hung task never delays another.
ThreadPool& blocking_pool();

// Holds the memory allocator to a few arenas for the whole process; call it before any thread
// starts. The C library otherwise gives each new thread an arena of its own (up to eight per core)
// and keeps what each arena ever held: as the pools' threads come and go, every burst of large
// work (a proxy list of thousands of nodes parsed and written) would leave its peak behind once
// more, and the memory grows with the number of threads that ever ran at once.
void bound_allocator_arenas();

}  // namespace quorvine::base
