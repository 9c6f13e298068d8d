#include "remote_kit/screen_routes.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "remote_kit/answer_stream.hpp"
#include "remote_kit/decision.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::string_view kBadHeaders = "The request's headers are not ones that may cross the channel.";
constexpr std::string_view kRevoked = "This screen was removed on the computer.";
constexpr std::string_view kBusy =
    "This computer is still sending earlier answers to this screen: try again in a moment.";

RelayedAnswer json_ok(const Json& body) {
  RelayedAnswer out;
  out.status = 200;
  out.content_type = "application/json";
  out.body = dump_compact(body);
  return out;
}

// What the front door answers a request line whose method is no token.
RelayedAnswer bad_method_answer() {
  RelayedAnswer out;
  out.status = 400;
  out.content_type = "application/json";
  out.body = R"({"error":"bad_request"})";
  return out;
}

RouteAnswer route(RelayedAnswer answer, bool remove_sender = false) { return RouteAnswer{std::move(answer), remove_sender}; }

// 100 unless the first "limit=" part of the query says otherwise; 1 to
// 1,000.
std::size_t log_limit_of(std::string_view query) {
  for (std::string_view part : split_keeping_empty(query, '&')) {
    if (!part.starts_with("limit=")) continue;
    std::string_view value = part.substr(6);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 100;
    std::uint64_t n = 0;
    for (char c : value) {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 100;
      n = n * 10 + digit;
    }
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 1000));
  }
  return 100;
}

Json computer_info(RemoteHost& host, const Screen& sender) {
  auto id = host_id(host);
  Json out = Json::object();
  out["protocol"] = 2;
  out["product"] = host.config.product;
  out["hostId"] = id ? Json(*id) : Json(nullptr);
  out["name"] = current_computer_name(host);
  out["platform"] = host.config.platform;
  out["fingerprint"] = fingerprint_groups(host.key.pub);
  out["fingerprintDigits"] = fingerprint_digits(host.key.pub);
  out["screen"] = screen_brief(sender);
  return out;
}

bool is_platform_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Renames the log entries of a screen that carry its previous name; saves
// the log when one changed.
void rename_in_log(RemoteHost& host, const Screen& screen, const std::string& previous, bool first) {
  std::lock_guard lock(host.log.mutex);
  auto& entries = host.log.entries;
  std::optional<std::uint64_t> from;
  if (first) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->screen == screen.id && it->kind == "pairing" && it->outcome == "allowed") {
        from = it->id;
        break;
      }
    }
  }
  bool changed = false;
  for (auto& e : entries) {
    if (e.screen != screen.id || e.screen_name != previous) continue;
    bool open_channel = e.kind == "channel" && !e.disconnected_at;
    if (open_channel || (from && e.id >= *from)) {
      e.screen_name = screen.name;
      changed = true;
    }
  }
  if (changed) save_host_log(host);
}

RouteAnswer update_screen(RemoteHost& host, const Screen& sender, const Json& body) {
  Screen updated = sender;
  if (body.is_object()) {
    if (auto it = body.find("name"); it != body.end() && it->is_string()) {
      std::string name(cut_chars(trim_unicode(it->get_ref<const std::string&>()), 60));
      if (!name.empty()) updated.name = std::move(name);
    }
    if (auto it = body.find("platform"); it != body.end() && it->is_string()) {
      std::string platform(cut_chars(trim_unicode(it->get_ref<const std::string&>()), 20));
      if (is_platform_word(platform)) updated.platform = std::move(platform);
    }
    if (auto it = body.find("signPub"); it != body.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      auto raw = decode_base64url(text);
      if (!raw || !parse_public_key(*raw)) return route(error_answer(400, "bad_key", "Bad signing key."));
      if (updated.signing_key && *updated.signing_key != text)
        return route(error_answer(409, "signing_key_pinned",
                                  "This screen's signing key is pinned; pair again to change it."));
      updated.signing_key = text;
    }
    if (auto it = body.find("push"); it != body.end()) {
      if (it->is_null()) {
        updated.push.reset();
      } else if (it->is_object()) {
        auto text = [&](std::string_view key) {
          auto m = it->find(key);
          return m != it->end() && m->is_string() ? m->get<std::string>() : std::string();
        };
        std::string platform = text("platform");
        std::string token = text("token");
        auto sandbox = it->find("sandbox");
        bool is_sandbox = sandbox != it->end() && sandbox->is_boolean() && sandbox->get<bool>();
        if (platform == "relay" && token.size() <= 4096) {
          updated.push = PushRegistration{"relay", "", is_sandbox};
        } else if ((platform == "apns" || platform == "fcm") && !token.empty() && token.size() <= 4096) {
          updated.push = PushRegistration{platform, token, is_sandbox};
        } else {
          return route(error_answer(400, "bad_push", "Bad push registration."));
        }
      }
    }
  }
  std::optional<std::string> previous;
  bool first = false;
  {
    std::lock_guard lock(host.state.mutex);
    auto& screens = host.state.value.screens;
    auto it = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == sender.id; });
    if (it == screens.end()) return route(error_answer(403, "revoked", kRevoked));
    if (it->name != updated.name) {
      previous = it->name;
      first = !it->signing_key.has_value();
    }
    *it = updated;
  }
  save_host_state(host);
  if (previous) {
    rename_in_log(host, updated, *previous, first);
    host.renames.send(ScreenRenamed{updated.id, updated.name, *previous, first});
  }
  return route(json_ok(Json{{"screen", screen_brief(updated)}}));
}

RouteAnswer remove_screen(RemoteHost& host, const Screen& sender, std::string_view target, const Json& body) {
  if (target == sender.id) return route(json_ok(Json{{"ok", true}}), true);
  if (!host.config.revoke_remotely) return route(error_answer(403, "local_only", "Only on the computer itself."));
  if (!find_screen(host, target)) return route(error_answer(404, "no_screen", "No such screen."));
  std::string token;
  if (body.is_object()) {
    if (auto it = body.find("decision"); it != body.end() && it->is_string()) token = it->get<std::string>();
  }
  auto decision = verify_signed_decision(host, sender.id, token, target);
  if (!decision)
    return route(error_answer(403, outcome_code_text(decision.error()), "The signed decision was not accepted."));
  if (decision->decision != "allow") return route(error_answer(400, "not_allowed", "The decision was not to revoke."));
  (void)revoke_screen(host, target, sender.id);
  return route(json_ok(Json{{"ok", true}}));
}

std::optional<std::string> body_of(const Json& message, bool b64, bool& bad) {
  auto it = message.find("b");
  if (it == message.end() || it->is_null()) return std::nullopt;
  std::string text = it->is_string() ? it->get<std::string>() : dump_compact(*it);
  if (!b64) return text;
  auto bytes = base64_decode_lenient(text);
  if (!bytes) {
    bad = true;
    return std::nullopt;
  }
  return std::string(as_text(*bytes));
}

bool flag(const Json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool is_remote_route_path(std::string_view path) { return path == "/_remote" || path.starts_with("/_remote/"); }

std::variant<RelayedCall, RelayedAnswer> read_relayed_request(RemoteHost& host, const ScreenChannel& channel,
                                                               const Json& message) {
  RelayedCall call;
  if (auto it = message.find("id"); it != message.end()) call.id = *it;
  call.rb64 = flag(message, "rb64");
  // The method as a request line gives it: a token, its case kept (a
  // method is case-sensitive: "get" is none of the host's); GET when the
  // record names none.
  auto m = message.find("m");
  if (m == message.end()) call.request.method = "GET";
  else if (m->is_string() && is_http_token(m->get_ref<const std::string&>())) call.request.method = m->get<std::string>();
  else return bad_method_answer();
  auto p = message.find("p");
  call.request.path = p != message.end() && p->is_string() ? p->get<std::string>() : std::string();
  call.request.binary = flag(message, "b64");

  bool bad_body = false;
  call.request.body = body_of(message, call.request.binary, bad_body);
  if (bad_body) return error_answer(400, "bad_body", "The body is not valid base64.");

  if (auto h = message.find("h"); h != message.end() && !h->is_null()) {
    if (!h->is_object()) return error_answer(400, "bad_headers", kBadHeaders);
    if (h->size() > kHeaderMembers) return error_answer(431, "headers_too_large", kBadHeaders);
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return error_answer(400, "bad_headers", kBadHeaders);
      switch (add_header(call.headers, name, value.get_ref<const std::string&>())) {
        case HeaderVerdict::added:
        case HeaderVerdict::dropped:
          break;
        case HeaderVerdict::bad_name:
        case HeaderVerdict::bad_value:
          return error_answer(400, "bad_headers", kBadHeaders);
        case HeaderVerdict::too_many_names:
        case HeaderVerdict::too_large:
          return error_answer(431, "headers_too_large", kBadHeaders);
      }
    }
  }
  auto screen = find_screen(host, channel.device);
  if (!screen) return error_answer(403, "revoked", kRevoked);
  call.screen = std::move(*screen);
  return call;
}

RouteAnswer serve_remote_screens_route(RemoteHost& host, const Screen& sender, std::string_view method,
                                       std::string_view full_path, const std::optional<std::string>& body) {
  std::size_t q = full_path.find('?');
  std::string_view path = full_path.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : full_path.substr(q + 1);
  Json parsed = nullptr;
  if (body) {
    auto json = parse_lenient(*body);
    if (json) parsed = std::move(*json);
  }
  if (method == "GET" && path == "/_remote/info") return route(json_ok(computer_info(host, sender)));
  if (method == "GET" && path == "/_remote/screens") {
    if (!host.config.list_screens_remotely)
      return route(error_answer(403, "local_only", "Only on the computer itself."));
    return route(json_ok(Json{{"screens", screens_to_json(list_screens(host), sender.id)}}));
  }
  if (method == "GET" && path == "/_remote/log")
    return route(json_ok(Json{{"entries", log_to_json(recent_log(host, log_limit_of(query)))}}));
  if (method == "PUT" && path == "/_remote/screen") return update_screen(host, sender, parsed);
  constexpr std::string_view kScreens = "/_remote/screens/";
  if (method == "DELETE" && path.starts_with(kScreens))
    return remove_screen(host, sender, path.substr(kScreens.size()), parsed);
  return route(error_answer(404, "no_route", "No such route."));
}

Json relayed_answer_message(const Json& id, const RelayedAnswer& answer, bool rb64) {
  Json out = Json::object();
  out["t"] = "res";
  out["id"] = id;
  out["s"] = answer.status;
  bool base64 = false;
  if (is_valid_utf8(answer.body)) {
    out["b"] = answer.body;
  } else if (rb64) {
    out["b"] = base64_encode(as_bytes(answer.body));
    base64 = true;
  } else {
    out["b"] = decode_utf8_lossy(answer.body);
  }
  HeaderList rest = answer.headers;
  std::optional<std::string> type = answer.content_type;
  std::optional<std::string> listed = take_content_type(rest);
  if (!type) type = std::move(listed);
  if (type) out["ct"] = *type;
  if (base64) out["b64"] = true;
  if (!rest.empty()) {
    Json h = Json::object();
    for (const auto& [name, value] : rest.pairs()) h[name] = value;
    out["h"] = std::move(h);
  }
  return out;
}

void send_relayed_answer(RemoteHost& host, ScreenChannel& channel, const Json& id, const RelayedAnswer& answer,
                         bool rb64) {
  send_channel_message(host, channel, relayed_answer_message(id, answer, rb64));
}

namespace {

// What a waiting request holds: itself, its path, body, id and headers,
// and the copy of its screen's record.
std::size_t held_by(const RelayedCall& call) {
  std::size_t bytes = sizeof(RelayedCall) + call.request.method.size() + call.request.path.size() +
                      (call.request.body ? call.request.body->size() : 0) + dump_compact(call.id).size();
  for (const auto& [name, value] : call.headers.pairs()) bytes += sizeof(name) * 2 + name.size() + value.size();
  const Screen& s = call.screen;
  bytes += s.id.size() + s.name.size() + s.platform.size() + s.pub.size() +
           (s.signing_key ? s.signing_key->size() : 0) + (s.push ? s.push->platform.size() + s.push->token.size() : 0);
  return bytes;
}

// Answers "busy" while the channel or its screen holds its limit.
bool refused_busy(RemoteHost& host, ScreenChannel& channel, const RelayedCall& call) {
  if (!channel.held->full()) return false;
  send_relayed_answer(host, channel, call.id, error_answer(503, "busy", kBusy), call.rb64);
  return true;
}

// The request, unless the channel has come to hold its limit while it
// waited.
Task<void> run_unless_busy(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel, RelayedCall call) {
  if (!refused_busy(*host, *channel, call)) co_await run_relayed_request(host, channel, std::move(call));
}

// Runs the request in its place, then, on the same thread, each of the
// screen's requests that waited for a place, longest waiting first, until
// none waits: the place is then given up.
Task<void> run_in_place(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel, RelayedCall call) {
  co_await run_unless_busy(host, channel, std::move(call));
  ScreenLoad& load = *channel->load;
  for (;;) {
    std::move_only_function<Task<void>()> next;
    {
      std::lock_guard lock(load.calls_mutex);
      if (load.calls_waiting.empty()) {
        --load.calls_running;
        co_return;
      }
      next = std::move(load.calls_waiting.front().start);
      load.calls_waiting.pop_front();
    }
    co_await next();
  }
}

// The executor the host gives for a request: its relay connection's is
// passed over when the host gives it and has another.
boost::asio::any_io_executor request_executor(const RemoteHost& host) {
  auto ex = host.executor;
  if (const auto& next = host.config.request_executor) {
    ex = next();
    if (ex == host.executor) ex = next();
  }
  return ex;
}


// Starts the request with the host's handler on this thread: an answer
// it made at once is sent now, sealed here when its message fits one
// piece, else on a connection thread as a task's answer goes; false then.
// True when the request goes on to its task (`call.started`), or has no
// handler to start it.
bool start_with_handler(const std::shared_ptr<RemoteHost>& host, const std::shared_ptr<ScreenChannel>& channel,
                        RelayedCall& call) {
  const auto& handler = host->config.handler;
  if (!handler) return true;
  std::optional<RelayedAnswer> now;
  try {
    RequestStart start = handler->start_request(std::move(call.request), std::move(call.headers), call.screen);
    if (auto* task = std::get_if<Task<RelayedAnswer>>(&start)) {
      call.started.emplace(std::move(*task));
      return true;
    }
    now.emplace(std::move(std::get<RelayedAnswer>(start)));
  } catch (const std::exception& e) {
    now.emplace(error_answer(500, "internal", e.what()));
  }
  if (!send_small_answer(*host, *channel, call.id, *now, call.rb64))
    boost::asio::co_spawn(request_executor(*host),
                          send_answer_on_channel(host, channel, std::move(call.id), std::move(*now), call.rb64),
                          boost::asio::detached);
  return false;
}

}  // namespace

void RequestBatch::add(std::shared_ptr<ScreenChannel> channel, RelayedCall call) {
  ready_.push_back(Ready{std::move(channel), std::move(call)});
}

void RequestBatch::hand_over(const std::shared_ptr<RemoteHost>& host) {
  // Each screen's requests to a thread of their own, so that one heavy
  // answer holds only those of its own screen.
  while (!ready_.empty()) {
    const ScreenLoad* screen = ready_.front().channel->load.get();
    std::vector<Ready> same, others;
    for (Ready& r : ready_) (r.channel->load.get() == screen ? same : others).push_back(std::move(r));
    ready_ = std::move(others);
    auto ex = request_executor(*host);
    boost::asio::post(ex, [host, ex, same = std::move(same)]() mutable {
      for (Ready& r : same)
        boost::asio::co_spawn(ex, run_in_place(host, std::move(r.channel), std::move(r.call)), boost::asio::detached);
    });
  }
}

void start_relayed_request(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                           RelayedCall call, RequestBatch* batch) {
  if (!host->executor || refused_busy(*host, *channel, call)) return;
  // The screens' own routes answer from memory and wait for their save
  // holding no thread: they need no place.
  if (is_remote_route_path(call.request.path)) {
    boost::asio::co_spawn(host->executor, run_relayed_request(host, std::move(channel), std::move(call)),
                          boost::asio::detached);
    return;
  }
  ScreenLoad& load = *channel->load;
  bool place = false;
  {
    std::lock_guard lock(load.calls_mutex);
    if (channel->calls_closed) return;
    place = load.calls_running < kRequestsInFlight;
  }
  // What a request that waits for its place holds, counted before its
  // start takes the request in.
  const std::size_t held_bytes = place ? 0 : held_by(call);
  if (!start_with_handler(host, channel, call)) return;  // answered at once
  std::unique_lock lock(load.calls_mutex);
  if (channel->calls_closed) return;
  if (load.calls_running < kRequestsInFlight) {
    ++load.calls_running;
    lock.unlock();
    if (batch) {
      batch->add(std::move(channel), std::move(call));
    } else {
      boost::asio::co_spawn(request_executor(*host), run_in_place(host, std::move(channel), std::move(call)),
                            boost::asio::detached);
    }
    return;
  }
  std::shared_ptr<const void> held = hold_channel_bytes(*channel, held_bytes != 0 ? held_bytes : held_by(call));
  const ScreenChannel* waiting_on = channel.get();
  auto start = [host, channel, call = std::move(call)]() mutable {
    return run_unless_busy(host, channel, std::move(call));
  };
  load.calls_waiting.push_back(ScreenLoad::WaitingCall{waiting_on, std::move(held), std::move(start)});
}

void drop_waiting_requests(ScreenChannel& channel) {
  std::vector<ScreenLoad::WaitingCall> dropped;
  ScreenLoad& load = *channel.load;
  std::lock_guard lock(load.calls_mutex);
  channel.calls_closed = true;
  for (auto it = load.calls_waiting.begin(); it != load.calls_waiting.end();) {
    if (it->channel == &channel) {
      dropped.push_back(std::move(*it));
      it = load.calls_waiting.erase(it);
    } else {
      ++it;
    }
  }
}

Task<void> run_relayed_request(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                               RelayedCall call) {
  RouteAnswer answer;
  bool sent = false;
  try {
    if (is_remote_route_path(call.request.path)) {
      // A change is answered once what it asked to save is on the disk, or
      // with why the disk refused it; a read waits for no save and hears
      // of none.
      const HostSaveMark mark = host_save_mark(*host);
      auto job = [host, &call] {
        return serve_remote_screens_route(*host, call.screen, call.request.method, call.request.path,
                                          call.request.body);
      };
      answer = co_await run_blocking(std::move(job));
      if (call.request.method != "GET") {
        Status saved = co_await host_saves_since(*host, mark);
        if (!saved && answer.answer.status < 300)
          answer.answer = error_answer(500, saved.error().code, saved.error().message);
      }
    } else if (call.started || host->config.handler) {
      if (call.started) {
        answer.answer = co_await std::move(*call.started);
      } else {
        answer.answer = co_await host->config.handler->handle_request_with_headers(
            std::move(call.request), std::move(call.headers), call.screen);
      }
      // In the channel's pieces, as the relay connection takes them.
      co_await send_answer_on_channel(host, channel, call.id, std::move(answer.answer), call.rb64);
      sent = true;
    } else {
      answer.answer = error_answer(503, "starting", "The computer is starting.");
    }
  } catch (const std::exception& e) {
    answer = RouteAnswer{error_answer(500, "internal", e.what()), false};
  }
  if (!sent) send_relayed_answer(*host, *channel, call.id, answer.answer, call.rb64);
  if (answer.remove_sender) {
    auto job = [host, id = call.screen.id] { (void)revoke_screen(*host, id, id); };
    co_await run_blocking(std::move(job));
  }
}

}  // namespace ax::remote_kit
