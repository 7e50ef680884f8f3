/*
 * Keeps the retired relay's settings document and undoes its Codex attachment; requests to attach
 * Codex or enable the relay are refused. The three changing commands share one path: take the
 * relay lock, open the store afresh, check the request, act, release the lock, then answer with
 * snapshot(), which takes the lock itself. bootstrap and shutdown restore Codex at start and exit
 * and remember a failure, which snapshot() reports and which makes legacy_route_status() answer
 * even with the relay off. The memory is cleared by a successful bootstrap or by a restore made
 * through a command.
 */
#include "routing_app/local_routing_manager.hpp"

#include <exception>
#include <utility>

#include "store/app_log.hpp"

namespace quorvine::local_routing {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockBroken = "路由状态锁不可用";
constexpr std::string_view kCodexUnconfirmed = "修改 Codex 接入需要确认";
constexpr std::string_view kEnableUnconfirmed = "启停路由需要确认";
constexpr std::string_view kAttachRetired = "新 Codex 接入暂时停用；仅保留旧接入恢复入口";
constexpr std::string_view kRelayRetired = "旧模型中转已停用，请使用域名路由";
constexpr std::string_view kRevisionChanged = "路由设置已变化，请刷新后重试";
constexpr std::string_view kCleanUpFirst = "请先恢复 Codex 接入并关闭路由，再修改端口或模式";
constexpr std::string_view kControllerPort = "路由端口不能占用控制端口";
constexpr std::string_view kEndpointPrefix = "http://127.0.0.1:";

}  // namespace

// The count of exceptions in flight is noted at the start, so the destructor reacts only to one
// thrown during the hold. A Held created while one exception is already unwinding starts at 1 and,
// ending at 1, breaks nothing.
LocalRoutingManager::Held::Held(LocalRoutingManager& manager)
    : manager_(manager), lock_(manager.relay_), exceptions_(std::uncaught_exceptions()) {}

// Marks the manager broken when an exception cuts a command short, since its work may be half
// done. The body runs before lock_ is destroyed, so the next waiter gets the lock with the flag
// already set.
LocalRoutingManager::Held::~Held() {
  if (std::uncaught_exceptions() > exceptions_) {
    manager_.broken_.store(true);
  }
}

LocalRoutingManager::LocalRoutingManager(ManagerEnvironment environment)
    : environment_(std::move(environment)) {}

Result<std::unique_ptr<LocalRoutingManager::Held>> LocalRoutingManager::lock() {
  const auto refused = [] { return fail(AppError::runtime(std::string(kLockBroken))); };
  // Checked before waiting as well, so that a broken manager refuses at once instead of queueing
  // behind the current holder.
  if (broken_.load()) {
    return refused();
  }
  auto held = std::make_unique<Held>(*this);
  // Broken while this caller waited for it.
  if (broken_.load()) {
    // Leaving here destroys held, which releases the lock for the next waiter; that one is refused
    // in turn.
    return refused();
  }
  return held;
}

Result<fs::path> LocalRoutingManager::codex_config() const {
  return codex::config_path(environment_.home ? environment_.home() : std::nullopt);
}

void LocalRoutingManager::remember_cleanup_failure(Cleanup cleanup, const AppError& error) {
  app_log::record(app_log::LogLevel::Warn, app_log::LogSource::LocalRouting,
                  std::string(cleanup == Cleanup::Startup
                                  ? "启动时的旧模型中转清理失败，Codex CLI 可能仍指向旧中转："
                                  : "退出时的旧模型中转清理失败，Codex CLI 可能仍指向旧中转：") +
                      error.display());
  // A mutex of its own guards the message, because it is read both with the relay lock held, in
  // snapshot(), and without it, in legacy_route_status(). Logging is finished before it is taken.
  const std::lock_guard hold(failure_mutex_);
  cleanup_failure_ = error.text();
}

void LocalRoutingManager::forget_cleanup_failure() {
  const std::lock_guard hold(failure_mutex_);
  cleanup_failure_.reset();
}

std::optional<std::string> LocalRoutingManager::cleanup_failure() const {
  const std::lock_guard hold(failure_mutex_);
  return cleanup_failure_;
}

// Returns the store together with the document read from its root, so a caller writes back to the
// same place it read from.
Result<LocalRoutingManager::Opened> LocalRoutingManager::open_document() const {
  auto store = environment_.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto document = RouteDocument::read(store->root());
  if (!document) {
    return fail(std::move(document).error());
  }
  return Opened{std::move(store).value(), std::move(document).value()};
}

// Passes no expected revision, unlike set_codex_route, which hands over the one its caller
// supplied.
Status LocalRoutingManager::restore_codex(const fs::path& app_data) const {
  auto config = codex_config();
  if (!config) {
    return fail(std::move(config).error());
  }
  return codex::restore(*config, app_data, std::nullopt);
}

// The bump comes first and a refused one writes nothing. Going from revision 7 to 8 makes a page
// that still sends 7 fail the revision check in the commands below. The document in memory is
// changed too, even if the write then fails.
Status LocalRoutingManager::store_change(RouteDocument& document, const fs::path& app_data) {
  if (Status bumped = RouteDocument::bump(document); !bumped) {
    return bumped;
  }
  return RouteDocument::write(document, app_data);
}

Result<RouteSnapshot> LocalRoutingManager::snapshot() {
  auto opened = open_document();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  auto held = lock();
  if (!held) {
    return fail(std::move(held).error());
  }
  auto config = codex_config();
  if (!config) {
    return fail(std::move(config).error());
  }
  auto codex = codex::status(*config, opened->store.root());
  if (!codex) {
    return fail(std::move(codex).error());
  }
  RouteDocument& document = opened->document;
  // The access token is deliberately not carried over: the snapshot is what the commands return.
  RouteSnapshot out;
  out.revision = document.revision;
  out.enabled = document.enabled;
  out.endpoint = std::string(kEndpointPrefix) + std::to_string(document.settings.listen_port);
  out.settings = std::move(document.settings);
  out.last_error = cleanup_failure();
  out.codex = std::move(codex).value();
  out.stability =
      environment_.stability_snapshot ? environment_.stability_snapshot() : base::json::Value();
  return out;
}

Status LocalRoutingManager::bootstrap() {
  // Read first: a damaged document stops the Codex restore too, so nothing acts on a file the
  // user has to repair.
  auto opened = open_document();
  // The restore goes before the switch-off, so a failed restore leaves the document enabled and
  // legacy_route_status() keeps showing it. When opening failed, done is already an error and the
  // next condition never touches opened.
  Status done = opened ? restore_codex(opened->store.root()) : fail(std::move(opened).error());
  // A document that is already off is not rewritten, so an ordinary start leaves its revision
  // alone.
  if (done && opened->document.enabled) {
    opened->document.enabled = false;
    done = store_change(opened->document, opened->store.root());
  }
  if (!done) {
    remember_cleanup_failure(Cleanup::Startup, done.error());
    return done;
  }
  forget_cleanup_failure();
  return {};
}

// Restores Codex without reading the settings document, so a damaged one does not stop the
// clean-up at exit. The enabled flag stays as stored; bootstrap is what clears it. Success here
// does not erase a failure remembered earlier.
Status LocalRoutingManager::shutdown() {
  auto store = environment_.open_store();
  Status done = store ? restore_codex(store->root()) : fail(std::move(store).error());
  if (done) {
    // Waits for a relay command in progress.
    auto held = lock();
    // A broken lock turns even a successful restore into a reported failure.
    if (!held) {
      done = fail(std::move(held).error());
    }
  }
  if (!done) {
    remember_cleanup_failure(Cleanup::Exit, done.error());
  }
  return done;
}

Result<Upstream> LocalRoutingManager::stability_target() {
  auto opened = open_document();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  // The saved upstream counts only while the document is enabled: one saved as OpenaiApi but
  // switched off still yields Chatgpt.
  return opened->document.enabled ? opened->document.settings.upstream : Upstream::Chatgpt;
}

Result<RouteSnapshot> LocalRoutingManager::set_codex_route(const SetCodexRouteArgs& args) {
  if (!args.confirmed) {
    return fail(AppError::invalid_input(std::string(kCodexUnconfirmed)));
  }
  {
    auto held = lock();
    if (!held) {
      return fail(std::move(held).error());
    }
    auto store = environment_.open_store();
    if (!store) {
      return fail(std::move(store).error());
    }
    auto config = codex_config();
    if (!config) {
      return fail(std::move(config).error());
    }
    if (args.attach) {
      return fail(AppError::conflict(std::string(kAttachRetired)));
    }
    if (Status restored = codex::restore(*config, store->root(), args.expected_config_revision);
        !restored) {
      return fail(std::move(restored).error());
    }
    // The restore just made settles what a remembered clean-up failure warned about.
    forget_cleanup_failure();
  }
  // The inner block has ended the hold by now, as snapshot() asks for the lock again.
  return snapshot();
}

Result<RouteSnapshot> LocalRoutingManager::set_local_route_enabled(
    const SetLocalRouteEnabledArgs& args) {
  if (!args.confirmed) {
    return fail(AppError::invalid_input(std::string(kEnableUnconfirmed)));
  }
  {
    auto held = lock();
    if (!held) {
      return fail(std::move(held).error());
    }
    // Opened under the lock, so no other command can store a change between the revision check and
    // the write below.
    auto opened = open_document();
    if (!opened) {
      return fail(std::move(opened).error());
    }
    // Comes before the enable refusal, so a caller with a stale page is told to refresh, whichever
    // way it wanted to switch.
    if (args.expected_revision != opened->document.revision) {
      return fail(AppError::conflict(std::string(kRevisionChanged)));
    }
    if (args.enabled) {
      return fail(AppError::conflict(std::string(kRelayRetired)));
    }
    // Codex is detached before the relay is recorded as off. If this fails the document is
    // untouched, and the same request can be repeated with the same revision.
    if (Status restored = restore_codex(opened->store.root()); !restored) {
      return fail(std::move(restored).error());
    }
    forget_cleanup_failure();
    // Stored even when it was already false, so every successful call raises the revision by one.
    opened->document.enabled = false;
    if (Status stored = store_change(opened->document, opened->store.root()); !stored) {
      return fail(std::move(stored).error());
    }
  }
  return snapshot();
}

Result<RouteSnapshot> LocalRoutingManager::save_local_route(const SaveLocalRouteArgs& args) {
  {
    auto held = lock();
    if (!held) {
      return fail(std::move(held).error());
    }
    auto opened = open_document();
    if (!opened) {
      return fail(std::move(opened).error());
    }
    RouteDocument& document = opened->document;
    if (args.expected_revision != document.revision) {
      return fail(AppError::conflict(std::string(kRevisionChanged)));
    }
    auto lease = codex::has_lease(opened->store.root());
    if (!lease) {
      return fail(std::move(lease).error());
    }
    // Either sign of remaining use blocks the save, because a changed port would leave an attached
    // Codex pointing at the old address.
    if (document.enabled || *lease) {
      return fail(AppError::conflict(std::string(kCleanUpFirst)));
    }
    // From here to store_change only the copy in memory changes, so each refusal below leaves the
    // stored file as it was. The new settings must be in place first, as proxy_url() checks the
    // document itself.
    document.settings = args.settings;
    auto rules = allowlist::normalize(std::move(document.settings.allowed_urls));
    if (!rules) {
      return fail(std::move(rules).error());
    }
    document.settings.allowed_urls = std::move(rules).value();
    auto settings = opened->store.settings();
    if (!settings) {
      return fail(std::move(settings).error());
    }
    // Called for its checks alone; the proxy text it returns is dropped.
    if (auto checked = RouteDocument::proxy_url(document, settings->mixed_port); !checked) {
      return fail(std::move(checked).error());
    }
    // Needs its own comparison, since proxy_url() is given only the mixed port.
    if (document.settings.listen_port == settings->controller_port) {
      return fail(AppError::invalid_input(std::string(kControllerPort)));
    }
    if (Status stored = store_change(document, opened->store.root()); !stored) {
      return fail(std::move(stored).error());
    }
  }
  return snapshot();
}

// Answers with a snapshot only while something of the old relay remains: a Codex lease, an enabled
// document or a remembered clean-up failure.
Result<std::optional<RouteSnapshot>> LocalRoutingManager::legacy_route_status() {
  const auto answer = [this]() -> Result<std::optional<RouteSnapshot>> {
    auto status = snapshot();
    if (!status) {
      return fail(std::move(status).error());
    }
    return std::optional<RouteSnapshot>(std::move(status).value());
  };
  auto store = environment_.open_store();
  if (!store) {
    return fail(std::move(store).error());
  }
  auto lease = codex::has_lease(store->root());
  if (!lease) {
    return fail(std::move(lease).error());
  }
  // A lease is enough on its own, so the document's flag is not consulted; snapshot() still opens
  // the document and passes on its error.
  if (*lease) {
    return answer();
  }
  auto opened = open_document();
  if (!opened) {
    return fail(std::move(opened).error());
  }
  // A clean-up that failed is shown as well: Codex may still point at the relay.
  if (opened->document.enabled || cleanup_failure()) {
    return answer();
  }
  // A success holding an empty optional: there is nothing to show, which callers must keep apart
  // from an error.
  return std::optional<RouteSnapshot>();
}

Result<RouteSnapshot> LocalRoutingManager::local_route_status() {
  return snapshot();
}

}  // namespace quorvine::local_routing
