#pragma once
// The application's main thread as a queue of work: set-up, the synchronous commands and the
// exit clean-up run there one after another, never two at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync.hpp"

namespace quorvine::shell {

class MainLoop {
 public:
  // Runs posted work on the calling thread until quit() is called and the queue is empty.
  void run();
  // False once the loop has ended.
  bool post(std::function<void()> work);
  // Runs `work` on the loop and waits for its result (at once when already on the loop); none
  // when the loop has ended.
  template <typename F>
  auto call(F work) -> std::optional<decltype(work())> {
    using R = decltype(work());
    if (on_loop()) {
      return work();
    }
    base::Promise<R> promise;
    auto future = promise.future();
    if (!post([&promise, &work]() mutable { promise.set_value(work()); })) {
      return std::nullopt;
    }
    future.wait();
    return future.take();
  }
  bool on_loop() const;
  void quit();
  // On the loop's own thread, inside a piece of its work: runs the work posted meanwhile until
  // `done()` holds (checked after each piece); false when the loop is quitting first.
  bool run_until(const std::function<bool()>& done);

  // ---- driven by another event loop (the desktop's) ----
  // `wake` is called after each post and on quit, from any thread; the driver then calls
  // `drain` on the main thread.
  void drive_externally(std::function<void()> wake);
  // Runs the queued work on the calling thread, which becomes the loop's; false once quit() was
  // called and the queue is empty (the loop has then ended).
  bool drain();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool quitting_ = false;
  bool ended_ = false;
  std::thread::id owner_;
  std::function<void()> wake_;  // set before the loop runs
};

}  // namespace quorvine::shell
