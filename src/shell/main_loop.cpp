/*
 * Three ways of running share one first-in, first-out queue, and each takes a single piece under
 * the mutex and runs it unlocked, so work can itself post or quit. Quitting only raises a flag:
 * run and drain still empty the queue before they mark the loop ended, after which posts are
 * refused.
 */
#include "shell/main_loop.hpp"

#include <utility>

namespace quorvine::shell {

void MainLoop::run() {
  {
    const std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
      if (queue_.empty()) {
        // Set under the same lock that saw the queue empty, so no accepted post is left unrun.
        ended_ = true;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

bool MainLoop::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    if (ended_) {
      return false;
    }
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  if (wake_) {
    wake_();
  }
  return true;
}

void MainLoop::drive_externally(std::function<void()> wake) {
  wake_ = std::move(wake);
}

bool MainLoop::drain() {
  {
    const std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> work;
    {
      const std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        if (quitting_) {
          ended_ = true;
          return false;
        }
        return true;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

bool MainLoop::run_until(const std::function<bool()>& done) {
  while (!done()) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
      // Unlike run, this stops with work still queued, leaving it to the enclosing loop.
      if (quitting_) {
        return false;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  return true;
}

bool MainLoop::on_loop() const {
  const std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void MainLoop::quit() {
  {
    const std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  ready_.notify_all();
  if (wake_) {
    wake_();
  }
}

}  // namespace quorvine::shell
