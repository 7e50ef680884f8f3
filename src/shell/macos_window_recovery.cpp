/*
 * Drives a small state machine for one page: a death leads to a numbered reload, and a reload that
 * dies or runs out of time leads to a question. Each transition is made under the mutex, while
 * calls through the port happen after it is released, because a page load may re-enter this object
 * while the modal alert is up. Only a visible window moves on by itself; a hidden one keeps its
 * state until resumed.
 */
#include "shell/macos_window_recovery.hpp"

#include <utility>

#include "base/url.hpp"

namespace quorvine::macos_window_recovery {
std::string origin_of(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed.ok() || !parsed.value().host) {
    return {};
  }
  return parsed.value().scheme + "://" + parsed.value().host_with_port();
}

MainWindowRecovery::MainWindowRecovery(WindowPort port, std::string page_address)
    : port_(std::move(port)),
      page_address_(std::move(page_address)),
      origin_(origin_of(page_address_)) {}

Page MainWindowRecovery::page() const {
  const std::lock_guard lock(mutex_);
  return page_;
}

bool MainWindowRecovery::same_origin(std::string_view url) const {
  // Without the empty check, an unparsable URL would match an unparsable page address, both giving
  // an empty origin.
  return !origin_.empty() && origin_of(url) == origin_;
}

void MainWindowRecovery::terminated(std::string_view webview) {
  if (webview != kMainWindowLabel) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (page_.state == PageState::Loading || page_.state == PageState::Loaded) {
      page_ = Page{PageState::Terminated, 0};
    } else if (page_.state == PageState::Reloading) {
      // A death during a reload counts as a failed attempt, so the next resume asks the user
      // instead of reloading in a loop.
      page_ = Page{PageState::Failed, 0};
    }
  }
  port_.log(true, kTerminatedLogText);
  // A hidden window stays as it is until it is revealed.
  port_.post_main([this] { resume_visible(); });
}

void MainWindowRecovery::loaded(std::string_view webview, std::string_view url) {
  if (webview != kMainWindowLabel || !same_origin(url)) {
    return;
  }
  bool recovered = false;
  bool prompting = false;
  {
    const std::lock_guard lock(mutex_);
    prompting = page_.state == PageState::Prompting;
    recovered =
        page_.state == PageState::Reloading || page_.state == PageState::Failed || prompting;
    page_ = Page{PageState::Loaded, 0};
  }
  if (recovered) {
    port_.log(false, kRecoveredLogText);
  }
  // The page is back: the question whether to try again is moot.
  if (prompting) {
    port_.dismiss_alert();
  }
}

void MainWindowRecovery::resume() {
  std::uint64_t attempt = 0;
  {
    const std::lock_guard lock(mutex_);
    if (page_.state == PageState::Terminated) {
      // Pre-increment keeps real attempts at 1 or above, leaving 0 to mean "prompt" below.
      attempt = ++counter_;
      page_ = Page{PageState::Reloading, attempt};
    } else if (page_.state == PageState::Failed) {
      page_ = Page{PageState::Prompting, 0};
    } else {
      return;
    }
  }
  if (attempt == 0) {
    prompt();
    return;
  }
  if (!port_.navigate(page_address_)) {
    failed(attempt);
    return;
  }
  port_.arm_check(attempt);
}

void MainWindowRecovery::resume_visible() {
  if (port_.visible()) {
    resume();
  }
}

void MainWindowRecovery::failed(std::uint64_t attempt) {
  {
    const std::lock_guard lock(mutex_);
    // If reload 1 died and the user's retry began reload 2, the late check for 1 finds attempt 2
    // and must not fail it.
    if (page_.state != PageState::Reloading || page_.attempt != attempt) {
      return;  // finished in time, or an older reload's check
    }
    page_ = Page{PageState::Failed, 0};
  }
  resume_visible();
}

void MainWindowRecovery::prompt() {
  const bool on_main = port_.on_main_thread();
  const bool retry =
      on_main && port_.ask_retry(port_.translate(kAlertMessage), port_.translate(kAlertRetry),
                                 port_.translate(kAlertClose));
  {
    const std::lock_guard lock(mutex_);
    if (page_.state != PageState::Prompting) {
      return;  // the page recovered while the alert was up
    }
    // Off the main thread no alert is shown and the answer counts as no; Failed lets a later
    // resume ask again.
    page_ = Page{retry ? PageState::Terminated : PageState::Failed, 0};
  }
  if (retry) {
    resume();
  }
}

}  // namespace quorvine::macos_window_recovery
