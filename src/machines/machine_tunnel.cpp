#include "machines/machine_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_child.hpp"
#include "common/first_of.hpp"
#include "common/folder_open.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "machines/ssh_command.hpp"
#include "service/service_status.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

constexpr int kReadyAttempts = 62;
constexpr std::chrono::milliseconds kReadyPause{250};
constexpr std::chrono::milliseconds kReadyTimeout{3000};
constexpr std::uint64_t kFirstDelayMs = 2000;
constexpr std::uint64_t kLongestDelayMs = 60000;

// A port the system gives on 127.0.0.1, kept bound (never listening) by
// the returned socket until ssh listens there: while it is held no other
// program's bind or outgoing connection is given the number, and ssh's
// listener, which sets SO_REUSEADDR as this socket does, binds beside it.
// Closing the socket at once would leave the number free for whoever asks
// next (a loaded machine takes seconds to start ssh).
std::optional<UniqueFd> pick_local_port(std::uint16_t& port, std::string* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

void append_stderr_tail(std::string& tail, std::string_view piece, std::size_t limit) {
  tail.append(piece);
  if (tail.size() <= limit) return;
  std::size_t cut = tail.size() - limit;
  // Forward past continuation bytes to the next character's first byte.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

std::string tunnel_failure_message(std::string_view error) {
  std::string text(error);
  if (to_lower_ascii(text).find("permission denied") != std::string::npos) text += kTunnelPasswordsSuffix;
  return text;
}

// One ssh process of the tunnel, shared by the run that started it, its
// watcher and its standard error reader.
struct MachineTunnel::Process {
  Process(asio::any_io_executor ex, SpawnedChild spawned)
      : child(ex, spawned), stop(std::make_shared<Doorbell>(ex)) {}
  AsyncChild child;
  std::mutex tail_mu;
  std::string tail;
  std::atomic<bool> up{false};
  std::atomic<bool> exited{false};
  std::shared_ptr<Doorbell> stop;
  std::uint64_t generation = 0;

  std::string last_line() {
    std::lock_guard lock(tail_mu);
    return last_ssh_line(tail);
  }
};

MachineTunnel::MachineTunnel(Machine machine, TunnelDeps deps)
    : machine_(std::move(machine)), deps_(std::move(deps)), stop_bell_(std::make_shared<Doorbell>(deps_.ex)) {}

MachineTunnel::~MachineTunnel() {
  if (stop_sender_) stop_sender_->ring();
}

TunnelView MachineTunnel::view() const {
  std::lock_guard lock(mu_);
  TunnelView v;
  v.state = state_;
  v.message = message_;
  v.token = token_;
  v.warning = warning_;
  v.local_port = local_port_;
  if (state_ == TunnelState::up || state_ == TunnelState::degraded) {
    v.base_url = fmt::format("http://127.0.0.1:{}", local_port_);
    v.not_answering = not_answering_;
  }
  return v;
}

bool MachineTunnel::port_is_ours(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  return owned_generation_ != 0 && owned_generation_ == generation_ && port == local_port_;
}

Task<bool> MachineTunnel::check_listener(std::uint16_t port, std::uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (generation_ != gen) co_return false;
    if (owned_generation_ == gen) co_return true;
  }
  auto ask = [this, port] {
    if (deps_.port_is_ours) return deps_.port_is_ours(port);
    auto owner = listener_uid(port);
    return owner && *owner == ::getuid();
  };
  const bool ours = co_await run_blocking(ask);
  std::lock_guard lock(mu_);
  if (!ours || generation_ != gen) co_return false;
  owned_generation_ = gen;
  co_return true;
}

void MachineTunnel::set_tunnel_state(TunnelState state, std::optional<std::string> message) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
    message_ = std::move(message);
  }
  tell_changed();
}

bool MachineTunnel::set_state_while_up(TunnelState state, std::optional<std::string> message) {
  {
    std::lock_guard lock(mu_);
    if (state_ != TunnelState::up && state_ != TunnelState::degraded) return false;
    state_ = state;
    message_ = std::move(message);
  }
  tell_changed();
  return true;
}

void MachineTunnel::tell_changed() {
  changes_.update([](std::uint64_t& n) { ++n; });
  if (deps_.changed) deps_.changed();
}

void MachineTunnel::report_tunnel_progress(std::string_view text) {
  if (stopped()) return;
  set_tunnel_state(TunnelState::connecting, std::string(text));
}

std::uint64_t MachineTunnel::reconnect_delay_ms() const {
  std::lock_guard lock(mu_);
  return reconnect_delay_ms_;
}

bool MachineTunnel::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Task<void> MachineTunnel::sleep(std::chrono::milliseconds d) const {
  if (deps_.sleep) {
    co_await deps_.sleep(d);
  } else {
    co_await sleep_for(d);
  }
}

Task<std::optional<std::string>> MachineTunnel::run_machine_tunnel() {
  auto self = shared_from_this();
  // A stopped tunnel stays stopped: a holder of the replaced tunnel must
  // not start its ssh again.
  if (stopped()) co_return std::string("stopped");
  const std::uint64_t seen = runs_completed_.load();
  auto guard = co_await run_lock_.lock();
  if (runs_completed_.load() != seen) {
    std::lock_guard lock(mu_);
    co_return last_result_;
  }
  // The host's tunnels take turns; one stopped while it waited runs no more.
  AsyncSlots::Guard slot;
  if (deps_.run_slots) slot = co_await deps_.run_slots->acquire(&hurried_);
  hurried_.store(false);
  std::optional<std::string> result = std::string("stopped");
  if (!stopped()) {
    set_tunnel_state(TunnelState::connecting, "Connecting…");
    result = co_await open_machine_tunnel();
  }
  slot = AsyncSlots::Guard();
  // The result is in place before the lock goes: a caller that waited for
  // it takes this run's result instead of starting ssh again. A failure's
  // state is counted with it, so a count that moved is an outcome there.
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    last_result_ = result;
    coming_back_ = false;
    failed = result && !stopped_;
    if (failed) {
      state_ = TunnelState::down;
      message_ = tunnel_failure_message(*result);
    }
    runs_completed_.fetch_add(1);
  }
  guard = AsyncLock::Guard();
  if (failed) {
    tell_changed();
    schedule_tunnel_reconnect();
  }
  co_return result;
}

Task<std::optional<std::string>> MachineTunnel::open_machine_tunnel() {
  std::weak_ptr<MachineTunnel> weak = weak_from_this();
  PrepareProgress progress = [weak](std::string_view text) {
    if (auto self = weak.lock()) self->report_tunnel_progress(text);
  };
  Task<PrepareOutcome> preparing =
      deps_.prepare ? deps_.prepare(machine_, progress) : prepare_machine_host(machine_, progress);
  // A stop ends the readying at once: its ssh or scp child goes with it.
  auto stop_wait = stop_bell_->wait();
  auto raced = co_await first_of(std::move(preparing), std::move(stop_wait));
  if (raced.index() == 1) co_return std::string("stopped");
  PrepareOutcome prepared = std::move(std::get<0>(raced));
  if (!prepared) co_return prepared.error().message;

  std::string port_error;
  std::uint16_t picked = 0;
  // Held for the whole run: ssh's listener has it by the time the run ends.
  std::optional<UniqueFd> held = pick_local_port(picked, &port_error);
  if (!held) co_return "No free port for the tunnel: " + port_error;

  std::uint16_t local_port = 0, remote_port = 0;
  std::string token;
  {
    std::lock_guard lock(mu_);
    warning_ = prepared->warning;
    token_ = prepared->token;
    local_port_ = picked;
    prepared_ = std::move(*prepared);
    if (stopped_) co_return std::string("stopped");
    local_port = local_port_;
    remote_port = prepared_->port;
    token = token_.value_or("");
  }

  std::vector<std::string> forward = {"-N", "-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, remote_port),
                                      "-o", "ExitOnForwardFailure=yes"};
  auto command = ssh_child_command(machine_, forward, std::nullopt);
  if (!command) co_return command.error().message;
  SpawnSpec spec{std::move(command->program), std::move(command->args), std::nullopt, std::nullopt, false, false, true};
  co_await wait_ssh_start_turn();
  int os_error = 0;
  // Started from the blocking pool: the host's event loop never waits on it.
  auto start = [&spec, &os_error] { return spawn_child(spec, &os_error); };
  auto spawned = co_await run_blocking(start);
  if (!spawned)
    co_return "ssh could not start: " + (os_error != 0 ? std::string(std::strerror(os_error)) : spawned.error().message);

  auto p = std::make_shared<Process>(deps_.ex, *spawned);
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = process_counter_.fetch_add(1) + 1;
    generation_ = gen;
    not_answering_ = false;
    p->generation = gen;
    if (stop_sender_) stop_sender_->ring();
    stop_sender_ = p->stop;
  }
  if (p->child.err) asio::co_spawn(deps_.ex, collect_ssh_stderr_tail(p), asio::detached);
  asio::co_spawn(deps_.ex, watch_tunnel_process(shared_from_this(), p), asio::detached);

  auto client = build_http_client();
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    if (p->exited.load()) {
      std::string line = p->last_line();
      co_return line.empty() ? std::string("the tunnel closed") : line;
    }
    {
      std::lock_guard lock(mu_);
      if (generation_ != gen) co_return std::string("stopped");
    }
    // Until ssh listens there is nobody to ask; a listener of another
    // user never gets the token.
    if (co_await check_listener(local_port, gen)) {
      HttpRequest req;
      req.url = fmt::format("http://127.0.0.1:{}/api/host", local_port);
      req.headers.emplace_back("Authorization", "Bearer " + token);
      req.timeout = kReadyTimeout;
      auto res = co_await client->fetch(std::move(req));
      if (res && res->status >= 200 && res->status <= 299) {
        {
          std::lock_guard lock(mu_);
          if (generation_ != gen) co_return std::string("stopped");
        }
        p->up.store(true);
        set_tunnel_state(TunnelState::up, std::nullopt);
        std::lock_guard lock(mu_);
        reconnect_delay_ms_ = kFirstDelayMs;
        co_return std::nullopt;
      }
    }
    if (attempt < kReadyAttempts - 1) co_await sleep(kReadyPause);
  }
  {
    std::lock_guard lock(mu_);
    if (generation_ == gen && stop_sender_) std::exchange(stop_sender_, nullptr)->ring();
  }
  std::string line = p->last_line();
  co_return line.empty() ? std::string("The tunnel did not come up.") : line;
}

Task<void> MachineTunnel::collect_ssh_stderr_tail(std::shared_ptr<Process> p) {
  auto err = std::move(*p->child.err);
  p->child.err.reset();
  char buf[2048];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::string piece = decode_utf8_lossy(std::string_view(buf, n));
      std::lock_guard lock(p->tail_mu);
      append_stderr_tail(p->tail, piece);
    }
    if (ec) break;
  }
}

Task<void> MachineTunnel::watch_tunnel_process(std::shared_ptr<MachineTunnel> self, std::shared_ptr<Process> p) {
  std::weak_ptr<MachineTunnel> weak = self;
  self.reset();  // the process's watch does not keep the tunnel alive
  auto exit_wait = p->child.wait_exit();
  auto stop_wait = p->stop->wait();
  auto which = co_await first_of(std::move(exit_wait), std::move(stop_wait));
  if (which.index() == 1) {
    p->child.kill_group();
    co_await p->child.wait_exit();
  }
  p->exited.store(true);
  auto tunnel = weak.lock();
  if (!tunnel) co_return;
  bool report = false;
  {
    std::lock_guard lock(tunnel->mu_);
    if (tunnel->generation_ == p->generation) {
      tunnel->stop_sender_.reset();
      // The port is no longer ssh's: another program may take it.
      tunnel->owned_generation_ = 0;
      report = p->up.load() && !tunnel->stopped_;
      if (report) tunnel->coming_back_ = true;
    }
  }
  if (!report) co_return;
  std::string line = p->last_line();
  tunnel->set_tunnel_state(TunnelState::down, line.empty() ? std::string("The tunnel closed.") : line);
  tunnel->schedule_tunnel_reconnect();
}

namespace {

// What the far end said to GET /api/host.
enum class FarEnd { unasked, answered, gone, silent };

constexpr std::chrono::milliseconds kFirstAskAgain{3000};
constexpr std::chrono::milliseconds kLongestAskAgain{30000};

}  // namespace

Task<void> MachineTunnel::check_far_end(std::uint16_t port) {
  auto self = shared_from_this();
  std::string token;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    const bool up = state_ == TunnelState::up || state_ == TunnelState::degraded;
    if (stopped_ || !up || local_port_ != port || generation_ == 0) co_return;
    token = token_.value_or("");
    gen = generation_;
  }
  // One check at a time: a caller that finds one under way takes its
  // outcome.
  if (!checking_far_end_.set_if([](bool checking) { return !checking; }, true)) {
    co_await checking_far_end_.wait_until([](bool checking) { return !checking; }, kReadyTimeout * 2);
    co_return;
  }
  // Not this user's listener: ssh no longer listens there (its watcher
  // tells), and the token goes nowhere else.
  FarEnd said = FarEnd::unasked;
  std::string why;
  if (port_is_ours(port)) {
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/api/host", port);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = kReadyTimeout;
    auto res = co_await build_http_client()->fetch(std::move(req));
    said = res ? FarEnd::answered : res.error().code == "http_failed" ? FarEnd::gone : FarEnd::silent;
    if (!res) why = res.error().message;
  }
  std::shared_ptr<Doorbell> sender;
  std::vector<std::shared_ptr<std::atomic<bool>>> cut;
  bool down = false, changed = false, ask_again = false;
  {
    std::lock_guard lock(mu_);
    const bool up = state_ == TunnelState::up || state_ == TunnelState::degraded;
    const bool current = !stopped_ && up && generation_ == gen;
    if (current && said == FarEnd::gone) {
      down = true;
      state_ = TunnelState::down;
      message_ = "Pelorcast on the machine stopped answering: " + why;
      coming_back_ = true;
      not_answering_ = false;
      // This ssh's watcher reports nothing: the tunnel is down already.
      generation_ = 0;
      sender = std::move(stop_sender_);
    } else if (current && (said == FarEnd::answered || said == FarEnd::silent)) {
      const bool silent = said == FarEnd::silent;
      changed = silent != not_answering_;
      not_answering_ = silent;
      if (silent) {
        for (const auto& call : calls_)
          if (auto flag = call.lock()) cut.push_back(std::move(flag));
        ask_again = asking_again_ != gen;
        asking_again_ = gen;
      }
    }
  }
  for (const auto& flag : cut) flag->store(true);
  // The state is in place before the waiters for this check look at it.
  checking_far_end_.set(false);
  if (ask_again) asio::co_spawn(deps_.ex, ask_until_answering(weak_from_this(), port, gen), asio::detached);
  if (changed) tell_changed();
  if (!down) co_return;
  if (sender) sender->ring();
  tell_changed();
  schedule_tunnel_reconnect();
}

Task<void> MachineTunnel::ask_until_answering(std::weak_ptr<MachineTunnel> weak, std::uint16_t port,
                                              std::uint64_t gen) {
  for (auto pause = kFirstAskAgain;; pause = std::min(pause * 2, kLongestAskAgain)) {
    if (auto self = weak.lock()) {
      co_await self->sleep(pause);
    } else {
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lock(self->mu_);
      const bool up = self->state_ == TunnelState::up || self->state_ == TunnelState::degraded;
      if (!self->not_answering_ || !up || self->generation_ != gen || self->stopped_) {
        if (self->asking_again_ == gen) self->asking_again_ = 0;
        co_return;
      }
    }
    co_await self->check_far_end(port);
  }
}

bool MachineTunnel::not_answering() const {
  std::lock_guard lock(mu_);
  return not_answering_ && (state_ == TunnelState::up || state_ == TunnelState::degraded);
}

std::shared_ptr<std::atomic<bool>> MachineTunnel::watch_call(std::uint16_t port) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  std::erase_if(calls_, [](const std::weak_ptr<std::atomic<bool>>& call) { return call.expired(); });
  if (port != local_port_) return flag;
  if (not_answering_) flag->store(true);
  calls_.push_back(flag);
  return flag;
}

bool MachineTunnel::coming_back() const {
  std::lock_guard lock(mu_);
  return coming_back_ && !stopped_;
}

Task<bool> MachineTunnel::wait_for_state(std::chrono::steady_clock::time_point until,
                                         std::function<std::optional<bool>()> decided) {
  for (;;) {
    const std::uint64_t seen = changes_.get();
    {
      std::lock_guard lock(mu_);
      if (std::optional<bool> answer = decided()) co_return *answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    co_await changes_.wait_until([seen](std::uint64_t n) { return n != seen; },
                                 std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

Task<bool> MachineTunnel::wait_back_up(std::chrono::steady_clock::time_point until) {
  co_return co_await wait_for_state(until, [this]() -> std::optional<bool> {
    if (state_ == TunnelState::up || state_ == TunnelState::degraded) return !stopped_;
    if (stopped_ || !coming_back_) return false;
    return std::nullopt;
  });
}

std::optional<std::uint64_t> MachineTunnel::run_again_now() {
  std::uint64_t runs = 0;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || (state_ != TunnelState::down && state_ != TunnelState::connecting)) return std::nullopt;
    runs = runs_completed_.load();
    // A reconnect still waiting out its delay: its wait ends without a
    // run, this one is it. Without one, its run waits for its turn.
    now = state_ == TunnelState::down && reconnect_ticket_ != 0;
    if (now) reconnect_ticket_ = 0;
  }
  hurry();
  if (now) asio::co_spawn(deps_.ex, run_now(weak_from_this()), asio::detached);
  return runs;
}

Task<void> MachineTunnel::run_now(std::weak_ptr<MachineTunnel> weak) {
  if (auto self = weak.lock()) co_await self->run_machine_tunnel();
}

Task<void> MachineTunnel::wait_run_after(std::uint64_t runs, std::chrono::steady_clock::time_point until) {
  (void)co_await wait_for_state(until, [this, runs]() -> std::optional<bool> {
    if (stopped_ || state_ == TunnelState::up || state_ == TunnelState::degraded) return true;
    if (runs_completed_.load() > runs) return true;
    return std::nullopt;
  });
}

void MachineTunnel::stop_machine_tunnel() {
  std::shared_ptr<Doorbell> sender;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    reconnect_ticket_ = 0;
    sender = std::move(stop_sender_);
    generation_ = 0;
  }
  stop_bell_->ring();
  if (sender) sender->ring();
  changes_.update([](std::uint64_t& n) { ++n; });
}

void MachineTunnel::hurry() {
  hurried_.store(true);
  if (deps_.run_slots) deps_.run_slots->put_ahead(&hurried_);
}

void MachineTunnel::schedule_tunnel_reconnect() {
  std::uint64_t ticket = 0;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (stopped_ || reconnect_ticket_ != 0) return;
    ticket = reconnect_counter_.fetch_add(1) + 1;
    reconnect_ticket_ = ticket;
    delay = std::chrono::milliseconds(reconnect_delay_ms_);
    reconnect_delay_ms_ = std::min(reconnect_delay_ms_ * 2, kLongestDelayMs);
  }
  asio::co_spawn(deps_.ex, reconnect_tunnel_after(weak_from_this(), delay, ticket), asio::detached);
}

Task<void> MachineTunnel::reconnect_tunnel_after(std::weak_ptr<MachineTunnel> weak, std::chrono::milliseconds delay,
                                                 std::uint64_t ticket) {
  TunnelSleep sleeper;
  if (auto self = weak.lock()) sleeper = self->deps_.sleep;
  if (sleeper) {
    co_await sleeper(delay);
  } else {
    co_await sleep_for(delay);
  }
  auto self = weak.lock();
  if (!self) co_return;
  {
    std::lock_guard lock(self->mu_);
    if (self->reconnect_ticket_ != ticket) co_return;  // stopped meanwhile
    self->reconnect_ticket_ = 0;
  }
  co_await self->run_machine_tunnel();
}

}  // namespace ax

namespace ax {

std::shared_ptr<MachineTunnel> MachineTunnelTable::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  return it == tunnels_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<MachineTunnel>, bool> MachineTunnelTable::find_or_put(const std::string& id,
                                                                                std::shared_ptr<MachineTunnel> made) {
  std::lock_guard lock(mu_);
  auto [it, put] = tunnels_.try_emplace(id, std::move(made));
  return {it->second, put};
}

std::shared_ptr<MachineTunnel> MachineTunnelTable::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return nullptr;
  auto out = std::move(it->second);
  tunnels_.erase(it);
  return out;
}

std::vector<std::shared_ptr<MachineTunnel>> MachineTunnelTable::take_all() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MachineTunnel>> out;
  for (auto& [id, t] : tunnels_) out.push_back(std::move(t));
  tunnels_.clear();
  return out;
}

}  // namespace ax
