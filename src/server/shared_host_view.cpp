/*
 * Answers the front door from two sources. The token, LAN flag and web client folder are copied at
 * construction; most other answers lock the weak pointer for one call and fall back to an empty
 * result when the state is gone. The stop comes the other way, through a callback that sets a
 * flag.
 */
#include "server/shared_host_view.hpp"

#include "server/shared_state.hpp"

#include <atomic>
#include <memory>

namespace ax {

namespace {

class SharedHostView final : public HostView {
 public:
  explicit SharedHostView(const std::shared_ptr<SharedState>& state)
      : state_(state),
        token_(state->access_token()),
        lan_(state->settings().insecure_lan),
        ui_dir_(state->settings().ui_dir),
        stopped_(std::make_shared<std::atomic<bool>>(false)) {
    // The callback captures the flag and not this, so it may run after the view is destroyed. If
    // the stop was already requested, on_stop runs it at once and the view starts out stopped.
    state->stop.on_stop([stopped = stopped_] { stopped->store(true); });
  }

  const std::string& access_token() const override { return token_; }
  // Every request asks for these: read without taking the state (whose
  // count every thread would write), the port kept once it is bound (once,
  // at the start) and the stop seen through a flag of this view's own.
  std::uint16_t port() const override {
    // Tested before the kept port, so a view that outlives the state reports 0 and not the old
    // port.
    if (state_.expired()) return 0;
    if (std::uint16_t kept = port_.load(std::memory_order_relaxed)) return kept;
    auto s = state_.lock();
    const std::uint16_t bound = s ? s->bound_port() : 0;
    // Storing 0 keeps nothing: the next call asks the state again until a port is bound.
    port_.store(bound, std::memory_order_relaxed);
    return bound;
  }
  bool lan() const override { return lan_; }
  std::optional<std::filesystem::path> web_client_dir() const override { return ui_dir_; }

  bool has_service(HostService service) const override {
    auto s = state_.lock();
    if (!s) return false;
    switch (service) {
      case HostService::machine_link:
        return s->vq.is_set();
      case HostService::cross_machine:
        // The session event stream needs only the store and the hubs.
        return s->vq.is_set() || s->hub.is_set();
      case HostService::relay_link:
        return s->remote_link.is_set();
      case HostService::host_events:
        return s->sessions_store.is_set();
      case HostService::pages:
        return s->pages.is_set();
      case HostService::desktop_app:
        return s->app_link().shell();
    }
    return false;
  }

  std::optional<std::string> device_id() const override {
    auto s = state_.lock();
    return s ? s->device_id() : std::nullopt;
  }

  void note_connections_changed(std::optional<std::string> space_id) override {
    auto s = state_.lock();
    // The state may be gone, the slot empty or the stored function itself empty; each case drops
    // the notice. The hook runs on the caller's thread, with s keeping the state alive meanwhile.
    auto hook = s ? s->connections_changed.get() : nullptr;
    if (hook && *hook) (*hook)(std::move(space_id));
  }

  // A state that is gone counts as stopped, even if no stop was ever requested.
  bool stop_requested() const override { return stopped_->load() || state_.expired(); }

  std::shared_ptr<SharedState> shared_state() const override { return state_.lock(); }

 private:
  // Weak because the state has a slot for a HostView: a strong pointer could form a cycle that
  // frees neither.
  std::weak_ptr<SharedState> state_;
  const std::string token_;
  const bool lan_;
  const std::optional<std::filesystem::path> ui_dir_;
  const std::shared_ptr<std::atomic<bool>> stopped_;
  mutable std::atomic<std::uint16_t> port_{0};
};

}  // namespace

std::shared_ptr<HostView> make_shared_host_view(const std::shared_ptr<SharedState>& state) {
  return std::make_shared<SharedHostView>(state);
}

}  // namespace ax
