#include "remote_kit/push.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_kit/relay.hpp"

namespace ax::remote_kit {

namespace {

std::string screen_of(const Json& result) {
  auto it = result.find("screen");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

PushOutcome read_outcome(const Json& answer) {
  PushOutcome out;
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return out;
  for (const Json& r : *results) {
    if (!r.is_object()) {
      out.failed.emplace_back("", "failed");
      continue;
    }
    std::string screen = screen_of(r);
    if (is_true(r, "gone")) out.gone.push_back(screen);
    if (is_true(r, "ok")) {
      out.ok.push_back(std::move(screen));
      continue;
    }
    auto reason = r.find("reason");
    std::string why = reason == r.end() ? "failed" : reason->is_string() ? reason->get<std::string>() : dump_compact(*reason);
    out.failed.emplace_back(std::move(screen), std::move(why));
  }
  return out;
}

// Gone registrations are cleared (the relay's own kind kept), then the
// state saved once.
void clear_gone(RemoteHost& host, const std::vector<std::string>& gone) {
  {
    std::lock_guard lock(host.state.mutex);
    for (auto& s : host.state.value.screens) {
      if (s.push && s.push->platform != "relay" && std::find(gone.begin(), gone.end(), s.id) != gone.end())
        s.push.reset();
    }
  }
  save_host_state(host);
}

Task<void> push_and_forget(std::shared_ptr<RemoteHost> host, std::string kind, std::string id,
                           std::vector<Screen> screens) {
  (void)co_await push_to_screens(std::move(host), std::move(kind), std::move(id), std::move(screens));
}

}  // namespace

std::vector<Screen> select_push_screens(const std::vector<Screen>& screens, const ScreenFilter& filter) {
  std::vector<Screen> out;
  for (const auto& s : screens) {
    bool listed = std::find(filter.ids.begin(), filter.ids.end(), s.id) != filter.ids.end();
    if (filter.kind == ScreenFilter::Kind::all || (filter.kind == ScreenFilter::Kind::only && listed) ||
        (filter.kind == ScreenFilter::Kind::except && !listed))
      out.push_back(s);
  }
  return out;
}

std::optional<Json> push_target(const Screen& screen) {
  if (!screen.push) return std::nullopt;
  return Json{{"screen", screen.id},
              {"platform", screen.push->platform},
              {"token", screen.push->token},
              {"sandbox", screen.push->sandbox}};
}

Task<KitResult<PushOutcome>> push_to_screens(std::shared_ptr<RemoteHost> host, std::string kind, std::string id,
                                             std::vector<Screen> screens) {
  Json targets = Json::array();
  for (const auto& s : screens) {
    if (auto t = push_target(s)) targets.push_back(std::move(*t));
  }
  if (targets.empty()) co_return PushOutcome{};
  auto ex = co_await boost::asio::this_coro::executor;
  auto slot = make_reply_slot<Json>(ex);
  ReplyReceiver<Json>& answer = slot.second;
  std::uint64_t ref = 0;
  bool connected = false;
  {
    std::lock_guard lock(host->link.mutex);
    auto& link = host->link.value;
    connected = link.sender && link.ready;
    if (connected) {
      ref = ++link.push_ref;
      link.push_waiters.insert_or_assign(ref, std::move(slot.first));
      Json request = Json::object();
      request["op"] = "push";
      request["ref"] = ref;
      request["kind"] = kind;
      request["id"] = id;
      request["targets"] = std::move(targets);
      link.sender.send(SocketMessage::text(dump_compact(request)));
    }
  }
  if (!connected) co_return kit_fail("not connected to the relay");
  Reply<Json> got = co_await answer.wait(host->config.push_timeout);
  if (got.end == ReplyEnd::timed_out) {
    std::lock_guard lock(host->link.mutex);
    host->link.value.push_waiters.erase(ref);
    co_return kit_fail("the relay did not answer");
  }
  if (got.end == ReplyEnd::dropped) co_return kit_fail("the relay connection closed");
  const Json& message = *got.value;
  if (auto error = message.find("error"); error != message.end() && error->is_string())
    co_return kit_fail(error->get<std::string>());
  PushOutcome outcome = read_outcome(message);
  if (!outcome.gone.empty()) {
    auto job = [host, gone = outcome.gone] { clear_gone(*host, gone); };
    co_await run_blocking(std::move(job));
  }
  co_return outcome;
}

void notify_screens(RemoteHost& host, std::string kind, std::string id, const ScreenFilter& filter) {
  if (!host.executor) return;
  std::vector<Screen> chosen;
  {
    std::lock_guard lock(host.state.mutex);
    chosen = select_push_screens(host.state.value.screens, filter);
  }
  boost::asio::co_spawn(host.executor,
                        push_and_forget(host.shared_from_this(), std::move(kind), std::move(id), std::move(chosen)),
                        boost::asio::detached);
}

void deliver_push_result(RemoteHost& host, const Json& message) {
  auto ref = message.find("ref");
  if (ref == message.end() || !ref->is_number_integer()) return;
  if (!ref->is_number_unsigned() && ref->get<std::int64_t>() < 0) return;
  std::optional<ReplySender<Json>> waiter;
  {
    std::lock_guard lock(host.link.mutex);
    auto& waiters = host.link.value.push_waiters;
    auto it = waiters.find(ref->get<std::uint64_t>());
    if (it == waiters.end()) return;
    waiter.emplace(std::move(it->second));
    waiters.erase(it);
  }
  waiter->send(message);
}

}  // namespace ax::remote_kit
