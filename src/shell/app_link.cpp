/*
 * Exchanges one-line JSON messages with the desktop app and decides which window a followed link
 * opens in. ask_app registers a waiter and then writes its request; handle_app_line hands an
 * answer to that waiter, stores an update status or passes a link to open_link_in_app. That method
 * reads the window table, has the app focus a window and broadcasts the open event, keeping a copy
 * for a later screen when nobody listens. Changes to the window table reach its watchers only
 * through publish_window_spaces.
 */
#include "shell/app_link.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/log.hpp"
#include "common/numbers.hpp"

namespace ax {

namespace {

constexpr std::string_view kOutPrefix = "PELORCAST_SHELL ";
constexpr std::string_view kInPrefix = "VQ_SHELL ";

// Checks the length and the character set only; hyphens may stand anywhere among the 36
// characters.
bool is_link_id(std::string_view text) {
  if (text.size() != 36) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// One host line's object: `id` (when given) and `op` first, then the
// fields; a field of the same name as either gives way.
Json shell_line(std::optional<std::string_view> id, std::string_view op, Json fields) {
  Json line = Json::object();
  if (id) line["id"] = *id;
  line["op"] = op;
  if (!fields.is_object()) return line;
  for (auto& [k, v] : fields.items()) {
    if (k != "op" && !(id && k == "id")) line[k] = std::move(v);
  }
  return line;
}

}  // namespace

// ---- window table ----

void WindowRegistry::set(std::uint64_t connection, std::string window, std::string space) {
  std::lock_guard lock(mu_);
  // Dropping the connection's old entry first keeps one entry per connection and moves a
  // reassigned one to the end, which window_spaces reads as the newest.
  std::erase_if(entries_, [&](const WindowEntry& e) { return e.connection == connection; });
  entries_.push_back(WindowEntry{connection, std::move(window), std::move(space)});
}

void WindowRegistry::remove(std::uint64_t connection) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const WindowEntry& e) { return e.connection == connection; });
}

std::vector<WindowSpace> WindowRegistry::window_spaces() const {
  std::lock_guard lock(mu_);
  std::vector<WindowSpace> kept;
  std::set<std::string, std::less<>> seen;
  // Walks from newest to oldest so that the first entry met for a window is its latest. Entries
  // main/A, w1/B, main/C give main/C and w1/B here, and w1/B, main/C after the reversal.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (seen.insert(it->window).second) kept.push_back(WindowSpace{it->window, it->space});
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// ---- the link ----

AppLink::AppLink(bool shell, BroadcastChannel<Json> events, ShellLineWriter writer)
    : shell_(shell), events_(std::move(events)), writer_(std::move(writer)) {
  // Calling an empty std::function throws, so a missing writer is replaced here and write_line
  // needs no check.
  if (!writer_) writer_ = [](std::string_view line) { write_stdout_line(line); };
}

void AppLink::write_line(const Json& object) {
  std::string line(kOutPrefix);
  // Replace invalid UTF-8 rather than throw: a line always goes out whole.
  line += object.dump(-1, ' ', false, Json::error_handler_t::replace);
  writer_(line);
}

Task<Result<Json>> AppLink::ask_app(std::string op, Json fields, std::chrono::milliseconds limit) {
  if (!shell_) co_return fail("app_unavailable", std::string(kAppOnlyMessage));
  auto ex = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = make_reply_slot<Json>(ex);
  std::string id;
  {
    // The waiter must be in pending_ before the line goes out; a quick answer would otherwise find
    // nobody and be dropped. The lock is released before the write and the wait.
    std::lock_guard lock(requests_mu_);
    id = "s" + std::to_string(++counter_);
    pending_.insert_or_assign(id, std::move(sender));
  }
  write_line(shell_line(id, op, std::move(fields)));

  auto reply = co_await receiver.wait(limit);
  // An answer arrives as the app's whole object, `re` included, and handle_app_line has already
  // removed the waiter.
  if (reply.end == ReplyEnd::value) co_return std::move(*reply.value);
  {
    // Without an answer the entry is still ours to remove, or pending_ would grow with each
    // timeout. Erasing an id that handle_app_line has just taken does nothing.
    std::lock_guard lock(requests_mu_);
    pending_.erase(id);
  }
  co_return fail("app_no_answer", std::string(kAppNoAnswerMessage));
}

void AppLink::send_shell_line(std::string_view op, Json fields) {
  if (!shell_) return;
  write_line(shell_line(std::nullopt, op, std::move(fields)));
}

void AppLink::handle_app_line(std::string_view line) {
  if (!line.starts_with(kInPrefix)) return;
  auto parsed = parse_lenient(line.substr(kInPrefix.size()));
  if (!parsed || !parsed->is_object()) return;
  Json& object = *parsed;

  // A line with a string `re` counts as an answer even when nobody waits for it, such as one that
  // comes after the time limit; its `op` is then not looked at.
  if (auto re = object.find("re"); re != object.end() && re->is_string()) {
    std::optional<ReplySender<Json>> waiter;
    {
      std::lock_guard lock(requests_mu_);
      if (auto it = pending_.find(re->get_ref<const std::string&>()); it != pending_.end()) {
        // The sender is moved out under the lock and used after it, so waking the waiter never
        // happens while requests_mu_ is held.
        waiter.emplace(std::move(it->second));
        pending_.erase(it);
      }
    }
    if (waiter) waiter->send(std::move(object));
    return;
  }
  auto op = object.find("op");
  if (op == object.end() || !op->is_string()) return;
  if (*op == "update") {
    auto update = object.find("update");
    if (update == object.end() || !update->is_object()) return;
    {
      // Stored before the broadcast, so a screen that asks for the status on receiving the event
      // gets this update or a later one.
      std::lock_guard lock(update_mu_);
      update_status_ = *update;
    }
    events_.send(Json{{"kind", "app-update"}, {"update", *update}});
  } else if (*op == "open") {
    auto url = object.find("url");
    if (url == object.end() || !url->is_string()) return;
    std::optional<std::string> front;
    // A front window with a malformed label is ignored, and the link still opens.
    if (auto f = object.find("front"); f != object.end() && f->is_string() && is_window_label(f->get_ref<const std::string&>())) {
      front = f->get<std::string>();
    }
    (void)open_link_in_app(url->get_ref<const std::string&>(), std::move(front));
  }
}

Json AppLink::app_update_status() const {
  if (!shell_) return Json{{"supported", false}};
  std::lock_guard lock(update_mu_);
  if (!update_status_) return Json{{"supported", true}, {"state", "idle"}};
  return *update_status_;
}

void AppLink::publish_window_spaces() { windows_.changes().set(windows_.window_spaces()); }

void AppLink::report_spaces(const Json& spaces) {
  {
    std::lock_guard lock(spaces_mu_);
    // last_spaces_ starts as null, so the first list is sent on. Comparing and replacing under one
    // lock keeps two equal reports from both going out.
    if (last_spaces_ == spaces) return;
    last_spaces_ = spaces;
  }
  send_shell_line("spaces", Json{{"spaces", spaces}});
}

void AppLink::set_space_lookup(SpaceLookup lookup) {
  std::lock_guard lock(lookup_mu_);
  lookup_ = std::move(lookup);
}

std::optional<std::string> AppLink::open_link_in_app(std::string_view link, std::optional<std::string> front) {
  auto event = parse_app_link(link);
  if (!event) return std::nullopt;

  std::optional<std::string> space;
  {
    SpaceLookup lookup;
    {
      std::lock_guard lock(lookup_mu_);
      // Works on a copy so that the lookup runs without lookup_mu_ held and may take its time or
      // call back into this object.
      lookup = lookup_;
    }
    if (lookup) space = lookup(*event);
  }

  auto windows = window_spaces();
  std::optional<std::string> chosen;
  // Order of choice: the front window if it shows the link's space, another window showing it, the
  // front window whatever it shows, "main", then the first listed. With main/A and w1/B, front
  // "main" and a link in B, w1 is chosen.
  if (space) {
    for (const auto& w : windows) {
      if (w.space == *space && front && w.window == *front) {
        chosen = w.window;
        break;
      }
    }
    if (!chosen) {
      for (const auto& w : windows) {
        if (w.space == *space) {
          chosen = w.window;
          break;
        }
      }
    }
  }
  if (!chosen && front) {
    for (const auto& w : windows) {
      if (w.window == *front) {
        chosen = *front;
        break;
      }
    }
  }
  if (!chosen && !windows.empty()) {
    chosen = windows.front().window;
    for (const auto& w : windows) {
      if (w.window == "main") {
        chosen = "main";
        break;
      }
    }
  }

  if (chosen) (*event)["window"] = *chosen;
  // With no window in the table, the app is still asked to focus the front window or "main",
  // though the method returns none.
  send_shell_line("focus-window", Json{{"window", chosen ? *chosen : front ? *front : std::string("main")}});
  // Only the latest unheard event is kept, as emplace replaces an earlier one. It copies the
  // event, which the send below moves away.
  if (events_.receiver_count() == 0) {
    std::lock_guard lock(open_mu_);
    pending_open_.emplace(*event, std::chrono::steady_clock::now());
  }
  events_.send(std::move(*event));
  return chosen;
}

std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> AppLink::pending_open_event() const {
  std::lock_guard lock(open_mu_);
  return pending_open_;
}

std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> AppLink::take_pending_open_event() {
  std::lock_guard lock(open_mu_);
  std::optional<std::pair<Json, std::chrono::steady_clock::time_point>> out;
  // Swapping under the lock hands the event to one caller only; the next finds the slot empty.
  out.swap(pending_open_);
  return out;
}

std::size_t AppLink::pending_requests() const {
  std::lock_guard lock(requests_mu_);
  return pending_.size();
}

// ---- links and labels ----

std::optional<Json> parse_app_link(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  std::string scheme = url.scheme();
  std::string host = url.encoded_host().decode();
  std::string path = url.path();

  std::optional<std::string_view> page_path;
  if (scheme == "pelorcast" && host == "session") {
    // `id` and `page_path` are views into `path`, so that string has to stay unchanged until the
    // event is built.
    std::string_view id = trim_slashes(path);
    if (!is_link_id(id)) return std::nullopt;
    return Json{{"kind", "open-session"}, {"sessionId", std::string(id)}};
  }
  if (scheme == "pelorcast" && host == "page") {
    page_path = path;
  } else if ((scheme == "http" || scheme == "https") && std::string_view(path).starts_with("/p/")) {
    // Drops the three characters of "/p/"; a path of "/p/<id>/" leaves "<id>/", and trim_slashes
    // removes the rest.
    page_path = std::string_view(path).substr(3);
  }
  if (!page_path) return std::nullopt;
  std::string_view id = trim_slashes(*page_path);
  if (!is_link_id(id)) return std::nullopt;
  // `v` stays null when the parameter is absent, has no "=" or is not a decimal number, and the
  // page still opens. For "?v=1&v=2" the first one counts.
  Json v = nullptr;
  auto params = url.params();
  if (auto it = params.find("v"); it != params.end() && (*it).has_value) {
    if (auto n = parse_decimal<std::int64_t>(std::string((*it).value))) v = *n;
  }
  return Json{{"kind", "open-page"}, {"pageId", std::string(id)}, {"v", v}};
}

bool is_window_label(std::string_view text) {
  if (text == "main") return true;
  // The size check comes first, so front() is never called on empty text. "w12" passes; "w" and
  // "w12345" do not.
  if (text.size() < 2 || text.size() > 5 || text.front() != 'w') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace ax
