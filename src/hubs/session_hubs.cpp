#include "hubs/session_hubs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_signal.hpp"

namespace ax {

std::uint64_t SessionHub::add_watcher(HubWatcherSink sink) {
  std::lock_guard lock(mu_);
  std::uint64_t id = ++counter_;
  watchers_.emplace_back(id, std::move(sink));
  return id;
}

void SessionHub::remove_watcher(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

std::size_t SessionHub::watcher_count() const {
  std::lock_guard lock(mu_);
  return watchers_.size();
}

void SessionHub::broadcast(const Json& message) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [&](const auto& w) { return !w.second(message); });
}

std::optional<Json> SessionHub::run_value() const {
  std::lock_guard lock(mu_);
  return run_;
}

void SessionHub::set_run_value(std::optional<Json> run) {
  std::lock_guard lock(mu_);
  run_ = std::move(run);
}

std::optional<bool> SessionHub::reachable() const {
  std::lock_guard lock(mu_);
  return reachable_;
}

void SessionHub::set_reachable(std::optional<bool> reachable) {
  std::lock_guard lock(mu_);
  reachable_ = reachable;
}

bool SessionHub::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SessionHub::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::uint64_t SessionHub::raise_generation() {
  std::lock_guard lock(mu_);
  return ++generation_;
}

std::uint64_t SessionHub::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

SessionHubs::SessionHubs(boost::asio::any_io_executor ex, std::function<bool(const std::string&)> working,
                         std::function<void(std::shared_ptr<SessionHub>)> start_link,
                         std::chrono::milliseconds release_delay)
    : ex_(std::move(ex)),
      working_(std::move(working)),
      start_link_(std::move(start_link)),
      release_delay_(release_delay) {}

std::shared_ptr<SessionHub> SessionHubs::get_or_make_session_hub(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& slot = hubs_[session_id];
  if (!slot || slot->closed()) slot = std::make_shared<SessionHub>(session_id);
  return slot;
}

std::shared_ptr<SessionHub> SessionHubs::find_session_hub(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = hubs_.find(session_id);
  return it == hubs_.end() ? nullptr : it->second;
}

void SessionHubs::broadcast_to_session_screens(const std::string& session_id, const Json& message) {
  if (auto hub = find_session_hub(session_id)) hub->broadcast(message);
}

void SessionHubs::start_machine_link(const std::shared_ptr<SessionHub>& hub) {
  if (start_link_ && hub && !hub->closed()) start_link_(hub);
}

void SessionHubs::start_idle_check(const std::shared_ptr<SessionHub>& hub) {
  if (!hub) return;
  std::uint64_t generation = hub->raise_generation();
  std::weak_ptr<SessionHubs> weak = weak_from_this();
  auto check = [weak, hub, generation, delay = release_delay_]() -> Task<void> {
    co_await sleep_for(delay);
    if (auto self = weak.lock()) self->release(hub, generation);
  };
  boost::asio::co_spawn(ex_, check, boost::asio::detached);
}

void SessionHubs::release(const std::shared_ptr<SessionHub>& hub, std::uint64_t generation) {
  if (hub->generation() != generation || hub->watcher_count() != 0) return;
  if (working_ && working_(hub->session_id())) return;
  std::lock_guard lock(mu_);
  auto it = hubs_.find(hub->session_id());
  if (it != hubs_.end() && it->second == hub) {
    hub->close();
    hubs_.erase(it);
  }
}

}  // namespace ax
