/*
 * Implements the stop signal, the quit list and the set-once device id, each guarded by its own
 * mutex.
 */
#include "server/shared_state.hpp"


namespace ax {

void StopSignal::request_stop() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    // The flag and the list change under one lock, so a callback is either in the swapped list or
    // sees the flag and runs at once; none is lost.
    if (stopped_.exchange(true)) return;
    run.swap(callbacks_);
  }
  // Run without the lock, so a callback may itself call on_stop.
  for (auto& f : run) f();
}

void StopSignal::on_stop(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_.load()) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void QuitList::add(std::vector<ProcessEntry> entries) {
  std::lock_guard lock(mu_);
  entries_.insert(entries_.end(), entries.begin(), entries.end());
}

std::vector<ProcessEntry> QuitList::take_all() {
  std::lock_guard lock(mu_);
  return std::exchange(entries_, {});
}

namespace {
constexpr std::size_t kScreenEventRing = 256;
}

SharedState::SharedState(StartSettings settings, std::string access_token, bool shell, ShellLineWriter shell_writer)
    : settings_(std::move(settings)),
      access_token_(std::move(access_token)),
      events_(kScreenEventRing),
      app_link_(std::make_unique<AppLink>(shell, events_, std::move(shell_writer))) {}

SharedState::~SharedState() = default;

std::optional<std::string> SharedState::device_id() const {
  std::lock_guard lock(device_mu_);
  return device_id_;
}

void SharedState::set_device_id(std::string id) {
  std::lock_guard lock(device_mu_);
  // The first id stays; later ones are ignored.
  if (!device_id_) device_id_ = std::move(id);
}

}  // namespace ax
