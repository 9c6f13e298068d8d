/*
 * Holds the live state of sessions and hands broadcasts and partial wakes to their watchers. A
 * SessionHub guards its watchers, latest partial text, run value, turn and stop counts and link
 * data with one mutex, and closes sockets after releasing it. SessionHubs maps session ids to hubs
 * and starts links through replaceable hooks. start_idle_check launches a coroutine that waits and
 * then closes the hub, unless its generation has moved, a watcher is there or the `working` hook
 * reports it busy. A closed hub is not reopened: get_or_make_session_hub puts a new one in its
 * place.
 */
#include "hubs/session_hubs.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "common/numbers.hpp"
#include "server/websocket.hpp"

namespace ax {

namespace {

// Equal as JSON values of the same kind: a text never equals a number, an
// integer never equals a fraction.
bool same_json_value(const Json& a, const Json& b) {
  // Signed and unsigned integers are separate types in the library and are folded into one here,
  // so 5 equals 5 however it was stored. The kind check is needed because == alone would find 1
  // and 1.0 equal.
  auto kind = [](const Json& v) {
    return v.is_number_integer() ? Json::value_t::number_integer : v.type();
  };
  return kind(a) == kind(b) && a == b;
}

}  // namespace

bool is_partial_wake(const Json& message) {
  return message.is_object() && message.size() == 1 && json_member_or_null(message, "t") == "partial";
}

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
  // A sink that returns false is dropped. Sinks run under the lock and in the middle of the erase,
  // so they must not add or remove watchers of this hub.
  std::erase_if(watchers_, [&](const auto& w) { return !w.second(message); });
}

// Keeps only the newest text and sends watchers a wake without the text; they fetch it through
// partial_after. A slow watcher therefore skips texts: with `seen` at 3 and three more set, it
// gets the sixth alone and `seen` becomes 6.
void SessionHub::set_partial(SharedText message) {
  std::lock_guard lock(mu_);
  partial_ = std::move(message);
  ++partial_number_;
  std::erase_if(watchers_, [](const auto& w) { return !w.second(kPartialWake); });
}

SharedText SessionHub::partial_after(std::uint64_t& seen) const {
  std::lock_guard lock(mu_);
  if (!partial_ || partial_number_ <= seen) return nullptr;
  seen = partial_number_;
  return partial_;
}

void SessionHub::clear_partial() {
  std::lock_guard lock(mu_);
  // The number is left as it is, so the next text still gets a higher one than any watcher has
  // seen.
  partial_ = nullptr;
}

std::optional<Json> SessionHub::run_value() const {
  std::lock_guard lock(mu_);
  return run_;
}

void SessionHub::set_run_value(std::optional<Json> run) {
  std::lock_guard lock(mu_);
  run_ = std::move(run);
}

// The caller must hold mu_ for as long as it uses the reference. A missing run, or one that is not
// an object, is replaced by an empty object.
Json& SessionHub::run_object_locked() {
  if (!run_ || !run_->is_object()) run_ = Json::object();
  return *run_;
}

void SessionHub::set_run_status(const Json& value) {
  std::lock_guard lock(mu_);
  // A JSON null clears the run instead of being stored, because the approval methods take an empty
  // run_ to mean that there is no run.
  if (value.is_null()) {
    run_.reset();
    return;
  }
  run_ = value;
}

void SessionHub::note_mirrored_status(std::string status, std::optional<std::string> turn_end) {
  std::lock_guard lock(mu_);
  // Counts each report, even one that repeats the status, so a reader can tell a new report from
  // an old one. The last turn end stays in place when a report brings none.
  ++mirrored_.reports;
  if (turn_end) {
    ++mirrored_.turn_ends;
    mirrored_.last_turn_end = std::move(turn_end);
  }
  mirrored_.status = std::move(status);
}

// Sorts a report against the open turn and any stop under way. With no turn open, the reports
// works, works, idles give `begins`, then neither flag, then `empty`. `held` marks a report that
// falls under a stop.
SessionHub::TurnVerdict SessionHub::note_turn_report(TurnReport report) {
  std::lock_guard lock(mu_);
  TurnVerdict verdict;
  const bool works = report == TurnReport::works;
  verdict.begins = works && !turn_open_;
  verdict.empty = report == TurnReport::idles && turn_open_;
  if (verdict.begins) ++turns_begun_;
  turn_open_ = works;
  if (report == TurnReport::cut_end) ++cut_ends_;
  if (stop_hold_) {
    // The report that lifts the hold is itself still held; the one after it is judged afresh.
    if (report == TurnReport::cut_end || report == TurnReport::over) stop_hold_.reset();
    verdict.held = true;
  } else if (stops_ > 0 && !works) {
    // Compares with the counts taken in begin_stop. If 4 turns had begun then and none since, an
    // `idles` is held; once a fifth has begun, it is not. A cut_end is held either way, as it has
    // just raised cut_ends_ itself.
    const bool later_turn_spoke = cut_ends_ != cut_ends_at_stop_ || turns_begun_ != begun_at_stop_;
    verdict.held = report == TurnReport::cut_end || !later_turn_spoke;
  }
  return verdict;
}

void SessionHub::note_run_seen(const std::string& run_key) {
  std::lock_guard lock(mu_);
  // Another run's key ends the hold, since the stopped run's last report may never come. An empty
  // key on either side proves no difference and leaves the hold in place.
  if (stop_hold_ && !stop_hold_->empty() && !run_key.empty() && *stop_hold_ != run_key) stop_hold_.reset();
}

SessionHub::MirroredStatus SessionHub::mirrored_status() const {
  std::lock_guard lock(mu_);
  return mirrored_;
}

void SessionHub::set_run_state(Json state, Json editor, Json session_id, std::optional<Json> queued) {
  std::lock_guard lock(mu_);
  Json& run = run_object_locked();
  run["state"] = std::move(state);
  run["editor"] = std::move(editor);
  run["sessionId"] = std::move(session_id);
  // Without a value the earlier `queued` entry is kept.
  if (queued) run["queued"] = std::move(*queued);
}

void SessionHub::set_run_queue(Json queue, Json queued) {
  std::lock_guard lock(mu_);
  Json& run = run_object_locked();
  run["queue"] = std::move(queue);
  run["queued"] = std::move(queued);
}

void SessionHub::set_run_mcp(Json mcp) {
  std::lock_guard lock(mu_);
  run_object_locked()["mcp"] = std::move(mcp);
}

void SessionHub::add_run_approval(Json approval) {
  std::lock_guard lock(mu_);
  // Without a run the approval is dropped, so that a late one does not bring a run into being.
  if (!run_) return;
  Json& run = run_object_locked();
  Json& list = run["approvals"];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(approval));
}

// With an id, removes the approvals whose id is equal in value and kind: the text "5" does not
// remove the number 5. Without one, removes the entries that carry no id. The rest keep their
// order.
void SessionHub::remove_run_approval(const std::optional<Json>& id) {
  std::lock_guard lock(mu_);
  if (!run_) return;
  Json& run = run_object_locked();
  Json kept = Json::array();
  if (const Json* list = json_member(run, "approvals"); list != nullptr && list->is_array()) {
    for (const Json& a : *list) {
      const Json* own = a.is_object() ? json_member(a, "id") : nullptr;
      const bool matches = id ? own != nullptr && same_json_value(*own, *id) : own == nullptr;
      if (!matches) kept.push_back(a);
    }
  }
  run["approvals"] = std::move(kept);
}

// Takes the counts that note_turn_report and note_stop_answered compare with, so it must come
// before the stop goes out. Each call needs its end_stop; with overlapping stops the latest call's
// counts apply.
void SessionHub::begin_stop() {
  std::lock_guard lock(mu_);
  ++stops_;
  begun_at_stop_ = turns_begun_;
  cut_ends_at_stop_ = cut_ends_;
}

void SessionHub::end_stop() {
  std::lock_guard lock(mu_);
  if (stops_ > 0) --stops_;
}

bool SessionHub::note_stop_answered(bool cut, std::string run_key) {
  std::lock_guard lock(mu_);
  // A cut end has already arrived since begin_stop, so no hold is set: it would wait for an end
  // that is past and swallow reports of a later turn.
  if (cut_ends_ != cut_ends_at_stop_) return false;
  if (cut) {
    stop_hold_ = std::move(run_key);
    return true;
  }
  // With nothing cut, the answer is true only while no new turn has begun since begin_stop.
  return turns_begun_ == begun_at_stop_;
}

// A mutex apart from mu_, so the holder can still call the hub's other methods, which lock mu_
// themselves.
std::unique_lock<std::mutex> SessionHub::hold_status() { return std::unique_lock(status_mu_); }

void SessionHub::begin_turn_send() {
  std::lock_guard lock(mu_);
  // The total only grows, while the open count falls again in end_turn_send.
  ++link_.turn_sends;
  ++link_.turn_sends_open;
}

void SessionHub::end_turn_send() {
  std::lock_guard lock(mu_);
  if (link_.turn_sends_open > 0) --link_.turn_sends_open;
}

std::optional<bool> SessionHub::reachable() const {
  std::lock_guard lock(mu_);
  return link_.connected;
}

std::optional<bool> SessionHub::machine_reached() const {
  std::lock_guard lock(mu_);
  // For a loopback link the connection state is withheld, unlike in reachable().
  return link_.loopback ? std::nullopt : link_.connected;
}

void SessionHub::set_reachable(std::optional<bool> reachable) {
  std::lock_guard lock(mu_);
  link_.connected = reachable;
}

std::uint64_t SessionHub::link_generation() const {
  std::lock_guard lock(mu_);
  return link_.generation;
}

// Takes the socket out under the lock and closes it after, so that the close does not run with mu_
// held. The raised generation marks whatever noted the earlier number as outdated.
void SessionHub::drop_link() {
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard lock(mu_);
    socket = std::move(link_.socket);
    link_.socket.reset();
    ++link_.generation;
  }
  if (socket) socket->close(1000, "");
}

bool SessionHub::mark_machine_removed(std::string message) {
  {
    std::lock_guard lock(mu_);
    // The first message stands; later calls change nothing and return false.
    if (link_.removed) return false;
    link_.removed = std::move(message);
    link_.connected = false;
  }
  // Called after the block has ended, because drop_link locks mu_ itself.
  drop_link();
  return true;
}

std::optional<std::string> SessionHub::machine_removed() const {
  std::lock_guard lock(mu_);
  return link_.removed;
}

bool SessionHub::closed() const {
  std::lock_guard lock(mu_);
  return link_.closed;
}

std::shared_ptr<WebSocketConnection> SessionHub::close() {
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard lock(mu_);
    link_.closed = true;
    ++link_.generation;
    // Makes an idle check that is still waiting give up, as its generation no longer matches.
    ++generation_;
    socket = std::move(link_.socket);
    link_.socket.reset();
  }
  if (socket) socket->close(1000, "");
  return socket;
}

std::uint64_t SessionHub::raise_generation() {
  std::lock_guard lock(mu_);
  return ++generation_;
}

std::uint64_t SessionHub::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::chrono::milliseconds hub_release_delay() {
  auto text = read_env_nonempty("VQ_HUB_RELEASE_MS");
  auto ms = text ? parse_decimal<std::uint32_t>(*text) : std::nullopt;
  // "500" gives 500 ms; an unset or empty variable, or text that does not parse, gives the
  // default.
  return ms ? std::chrono::milliseconds(*ms) : std::chrono::milliseconds(kHubReleaseDelay);
}

SessionHubs::SessionHubs(boost::asio::any_io_executor ex, std::function<bool(const std::string&)> working,
                         std::function<void(std::shared_ptr<SessionHub>)> start_link,
                         std::chrono::milliseconds release_delay)
    : ex_(std::move(ex)),
      release_delay_(release_delay),
      hooks_(std::make_shared<const Hooks>(Hooks{std::move(working), std::move(start_link), {}})) {}

void SessionHubs::set_hooks(std::function<bool(const std::string&)> working,
                            std::function<void(std::shared_ptr<SessionHub>)> start_link,
                            std::function<Task<void>(std::chrono::milliseconds)> sleep) {
  // The hooks are replaced as one unchangeable set, so a caller that already took the old set goes
  // on with it undisturbed.
  auto made = std::make_shared<const Hooks>(Hooks{std::move(working), std::move(start_link), std::move(sleep)});
  std::lock_guard lock(hooks_mu_);
  hooks_ = std::move(made);
}

std::shared_ptr<const SessionHubs::Hooks> SessionHubs::hooks() const {
  std::lock_guard lock(hooks_mu_);
  return hooks_;
}

std::shared_ptr<SessionHub> SessionHubs::get_or_make_session_hub(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& slot = hubs_[session_id];
  // A new id gets an empty slot and a closed hub is replaced; those who still hold the old hub
  // keep it, but it is no longer found here.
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
  auto h = hooks();
  if (h->start_link && hub && !hub->closed()) h->start_link(hub);
}

void SessionHubs::restart_machine_link(const std::shared_ptr<SessionHub>& hub) {
  if (!hub) return;
  hub->drop_link();
  start_machine_link(hub);
}

void SessionHubs::close_machine_link(const std::shared_ptr<SessionHub>& hub) {
  if (!hub) return;
  hub->close();
  std::lock_guard lock(mu_);
  auto it = hubs_.find(hub->session_id());
  // After the close, another caller may already have put a new hub under the same id; only this
  // very hub is erased.
  if (it != hubs_.end() && it->second == hub) hubs_.erase(it);
}

std::vector<std::shared_ptr<WebSocketConnection>> SessionHubs::close_all_machine_links() {
  std::vector<std::shared_ptr<SessionHub>> all;
  {
    // The hubs are copied out and the map emptied first, so that the sockets are closed without
    // the map's lock.
    std::lock_guard lock(mu_);
    for (const auto& entry : hubs_) all.push_back(entry.second);
    hubs_.clear();
  }
  std::vector<std::shared_ptr<WebSocketConnection>> closed;
  for (const auto& hub : all)
    if (auto socket = hub->close()) closed.push_back(std::move(socket));
  return closed;
}

void SessionHubs::start_idle_check(const std::shared_ptr<SessionHub>& hub) {
  if (!hub) return;
  // Raising the number cancels earlier checks: one started with 7 stops when it finds 8, and only
  // the newest can release the hub. weak_from_this needs this object to be owned by a shared_ptr;
  // otherwise the check ends at once.
  std::uint64_t generation = hub->raise_generation();
  boost::asio::co_spawn(ex_, idle_check(weak_from_this(), hub, generation), boost::asio::detached);
}

Task<void> SessionHubs::idle_check(std::weak_ptr<SessionHubs> weak, std::shared_ptr<SessionHub> hub,
                                   std::uint64_t generation) {
  std::shared_ptr<const Hooks> h;
  std::chrono::milliseconds delay{0};
  // The strong reference lasts only for this block, so a waiting check does not keep the registry
  // alive.
  if (auto self = weak.lock()) {
    h = self->hooks();
    delay = self->release_delay_;
  } else {
    co_return;
  }
  if (h->sleep) co_await h->sleep(delay);
  else co_await sleep_for(delay);
  auto self = weak.lock();
  if (!self || hub->generation() != generation || hub->watcher_count() != 0) co_return;
  if (h->working) {
    auto working = h->working;
    const std::string id = hub->session_id();
    auto job = [working, id] { return working(id); };
    // The hook may block, so it runs off the coroutine, with its own copies of the function and
    // the id.
    const bool busy = co_await run_blocking(std::move(job));
    // Looked at again because a watcher may have come, or a newer check begun, while the hook ran.
    if (busy || hub->generation() != generation || hub->watcher_count() != 0) co_return;
  }
  self->close_machine_link(hub);
}

}  // namespace ax
