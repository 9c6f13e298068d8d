// Relayed requests through the built host beside the same requests sent
// straight to it on loopback: GET /api/host per second and its p50/p99
// with 1, 8 and 32 requests in flight, and MB/s of a 10 MB answer (a
// 7.5 MB image read through /api/files/raw, base64 in its JSON), with
// when the relayed answer's first piece came (the host's own answer is
// made whole before it is sent, on both roads). Then
// GET /api/host under wrk while screens flood the relay connection: one
// shakes hands 200 times a second, another pairs and leaves 200 times a
// second, beside the same load on the idle host.
//
// The screen is written here on the relay library's own primitives: it
// reaches the host through the stand-in relay (tests/fakes/relay), pairs,
// is allowed over HTTP, shakes hands and seals "req" frames; the host
// replays each on its own front door and seals the "res" back; the screen
// sends the next request as each answer comes. The direct side is wrk
// with as many keep-alive connections as requests in flight.
//
// Beside each rate, the host's CPU time (user and system, all its
// threads) a request took at that level and the CPU of each stage of the
// relayed road over the level's time, as a share of one core: the host's
// busiest thread (the relay connection's), the stand-in relay's process
// and the screen's thread. A stage near 100 % is what holds the rate.
//
// Run: build/bench/relay/bench_relay (SECONDS per level, 3 by default;
// AX_HOST_BIN runs another build; needs node, wrk and the npm peers).
// A failure says why and ends the host and the stand-ins, as the end of
// the run does; so does SIGINT, SIGTERM or SIGHUP.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "common/random.hpp"
#include "common/sync_command.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/socket.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_process.hpp"
#include "support/io_threads.hpp"
#include "support/process_memory.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// Why the run stops; main says it once everything it started has ended.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& why) { throw BenchFailure(why); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 12> nonce_of(std::string_view counter_bytes) {
  std::array<std::uint8_t, 12> iv{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(counter_bytes.data()), 8, iv.begin() + 4);
  return iv;
}

// A screen on the relay: pairing, the handshake, sealed frames.
class BenchScreen {
 public:
  BenchScreen(test::IoThreads& io, const std::string& url) : io_(io) {
    std::vector<std::string> protocols{"pelorcast.v1"};
    auto opened = io_.run(rk::connect_websocket(url, {}, protocols));
    if (!opened) die("the relay socket: " + opened.error());
    socket_ = std::move(*opened);
  }
  void send_text(const Json& m) { socket_.sender.send(rk::SocketMessage::text(dump_compact(m))); }
  // The next relay text with `op`, or with `or_op` when given (others
  // dropped).
  Json wait_text(std::string_view op, std::string_view or_op = {}) {
    for (;;) {
      auto m = io_.run(socket_.incoming.next());
      if (!m || m->is_close()) die("the relay socket closed while waiting for " + std::string(op));
      if (!m->is_text()) continue;
      auto j = parse_lenient(m->data);
      if (!j || !j->is_object()) continue;
      const std::string got = j->value("op", "");
      if (got == op || (!or_op.empty() && got == or_op)) return *j;
    }
  }
  // A pairing request as far as the computer's commitment (or its
  // refusal, while too many wait).
  Json ask_to_pair(const std::string& device) {
    send_text(Json{{"op", "pair"}, {"pk", rk::encode_base64url(key_.pub)}, {"device", device}, {"name", "bench"}});
    return wait_text("pair-commit", "pair-denied");
  }
  void pair(const std::string& device) {
    Json commit = ask_to_pair(device);
    if (commit.value("op", "") != "pair-commit") die("pairing refused: " + dump_compact(commit));
    auto host_pub = rk::decode_base64url(commit["pk"].get<std::string>());
    if (!host_pub) die("pair-commit key");
    host_pub_ = *host_pub;
    send_text(Json{{"op", "pair-nonce"}, {"n", rk::encode_base64url(make_random_bytes(32))}});
    (void)wait_text("pair-reveal");
  }
  void handshake(const std::string& host_id, const std::string& device) {
    rk::KeyPair eph = rk::generate_key_pair();
    Bytes nonce = make_random_bytes(16);
    send_text(Json{{"op", "hs1"}, {"e", rk::encode_base64url(eph.pub)}, {"n", rk::encode_base64url(nonce)}});
    Json hs2 = wait_text("hs2");
    auto keys = rk::derive_channel_keys(rk::ChannelKeyInputs{key_, host_pub_, eph, nonce, hs2, host_id, device, false});
    if (!keys) die("channel keys: " + keys.error());
    keys_.emplace(std::move(*keys));
  }
  // A handshake proven as a screen proves it, by a first sealed frame (a
  // ping) that the computer opens and answers with its greeting: the
  // channel is then the screen's, logged and seen, and a handshake never
  // proven would be closed once its time is up.
  void proven_handshake(const std::string& host_id, const std::string& device) {
    handshake(host_id, device);
    send(Json{{"t", "ping"}});
    while (next().value("t", "") != "host") {
    }
  }
  void send(const Json& message) {
    std::string piece = std::string(1, '\0') + dump_compact(message);
    std::uint64_t counter = keys_->send_counter++;
    std::string frame(8, '\0');
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<char>(counter >> (56 - 8 * i));
    auto sealed = rk::aes_gcm_encrypt(keys_->send_cipher, nonce_of(frame), bytes_of(piece), bytes_of(keys_->send_label));
    if (!sealed) die("seal");
    frame.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    socket_.sender.send(rk::SocketMessage::binary(std::move(frame)));
  }
  // The next whole channel message; of an answer only its head ("t",
  // "id", "s", which the host writes first), as wrk reads only the bytes
  // of the direct answers: what is measured is the road, not the reading
  // of the answer's JSON. Every piece is opened (which checks it), but
  // only the text before the body is kept.
  Json next() { return io_.run(next_message()); }
  // The same as a coroutine on the screen's own thread, where the relayed
  // load runs whole, so the screen adds no handoff between threads of its
  // own to each request.
  Task<Json> next_message() {
    for (;;) {
      auto m = co_await socket_.incoming.next();
      if (!m || m->is_close()) die("the relay socket closed");
      if (!m->is_binary() || m->data.size() < 24) continue;
      std::string_view frame = m->data;
      auto plain = rk::aes_gcm_decrypt(keys_->recv_cipher, nonce_of(frame), bytes_of(frame.substr(8)),
                                       bytes_of(keys_->recv_label));
      if (!plain || plain->empty()) die("a frame did not open");
      if (!head_done_ && pieces_.empty()) first_piece_at_ = Clock::now();
      if (!head_done_) {
        pieces_.append(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
        if (auto body = pieces_.find(",\"b\":"); body != std::string::npos) {
          pieces_.resize(body);
          pieces_ += '}';
          head_done_ = true;
        }
      }
      if ((*plain)[0] != 0) continue;
      auto j = parse_lenient(pieces_);
      pieces_.clear();
      head_done_ = false;
      if (j) co_return *j;
    }
  }
  // When the first piece of the message next() gave last came.
  Clock::time_point first_piece_at() const { return first_piece_at_; }

 private:
  test::IoThreads& io_;
  rk::OpenedSocket socket_;
  rk::KeyPair key_ = rk::generate_key_pair();
  Bytes host_pub_;
  std::optional<rk::ChannelKeys> keys_;
  std::string pieces_;
  bool head_done_ = false;  // pieces_ holds the answer's head, closed
  Clock::time_point first_piece_at_;
};

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double first_p50_ms = 0;  // relayed: the answer's first piece
  double requests = 0;      // answered in the level
  double cpu_us = 0;        // the host's CPU time a request took
  // Shares of one core over the level's time: the host's busiest thread,
  // the stand-in relay's process, the screen's thread (relayed only).
  double busiest_thread = 0;
  double relay_cpu = 0;
  double screen_cpu = 0;
};

// The CPU time the calling thread has taken.
double this_thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `load` with the CPU time each stage took beside its figures: the host's
// a request, its busiest thread's and the stand-in relay's over the time.
template <class Load>
Figures with_cpu(pid_t host, pid_t relay, Load load) {
  const double host_before = test::process_cpu_seconds(host);
  const auto threads_before = test::thread_cpu_seconds(host);
  const double relay_before = test::process_cpu_seconds(relay);
  const auto start = Clock::now();
  Figures f = load();
  const double wall = duration<double>(Clock::now() - start).count();
  if (f.requests > 0) f.cpu_us = (test::process_cpu_seconds(host) - host_before) * 1e6 / f.requests;
  double busiest = 0;
  for (const auto& [tid, seconds] : test::thread_cpu_seconds(host)) {
    auto before = threads_before.find(tid);
    busiest = std::max(busiest, seconds - (before == threads_before.end() ? 0 : before->second));
  }
  if (wall > 0) {
    f.busiest_thread = busiest / wall;
    f.relay_cpu = (test::process_cpu_seconds(relay) - relay_before) / wall;
  }
  return f;
}

Figures figures_of(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  if (ms.empty()) return f;
  f.requests = static_cast<double>(ms.size());
  f.per_second = f.requests / seconds;
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// `inflight` requests kept going through the channel for `seconds`, on
// the screen's thread.
Task<Figures> relayed_load_on_screen(BenchScreen& screen, const std::string& path, int inflight, double seconds) {
  std::map<std::string, Clock::time_point> sent;
  std::uint64_t next_id = 0;
  auto send_one = [&] {
    std::string id = std::to_string(++next_id);
    sent[id] = Clock::now();
    screen.send(Json{{"t", "req"}, {"id", id}, {"m", "GET"}, {"p", path}});
  };
  std::vector<double> ms, first_ms;
  const double cpu_before = this_thread_cpu_seconds();
  auto start = Clock::now();
  auto end = start + duration<double>(seconds);
  for (int i = 0; i < inflight; ++i) send_one();
  while (!sent.empty()) {
    Json m = co_await screen.next_message();
    if (m.value("t", "") != "res" || !m["id"].is_string()) continue;
    auto it = sent.find(m["id"].get<std::string>());
    if (it == sent.end()) continue;
    if (m["s"] != 200) die("a relayed request answered " + dump_compact(m));
    ms.push_back(duration<double, std::milli>(Clock::now() - it->second).count());
    first_ms.push_back(duration<double, std::milli>(screen.first_piece_at() - it->second).count());
    sent.erase(it);
    if (Clock::now() < end) send_one();
  }
  const double wall = duration<double>(Clock::now() - start).count();
  Figures f = figures_of(std::move(ms), wall);
  f.first_p50_ms = figures_of(std::move(first_ms), 1).p50_ms;
  // The screen's sockets and this load share the one thread.
  if (wall > 0) f.screen_cpu = (this_thread_cpu_seconds() - cpu_before) / wall;
  co_return f;
}

Figures relayed_load(test::IoThreads& io, BenchScreen& screen, const std::string& path, int inflight, double seconds) {
  return io.run(relayed_load_on_screen(screen, path, inflight, seconds));
}

// wrk's "50%   1.23ms" style figure in milliseconds.
double wrk_ms(const std::string& out, std::string_view label) {
  auto at = out.find(label, out.find("Latency Distribution"));
  if (at == std::string::npos) return 0;
  std::size_t i = at + label.size();
  while (i < out.size() && out[i] == ' ') ++i;
  std::size_t end = i;
  while (end < out.size() && (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == '.')) ++end;
  double value = std::atof(out.substr(i, end - i).c_str());
  std::string_view unit = std::string_view(out).substr(end, 2);
  if (unit.starts_with("us")) return value / 1000;
  if (unit.starts_with("ms")) return value;
  if (unit.starts_with("s")) return value * 1000;
  if (unit.starts_with("m")) return value * 60'000;
  return value;
}

// The same requests straight to the host under wrk, one connection per
// request in flight, keep-alive.
Figures direct_load(std::uint16_t port, const std::string& token, const std::string& path, int inflight,
                    double seconds) {
  const int threads = std::min(inflight, 4);
  SyncCommand wrk{"wrk",
                  {"-t", std::to_string(threads), "-c", std::to_string(inflight), "-d",
                   std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + "s", "--latency", "-H",
                   "Authorization: Bearer " + token, "http://127.0.0.1:" + std::to_string(port) + path}};
  wrk.time_limit = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 60'000);
  auto ran = run_command_sync(wrk);
  if (!ran.ok()) die("wrk did not run: " + ran.stderr + ran.stdout);
  const std::string& out = ran.stdout;
  if (out.find("Non-2xx") != std::string::npos) die("wrk saw failed answers:\n" + out);
  Figures f;
  auto rps = out.find("Requests/sec:");
  if (rps == std::string::npos) die("wrk gave no rate:\n" + out);
  f.per_second = std::atof(out.substr(rps + 13).c_str());
  // "  123456 requests in 3.00s, ..."
  if (auto in = out.find(" requests in "); in != std::string::npos) {
    std::size_t from = out.rfind('\n', in);
    f.requests = std::atof(out.substr(from == std::string::npos ? 0 : from + 1, in - from).c_str());
  }
  f.p50_ms = wrk_ms(out, "50%");
  f.p99_ms = wrk_ms(out, "99%");
  return f;
}

// Runs `step` `rate` times a second on a thread of its own until `stop`;
// counts in `done` how many ran. A step that fails stops it, its reason
// kept in `failed` for the caller to give once the thread has ended.
std::thread paced(std::atomic<bool>& stop, std::atomic<int>& done, double rate, std::function<void()> step,
                  std::string& failed) {
  return std::thread([&stop, &done, rate, step = std::move(step), &failed] {
    const auto start = Clock::now();
    try {
      for (long i = 0; !stop.load(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(duration<double>(i / rate)));
        if (stop.load()) break;
        step();
        done.fetch_add(1);
      }
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
}

// What the run started, ended by a signal too: the signals that end a run
// are waited for on a thread of their own (blocked in every other), which
// ends the host's and the stand-ins' process groups and the run's folder
// before the bench exits.
class EndOnSignal {
 public:
  EndOnSignal() {
    sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, sig);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    std::thread([this] {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) return;
      std::lock_guard lock(mutex_);
      for (pid_t group : groups_) ::kill(-group, SIGKILL);
      std::error_code ignored;
      if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
      std::fprintf(stderr, "bench_relay: stopped by signal %d; the host and the stand-ins are ended\n", sig);
      ::_exit(128 + sig);
    }).detach();
  }
  void group(pid_t leader) {
    std::lock_guard lock(mutex_);
    groups_.push_back(leader);
  }
  void folder(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(path);
  }

 private:
  sigset_t signals_;
  std::mutex mutex_;
  std::vector<pid_t> groups_;
  std::filesystem::path folder_;
};

int run(EndOnSignal& ending) {
  double seconds = 3;
  if (const char* s = std::getenv("SECONDS")) seconds = std::max(0.5, std::atof(s));
  test::FakeRelay relay;
  ending.group(relay.pid());
  test::FakeTeamService team;
  ending.group(team.pid());
  test::TempDir dir;
  ending.folder(dir.path());
  auto data = dir / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "account.json",
                   dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
  // The 10 MB answer: an image of 7.5 MB comes back base64 in its JSON.
  auto files = dir / "files";
  std::filesystem::create_directories(files);
  Bytes noise = make_random_bytes(7'500'000);
  test::write_text(files / "big.png", as_text(noise));
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", data.string()},
                          {"HOME", dir.path().string()},
                          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                          {"PELORCAST_RELAY", relay.url()},
                          {"AMBRODYN_SITE", team.url()}});
  ending.group(host.pid());
  auto url = host.wait_ready(std::chrono::seconds(60));
  if (!url) die("the host did not start: " + host.err());
  std::string token = url->substr(url->find("t=") + 2);
  auto call = [&](std::string_view method, const std::string& target) {
    auto r = test::http_request(host.port(), method, target, method == "GET" ? "" : "{}",
                                "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n",
                                std::chrono::seconds(60));
    if (!r) die("the host did not answer " + target);
    return Json::parse(r->body);
  };
  if (!test::poll_until([&] { return call("GET", "/api/relay").value("connected", false); }))
    die("the host did not reach the relay");
  std::string host_id = relay.hosts()[0]["hostId"].get<std::string>();

  // The screens' sockets and the relayed load on one thread.
  test::IoThreads io(1);
  const std::string device = "bench-screen";
  std::string ws = "ws" + relay.url().substr(relay.url().find(':'));
  BenchScreen screen(io, ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + device);
  screen.pair(device);
  Json pairings = call("GET", "/api/relay")["pairings"];
  if (pairings.empty()) die("no pairing request");
  call("POST", "/api/pairing/" + pairings[0]["id"].get<std::string>() + "/allow");
  (void)screen.wait_text("pair-ok");
  screen.handshake(host_id, device);

  // The stand-in carries the frames as a relay in service does, costing
  // little beside the host, so the road measured is the host's.
  relay.carry_plainly(true);
  std::printf("GET /api/host, %.1f s per level; CPU us: the host's a request; host thread, relay, screen: the\n"
              "CPU of the host's busiest thread, the stand-in relay and the screen's thread, %% of one core;\n"
              "ratio: relayed/s over direct/s; CPU x: the host's CPU a relayed request over a direct one's\n",
              seconds);
  std::printf("%-9s %10s %7s %7s %7s %7s %6s %6s %10s %7s %7s %7s %6s %6s\n", "in flight", "relayed/s", "p50 ms",
              "p99 ms", "CPU us", "host th", "relay", "screen", "direct/s", "p50 ms", "p99 ms", "CPU us", "ratio",
              "CPU x");
  for (int n : {1, 8, 32}) {
    // The stand-in logs every frame for the tests to read; a relay in
    // service keeps no such log, so it starts empty for each level.
    relay.clear_events();
    Figures r = with_cpu(host.pid(), relay.pid(), [&] { return relayed_load(io, screen, "/api/host", n, seconds); });
    Figures d =
        with_cpu(host.pid(), relay.pid(), [&] { return direct_load(host.port(), token, "/api/host", n, seconds); });
    std::printf("%-9d %10.0f %7.2f %7.2f %7.1f %6.0f%% %5.0f%% %5.0f%% %10.0f %7.2f %7.2f %7.1f %6.2f %6.2f\n", n,
                r.per_second, r.p50_ms, r.p99_ms, r.cpu_us, r.busiest_thread * 100, r.relay_cpu * 100,
                r.screen_cpu * 100, d.per_second, d.p50_ms, d.p99_ms, d.cpu_us,
                d.per_second > 0 ? r.per_second / d.per_second : 0.0, d.cpu_us > 0 ? r.cpu_us / d.cpu_us : 0.0);
    std::fflush(stdout);
  }
  const std::string big = "/api/files/raw?root=" + percent_encode_component(files.string()) + "&path=big.png";
  std::size_t answer_bytes = 0;
  {
    auto client = build_http_client();
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(host.port()) + big;
    r.headers = {{"Authorization", "Bearer " + token}};
    auto got = client->send(r);
    if (!got || got->status != 200) die("the big answer");
    answer_bytes = got->body.size();
  }
  relay.clear_events();
  Figures rb = relayed_load(io, screen, big, 1, seconds * 2);
  Figures db = direct_load(host.port(), token, big, 1, seconds * 2);
  double mb = static_cast<double>(answer_bytes) / 1e6;
  std::printf("%.1f MB answer: relayed %.1f MB/s (p50 %.0f ms, its first piece %.0f ms), direct %.1f MB/s (p50 %.0f ms), "
              "ratio %.2f\n",
              mb, rb.per_second * mb, rb.p50_ms, rb.first_p50_ms, db.per_second * mb, db.p50_ms,
              db.per_second > 0 ? rb.per_second / db.per_second : 0.0);

  // GET /api/host while screens flood the relay connection: each
  // handshake, proven by its first frame, stores the screen's last sight
  // and closes and opens a log entry, each pairing request opens one and
  // its leaving closes it.
  const std::string flooder = "bench-flood";
  BenchScreen shaker(io, ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + flooder);
  shaker.pair(flooder);
  pairings = call("GET", "/api/relay")["pairings"];
  if (pairings.empty()) die("no pairing request for the flooding screen");
  call("POST", "/api/pairing/" + pairings[0]["id"].get<std::string>() + "/allow");
  (void)shaker.wait_text("pair-ok");
  const int connections = 16;
  Figures idle = direct_load(host.port(), token, "/api/host", connections, seconds * 2);
  std::atomic<bool> stop{false};
  std::atomic<int> shakes{0}, pairs{0};
  std::string shaking_failed, pairing_failed;
  std::thread shaking = paced(
      stop, shakes, 200, [&] { shaker.proven_handshake(host_id, flooder); }, shaking_failed);
  std::atomic<int> n{0};
  std::thread pairing = paced(
      stop, pairs, 200,
      [&] {
        const std::string device = "bench-pair-" + std::to_string(n.fetch_add(1));
        BenchScreen once(io, ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + device);
        (void)once.ask_to_pair(device);
      },
      pairing_failed);
  const auto flood_start = Clock::now();
  std::optional<Figures> flooded;
  std::string load_failed;
  try {
    flooded = direct_load(host.port(), token, "/api/host", connections, seconds * 2);
  } catch (const BenchFailure& e) {
    load_failed = e.what();
  }
  const double flood_seconds = duration<double>(Clock::now() - flood_start).count();
  stop.store(true);
  shaking.join();
  pairing.join();
  if (!shaking_failed.empty()) die("the handshakes of the flood: " + shaking_failed);
  if (!pairing_failed.empty()) die("the pairings of the flood: " + pairing_failed);
  if (!flooded) die(load_failed);
  std::printf("GET /api/host under wrk (%d connections): idle %.0f/s p50 %.2f ms p99 %.2f ms; "
              "flooded %.0f/s p50 %.2f ms p99 %.2f ms (handshakes %.0f/s, pairings %.0f/s)\n",
              connections, idle.per_second, idle.p50_ms, idle.p99_ms, flooded->per_second, flooded->p50_ms,
              flooded->p99_ms, shakes.load() / flood_seconds, pairs.load() / flood_seconds);
  return 0;
}

}  // namespace
}  // namespace ax

int main() {
  // Before any thread starts, so that every thread has the signals
  // blocked and only the waiting one takes them.
  ax::EndOnSignal ending;
  try {
    return ax::run(ending);
  } catch (const std::exception& e) {
    // Everything the run started has ended with its scope.
    std::fprintf(stderr, "bench_relay: %s\n", e.what());
    return 1;
  }
}
