// Load run of the session run stream on the host's own road: the built
// ax-host, a session per screen count whose `claude` is this program started
// again as the stand-in (models.json names it; BENCH_STREAM_CHILD in its
// environment says so), and 1, 10 and 100 screens following
// /ws/sessions/<id> over real WebSockets through the front door. The host
// reads the child's stream-json with the run's reader, makes run events of
// the lines with the run's handler, and the run stream's sockets carry them
// out on the connection threads, as for any session.
//
// The child writes 3,140 answers of four text deltas each (a message_start,
// then the deltas: 15,700 lines, 12,560 partial events), each delta's text
// ending in "|<the monotonic clock in ns>" as it leaves the child; it waits
// for a file "go" in its folder first, so every screen follows before the
// flood. Reported per screen count: frames per second over all screens (the
// partial events), the p50/p99 delay from a delta leaving the child to its
// frame reaching a screen, the host's memory per screen as they follow
// (private bytes, PSS and resident, bench/support/process_memory.hpp) and
// the host's private bytes and PSS once the flood has reached them.
//
//   build/bench/stream/bench_stream [screens...]   (default: 1 10 100)
//   PACE=1000 build/bench/stream/bench_stream 10 100   (the child paced at
//   1,000 lines a second instead of flooding)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "bench_requests.hpp"
#include "process_memory.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace ax {
namespace {

constexpr int kAnswers = 3140;
constexpr int kDeltasPerAnswer = 4;
constexpr std::size_t kExpected = static_cast<std::size_t>(kAnswers) * kDeltasPerAnswer;
constexpr std::size_t kDeltaBytes = 40;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stand-in: an init line, then (once ./go exists) the answers, then a
// result; it stays until its input ends, as `claude` does between turns.
int run_child() {
  auto line_out = [](const std::string& text) {
    std::string out = text + "\n";
    return fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0;
  };
  line_out(R"({"type":"system","subtype":"init","session_id":"5a1f0c9e-2b3d-4e5f-8a6b-7c8d9e0f1a2b","tools":[],"mcp_servers":[]})");
  while (!fs::exists("go")) std::this_thread::sleep_for(2ms);
  const char* pace_text = std::getenv("PACE");
  double pace = pace_text != nullptr ? std::atof(pace_text) : 0;
  const std::string text(kDeltaBytes, 'x');
  const std::string tail = R"(,"session_id":"5a1f0c9e-2b3d-4e5f-8a6b-7c8d9e0f1a2b","parent_tool_use_id":null})";
  auto begin = std::chrono::steady_clock::now();
  long written = 0;
  auto paced = [&] {
    if (pace > 0)
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(written) / pace)));
    ++written;
  };
  for (int a = 0; a < kAnswers; ++a) {
    paced();
    if (!line_out(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})" +
                  tail))
      return 1;
    for (int d = 0; d < kDeltasPerAnswer; ++d) {
      paced();
      std::string stamp = "|" + std::to_string(mono_ns());
      if (!line_out(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                    text + stamp + R"("}})" + tail))
        return 1;
    }
  }
  line_out(R"({"type":"result","subtype":"success","is_error":false,"result":"done"})");
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// The stamp of a frame: the digits after the last '|' of a partial event's
// text (the newest delta's), found without parsing the frame.
std::optional<std::int64_t> stamp_of(std::string_view frame) {
  std::size_t at = frame.rfind('|');
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const char* first = frame.data() + at + 1;
  auto [end, ec] = std::from_chars(first, frame.data() + frame.size(), v);
  if (ec != std::errc() || end == first) return std::nullopt;
  return v;
}


struct Screen {
  explicit Screen(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  std::vector<std::int64_t> delays_ns;
  bool first = false;  // the socket's first message came
};

struct Figures {
  int screens = 0;
  double frames_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  // KiB per screen as they follow.
  double private_per_screen = 0, pss_per_screen = 0, resident_per_screen = 0;
  // MiB once the flood has reached every screen.
  bench::ProcessMemory after;
  std::size_t short_screens = 0;
};

struct Bench {
  test::TempDir dir;
  std::unique_ptr<test::HostProcess> host;
  std::string token;

  bool start(const std::string& self) {
    for (const char* sub : {"home", "data"}) fs::create_directories(dir / sub);
    test::write_test_models(dir / "data", "http://127.0.0.1:9", self);
    // The stand-in hears that it is one through the run's environment.
    Json models = parse_lenient(test::read_text(dir / "data" / "models.json")).value_or(Json::object());
    models["claudeEnv"]["BENCH_STREAM_CHILD"] = "1";
    if (const char* pace = std::getenv("PACE")) models["claudeEnv"]["PACE"] = pace;
    test::write_text(dir / "data" / "models.json", dump_compact(models));
    host = std::make_unique<test::HostProcess>(
        std::map<std::string, std::string>{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()}},
        std::vector<std::string>{}, std::vector<std::string>{"PORT", "PELORCAST_SHELL", "CLAUDE_CONFIG_DIR"});
    auto ready = bench::ready_token(*host, 30s);
    if (!ready) return false;
    token = std::move(*ready);
    return true;
  }

  // A session in its own folder, its run started: the id, or "".
  std::string start_session(const fs::path& folder) {
    fs::create_directories(folder);
    Json body{{"cwd", folder.string()}, {"prompt", "flood"}, {"device", "bench"}};
    std::string text = dump_compact(body);
    auto answer = test::http_request(host->port(), "POST", "/api/sessions", text,
                                     "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n", 60s);
    if (!answer || answer->status != 201) return "";
    return parse_lenient(answer->body).value_or(Json())["session"].get<std::string>();
  }

  Figures run_once(int screens, int round) {
    Figures f;
    f.screens = screens;
    fs::path folder = dir / ("work-" + std::to_string(round));
    std::string id = start_session(folder);
    if (id.empty()) {
      std::fprintf(stderr, "no session\n");
      std::exit(1);
    }
    const bench::ProcessMemory before = bench::process_memory(host->pid());
    asio::io_context client_io;
    std::vector<std::unique_ptr<Screen>> list;
    for (int i = 0; i < screens; ++i) {
      auto s = std::make_unique<Screen>(client_io);
      s->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), host->port()));
      s->ws.set_option(websocket::stream_base::decorator(
          [this](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
      s->ws.handshake("127.0.0.1", "/ws/sessions/" + id);
      list.push_back(std::move(s));
    }
    std::atomic<int> done{0}, first{0};
    // Each screen reads on a thread of its own with blocking reads: the
    // client's cost per frame stays far below the host's, so the figure is
    // the host's and not the reader's.
    std::vector<std::thread> client_threads;
    for (auto& s : list) {
      Screen* screen = s.get();
      client_threads.emplace_back([screen, &done, &first] {
        beast::flat_buffer b;
        while (screen->delays_ns.size() < kExpected) {
          boost::system::error_code ec;
          screen->ws.read(b, ec);
          if (ec) break;
          std::int64_t now = mono_ns();
          if (!screen->first) {
            screen->first = true;
            ++first;
          }
          const char* data = static_cast<const char*>(b.cdata().data());
          auto ts = stamp_of(std::string_view(data, b.size()));
          b.consume(b.size());
          if (ts) screen->delays_ns.push_back(now - *ts);
        }
        ++done;
      });
    }
    // Every screen follows the run before the flood.
    while (first.load() < screens) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    if (screens > 0) {
      const bench::ProcessMemory following = bench::process_memory(host->pid());
      f.private_per_screen = (following.private_mib - before.private_mib) * 1024 / screens;
      f.pss_per_screen = (following.pss_mib - before.pss_mib) * 1024 / screens;
      f.resident_per_screen = (following.rss_mib - before.rss_mib) * 1024 / screens;
    }

    auto start = std::chrono::steady_clock::now();
    std::ofstream(folder / "go") << "go";
    auto limit = start + 300s;
    while (done.load() < screens && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.after = bench::process_memory(host->pid());

    std::vector<std::int64_t> all;
    std::size_t received = 0;
    for (auto& s : list) {
      all.insert(all.end(), s->delays_ns.begin(), s->delays_ns.end());
      received += s->delays_ns.size();
      if (s->delays_ns.size() < kExpected) ++f.short_screens;
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      f.p50_ms = static_cast<double>(all[all.size() / 2]) / 1e6;
      f.p99_ms = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1e6;
    }
    f.frames_per_s = static_cast<double>(received) / seconds;
    // A screen still reading (one that got fewer frames) wakes to the end.
    for (auto& s : list) {
      boost::system::error_code ec;
      s->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : client_threads) t.join();
    // The session's run ends with its session.
    test::http_request(host->port(), "DELETE", "/api/sessions/" + id, "", "Authorization: Bearer " + token + "\r\n",
                       30s);
    return f;
  }
};

}  // namespace
}  // namespace ax

int main(int argc, char** argv) {
  using namespace ax;
  if (std::getenv("BENCH_STREAM_CHILD") != nullptr) return run_child();
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};
  Bench bench;
  if (!bench.start(fs::canonical("/proc/self/exe").string())) return 1;
  std::printf("%zu partial frames per screen, %s; load %.1f\n\n", kExpected,
              std::getenv("PACE") ? (std::string("paced at ") + std::getenv("PACE") + " lines/s").c_str() : "a flood",
              [] {
                double l = 0;
                std::ifstream("/proc/loadavg") >> l;
                return l;
              }());
  std::printf(
      "| screens | frames/s (all screens) | p50 delay | p99 delay | host memory per screen: private / PSS / resident "
      "| host after the flood: private / PSS |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int round = 0;
  for (int n : counts) {
    Figures f = bench.run_once(n, round++);
    std::printf("| %d | %.0f | %.2f ms | %.2f ms | %.0f / %.0f / %.0f KiB | %.1f / %.1f MiB |%s\n", f.screens,
                f.frames_per_s, f.p50_ms, f.p99_ms, f.private_per_screen, f.pss_per_screen, f.resident_per_screen,
                f.after.private_mib, f.after.pss_mib, f.short_screens ? " (some screens got fewer frames)" : "");
    std::fflush(stdout);
  }
  bench.host->signal(SIGTERM);
  (void)bench.host->wait_exit(30s);
  return 0;
}
