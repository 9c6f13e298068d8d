// Relayed requests through the built host beside the same requests sent
// straight to it on loopback: GET /api/host per second and its p50/p99
// with 1, 8 and 32 requests in flight, and MB/s of a 10 MB answer (a
// 7.5 MB image read through /api/files/raw, base64 in its JSON).
//
// The screen is written here on the relay library's own primitives: it
// reaches the host through the stand-in relay (tests/fakes/relay), pairs,
// is allowed over HTTP, shakes hands and seals "req" frames; the host
// replays each on its own front door and seals the "res" back.
//
// Run: build/bench/relay/bench_relay (SECONDS per level, 3 by default;
// needs node and the npm peers).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "common/random.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/socket.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_process.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::exit(1);
}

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
  // The next relay text with `op` (others dropped).
  Json wait_text(std::string_view op) {
    for (;;) {
      auto m = io_.run(socket_.incoming.next());
      if (!m || m->is_close()) die("the relay socket closed while waiting for " + std::string(op));
      if (!m->is_text()) continue;
      auto j = parse_lenient(m->data);
      if (j && j->is_object() && j->value("op", "") == op) return *j;
    }
  }
  void pair(const std::string& device) {
    send_text(Json{{"op", "pair"}, {"pk", rk::encode_base64url(key_.pub)}, {"device", device}, {"name", "bench"}});
    Json commit = wait_text("pair-commit");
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
  // The next whole channel message.
  Json next() {
    for (;;) {
      auto m = io_.run(socket_.incoming.next());
      if (!m || m->is_close()) die("the relay socket closed");
      if (!m->is_binary() || m->data.size() < 24) continue;
      std::string_view frame = m->data;
      auto plain = rk::aes_gcm_decrypt(keys_->recv_cipher, nonce_of(frame), bytes_of(frame.substr(8)),
                                       bytes_of(keys_->recv_label));
      if (!plain || plain->empty()) die("a frame did not open");
      pieces_.append(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
      if ((*plain)[0] != 0) continue;
      auto j = parse_lenient(pieces_);
      pieces_.clear();
      if (j) return *j;
    }
  }

 private:
  test::IoThreads& io_;
  rk::OpenedSocket socket_;
  rk::KeyPair key_ = rk::generate_key_pair();
  Bytes host_pub_;
  std::optional<rk::ChannelKeys> keys_;
  std::string pieces_;
};

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

Figures figures_of(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  if (ms.empty()) return f;
  f.per_second = static_cast<double>(ms.size()) / seconds;
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// `inflight` requests kept going through the channel for `seconds`.
Figures relayed_load(BenchScreen& screen, const std::string& path, int inflight, double seconds) {
  std::map<std::string, Clock::time_point> sent;
  std::uint64_t next_id = 0;
  auto send_one = [&] {
    std::string id = std::to_string(++next_id);
    sent[id] = Clock::now();
    screen.send(Json{{"t", "req"}, {"id", id}, {"m", "GET"}, {"p", path}});
  };
  std::vector<double> ms;
  auto start = Clock::now();
  auto end = start + duration<double>(seconds);
  for (int i = 0; i < inflight; ++i) send_one();
  while (!sent.empty()) {
    Json m = screen.next();
    if (m.value("t", "") != "res" || !m["id"].is_string()) continue;
    auto it = sent.find(m["id"].get<std::string>());
    if (it == sent.end()) continue;
    if (m["s"] != 200) die("a relayed request answered " + dump_compact(m));
    ms.push_back(duration<double, std::milli>(Clock::now() - it->second).count());
    sent.erase(it);
    if (Clock::now() < end) send_one();
  }
  return figures_of(std::move(ms), duration<double>(Clock::now() - start).count());
}

// The same requests straight to the host: `inflight` threads on one
// keep-alive client.
Figures direct_load(std::uint16_t port, const std::string& token, const std::string& path, int inflight,
                    double seconds) {
  auto client = build_http_client();
  std::mutex mu;
  std::vector<double> ms;
  auto start = Clock::now();
  auto end = start + duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < inflight; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < end) {
        HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(port) + path;
        r.headers = {{"Authorization", "Bearer " + token}};
        auto t0 = Clock::now();
        auto got = client->send(r);
        if (!got || got->status != 200) die("a direct request failed");
        mine.push_back(duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return figures_of(std::move(ms), duration<double>(Clock::now() - start).count());
}

}  // namespace
}  // namespace ax

int main() {
  using namespace ax;
  double seconds = 3;
  if (const char* s = std::getenv("SECONDS")) seconds = std::max(0.5, std::atof(s));
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::TempDir dir;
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

  test::IoThreads io(2);
  const std::string device = "bench-screen";
  std::string ws = "ws" + relay.url().substr(relay.url().find(':'));
  BenchScreen screen(io, ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + device);
  screen.pair(device);
  Json pairings = call("GET", "/api/relay")["pairings"];
  if (pairings.empty()) die("no pairing request");
  call("POST", "/api/pairing/" + pairings[0]["id"].get<std::string>() + "/allow");
  (void)screen.wait_text("pair-ok");
  screen.handshake(host_id, device);

  std::printf("GET /api/host, %.1f s per level\n", seconds);
  std::printf("%-9s %11s %8s %8s %11s %8s %8s %6s\n", "in flight", "relayed/s", "p50 ms", "p99 ms", "direct/s",
              "p50 ms", "p99 ms", "ratio");
  for (int n : {1, 8, 32}) {
    Figures r = relayed_load(screen, "/api/host", n, seconds);
    Figures d = direct_load(host.port(), token, "/api/host", n, seconds);
    std::printf("%-9d %11.0f %8.2f %8.2f %11.0f %8.2f %8.2f %6.2f\n", n, r.per_second, r.p50_ms, r.p99_ms,
                d.per_second, d.p50_ms, d.p99_ms, d.per_second > 0 ? r.per_second / d.per_second : 0.0);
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
  Figures rb = relayed_load(screen, big, 1, seconds * 2);
  Figures db = direct_load(host.port(), token, big, 1, seconds * 2);
  double mb = static_cast<double>(answer_bytes) / 1e6;
  std::printf("%.1f MB answer: relayed %.1f MB/s (p50 %.0f ms), direct %.1f MB/s (p50 %.0f ms), ratio %.2f\n", mb,
              rb.per_second * mb, rb.p50_ms, db.per_second * mb, db.p50_ms,
              db.per_second > 0 ? rb.per_second / db.per_second : 0.0);
  return 0;
}
