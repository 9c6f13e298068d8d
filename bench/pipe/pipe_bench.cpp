// Bytes through the host's port pipes on loopback, beside socat. An echo
// server listens on 127.0.0.1 (TCP_NODELAY set); each road sends ROUNDS
// (2000 unless set) pieces of 64 KiB one after another and waits for each
// to come back whole. The roads take turns, 100 round trips at a time, so
// the load of a shared machine falls on all of them alike. Reported per
// road in one run: MB/s of the bytes sent (each also came back), the p50/p99
// of one round trip, and its rate beside its anchor's and plain TCP's.
// ONLY (words of road names, comma-separated) keeps the roads named by one
// of them, for a profile of one road; TCP and the socat roads always run.
//
// Roads: TCP straight to the echo server; socat relaying TCP to TCP; two
// socats chained (TCP to TCP to TCP); a WebSocket at /ws/port/<p> of the
// built host (binary messages both ways); the same through
// /m/local/ws/port/<p> (the host's bridge to its own /ws/port socket); and
// a local port whose connections the command line's forward (`ax-host
// forward`, a process of its own as socat is) carries to /ws/port/<p> (TCP
// to WebSocket, then the host's WebSocket to TCP). A road's anchor is the
// socat road with as many relays: one for the host's WebSockets, two
// chained for the forward.
//
//   build/bench/pipe/bench_pipe        (needs socat from scripts/install-deps)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "support/host_process.hpp"
#include "support/running_host.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace ax {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 64u << 10;

using Trip = std::function<void(const std::string&, std::string&)>;

// One road: its trip, and the times of its round trips so far.
struct Road {
  std::string name;
  Trip trip;
  std::string note;  // why it was not measured
  std::vector<double> us;
  double seconds = 0;
  int anchor = -1;  // the road of as many socat relays
};

constexpr int kTurn = 100;

// Every road in turn, kTurn round trips at a time, until each has made
// `rounds`; a few first, not counted, warm connections and buffers.
void measure(std::vector<Road>& roads, int rounds) {
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 + 7);
  std::string back;
  for (auto& road : roads) {
    if (!road.note.empty()) continue;
    for (int i = 0; i < 20; ++i) road.trip(piece, back);
    road.us.reserve(static_cast<std::size_t>(rounds));
  }
  for (int done = 0; done < rounds; done += kTurn) {
    int n = std::min(kTurn, rounds - done);
    for (auto& road : roads) {
      if (!road.note.empty()) continue;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        road.trip(piece, back);
        road.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (back != piece) {
          std::fprintf(stderr, "%s: the echo differs at round %d\n", road.name.c_str(), done + i);
          std::exit(1);
        }
      }
      road.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
}

double mb_per_s(const Road& road) { return static_cast<double>(kPiece) * road.us.size() / road.seconds / 1e6; }

double percentile(std::vector<double> us, std::size_t per_cent) {
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * per_cent / 100)];
}

// A TCP client that writes a piece and reads it back whole.
struct TcpTrip {
  asio::io_context io;
  tcp::socket socket{io};
  explicit TcpTrip(std::uint16_t port) {
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code ec;
      socket = tcp::socket(io);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (!ec) break;
      if (attempt > 200) {
        std::fprintf(stderr, "could not connect to port %u\n", port);
        std::exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
    socket.set_option(tcp::no_delay(true));
  }
  void operator()(const std::string& piece, std::string& back) {
    asio::write(socket, asio::buffer(piece));
    back.resize(piece.size());
    asio::read(socket, asio::buffer(back));
  }
};

// A screen's WebSocket: a binary piece out, binary messages in until the
// piece is back.
struct SocketTrip {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  SocketTrip(std::uint16_t port, const std::string& token, const std::string& path) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws.handshake("127.0.0.1", path);
    ws.binary(true);
    // A piece goes out as one frame, as a browser sends it (Beast's
    // default cuts it into frames of 4 KiB).
    ws.write_buffer_bytes(kPiece + 1024);
  }
  void operator()(const std::string& piece, std::string& back) {
    ws.write(asio::buffer(piece));
    back.clear();
    beast::flat_buffer buffer;
    while (back.size() < piece.size()) {
      buffer.clear();
      ws.read(buffer);
      back += beast::buffers_to_string(buffer.data());
    }
  }
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// socat relaying 127.0.0.1:<listen> to 127.0.0.1:<to>, one child per
// connection, with TCP_NODELAY on both sides and a 64 KiB buffer (its
// default of 8 KiB cuts each piece in eight); ended with the object.
struct Socat {
  pid_t pid = -1;
  Socat(std::uint16_t listen, std::uint16_t to) {
    std::string from = "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    std::string target = "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay";
    std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>("-b"), const_cast<char*>("65536"),
                            from.data(), target.data(), nullptr};
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Socat() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace
}  // namespace ax

int main() {
  using namespace ax;
  const int rounds = env_int("ROUNDS", 2000);
  test::RunningHost running;
  if (running.token.empty()) {
    std::fprintf(stderr, "the host did not start: %s\n", running.host->err().c_str());
    return 1;
  }
  test::HostProcess& host = *running.host;
  const std::string& token = running.token;
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  const std::string port_path = "/ws/port/" + std::to_string(echo.port());

  std::vector<Road> roads;
  std::vector<std::unique_ptr<TcpTrip>> tcp;
  std::vector<std::unique_ptr<SocketTrip>> sockets;
  tcp.push_back(std::make_unique<TcpTrip>(echo.port()));
  roads.push_back(Road{"TCP to the echo server", std::ref(*tcp.back())});
  // One socat, and two chained (the first relays to the second).
  constexpr int kOneSocat = 1, kTwoSocats = 2;
  std::uint16_t socat_port = free_port(), chain_port = free_port(), chain_middle = free_port();
  Socat socat(socat_port, echo.port());
  Socat chain_last(chain_middle, echo.port());
  Socat chain_first(chain_port, chain_middle);
  if (socat.pid <= 0 || chain_last.pid <= 0 || chain_first.pid <= 0) {
    roads.push_back(Road{"socat -b 65536 TCP to TCP", nullptr, "socat is not installed"});
    roads.push_back(Road{"two socats chained, TCP to TCP to TCP", nullptr, "socat is not installed"});
  } else {
    tcp.push_back(std::make_unique<TcpTrip>(socat_port));
    roads.push_back(Road{"socat -b 65536 TCP to TCP", std::ref(*tcp.back())});
    { TcpTrip listening(chain_middle); }  // the second listens before the first relays to it
    tcp.push_back(std::make_unique<TcpTrip>(chain_port));
    roads.push_back(Road{"two socats chained, TCP to TCP to TCP", std::ref(*tcp.back())});
  }
  sockets.push_back(std::make_unique<SocketTrip>(host.port(), token, port_path));
  roads.push_back(Road{"WebSocket at /ws/port/<p>", std::ref(*sockets.back()), "", {}, 0, kOneSocat});
  sockets.push_back(std::make_unique<SocketTrip>(host.port(), token, "/m/local" + port_path));
  roads.push_back(
      Road{"WebSocket at /m/local/ws/port/<p> (bridge)", std::ref(*sockets.back()), "", {}, 0, kOneSocat});
  // The command line's forward, the built program, as socat is one too.
  test::HostProcess forward({{"PELORCAST_TOKEN", token}, {"PELORCAST_EXIT_WITH_STDIN", "1"}},
                            {"forward", "http://127.0.0.1:" + std::to_string(host.port()),
                             std::to_string(echo.port()), "0"});
  auto ready = forward.read_line_starting("PELORCAST_FORWARD ", 30s);
  if (!ready) {
    std::fprintf(stderr, "the forward did not start: %s\n", forward.err().c_str());
    return 1;
  }
  tcp.push_back(std::make_unique<TcpTrip>(static_cast<std::uint16_t>(std::stoul(ready->substr(18)))));
  roads.push_back(Road{"forward: TCP to /ws/port/<p> to TCP (ax-host forward)", std::ref(*tcp.back()), "", {}, 0,
                       kTwoSocats});

  if (const char* only = std::getenv("ONLY"); only && *only) {
    std::vector<std::string> words;
    for (std::string_view rest = only; !rest.empty();) {
      std::size_t comma = rest.find(',');
      words.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    for (std::size_t i = kTwoSocats + 1; i < roads.size(); ++i) {
      bool kept = std::any_of(words.begin(), words.end(),
                              [&](const std::string& w) { return roads[i].name.find(w) != std::string::npos; });
      if (!kept) roads[i].note = "not in ONLY";
    }
  }
  measure(roads, rounds);

  const double plain = mb_per_s(roads[0]);
  std::printf("%d round trips of 64 KiB each per road, in turns of %d\n\n", rounds, kTurn);
  std::printf("| road | MB/s | p50 us | p99 us | anchor | / anchor | / TCP |\n|---|---|---|---|---|---|---|\n");
  for (const auto& r : roads) {
    if (!r.note.empty()) {
      std::printf("| %s | %s | | | | | |\n", r.name.c_str(), r.note.c_str());
      continue;
    }
    double rate = mb_per_s(r);
    std::string anchor, ratio;
    if (r.anchor >= 0 && roads[static_cast<std::size_t>(r.anchor)].note.empty()) {
      anchor = r.anchor == kOneSocat ? "one socat" : "two socats";
      ratio = fmt::format("{:.2f}", rate / mb_per_s(roads[static_cast<std::size_t>(r.anchor)]));
    }
    std::printf("| %s | %.0f | %.0f | %.0f | %s | %s | %.2f |\n", r.name.c_str(), rate, percentile(r.us, 50),
                percentile(r.us, 99), anchor.c_str(), ratio.c_str(), rate / plain);
  }
  return 0;
}
