// Load run of the session run stream: one session whose stand-in `claude`
// (this program started again with --child) writes the text deltas of a
// 100 KB answer and 10,000 small events as stream-json lines, each stamped
// with the monotonic clock as it leaves the child. The host side reads the
// child's output, makes run events of the lines and publishes them to the
// run's watchers; 1, 10 and 100 screens follow /ws/sessions/<id> over real
// WebSockets through the front door. Reported per screen count: events per
// second reaching all screens, the p50/p99 delay from the line leaving the
// child to its frame reaching a screen, and the memory each screen adds
// (heap in use, host and client sides of the socket together, before any
// event).
//
//   build/bench/stream/bench_stream [screens...]   (default: 1 10 100)
//   PACE=1000 build/bench/stream/bench_stream 10 100   (the child paced at
//   1,000 lines a second instead of flooding)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async_child.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "server/host_view.hpp"
#include "server/http_connection.hpp"
#include "server/screen_output.hpp"
#include "streams/session_run_stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace ax;

namespace {

constexpr const char* kToken = "bench-token-0123456789abcdefghijklmnopqrstuvw";
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";
constexpr int kSmallEvents = 10000;
constexpr std::size_t kAnswerBytes = 100 * 1024;
constexpr std::size_t kDeltaBytes = 40;
constexpr int kScreenThreads = 6;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stand-in child: stream-json lines on standard output.
int run_child() {
  std::string text(kDeltaBytes, 'x');
  std::size_t deltas = kAnswerBytes / kDeltaBytes;
  std::size_t total = deltas + kSmallEvents;
  // PACE=<lines per second> writes them at that pace instead of at once.
  const char* pace_text = std::getenv("PACE");
  double pace = pace_text != nullptr ? std::atof(pace_text) : 0;
  auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    if (pace > 0)
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / pace)));
    Json line;
    if (i % (total / deltas + 1) == 0 && deltas > 0) {
      --deltas;
      line = Json{{"type", "stream_event"},
                  {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
    } else {
      line = Json{{"type", "system"}, {"subtype", "status"}, {"n", i}};
    }
    line["ts"] = mono_ns();
    std::string out = dump_compact(line) + "\n";
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    fflush(stdout);
  }
  return 0;
}

// The child's stamp in a frame: the number after its "ts" member, the
// last member the host's event carries. Found without parsing the frame,
// so the screens' side stays cheap beside the host's.
std::optional<std::int64_t> stamp_of(std::string_view frame) {
  std::size_t at = frame.rfind("\"ts\":");
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const char* first = frame.data() + at + 5;
  auto [end, ec] = std::from_chars(first, frame.data() + frame.size(), v);
  if (ec != std::errc() || end == first) return std::nullopt;
  return v;
}

// Heap bytes in use (allocator's count, so freed blocks it keeps do not
// count).
std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A run whose events go to its watchers, each through its own callback.
struct BenchRun {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::function<void(const Json&, const OnceText&)>>> watchers;
  std::uint64_t counter = 0;

  void publish(const Json& event) {
    std::lock_guard lock(mu);
    OnceText text(event);
    for (auto& w : watchers) w.second(event, text);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return watchers.size();
  }
  RunLink link() {
    RunLink l;
    l.identity = this;
    l.descriptor = Json{{"id", "bench"}, {"state", "busy"}};
    l.claude_session_id = kSession;
    l.subscribe = [this](std::function<void(const Json&, const OnceText&)> f) {
      std::lock_guard lock(mu);
      watchers.emplace_back(++counter, std::move(f));
      return counter;
    };
    l.unsubscribe = [this](std::uint64_t id) {
      std::lock_guard lock(mu);
      std::erase_if(watchers, [id](const auto& w) { return w.first == id; });
    };
    return l;
  }
};

class BenchHost final : public HostView {
 public:
  std::uint16_t listen_port = 0;
  std::string access_token() const override { return kToken; }
  std::uint16_t port() const override { return listen_port; }
  bool lan() const override { return false; }
  std::optional<std::filesystem::path> web_client_dir() const override { return std::nullopt; }
  bool has_service(HostService) const override { return true; }
  std::optional<std::string> device_id() const override { return std::nullopt; }
};

// Reads the child's lines and publishes one run event per line.
Task<std::size_t> feed_run(AsyncChild& child, BenchRun& run) {
  asio::streambuf buf;
  std::size_t lines = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(*child.out, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    auto v = parse_lenient(line);
    if (!v) continue;
    Json event;
    if ((*v)["type"] == "stream_event") event = Json{{"t", "partial"}, {"text", (*v)["event"]["delta"]["text"]}};
    else event = Json{{"t", "status"}, {"n", (*v)["n"]}};
    event["ts"] = (*v)["ts"];
    run.publish(event);
    ++lines;
  }
  co_await child.wait_exit();
  co_return lines;
}

struct Screen {
  explicit Screen(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  std::vector<std::int64_t> delays_ns;
  std::size_t events = 0;
};

struct Figures {
  int screens = 0;
  double events_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  double kib_per_screen = 0;
};

Figures run_once(int screens, const std::string& self) {
  Figures f;
  f.screens = screens;
  asio::io_context host_io;
  auto host = std::make_shared<BenchHost>();
  auto run = std::make_shared<BenchRun>();
  auto watchers = std::make_shared<RunStreamWatchers>();
  host->socket_handlers().install(
      SocketRoute::session_run,
      [run, watchers](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        RunStreamServices services;
        services.find_live_run = [run](const std::string&) -> std::optional<RunLink> { return run->link(); };
        services.external_record = [](const std::string&) { return Json(nullptr); };
        services.watchers = watchers;
        co_await stream_session_run_socket(std::move(socket), captures.at(0), std::move(services));
      });
  tcp::acceptor acceptor(host_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  host->listen_port = acceptor.local_endpoint().port();
  // The running host's cap on every screen's unsent output, as it serves.
  auto output = std::make_shared<ScreenOutputCap>();
  auto accept = [&]() -> Task<void> {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(host_io, serve_http_connection(std::move(socket), host, nullptr, output), asio::detached);
    }
  };
  asio::co_spawn(host_io, accept, asio::detached);
  auto guard = asio::make_work_guard(host_io);
  std::vector<std::thread> host_threads;
  for (int i = 0; i < 4; ++i) host_threads.emplace_back([&] { host_io.run(); });

  std::size_t before = heap_in_use();
  asio::io_context client_io;
  std::vector<std::unique_ptr<Screen>> list;
  for (int i = 0; i < screens; ++i) {
    auto s = std::make_unique<Screen>(client_io);
    tcp::resolver r(client_io);
    asio::connect(s->ws.next_layer(), r.resolve("127.0.0.1", std::to_string(host->listen_port)));
    s->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
    }));
    s->ws.handshake("127.0.0.1", std::string("/ws/sessions/") + kSession);
    list.push_back(std::move(s));
  }
  while (run->count() < static_cast<std::size_t>(screens)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t after = heap_in_use();
  f.kib_per_screen = screens > 0 ? (static_cast<double>(after) - static_cast<double>(before)) / screens / 1024 : 0;

  // The screens read on threads of their own, enough that they keep up
  // with the host (two could not: they were busy all the time while the
  // host's threads waited for them).
  std::atomic<int> done{0};
  std::size_t expected = kAnswerBytes / kDeltaBytes + kSmallEvents;
  for (auto& s : list) {
    Screen* screen = s.get();
    auto read = [screen, expected, &done]() -> Task<void> {
      beast::flat_buffer b;
      while (screen->events < expected) {
        boost::system::error_code ec;
        co_await screen->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::int64_t now = mono_ns();
        auto ts = stamp_of(beast::buffers_to_string(b.data()));
        b.consume(b.size());
        if (!ts) continue;
        screen->delays_ns.push_back(now - *ts);
        ++screen->events;
      }
      ++done;
    };
    asio::co_spawn(client_io, read, asio::detached);
  }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < kScreenThreads; ++i) client_threads.emplace_back([&] { client_io.run(); });

  SpawnSpec spec;
  spec.program = self;
  spec.args = {"--child"};
  spec.pipe_stderr = false;
  auto spawned = spawn_child(spec);
  if (!spawned) {
    std::fprintf(stderr, "could not start the child\n");
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  auto feed = asio::co_spawn(
      host_io,
      [&]() -> Task<std::size_t> {
        AsyncChild child(co_await asio::this_coro::executor, *spawned);
        co_return co_await feed_run(child, *run);
      },
      asio::use_future);
  std::size_t lines = feed.get();
  while (done.load() < screens) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<std::int64_t> all;
  std::size_t received = 0;
  for (auto& s : list) {
    all.insert(all.end(), s->delays_ns.begin(), s->delays_ns.end());
    received += s->events;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.p50_ms = static_cast<double>(all[all.size() / 2]) / 1e6;
    f.p99_ms = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1e6;
  }
  f.events_per_s = static_cast<double>(received) / seconds;
  if (lines != expected || received != expected * static_cast<std::size_t>(screens))
    std::fprintf(stderr, "lines %zu, frames %zu (expected %zu per screen)\n", lines, received, expected);

  for (auto& s : list) {
    boost::system::error_code ec;
    s->ws.next_layer().close(ec);
  }
  client_io.stop();
  for (auto& t : client_threads) t.join();
  guard.reset();
  host_io.stop();
  for (auto& t : host_threads) t.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return run_child();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::printf("| screens | frames/s (all screens) | p50 delay | p99 delay | memory per screen |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int n : counts) {
    Figures f = run_once(n, self);
    std::printf("| %d | %.0f | %.2f ms | %.2f ms | %.1f KiB |\n", f.screens, f.events_per_s, f.p50_ms, f.p99_ms,
                f.kib_per_screen);
    std::fflush(stdout);
  }
  return 0;
}
