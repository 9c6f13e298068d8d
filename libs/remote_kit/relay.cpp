#include "remote_kit/relay.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/encoding.hpp"
#include "common/first_of.hpp"
#include "common/json_budget.hpp"
#include "common/random.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/push.hpp"
#include "remote_kit/screen_routes.hpp"

namespace ax::remote_kit {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kFirstBackoff{1000};
constexpr milliseconds kLongestBackoff{30'000};
constexpr milliseconds kSignedOutWait{30'000};
constexpr milliseconds kPingEvery{30'000};
constexpr milliseconds kOpenLimit{30'000};
constexpr auto kRegisterLimit = std::chrono::seconds(20);
constexpr std::string_view kReadyPrefix = R"({"op":"ready")";

class SteadyClock final : public RelayClock {
 public:
  milliseconds now() const override {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  Task<void> sleep_until(milliseconds when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(std::chrono::steady_clock::time_point(when));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

void publish_status(RemoteHost& host) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(host.link.mutex);
    error = host.link.value.last_error;
  }
  host.events.send(HostEvent{HostEvent::Kind::relay_status, {}, std::move(error)});
}

// Waits for the wake-up, or until `deadline` on the clock when one is given.
Task<void> wait_for_wake(WakeSignal& wake, RelayClock& clock, std::optional<milliseconds> deadline) {
  for (;;) {
    if (wake.take()) co_return;
    if (deadline && clock.now() >= *deadline) co_return;
    if (deadline) {
      auto raised = wake.raised();
      auto slept = clock.sleep_until(*deadline);
      (void)co_await first_of(std::move(raised), std::move(slept));
    } else {
      co_await wake.raised();
    }
  }
}

bool gate_closed(RemoteHost& host) {
  {
    std::lock_guard lock(host.link.mutex);
    if (host.link.value.stopped) return true;
  }
  std::lock_guard lock(host.state.mutex);
  return host.state.value.disabled;
}

// How one attempt ended.
struct Attempt {
  enum class End { failed, no_ticket, stopped_at_install, ended, host_gone };
  End end = End::failed;
  std::string error;     // failed
  bool ready_seen = false;  // ended
};

Attempt failed(std::string text) { return Attempt{Attempt::End::failed, std::move(text), false}; }

// A stored registration made with this relay for this owner, with an id.
std::optional<Registration> usable_registration(RemoteHost& host, const std::string& relay, const std::string& owner) {
  std::lock_guard lock(host.state.mutex);
  const auto& reg = host.state.value.registration;
  if (!reg || reg->relay != relay || reg->owner != owner || reg->host_id.empty()) return std::nullopt;
  return reg;
}

Task<KitResult<Registration>> register_computer(std::shared_ptr<RemoteHost> host, std::string relay, std::string ticket,
                                                std::string owner) {
  std::string secret = encode_base64url(make_random_bytes(32));
  Json body = Json::object();
  body["pk"] = encode_base64url(host->key.pub);
  body["secret"] = secret;
  HttpRequest request;
  request.method = "POST";
  request.url = relay + "/hosts";
  request.headers = {{"Authorization", "Bearer " + ticket}, {"Content-Type", "application/json"}};
  request.body = dump_compact(body);
  request.timeout = kRegisterLimit;
  auto answer = co_await host->http->fetch(std::move(request));
  if (!answer) co_return kit_fail("The relay cannot be reached (" + answer.error().message + ").");
  auto json = parse_lenient(answer->body);
  std::string host_id;
  if (json && json->is_object()) {
    auto id = json->find("hostId");
    if (id != json->end() && id->is_string()) host_id = id->get<std::string>();
  }
  if (answer->status < 200 || answer->status > 299 || host_id.empty()) {
    std::string why = std::to_string(answer->status);
    if (json && json->is_object()) {
      auto error = json->find("error");
      if (error != json->end() && error->is_string()) why = error->get<std::string>();
    }
    co_return kit_fail("The relay did not register this computer (" + why + ").");
  }
  Registration reg{relay, host_id, SecretText(std::move(secret)), owner};
  {
    std::lock_guard lock(host->state.mutex);
    auto& state = host->state.value;
    if (state.registration && state.registration->owner != owner) {
      state.screens.clear();
      state.seen.clear();
    }
    state.registration = reg;
  }
  // On the disk before the socket is opened with it. A save the disk
  // refused still serves this run; the next start registers again.
  save_host_state(*host);
  (void)co_await host_saves_written(*host);
  co_return reg;
}

// Rings `bell` once the relay clock passes the time set last; a new time
// ends the wait for the one before, and so does the alarm's end. The
// connection's loop waits on one bell, rung by its socket's queue and by
// this alarm, so a message costs no wait of the clock of its own: one is
// made for each time the loop waits for (the first message's deadline,
// the next ping). `finish` ends the wait under way and returns once every
// wait the alarm started has left the clock, so that what the connection
// reports after its socket ended happens with none of its waits left.
class Alarm {
 public:
  Alarm(asio::any_io_executor ex, std::shared_ptr<RelayClock> clock, std::weak_ptr<Doorbell> bell)
      : ex_(std::move(ex)), clock_(std::move(clock)), bell_(std::move(bell)), waits_(std::make_shared<Waits>(ex_)) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { stop(); }

  void set(milliseconds when) {
    if (stop_ && when == at_) return;
    stop();
    at_ = when;
    stop_ = std::make_shared<Doorbell>(ex_);
    {
      std::lock_guard lock(waits_->mutex);
      ++waits_->live;
    }
    asio::co_spawn(ex_, ring_when(clock_, when, stop_, bell_, waits_), asio::detached);
  }

  Task<void> finish() {
    stop();
    for (;;) {
      {
        std::lock_guard lock(waits_->mutex);
        if (waits_->live == 0) co_return;
      }
      co_await waits_->none_left.wait();
    }
  }

 private:
  struct Waits {
    explicit Waits(asio::any_io_executor ex) : none_left(std::move(ex)) {}
    std::mutex mutex;
    int live = 0;
    Doorbell none_left;  // rung as the last wait under way ends
  };
  void stop() {
    if (stop_) stop_->ring();
    stop_.reset();
  }
  static Task<void> ring_when(std::shared_ptr<RelayClock> clock, milliseconds when, std::shared_ptr<Doorbell> stop,
                              std::weak_ptr<Doorbell> bell, std::shared_ptr<Waits> waits) {
    struct Leaving {
      Waits& waits;
      ~Leaving() {
        bool last = false;
        {
          std::lock_guard lock(waits.mutex);
          last = --waits.live == 0;
        }
        if (last) waits.none_left.ring();
      }
    } leaving{*waits};
    auto raced = co_await first_of(clock->sleep_until(when), stop->wait());
    if (raced.index() != 0) co_return;
    if (auto b = bell.lock()) b->ring();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<RelayClock> clock_;
  std::weak_ptr<Doorbell> bell_;
  milliseconds at_{0};
  std::shared_ptr<Doorbell> stop_;  // the running wait's; none while none runs
  std::shared_ptr<Waits> waits_;
};

// Connects and hands over messages until the socket ends; the host is held
// strongly only while it registers and connects and for each message.
Task<Attempt> run_attempt(std::weak_ptr<RemoteHost> weak, std::shared_ptr<RelayClock> clock) {
  auto host = weak.lock();
  if (!host) co_return Attempt{Attempt::End::host_gone};
  TicketAnswer ticket = TicketAnswer::none();
  if (host->config.ticket_source) ticket = co_await host->config.ticket_source();
  if (ticket.kind == TicketAnswer::Kind::error) co_return failed(ticket.text);
  if (ticket.kind == TicketAnswer::Kind::none) {
    set_relay_error(*host, std::nullopt);
    co_return Attempt{Attempt::End::no_ticket};
  }
  auto owner = ticket_owner(ticket.text);
  if (!owner) co_return failed("The ticket does not say whose it is.");
  const std::string relay = trim_relay_base(host->config.relay_url);
  auto reg = usable_registration(*host, relay, *owner);
  if (!reg) {
    auto made = co_await register_computer(host, relay, ticket.text, *owner);
    if (!made) co_return failed(made.error());
    reg = std::move(*made);
  }

  std::string url = relay_socket_url(reg->relay, reg->host_id);
  HeaderPairs headers{{"X-Remote-Host-Secret", reg->secret.text()}};
  std::vector<std::string> protocols;
  protocols.push_back(host->config.product + ".v1");
  protocols.push_back("ticket." + ticket.text);
  const milliseconds deadline = clock->now() + kOpenLimit;
  auto connecting = connect_websocket(std::move(url), std::move(headers), std::move(protocols));
  auto timing_out = clock->sleep_until(deadline);
  auto raced = co_await first_of(std::move(connecting), std::move(timing_out));
  if (raced.index() == 1) co_return failed("The relay cannot be reached (timed out).");
  auto& opened = std::get<0>(raced);
  if (!opened) co_return failed("The relay cannot be reached (" + opened.error() + ").");

  // Install, unless remote access was switched off meanwhile.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(host->link.mutex);
    auto& link = host->link.value;
    if (link.stopped || remote_access_disabled(*host)) {
      opened->sender.send(SocketMessage::close(1000, "stopping"));
      co_return Attempt{Attempt::End::stopped_at_install};
    }
    generation = ++link.generation;
    link.sender = opened->sender;
  }
  opened->sender.reset();
  SocketReceiver incoming = std::move(opened->incoming);
  host.reset();
  auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
  incoming.also_ring(bell);
  Alarm alarm(co_await asio::this_coro::executor, clock, bell);

  bool ready_seen = false;
  bool answered = false;
  milliseconds next_ping = clock->now() + kPingEvery;
  std::uint16_t code = 1006;
  std::string reason;
  // The requests of what one read brought, handed over together.
  RequestBatch batch;
  auto hand_over = [&] {
    if (batch.empty()) return;
    if (auto h = weak.lock()) batch.hand_over(h);
  };
  for (;;) {
    auto message = incoming.try_take();
    if (!message && !batch.empty()) {
      // The socket's reader may still be taking messages of the same read
      // out of its buffer: they come first, then the requests go over.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (incoming.ready() && !incoming.ended()) continue;
      hand_over();
    }
    if (!message) {
      if (incoming.ended()) break;
      milliseconds until = answered ? next_ping : std::min(next_ping, deadline);
      if (clock->now() < until) {
        alarm.set(until);
        co_await bell->wait();
        continue;
      }
      if (!answered && clock->now() >= deadline) {
        reason = "The relay cannot be reached (timed out).";
        break;
      }
      if (auto h = weak.lock()) send_relay_json(*h, Json{{"op", "ping"}});
      next_ping += kPingEvery;
      continue;
    }
    answered = true;
    // A text is read within the host's budget for trees: a small one at
    // once with the room there is now. A large one, and one that finds no
    // room, is read on the line of the channel it is about (a screen's
    // "pair", say), on the blocking pool, so the connection goes on with
    // every other; one about a channel that has gone is dropped; any other
    // (the relay's own, a channel's "open") waits for room with the
    // connection read no further, read on the pool. One about a channel
    // refused for room ends that channel alone; any other ends the
    // connection with why, and the link is made again.
    std::optional<Result<BudgetedJson>> read;
    if (message->is_text()) {
      if (!ready_seen && std::string_view(message->data).starts_with(kReadyPrefix)) ready_seen = true;
      if (TreeBudget::host().room_for(message->data.size()) == TreeBudget::Room::small)
        read = co_await read_json_in_budget(message->data, milliseconds(0));
      if (!read || (!*read && read->error().code == "busy")) {
        // The requests read before it go first: they need not wait for it.
        hand_over();
        auto h = weak.lock();
        if (h && co_await place_relay_text(*h, message->data) != RelayTextPlace::here) continue;
        read = co_await read_json_in_budget_on_pool(message->data);
      }
    }
    auto h = weak.lock();
    if (!h) {
      code = 1001;
      break;
    }
    {
      std::lock_guard lock(h->link.mutex);
      if (h->link.value.generation != generation) {
        code = 1000;
        break;
      }
    }
    if (read && *read) {
      run_remote_host_session(*h, (*read)->value);
    } else if (read && (*read).error().code != "bad_json") {
      if (refuse_relay_text(*h, message->data, (*read).error())) continue;
      RefusalClose close = close_for_refusal((*read).error());
      code = close.code;
      reason = std::move(close.reason);
      send_relay_close(*h, code, reason);
      break;
    } else if (message->is_close()) {
      code = message->code.value_or(1005);
      reason = std::move(message->data);
      break;
    } else if (!message->is_text()) {
      co_await handle_channel_frame(*h, message->data, &batch);
      if (batch.size() >= RequestBatch::kLimit) hand_over();
    }
  }
  // Requests read before the end still run, as those handed over did.
  hand_over();
  incoming = SocketReceiver();
  co_await alarm.finish();

  host = weak.lock();
  if (!host) co_return Attempt{Attempt::End::host_gone};
  bool current = false;
  {
    std::lock_guard lock(host->link.mutex);
    auto& link = host->link.value;
    current = link.generation == generation;
    if (current) {
      link.sender.reset();
      link.ready = false;
      drop_relay_session(*host, link, "relay lost");
      if (code == 1000) {
        link.last_error.reset();
      } else if (!reason.empty()) {
        link.last_error = reason;
      } else {
        link.last_error = "disconnected (" + std::to_string(code) + ")";
      }
    }
  }
  if (current) {
    if (code == 4403 || code == 4404) {
      bool had = false;
      {
        std::lock_guard lock(host->state.mutex);
        if (host->state.value.registration) {
          host->state.value.registration->host_id.clear();
          had = true;
        }
      }
      if (had) {
        save_host_state(*host);
        (void)co_await host_saves_written(*host);
      }
    }
    publish_status(*host);
  }
  co_return Attempt{Attempt::End::ended, {}, ready_seen};
}

}  // namespace

std::shared_ptr<RelayClock> steady_relay_clock() { return std::make_shared<SteadyClock>(); }

void WakeSignal::raise() {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mu_);
    permit_ = true;
    bell = bell_;
  }
  if (bell) bell->ring();
}

bool WakeSignal::take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

Task<void> WakeSignal::raised() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mu_);
    if (permit_) co_return;
    if (!bell_) bell_ = std::make_shared<Doorbell>(ex);
    bell = bell_;
  }
  co_await bell->wait();
}

std::string trim_relay_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string relay_connect_url(std::string_view relay, std::string_view host_id) {
  std::string base = trim_relay_base(relay);
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  return base + "/hosts/" + percent_encode_component(host_id) + "/connect?";
}

std::string relay_socket_url(std::string_view relay, std::string_view host_id) {
  return relay_connect_url(relay, host_id) + "role=host";
}

std::optional<std::string> ticket_owner(std::string_view ticket) {
  auto dot = ticket.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = ticket.substr(dot + 1);
  std::string_view middle = rest.substr(0, rest.find('.'));
  auto bytes = decode_base64url(middle);
  if (!bytes) return std::nullopt;
  auto claims = parse_lenient(as_text(*bytes));
  if (!claims || !claims->is_object()) return std::nullopt;
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return std::nullopt;
  return sub->get<std::string>();
}

void start_relay_connection(const std::shared_ptr<RemoteHost>& host, asio::any_io_executor ex) {
  host->executor = ex;
  asio::co_spawn(ex, register_with_relay(host, host->wake, host->config.relay_clock), asio::detached);
}

Task<void> register_with_relay(std::weak_ptr<RemoteHost> weak, std::shared_ptr<WakeSignal> wake,
                               std::shared_ptr<RelayClock> clock) {
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    {
      auto host = weak.lock();
      if (!host) co_return;
      bool closed = gate_closed(*host);
      host.reset();
      if (closed) {
        co_await wait_for_wake(*wake, *clock, std::nullopt);
        continue;
      }
      // A wake-up given before this attempt is answered by it; one given
      // during it still ends the wait after it.
      (void)wake->take();
    }
    Attempt attempt = co_await run_attempt(weak, clock);
    milliseconds coming = backoff;
    switch (attempt.end) {
      case Attempt::End::host_gone:
        co_return;
      case Attempt::End::stopped_at_install:
        continue;
      case Attempt::End::no_ticket:
        coming = kSignedOutWait;
        break;
      case Attempt::End::failed:
        if (auto host = weak.lock()) {
          set_relay_error(*host, attempt.error);
          publish_status(*host);
        }
        break;
      case Attempt::End::ended:
        if (attempt.ready_seen) coming = backoff = kFirstBackoff;
        break;
    }
    co_await wait_for_wake(*wake, *clock, clock->now() + coming);
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

void set_relay_error(RemoteHost& host, std::optional<std::string> error) {
  std::lock_guard lock(host.link.mutex);
  host.link.value.last_error = std::move(error);
}

void send_relay_json(RemoteHost& host, const Json& message) {
  std::lock_guard lock(host.link.mutex);
  host.link.value.sender.send(SocketMessage::text(dump_compact(message)));
}

void send_relay_close(RemoteHost& host, std::uint16_t code, std::string reason) {
  std::lock_guard lock(host.link.mutex);
  host.link.value.sender.send(SocketMessage::close(code, std::move(reason)));
}

RelayLinkView relay_link_view(RemoteHost& host) {
  std::lock_guard lock(host.link.mutex);
  const auto& link = host.link.value;
  return RelayLinkView{static_cast<bool>(link.sender), link.ready, link.stopped, link.generation, link.last_error};
}

void run_remote_host_session(RemoteHost& host, const Json& message) {
  if (!message.is_object()) return;
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return;
  std::uint32_t cid = 0;
  if (auto it = message.find("cid"); it != message.end() && it->is_number()) {
    double n = it->get<double>();
    cid = n <= 0 ? 0 : n >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(n);
  }
  if (run_channel_op(host, op->get<std::string>(), message, cid)) return;
  if (*op == "push-result") {
    deliver_push_result(host, message);
  } else if (*op == "ready") {
    {
      std::lock_guard lock(host.link.mutex);
      host.link.value.ready = true;
      host.link.value.last_error.reset();
    }
    host.events.send(HostEvent{HostEvent::Kind::ready, host_id(host).value_or(""), std::nullopt});
  }
}

void drop_relay_session(RemoteHost& host, RelayLink& link, std::string_view reason) {
  link.ready = false;
  std::vector<std::uint32_t> cids;
  for (const auto& [cid, channel] : link.channels) cids.push_back(cid);
  for (std::uint32_t cid : cids) close_channel(host, link, cid, reason);
  for (const auto& p : link.pending) end_log_entry(host, p.log_id, "cancelled", true);
  link.pending.clear();
  // Their waits end with "the relay connection closed".
  link.push_waiters.clear();
}

void set_remote_access(RemoteHost& host, bool on) {
  {
    std::lock_guard lock(host.state.mutex);
    host.state.value.disabled = !on;
  }
  save_host_state(host);
  if (on) {
    resume_relay_link(host);
  } else {
    stop_relay_link(host);
  }
}

void stop_relay_link(RemoteHost& host) {
  std::lock_guard lock(host.link.mutex);
  auto& link = host.link.value;
  link.stopped = true;
  ++link.generation;
  if (link.sender) {
    link.sender.send(SocketMessage::close(1000, "stopping"));
    link.sender.reset();
  }
  link.ready = false;
  drop_relay_session(host, link, "host stopped");
}

void resume_relay_link(RemoteHost& host) {
  {
    std::lock_guard lock(host.link.mutex);
    host.link.value.stopped = false;
  }
  host.wake->raise();
}

bool remote_access_disabled(RemoteHost& host) {
  std::lock_guard lock(host.state.mutex);
  return host.state.value.disabled;
}

}  // namespace ax::remote_kit
