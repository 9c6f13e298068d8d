// The host's memory whatever a client sends or stops reading, through the
// built ax-host, in parts named on the command line (all when none):
//
// - queues: one session whose transcript grows by ENTRIES entries of
//   ENTRY_KB KiB (20 of 1024 when unset), one every 250 ms, followed by
//   SCREENS screens (30) over /ws/sessions/<id>, of which STALLED (20) stop
//   reading after their history. The host's resident memory is sampled
//   every 50 ms: its peak while the transcript grows; before the growth
//   and 5 s after the screens that read got the last entry and the stalled
//   ones went away (a sudden close of each), its private bytes and PSS
//   (bench/support/process_memory.hpp). Once with the default cap on every
//   screen's unsent output and once with a cap of 1 TiB (each socket's own
//   64 MiB limit only).
// - body: one request of BODY_MB (45) MB of empty objects as a message's
//   attachments to POST /api/vq/sessions: its answer, the host's resident
//   memory before and at its peak (VmHWM), and its resident and private
//   bytes 5 s after the answer.
// - bodies: BODIES (40) requests at once, each a body of 1 MB of 2,000
//   arrays nested 250 deep, to POST /api/models/profiles: their answers,
//   the host's resident memory before and at its peak (VmHWM), and its
//   resident and private bytes 5 s after the last answer.
// - messages: MESSAGES (4) screens at once on /ws/vq/events of a window,
//   each sending one text of MESSAGE_MB (15) MB, {"t":"zzz","x":[{},…]}:
//   the host's resident memory before and at its peak (VmHWM), and its
//   resident and private bytes 10 s after the screens closed.
// - flood: FLOOD_SCREENS (12) screens at once on /ws/vq/events of a
//   window, each sending FLOOD_MESSAGES (8) window messages of
//   FLOOD_MESSAGE_MB (12) MB (padded with an array of short texts; more
//   at once than the budget for trees reads) as fast as its connection
//   takes them, each frame made whole before it is sent: how many the
//   host handled (their window-space lines to the app) and how long that
//   took, the host's resident memory before and at its peak (VmHWM), and
//   its resident and private bytes 10 s after the screens closed.
// - held: HELD_SCREENS (8) screens on /ws/vq/events of no window, each
//   sending one text of 16 MB, all but its last byte first: the host's
//   resident memory once it has read all that came, its peak (VmHWM) as
//   the last bytes end the messages, and its resident and private bytes
//   10 s after the screens closed.
// - forwards: FORWARDS (20) screens on a port that floods them (64 MiB
//   each) through /ws/port/<p>, /m/local/ws/port/<p> (the bridge to this
//   machine's socket) and an agent forward to this machine, reading
//   nothing for 10 s: the resident memory before and then, its peak, and
//   how many get the whole flood in order once they read.
// - readers: READERS (500) readers of a 2 MB text through /api/files/raw
//   that stop reading after its first bytes: the resident memory before,
//   at its peak and once every answer has begun, and how many get the
//   whole text once they read again (the others were cut off).
//
// - files: a work folder's .mcp.json of 400,000 servers (10 MB) through
//   GET /api/mcp?folders=[...] and GET /api/mcp/folder, and four screens at
//   once on GET /api/mcp with one of 87,000 servers (2.2 MB) and with one
//   of 30,000 (0.7 MB, within what is read of such a file), and on
//   GET /api/mcp/folder with that one of 30,000: each answer's
//   status and first problem, the host's resident memory before and its
//   peak (VmHWM, reset before each row).
// - window: a paired screen (the screen and relay stand-ins) that gave its
//   stream to a port that does not read a window and then sends FLOOD_MB
//   (128) MiB into it, never minding the window it was given: the host's
//   resident memory before, at its peak and 5 s after, and how the stream
//   ended for the screen.
// - tools: a session running the real claude (against the stand-in
//   Messages API) in a work folder whose .mcp.json lists SERVERS (10,000)
//   servers, none approved, and CHANGES (10) tools changes of it (POST
//   /api/sessions/<id>/mcp) one after another, one connection thread
//   serving the host: the time each change takes (median and longest), and
//   how long GET /api/host waited at most on another connection meanwhile.
//
// The machine may be shared: a host whose resident memory passes
// MAX_RSS_MB (3072) is ended and its row says so.
//
// - crowd: HELD (9) clients looping on POST /api/models/test, each with a
//   body of 1 MB of 2,000 arrays nested 250 deep and a base URL that takes
//   the connection and never answers (each waits its 30 s), while another
//   screen sends SMALLS (100) small POST /api/models/profiles one after
//   another and a paired screen (the screen and relay stand-ins) SMALLS
//   requests, GET /api/host and that POST in turn: how many tests the
//   silent address held as the small requests began (within 120 s), for
//   each screen how many were answered, how many refused 503, how many
//   got no answer (within 60 s) and the longest wait, and the host's
//   resident memory before and at its peak (VmHWM).
//
// - stoppers: 10, 20, 40 and 60 readers of GET /api/mcp/folder of a work
//   folder whose .mcp.json lists 20,000 servers (1.06 MB), and 60 of
//   GET /api/mcp of it, each reading the first KiB of its answer and then
//   nothing (a 4 KiB receive buffer): the resident memory before, while
//   they hold (5 s on), its peak, and 8 s after they close; then six rounds
//   of twenty such readers of /api/mcp/folder on one host, the resident
//   memory 8 s after each round.
// - unfinished: UNFINISHED (20) clients, each sending POST /api/vq/sessions
//   with a Content-Length of 47 MiB and all but the last 0.5 MB of it, and
//   as many sockets on /ws/vq/events each sending 15 MB of a 16 MiB frame:
//   what the host took of it (within 60 s), the resident memory before,
//   while they hold, and its peak, the answer to one more client's whole
//   body of 10 MB to the same route meanwhile and how long it took, and the
//   resident memory 8 s after the unfinished ones closed.
// - strangers: peers of the relay that have not finished pairing (the
//   relay stand-in's connections that claim ids), STRANGERS (20) under ids
//   of their own sending STRANGER_TEXTS (8) texts of 9 MB each and four
//   claiming a paired screen's id sending 4, while six uploads held by the
//   slow disk leave the budget for trees no room to read them, then that
//   screen's own upload of 6 MB: what was sent, the resident memory while
//   the uploads are held, at its peak and 5 s after the last text, how the
//   peers were cut off, and the upload's answer once the disk lets go.
// - relayed: two paired screens, one sending TEXTS (10) pings of 16 MB one
//   after another as fast as it can, the other asking GET /api/host over
//   and over meanwhile: the second's round trips (median, longest), how
//   many pings were answered, and the resident memory before, at its peak
//   and 5 s after.
//
//   build/bench/screens/bench_screen_memory [queues] [body] [bodies] [messages] [flood] [held] [forwards] [readers] [files] [window] [tools] [crowd] [stoppers] [unfinished] [strangers] [relayed]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "process_memory.hpp"
#include "server/raw_http.hpp"
#include "support/app_lines.hpp"
#include "support/budget_pressure.hpp"
#include "support/fake_messages_api.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_screen.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_probe.hpp"
#include "support/port_server.hpp"
#include "support/host_process.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSessionId = "11111111-2222-4333-8444-555555555555";

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// The resident memory of a process in MiB, 0 when it cannot be read: the
// sampler's quick look (smaps is read for the figures before and after).
double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

std::string transcript_line(std::string_view uuid, std::string_view text) {
  return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", text}}}}) + "\n";
}

// Reads raw frames until one holds the entry "last" (true) or the socket
// ends (false); no JSON parsing, so a hundred readers stay cheap.
bool reads_to_last(test::ScreenSocket& s) {
  for (;;) {
    auto frame = s.read_message();
    if (!frame) return false;
    if (frame->find(R"("uuid":"last")") != std::string::npos) return true;
  }
}

struct Figures {
  bench::ProcessMemory before, after;
  double peak = 0;
  int closed = 0;
  bool alive = false;
  bool ended = false;  // by the bench, past MAX_RSS_MB
};

Figures run_once(const std::string& cap_mib, int screens, int stalled, int entries, int entry_kib) {
  Figures f;
  test::TempDir dir;
  const fs::path claude = dir / "claude";
  const fs::path transcript = claude / "projects" / "-work-bench" / (std::string(kSessionId) + ".jsonl");
  test::put_text(transcript, transcript_line("u0", "start"));
  std::map<std::string, std::string> env{{"PORT", "0"},
                                         {"PELORCAST_NO_BROWSER", "1"},
                                         {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                         {"CLAUDE_CONFIG_DIR", claude.string()},
                                         {"HOME", dir.path().string()}};
  if (!cap_mib.empty()) env["PELORCAST_SCREEN_OUTPUT_MB"] = cap_mib;
  test::HostProcess host(env);
  auto url = host.wait_ready(30s);
  if (!url) {
    std::fprintf(stderr, "the host did not start: %s\n", host.err().c_str());
    return f;
  }
  const std::string token = url->substr(url->find("t=") + 2);
  const std::string path = std::string("/ws/sessions/") + kSessionId;

  std::vector<std::unique_ptr<test::ScreenSocket>> sockets;
  for (int i = 0; i < screens; ++i) {
    sockets.push_back(std::make_unique<test::ScreenSocket>(host.port(), token, path, i < stalled ? 4096 : 0));
    (void)sockets.back()->next_of("history");
  }
  f.before = bench::process_memory(host.pid());
  std::atomic<int> got_last{0};
  std::vector<std::thread> readers;
  for (int i = stalled; i < screens; ++i) {
    readers.emplace_back([&, i] {
      if (reads_to_last(*sockets[static_cast<std::size_t>(i)])) ++got_last;
    });
  }
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{0};
  const double max_rss = env_number("MAX_RSS_MB", 3072);
  std::atomic<bool> ended{false};
  std::thread sampler([&] {
    while (sampling) {
      double now = resident_mib(host.pid());
      if (now > peak) peak = now;
      if (now > max_rss && !ended.exchange(true)) host.signal(SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
  });

  const std::string text(static_cast<std::size_t>(entry_kib) * 1024, 'x');
  for (int i = 0; i < entries; ++i) {
    std::ofstream(transcript, std::ios::app | std::ios::binary) << transcript_line("e" + std::to_string(i), text);
    std::this_thread::sleep_for(250ms);
  }
  std::ofstream(transcript, std::ios::app | std::ios::binary) << transcript_line("last", "end");
  for (auto& t : readers) t.join();
  sampling = false;
  sampler.join();
  f.peak = peak;
  f.ended = ended;
  // The stalled screens go away too; then what the host gives back.
  for (int i = 0; i < stalled; ++i) sockets[static_cast<std::size_t>(i)].reset();
  std::this_thread::sleep_for(5s);
  f.after = bench::process_memory(host.pid());
  f.alive = !host.wait_exit(100ms) && got_last == screens - stalled;
  std::string log = host.err();
  for (const char* closed : {"closed the one that stalled longest", "stopped reading its socket: closed it"}) {
    for (std::size_t at = 0; (at = log.find(closed, at)) != std::string::npos; ++at) ++f.closed;
  }
  host.signal(SIGTERM);
  (void)host.wait_exit(30s);
  return f;
}

// A host of its own on a fresh data folder, ready, with its token.
struct BenchHost {
  test::TempDir dir;
  std::optional<test::HostProcess> process;
  std::string token;

  explicit BenchHost(std::map<std::string, std::string> more = {}) {
    const fs::path claude = dir / "claude";
    more.emplace("PORT", "0");
    more.emplace("PELORCAST_NO_BROWSER", "1");
    more.emplace("PELORCAST_DATA_DIR", (dir / "data").string());
    more.emplace("CLAUDE_CONFIG_DIR", claude.string());
    more.emplace("HOME", dir.path().string());
    process.emplace(more);
    auto url = process->wait_ready(30s);
    if (!url) {
      std::fprintf(stderr, "the host did not start: %s\n", process->err().c_str());
      process.reset();
      return;
    }
    token = url->substr(url->find("t=") + 2);
  }
  ~BenchHost() {
    if (!process) return;
    process->signal(SIGTERM);
    (void)process->wait_exit(30s);
  }
  pid_t pid() const { return process->pid(); }
  std::uint16_t port() const { return process->port(); }
};

double status_mib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

void run_body() {
  const std::size_t body_mb = static_cast<std::size_t>(env_number("BODY_MB", 45));
  std::string body = R"({"folder":"/tmp","text":"x","attachments":[)";
  while (body.size() + 5 < body_mb * 1000000) body += "{},";
  body.back() = ']';
  body += '}';
  std::printf("\none body of %.1f MB: a message whose attachments are empty objects\n\n", body.size() / 1e6);
  std::printf("| answer | before: resident | peak resident | 5 s after: resident / private |\n|---|---|---|---|\n");
  BenchHost host;
  if (!host.process) return;
  const double before = status_mib(host.pid(), "VmRSS");
  test::RawConnection c(host.port());
  std::optional<test::RawAnswer> answer;
  if (c.send("POST /api/vq/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
    answer = c.read_answer();
  const double peak = status_mib(host.pid(), "VmHWM");
  std::this_thread::sleep_for(5s);
  const bench::ProcessMemory after = bench::process_memory(host.pid());
  std::string said = answer ? std::to_string(answer->status) + " " + answer->body.substr(0, 40) : "none";
  std::printf("| %s | %.0f MiB | %.0f MiB | %.0f / %.1f MiB |\n", said.c_str(), before, peak, after.rss_mib,
              after.private_mib);
  std::fflush(stdout);
}

void run_bodies() {
  const int bodies = env_number("BODIES", 40);
  const std::string nest = std::string(250, '[') + std::string(250, ']');
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) (body += nest) += ',';
  body.back() = ']';
  std::printf("\n%d bodies of %.1f MB at once, each 2,000 arrays nested 250 deep\n\n", bodies, body.size() / 1e6);
  std::printf("| answers | before: resident | peak resident | 5 s after: resident / private |\n|---|---|---|---|\n");
  BenchHost host;
  if (!host.process) return;
  const std::string request = "POST /api/models/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              host.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<test::RawConnection>> connections;
  for (int i = 0; i < bodies; ++i) connections.push_back(std::make_unique<test::RawConnection>(host.port()));
  const double before = status_mib(host.pid(), "VmRSS");
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> senders;
  for (int i = 0; i < bodies; ++i) {
    senders.emplace_back([&, i] {
      auto& c = *connections[static_cast<std::size_t>(i)];
      std::optional<test::RawAnswer> a = c.send(request) && c.wait_readable(120000) ? c.read_answer() : std::nullopt;
      std::lock_guard lock(mu);
      ++statuses[a ? a->status : 0];
    });
  }
  for (auto& t : senders) t.join();
  const double peak = status_mib(host.pid(), "VmHWM");
  std::this_thread::sleep_for(5s);
  const bench::ProcessMemory after = bench::process_memory(host.pid());
  std::string said;
  for (const auto& [status, count] : statuses)
    said += (said.empty() ? "" : ", ") + std::to_string(count) + " × " + (status ? std::to_string(status) : "none");
  std::printf("| %s | %.0f MiB | %.0f MiB | %.0f / %.1f MiB |\n", said.c_str(), before, peak, after.rss_mib,
              after.private_mib);
  std::fflush(stdout);
}

// A row's end: `lead`, the resident memory `first`, the peak, then (the
// screens closed) the resident and private bytes 10 s later.
void close_and_print(const BenchHost& host, std::vector<std::unique_ptr<test::ScreenSocket>>& sockets,
                     const std::string& lead, double first) {
  const double peak = status_mib(host.pid(), "VmHWM");
  sockets.clear();
  std::this_thread::sleep_for(10s);
  const bench::ProcessMemory after = bench::process_memory(host.pid());
  std::printf("%s| %.0f MiB | %.0f MiB | %.0f / %.1f MiB |\n", lead.c_str(), first, peak, after.rss_mib,
              after.private_mib);
  std::fflush(stdout);
}

// Screens on /ws/vq/events, each of a window of its own (w10, w11, …).
std::vector<std::unique_ptr<test::ScreenSocket>> window_sockets(const BenchHost& host, int screens) {
  std::vector<std::unique_ptr<test::ScreenSocket>> sockets;
  for (int i = 0; i < screens; ++i)
    sockets.push_back(std::make_unique<test::ScreenSocket>(host.port(), host.token,
                                                           "/ws/vq/events?window=w" + std::to_string(10 + i)));
  return sockets;
}

void run_messages() {
  const int screens = env_number("MESSAGES", 4);
  const std::size_t message_mb = static_cast<std::size_t>(env_number("MESSAGE_MB", 15));
  std::string message = R"({"t":"zzz","x":[)";
  while (message.size() + 5 < message_mb * 1000000) message += "{},";
  message.back() = ']';
  message += '}';
  std::printf("\n%d screens at once on /ws/vq/events, each sending one text of %.1f MB of empty objects\n\n", screens,
              message.size() / 1e6);
  std::printf("| before: resident | peak resident | 10 s after the close: resident / private |\n|---|---|---|\n");
  BenchHost host;
  if (!host.process) return;
  std::vector<std::unique_ptr<test::ScreenSocket>> sockets = window_sockets(host, screens);
  const double before = status_mib(host.pid(), "VmRSS");
  std::vector<std::thread> senders;
  for (auto& s : sockets) senders.emplace_back([&s, &message] { s->send(message); });
  for (auto& t : senders) t.join();
  // Each screen's next message after its own: a sign its text was taken.
  for (auto& s : sockets) s->send(R"({"t":"ping"})");
  std::this_thread::sleep_for(5s);
  close_and_print(host, sockets, "", before);
}

void run_flood() {
  const int screens = env_number("FLOOD_SCREENS", 12);
  const int messages = env_number("FLOOD_MESSAGES", 8);
  const std::size_t message_mb = static_cast<std::size_t>(env_number("FLOOD_MESSAGE_MB", 12));
  std::printf("\n%d screens at once on /ws/vq/events, each sending %d window messages of %zu MB as fast as it can\n\n",
              screens, messages, message_mb);
  std::printf("| handled | in | before: resident | peak resident | 10 s after the close: resident / private |\n"
              "|---|---|---|---|---|\n");
  BenchHost host(std::map<std::string, std::string>{{"PELORCAST_SHELL", "1"}});
  if (!host.process) return;
  std::vector<std::unique_ptr<test::ScreenSocket>> sockets = window_sockets(host, screens);
  const double before = status_mib(host.pid(), "VmRSS");
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (auto& s : sockets)
    senders.emplace_back([&s, messages, message_mb] {
      std::string message = test::padded_json_object(message_mb * 1000000, R"("t":"window","space":"s0000")");
      const std::size_t digits = message.find(R"("s0000")") + 2;
      for (int m = 0; m < messages; ++m) {
        const std::string n = std::to_string(10000 + m).substr(1);
        message.replace(digits, 4, n);
        s->send_raw(test::masked_text_frame(message));
      }
    });
  int handled = 0;
  while (handled < screens * messages && !test::next_app_line(*host.process, {"window-space"}, 120s).is_null())
    ++handled;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (auto& t : senders) t.join();
  char lead[64];
  std::snprintf(lead, sizeof lead, "| %d of %d | %.1f s ", handled, screens * messages, took);
  close_and_print(host, sockets, lead, before);
}

void run_held() {
  const int screens = env_number("HELD_SCREENS", 8);
  const std::string frame =
      test::masked_text_frame(R"({"t":"zzz","x":")" + std::string(16000000 - 18, 'x') + R"("})");
  const std::string_view most = std::string_view(frame).substr(0, frame.size() - 1);
  std::printf("\n%d screens on /ws/vq/events of no window, each sending one text of 16 MB, its last byte once the "
              "rest is read\n\n",
              screens);
  std::printf("| all but the last bytes read: resident | peak resident | 10 s after the close: resident / private |\n"
              "|---|---|---|\n");
  BenchHost host;
  if (!host.process) return;
  std::vector<std::unique_ptr<test::ScreenSocket>> sockets;
  for (int i = 0; i < screens; ++i)
    sockets.push_back(std::make_unique<test::ScreenSocket>(host.port(), host.token, "/ws/vq/events"));
  (void)test::send_raw_until_read(sockets, most);
  const double held = status_mib(host.pid(), "VmRSS");
  test::reset_memory_peak(host.pid());
  for (auto& s : sockets) s->send_raw(std::string_view(frame).substr(frame.size() - 1));
  for (auto& s : sockets) s->close(1000);
  close_and_print(host, sockets, "", held);
}

void run_forwards() {
  namespace asio = boost::asio;
  const int forwards = env_number("FORWARDS", 20);
  BenchHost host;
  if (!host.process) return;
  test::PortServer flood(asio::ip::address_v4::loopback(), test::PortServer::Mode::flood);
  std::printf("\n%d screens that read nothing for 10 s of a port that floods each with %zu MiB\n\n", forwards,
              flood.flood_bytes >> 20);
  std::printf("| road | before: resident | after 10 s: resident | peak | whole floods read after |\n"
              "|---|---|---|---|---|\n");
  auto whole_flood = [&flood](const std::function<std::string()>& next) {
    std::size_t got = 0;
    for (std::string part; !(part = next()).empty(); got += part.size()) {
      if (!test::PortServer::is_flood(part, got)) return false;
    }
    return got == flood.flood_bytes;
  };
  auto on_socket = [&](const std::string& path) -> std::function<bool()> {
    auto s = std::make_shared<test::ScreenSocket>(host.port(), host.token, path, 16384);
    return [s, whole_flood] {
      return whole_flood([&] {
        std::string part = s->next_bytes();
        return s->last_was_binary() && !part.starts_with("closed ") && part != "timeout" ? part : std::string();
      });
    };
  };
  test::RawConnection made(host.port());
  const std::string body = dump_compact(Json{{"machine", "local"}, {"port", flood.port()}, {"local", 0}});
  std::optional<test::RawAnswer> answer;
  if (made.send("POST /api/agent/forwards HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body))
    answer = made.read_answer();
  auto forward = answer ? parse_lenient(answer->body) : std::nullopt;
  const std::uint16_t local = forward ? (*forward)["forward"].value("local", 0) : 0;
  auto on_forward = [&]() -> std::function<bool()> {
    auto c = std::make_shared<test::LocalClient>(local, 16384);
    return [c, &flood] { return c->reads_flood(flood.flood_bytes); };
  };
  const std::string port = std::to_string(flood.port());
  const std::vector<std::pair<std::string, std::function<std::function<bool()>()>>> roads = {
      {"/ws/port/<p>", [&] { return on_socket("/ws/port/" + port); }},
      {"/m/local/ws/port/<p>", [&] { return on_socket("/m/local/ws/port/" + port); }},
      {"agent forward to local", on_forward},
  };
  for (const auto& [name, open] : roads) {
    if (name.starts_with("agent") && local == 0) {
      std::printf("| %s | no forward: %s | | | |\n", name.c_str(), answer ? answer->body.c_str() : "no answer");
      continue;
    }
    const double before = status_mib(host.pid(), "VmRSS");
    test::reset_memory_peak(host.pid());
    std::vector<std::function<bool()>> readers;
    for (int i = 0; i < forwards; ++i) readers.push_back(open());
    std::this_thread::sleep_for(10s);
    const double after = status_mib(host.pid(), "VmRSS");
    const double peak = status_mib(host.pid(), "VmHWM");
    std::atomic<int> whole{0};
    std::vector<std::thread> reading;
    for (auto& read : readers) reading.emplace_back([&read, &whole] { whole += read() ? 1 : 0; });
    for (auto& t : reading) t.join();
    std::printf("| %s | %.0f MiB | %.0f MiB | %.0f MiB | %d of %d |\n", name.c_str(), before, after, peak, whole.load(),
                forwards);
    std::fflush(stdout);
  }
}

void run_readers() {
  const int readers = env_number("READERS", 500);
  BenchHost host;
  if (!host.process) return;
  std::string text;
  for (int i = 0; text.size() < 2'000'000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  test::put_text(host.dir / "work" / "big.txt", text);
  std::printf("\n%d readers of a text of %.1f MB that stop reading\n\n", readers, text.size() / 1e6);
  std::printf("| before: resident | peak resident | holding: resident | readers cut off | whole texts read after |\n"
              "|---|---|---|---|---|\n");
  const std::string ask = "GET /api/files/raw?root=" + (host.dir / "work").string() +
                          "&path=big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token +
                          "\r\n\r\n";
  const double before = status_mib(host.pid(), "VmRSS");
  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  std::vector<std::optional<test::RawAnswer>> heads;
  for (int i = 0; i < readers; ++i) {
    stalled.push_back(std::make_unique<test::RawConnection>(host.port(), 4096));
    (void)stalled.back()->send(ask);
  }
  for (auto& c : stalled) heads.push_back(c->read_answer(/*head_only=*/true));
  std::this_thread::sleep_for(2s);
  const double holding = status_mib(host.pid(), "VmRSS");
  const double peak = status_mib(host.pid(), "VmHWM");
  int whole = 0;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    if (!heads[i]) continue;
    auto rest = stalled[i]->read_rest(std::move(*heads[i]));
    whole += rest && rest->body.find("of the text") != std::string::npos && rest->body.size() > text.size() ? 1 : 0;
  }
  std::printf("| %.0f MiB | %.0f MiB | %.0f MiB | %d | %d |\n", before, peak, holding, readers - whole, whole);
  std::fflush(stdout);
}

void run_queues() {
  const int screens = env_number("SCREENS", 30);
  const int stalled = std::min(screens, env_number("STALLED", 20));
  const int entries = env_number("ENTRIES", 20);
  const int entry_kib = env_number("ENTRY_KB", 1024);
  std::printf("%d screens, %d stop reading; %d entries of %d KiB, one every 250 ms\n\n", screens, stalled, entries,
              entry_kib);
  std::printf("| output cap | before: private / PSS | peak resident | 5 s after the close: private / PSS | sockets closed | "
              "readers served |\n|---|---|---|---|---|---|\n");
  struct Case {
    const char* name;
    std::string mib;
  };
  for (const Case& c : {Case{"256 MiB (default)", ""}, Case{"1 TiB (per socket only)", "1048576"}}) {
    Figures f = run_once(c.mib, screens, stalled, entries, entry_kib);
    if (f.ended) {
      std::printf("| %s | %.1f / %.1f MiB | past %.0f MiB: ended | | | |\n", c.name, f.before.private_mib,
                  f.before.pss_mib, f.peak);
    } else {
      std::printf("| %s | %.1f / %.1f MiB | %.0f MiB | %.1f / %.1f MiB | %d | %s |\n", c.name, f.before.private_mib,
                  f.before.pss_mib, f.peak, f.after.private_mib, f.after.pss_mib, f.closed,
                  f.alive ? "all" : "not all");
    }
    std::fflush(stdout);
  }
}

void run_files() {
  std::printf("\na work folder's .mcp.json of many servers on the MCP screens\n\n");
  std::printf("| servers | file | route | screens | answers: status, first problem | before: resident | peak |\n"
              "|---|---|---|---|---|---|---|\n");
  struct Row {
    int servers;
    const char* route;
    int screens;
  };
  for (const Row& row : {Row{400000, "mcp", 1}, Row{400000, "folder", 1}, Row{87000, "mcp", 4}, Row{30000, "mcp", 4},
                        Row{30000, "folder", 4}}) {
    test::TempDir dir;
    test::put_text(dir / "data" / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
    std::string listed;
    for (int i = 0; i < row.servers; ++i) listed += (i ? ",\"s" : "\"s") + std::to_string(i) + R"(":{"command":"x"})";
    const fs::path work = dir / "work";
    test::put_text(work / ".mcp.json", R"({"mcpServers":{)" + listed + "}}");
    BenchHost host({{"PELORCAST_DATA_DIR", (dir / "data").string()}});
    if (!host.process) return;
    const std::string target =
        std::string(row.route) == "mcp"
            ? "/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({work.string()})))
            : "/api/mcp/folder?folder=" + percent_encode_component(work.string());
    const double before = status_mib(host.pid(), "VmRSS");
    test::reset_memory_peak(host.pid());
    std::vector<std::string> said(static_cast<std::size_t>(row.screens));
    std::vector<std::thread> asking;
    for (int i = 0; i < row.screens; ++i) {
      asking.emplace_back([&, i] {
        auto a = test::http_request(host.port(), "GET", target, "", "Authorization: Bearer " + host.token + "\r\n",
                                    std::chrono::seconds(120));
        if (!a) return;
        const Json body = parse_lenient(a->body).value_or(Json());
        const Json problems = body.is_object() ? body.value("problems", Json::array()) : Json::array();
        std::string first = problems.empty() ? "none" : problems[0].get<std::string>();
        if (auto at = first.find(".mcp.json"); at != std::string::npos) first = ".mcp.json" + first.substr(at + 9);
        said[static_cast<std::size_t>(i)] = std::to_string(a->status) + ", " + first;
      });
    }
    for (auto& t : asking) t.join();
    const double peak = status_mib(host.pid(), "VmHWM");
    std::printf("| %d | %.1f MB | %s | %d | %s | %.0f MiB | %.0f MiB |\n", row.servers,
                fs::file_size(work / ".mcp.json") / 1e6, target.substr(0, target.find('?')).c_str(), row.screens,
                said[0].c_str(), before, peak);
    std::fflush(stdout);
  }
}

// A host that reaches the stand-in relay, with one screen paired and keyed
// through it (the screen and relay stand-ins); `ready` once it is. `env`
// is added to the host's.
struct PairedBench {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::TempDir dir;
  std::optional<BenchHost> host;
  test::FakeScreen screen;
  std::string headers;
  std::string host_id;
  bool ready = false;

  explicit PairedBench(const std::string& device, std::map<std::string, std::string> env = {}) {
    test::put_text(dir / "data" / "account.json",
                   dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
    env.emplace("PELORCAST_RELAY", relay.url());
    env.emplace("AMBRODYN_SITE", team.url());
    env.emplace("PELORCAST_DATA_DIR", (dir / "data").string());
    host.emplace(std::move(env));
    if (!host->process) return;
    headers = "Authorization: Bearer " + host->token + "\r\nContent-Type: application/json\r\n";
    if (!test::poll_until([&] { return call("GET", "/api/relay").value("connected", false); })) {
      std::fprintf(stderr, "the host did not reach the relay\n");
      return;
    }
    host_id = relay.hosts()[0]["hostId"].get<std::string>();
    ready = pair(screen, device);
  }
  // Pairs and keys another screen as `device`.
  bool pair(test::FakeScreen& other, const std::string& device) {
    other.connect(relay.url(), host_id, device);
    (void)other.pair();
    const Json pairings = call("GET", "/api/relay").value("pairings", Json::array());
    if (pairings.empty() || call("POST", "/api/pairing/" + pairings[0].value("id", "") + "/allow").is_null() ||
        other.wait("pair-ok").value("op", "") != "pair-ok" || !other.handshake(host_id).value("ok", false)) {
      std::fprintf(stderr, "the screen did not pair\n");
      return false;
    }
    return true;
  }
  Json call(const std::string& method, const std::string& path) {
    auto a = test::http_request(host->port(), method, path, method == "POST" ? "{}" : "", headers, 30s);
    return a && a->status == 200 ? parse_lenient(a->body).value_or(Json()) : Json();
  }
};

void run_window() {
  const std::size_t flood_mb = static_cast<std::size_t>(env_number("FLOOD_MB", 128));
  PairedBench paired("phone-flood");
  if (!paired.ready) return;
  BenchHost& host = *paired.host;
  test::FakeScreen& screen = paired.screen;
  test::PortServer port(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::read_later);
  screen.send(Json{{"t", "open"}, {"sid", 9}, {"p", "/ws/port/" + std::to_string(port.port())}, {"w", 1u << 20}});
  (void)test::poll_until([&] { return !screen.stream_messages(9).empty(); });
  std::printf("\na paired screen that sends %zu MiB into a port that does not read, past its stream's window\n\n",
              flood_mb);
  std::printf("| before: resident | peak resident | 5 s after: resident | the stream's end |\n|---|---|---|---|\n");
  const double before = status_mib(host.pid(), "VmRSS");
  test::reset_memory_peak(host.pid());
  constexpr std::size_t kPiece = 196608;
  screen.send_binary_pieces(9, kPiece, (flood_mb << 20) / kPiece);
  // The reply to a request after the flood comes once every piece came.
  (void)screen.request(Json{{"m", "GET"}, {"p", "/api/host"}});
  const double peak = status_mib(host.pid(), "VmHWM");
  std::this_thread::sleep_for(5s);
  const double after = status_mib(host.pid(), "VmRSS");
  std::string end = "open";
  for (const Json& m : screen.stream_messages(9))
    if (m.value("t", "") == "close") end = std::to_string(m.value("code", 0)) + " " + m.value("reason", "");
  std::printf("| %.0f MiB | %.0f MiB | %.0f MiB | %s |\n", before, peak, after, end.c_str());
  std::fflush(stdout);
  port.start_reading();
}

// The small requests of one client while others are held: how many were
// answered, refused 503 and not answered at all (0), and the longest wait.
struct SmallTally {
  int answered = 0;
  int refused = 0;
  int unanswered = 0;
  double longest_ms = 0;
  void add(int status, std::chrono::steady_clock::time_point began) {
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    longest_ms = std::max(longest_ms, took);
    if (status == 503) ++refused;
    else if (status == 0) ++unanswered;
    else ++answered;
  }
  std::string said() const {
    char out[96];
    std::snprintf(out, sizeof out, "%d / %d / %d / %.0f ms", answered, refused, unanswered, longest_ms);
    return out;
  }
};

void run_crowd() {
  const int held = env_number("HELD", 9);
  const int smalls = env_number("SMALLS", 100);
  PairedBench paired("phone-crowd");
  if (!paired.ready) return;
  BenchHost& host = *paired.host;
  std::printf("\n%d clients looping on POST /api/models/test, each a body of %.1f MB (2,000 arrays nested 250 deep) "
              "for an address that never answers, while another screen and a paired screen each send %d small "
              "requests one after another\n\n",
              held, test::nested_body("").size() / 1e6, smalls);
  std::printf("| held as the small ones began | another screen: answered / refused / none / longest | "
              "paired screen: answered / refused / none / longest | "
              "before: resident | peak resident |\n|---|---|---|---|---|\n");
  const double before = status_mib(host.pid(), "VmRSS");
  test::reset_memory_peak(host.pid());
  test::HeldModelTests tests(host.port(), host.token, held, true);
  // The nine are held once the silent address has taken each.
  (void)tests.all_held();
  const std::size_t taken = tests.taken();
  SmallTally other, relayed;
  std::thread other_screen([&] {
    const std::string small = "POST /api/models/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\n" + paired.headers +
                              "Content-Length: 2\r\n\r\n{}";
    test::RawConnection c(host.port());
    for (int i = 0; i < smalls; ++i) {
      const auto began = std::chrono::steady_clock::now();
      std::optional<test::RawAnswer> a = c.send(small) && c.wait_readable(60000) ? c.read_answer() : std::nullopt;
      other.add(a ? a->status : 0, began);
    }
  });
  for (int i = 0; i < smalls; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const Json req = i % 2 == 0 ? Json{{"m", "GET"}, {"p", "/api/host"}}
                                : Json{{"m", "POST"}, {"p", "/api/models/profiles"}, {"b", Json::object()}};
    const Json res = paired.screen.request(req);
    relayed.add(res.is_object() ? res.value("s", 0) : 0, began);
  }
  other_screen.join();
  const double peak = status_mib(host.pid(), "VmHWM");
  std::printf("| %zu | %s | %s | %.0f MiB | %.0f MiB |\n", taken, other.said().c_str(), relayed.said().c_str(), before,
              peak);
  std::fflush(stdout);
}

// Peers of the relay that have not finished pairing, sending texts of
// 9 MB while held uploads leave the budget for trees no room for them:
// STRANGERS (20) under ids of their own, STRANGER_TEXTS (8) each, and four
// that claim the paired screen's id, four each. What was sent, the
// resident memory once the uploads are held, at its peak and 5 s after
// the last text, how the peers were cut off, and the paired screen's own
// upload of 6 MB sent after them, answered once the uploads let go.
void run_strangers() {
  const int strangers = env_number("STRANGERS", 20);
  const int texts = env_number("STRANGER_TEXTS", 8);
  constexpr std::size_t kText = 9'000'000;
  test::TempDir marks;
  PairedBench paired("phone-own", {{"LD_PRELOAD", AX_SLOW_DISK_LIB},
                                   {"SLOW_DISK_MS", "0"},
                                   {"SLOW_DISK_HOLD", (marks / "hold").string()},
                                   {"SLOW_DISK_LOG", (marks / "flushes").string()}});
  if (!paired.ready) return;
  BenchHost& host = *paired.host;
  test::HeldUploads held(host.port(), host.token, 6, marks / "hold", marks / "flushes");
  if (!held.all_held()) {
    std::fprintf(stderr, "the uploads were not held\n");
    return;
  }
  std::printf("\n%d strangers sending %d texts of 9 MB and four claims of a paired screen's id sending 4, while six "
              "held uploads leave no room to read them, then the screen's own upload of 6 MB\n\n",
              strangers, texts);
  std::printf("| sent | held: resident | peak resident | 5 s after: resident | peers cut off (why) | "
              "the screen's upload |\n|---|---|---|---|---|---|\n");
  const double holding = status_mib(host.pid(), "VmRSS");
  test::reset_memory_peak(host.pid());
  // One peer at a time, each once the one before has reached the host, so
  // the relay stand-in holds one peer's texts at most.
  std::vector<std::uint32_t> peers;
  for (int i = 0; i < strangers + 4; ++i) {
    const Json opens = i < strangers ? Json{{"count", 1}, {"device", "stranger-"}, {"distinct", true},
                                            {"texts", texts}, {"textBytes", kText}}
                                     : Json{{"count", 1}, {"device", "phone-own"}, {"texts", 4}, {"textBytes", kText}};
    for (std::uint32_t cid : paired.relay.open_unshaken(paired.host_id, opens)) peers.push_back(cid);
    (void)test::poll_until([&] { return paired.relay.hosts()[0].value("queued", 1) == 0; }, 300s);
  }
  const Json upload{
      {"attachments", Json::array({Json{{"name", "own.bin"}, {"data", std::string(6'000'000, 'A')}}})}};
  paired.screen.send(Json{{"t", "req"}, {"id", "own"}, {"m", "POST"}, {"p", "/api/attachments/phone-own"}, {"b", upload}});
  std::map<std::string, int> why;
  (void)test::poll_until([&] {
    const auto kicked = paired.relay.kicks();
    why.clear();
    for (std::uint32_t cid : peers)
      if (auto it = kicked.find(cid); it != kicked.end()) ++why[it->second];
    int n = 0;
    for (const auto& [text, count] : why) n += count;
    return n == static_cast<int>(peers.size());
  }, 60s);
  std::this_thread::sleep_for(5s);
  const double peak = status_mib(host.pid(), "VmHWM");
  const double after = status_mib(host.pid(), "VmRSS");
  held.let_go();
  Json answer = nullptr;
  (void)test::poll_until([&] {
    for (const Json& m : paired.screen.channel_messages())
      if (m.value("t", "") == "res" && m.value("id", "") == "own") answer = m;
    return !answer.is_null();
  }, 60s);
  std::string cut;
  for (const auto& [text, count] : why) cut += (cut.empty() ? "" : "; ") + std::to_string(count) + " \"" + text + "\"";
  std::string own = answer.is_null() ? "none in 60 s" : std::to_string(answer.value("s", 0));
  if (const Json b = parse_lenient(answer.value("b", "{}")).value_or(Json()); b.is_object() && b.contains("error"))
    own += " " + b.value("error", "");
  std::printf("| %.0f MB | %.0f MiB | %.0f MiB | %.0f MiB | %zu of %zu: %s | %s |\n",
              (static_cast<double>(strangers * texts + 16) * kText) / 1e6, holding, peak, after,
              static_cast<std::size_t>(std::accumulate(why.begin(), why.end(), 0,
                                                       [](int n, const auto& w) { return n + w.second; })),
              peers.size(), cut.c_str(), own.c_str());
  std::fflush(stdout);
}

// The pongs a screen has had so far.
std::size_t pongs_of(const test::FakeScreen& screen) {
  std::size_t n = 0;
  for (const Json& m : screen.channel_messages()) n += m.value("t", "") == "pong";
  return n;
}

// Two paired screens: one sends TEXTS (10) pings of 16 MB (arrays of
// 200-character texts) one after another, as fast as it can, while the
// other asks GET /api/host over and over: the second's round trips
// (median and longest), how many of the first's pings were answered, and
// the resident memory before, at its peak and 5 s after.
void run_relayed() {
  const int texts = env_number("TEXTS", 10);
  PairedBench paired("tablet-quiet");
  if (!paired.ready) return;
  test::FakeScreen loud;
  if (!paired.pair(loud, "phone-loud")) return;
  BenchHost& host = *paired.host;
  std::printf("\na paired screen sending %d pings of 16 MB one after another while another screen asks "
              "GET /api/host over and over\n\n",
              texts);
  std::printf("| sent | other screen's round trips: count / median / longest | pings answered | "
              "before: resident | peak resident | 5 s after: resident |\n|---|---|---|---|---|---|\n");
  const double before = status_mib(host.pid(), "VmRSS");
  test::reset_memory_peak(host.pid());
  std::atomic<bool> done{false};
  std::thread sending([&] {
    (void)loud.send_padded(Json{{"t", "ping"}}, 16'000'000, texts);
    (void)test::poll_until([&] { return pongs_of(loud) >= static_cast<std::size_t>(texts) || !loud.closed().is_null(); },
                           300s);
    done = true;
  });
  std::vector<double> trips;
  while (!done) {
    const auto began = std::chrono::steady_clock::now();
    (void)paired.screen.request(Json{{"m", "GET"}, {"p", "/api/host"}});
    trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  sending.join();
  const double peak = status_mib(host.pid(), "VmHWM");
  std::this_thread::sleep_for(5s);
  const double after = status_mib(host.pid(), "VmRSS");
  std::sort(trips.begin(), trips.end());
  const std::string closed = loud.closed().is_null() ? "" : " (closed: " + loud.closed().value("reason", "") + ")";
  std::printf("| %d × 16 MB | %zu / %.0f ms / %.0f ms | %zu of %d%s | %.0f MiB | %.0f MiB | %.0f MiB |\n", texts,
              trips.size(), trips.empty() ? 0.0 : trips[trips.size() / 2], trips.empty() ? 0.0 : trips.back(),
              pongs_of(loud), texts, closed.c_str(), before, peak, after);
  std::fflush(stdout);
}

void run_tools() {
  const int servers = env_number("SERVERS", 10000);
  const int changes = env_number("CHANGES", 10);
  test::TempDir dir;
  for (const char* sub : {"home", "data", "work", "claude"}) fs::create_directories(dir / sub);
  test::FakeApi api(dir.path(), Json::parse(R"([{"text":["Hi."]}])"));
  test::write_test_models(dir / "data", api.url());
  std::string listed;
  for (int i = 0; i < servers; ++i)
    listed += (i ? ",\"s" : "\"s") + std::to_string(i) + R"(":{"command":"true"})";
  test::put_text(dir / "work" / ".mcp.json", R"({"mcpServers":{)" + listed + "}}");
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_IO_THREADS", "1"},
                          {"PELORCAST_DATA_DIR", (dir / "data").string()},
                          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                          {"HOME", (dir / "home").string()},
                          {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()}});
  auto url = host.wait_ready(30s);
  if (!url) {
    std::fprintf(stderr, "the host did not start: %s\n", host.err().c_str());
    return;
  }
  const std::string token = url->substr(url->find("t=") + 2);
  const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  auto call = [&](const std::string& method, const std::string& path, const Json& body) {
    auto a = test::http_request(host.port(), method, path, dump_compact(body), headers, std::chrono::seconds(600));
    return a ? std::make_pair(a->status, parse_lenient(a->body).value_or(Json())) : std::make_pair(0, Json());
  };
  std::printf("\na session in a folder whose .mcp.json lists %d servers, none approved: %d tools changes\n\n", servers,
              changes);
  std::printf("| per change: median / longest | GET /api/host beside: answers / longest wait |\n|---|---|\n");
  auto [status, created] = call("POST", "/api/sessions", Json{{"cwd", (dir / "work").string()}, {"prompt", "hello"}});
  const std::string id = created.value("session", "");
  bool idle = false;
  for (int i = 0; status == 201 && i < 1200 && !idle; ++i) {
    auto [got, session] = call("GET", "/api/sessions/" + id, Json());
    idle = got == 200 && session.value("run", Json::object()).value("state", "") == "idle";
    if (!idle) std::this_thread::sleep_for(100ms);
  }
  if (!idle) {
    std::printf("| no idle session: %d %s | |\n", status, dump_compact(created).substr(0, 200).c_str());
    return;
  }
  std::vector<double> took;
  test::HostProbe probe(host.port(), token);
  for (int i = 0; i < changes; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto [changed, answer] = call("POST", "/api/sessions/" + id + "/mcp", Json{{"events", i % 2 == 0}});
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (changed != 200) {
      std::printf("| change %d: %d %s | |\n", i, changed, dump_compact(answer).substr(0, 200).c_str());
      return;
    }
  }
  const auto tally = probe.stop();
  std::sort(took.begin(), took.end());
  std::printf("| %.0f / %.0f ms | %d (%d unanswered) / %lld ms |\n", took[took.size() / 2], took.back(), tally.answered,
              tally.missed, static_cast<long long>(tally.longest.count()));
  std::fflush(stdout);
  host.signal(SIGTERM);
  (void)host.wait_exit(30s);
}

// A work folder (below `dir`) whose .mcp.json lists `servers` servers of
// about 53 bytes each.
fs::path wide_mcp_folder(const test::TempDir& dir, int servers) {
  std::string listed;
  for (int i = 0; i < servers; ++i)
    listed += fmt::format(R"({}"s{:05}":{{"command":"run-a-server","args":["{:05}"]}})", i ? "," : "", i, i);
  const fs::path work = dir / "work";
  test::put_text(work / ".mcp.json", R"({"mcpServers":{)" + listed + "}}");
  return work;
}

// `readers` clients that ask for `target`, read its first KiB and stop
// reading (a 4 KiB receive buffer), held open `hold`; gives how many got
// the head of an answer.
int readers_that_stop(const BenchHost& host, const std::string& target, int readers,
                      std::vector<std::unique_ptr<test::RawConnection>>& out) {
  const std::string ask =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token + "\r\n\r\n";
  for (int i = 0; i < readers; ++i) {
    out.push_back(std::make_unique<test::RawConnection>(host.port(), 4096));
    (void)out.back()->send(ask);
  }
  int answered = 0;
  for (auto& c : out) answered += c->take(1024).size() == 1024 ? 1 : 0;
  return answered;
}

void run_stoppers() {
  test::TempDir dir;
  test::put_text(dir / "data" / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  const fs::path work = wide_mcp_folder(dir, 20000);
  const std::string folder_view = "/api/mcp/folder?folder=" + percent_encode_component(work.string());
  const std::string machine_list =
      "/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({work.string()})));
  std::printf("\nreaders that stop after the first KiB of the MCP lists of a folder of 20,000 servers (%.2f MB)\n\n",
              fs::file_size(work / ".mcp.json") / 1e6);
  std::printf("| route | readers | answered | before: resident | holding: resident | peak | 8 s after the close: "
              "resident / private |\n|---|---|---|---|---|---|---|\n");
  struct Row {
    const char* route;
    int readers;
  };
  std::vector<Row> rows;
  for (int n : {10, 20, 40, 60}) rows.push_back(Row{"folder", n});
  rows.push_back(Row{"mcp", 60});
  for (const Row& row : rows) {
    BenchHost host({{"PELORCAST_DATA_DIR", (dir / "data").string()}});
    if (!host.process) return;
    const std::string target = std::string(row.route) == "mcp" ? machine_list : folder_view;
    const double before = status_mib(host.pid(), "VmRSS");
    test::reset_memory_peak(host.pid());
    std::vector<std::unique_ptr<test::RawConnection>> held;
    const int answered = readers_that_stop(host, target, row.readers, held);
    std::this_thread::sleep_for(5s);
    const double holding = status_mib(host.pid(), "VmRSS");
    const double peak = status_mib(host.pid(), "VmHWM");
    held.clear();
    std::this_thread::sleep_for(8s);
    const bench::ProcessMemory after = bench::process_memory(host.pid());
    std::printf("| `%s` | %d | %d | %.0f MiB | %.0f MiB | %.0f MiB | %.0f / %.1f MiB |\n",
                target.substr(0, target.find('?')).c_str(), row.readers, answered, before, holding, peak,
                after.rss_mib, after.private_mib);
    std::fflush(stdout);
  }
  BenchHost host({{"PELORCAST_DATA_DIR", (dir / "data").string()}});
  if (!host.process) return;
  std::vector<double> after_round;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::unique_ptr<test::RawConnection>> held;
    (void)readers_that_stop(host, folder_view, 20, held);
    std::this_thread::sleep_for(2s);
    held.clear();
    std::this_thread::sleep_for(8s);
    after_round.push_back(status_mib(host.pid(), "VmRSS"));
  }
  std::printf("\nsix rounds of twenty readers that stop on `/api/mcp/folder`: resident 8 s after each round:");
  for (double mib : after_round) std::printf(" %.0f", mib);
  std::printf(" MiB\n");
  std::fflush(stdout);
}

// Sends `bytes` on `c` as fast as the host takes them, for at most
// `limit`; gives what was taken.
std::size_t send_within(test::RawConnection& c, std::string_view bytes, std::chrono::seconds limit) {
  std::size_t sent = 0;
  for (auto until = std::chrono::steady_clock::now() + limit;
       sent < bytes.size() && std::chrono::steady_clock::now() < until;) {
    auto n = c.send_some(bytes.substr(sent), 200);
    if (!n) break;
    sent += *n;
  }
  return sent;
}

void run_unfinished() {
  const int clients = env_number("UNFINISHED", 20);
  constexpr std::size_t kDeclared = 47u << 20;
  const std::string head_of = "POST /api/vq/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  std::string body = R"({"folder":"/tmp","text":")";
  body.resize(kDeclared - 2, 'x');
  body += "\"}";
  const std::string_view most = std::string_view(body).substr(0, body.size() - 500000);
  const std::string frame = test::masked_text_frame(R"({"t":"zzz","x":")" + std::string((16u << 20) - 18, 'x') + R"("})");
  const std::string_view most_frame = std::string_view(frame).substr(0, 15000000);
  std::printf("\n%d clients that send all but the end of what they announced\n\n", clients);
  std::printf("| what | sent | before: resident | holding: resident | peak | one more whole body: answer, time | "
              "8 s after the close: resident / private |\n|---|---|---|---|---|---|---|\n");
  for (const bool sockets : {false, true}) {
    BenchHost host;
    if (!host.process) return;
    const std::string bearer = "Authorization: Bearer " + host.token + "\r\n";
    const double before = status_mib(host.pid(), "VmRSS");
    test::reset_memory_peak(host.pid());
    std::vector<std::unique_ptr<test::RawConnection>> raw;
    std::vector<std::unique_ptr<test::ScreenSocket>> screens;
    std::vector<std::size_t> sent(static_cast<std::size_t>(clients));
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i) {
      if (sockets) {
        screens.push_back(std::make_unique<test::ScreenSocket>(host.port(), host.token, "/ws/vq/events"));
      } else {
        raw.push_back(std::make_unique<test::RawConnection>(host.port()));
        (void)raw.back()->send(head_of + bearer + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      }
    }
    for (int i = 0; i < clients; ++i) {
      senders.emplace_back([&, i] {
        const auto k = static_cast<std::size_t>(i);
        if (sockets) {
          screens[k]->send_raw(most_frame);
          sent[k] = most_frame.size();
        } else {
          sent[k] = send_within(*raw[k], most, 60s);
        }
      });
    }
    for (auto& t : senders) t.join();
    std::size_t total = 0;
    for (std::size_t n : sent) total += n;
    std::this_thread::sleep_for(2s);
    const double holding = status_mib(host.pid(), "VmRSS");
    const auto asked = std::chrono::steady_clock::now();
    std::string small = R"({"folder":"/nowhere","text":")" + std::string(10000000, 'y') + "\"}";
    auto answer = test::http_request(host.port(), "POST", "/api/vq/sessions", small,
                                     bearer + "Content-Type: application/json\r\n", 120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const double peak = status_mib(host.pid(), "VmHWM");
    raw.clear();
    screens.clear();
    std::this_thread::sleep_for(8s);
    const bench::ProcessMemory after = bench::process_memory(host.pid());
    std::printf("| %s | %.0f MB | %.0f MiB | %.0f MiB | %.0f MiB | %s, %.2f s | %.0f / %.1f MiB |\n",
                sockets ? "sockets, 15 MB of a 16 MiB frame" : "bodies, all but 0.5 MB of 47 MiB", total / 1e6,
                before, holding, peak, answer ? std::to_string(answer->status).c_str() : "none", took, after.rss_mib,
                after.private_mib);
    std::fflush(stdout);
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty())
    parts = {"queues", "body",  "bodies", "messages", "flood", "held",       "forwards", "readers",
             "files",  "window", "tools", "crowd",   "stoppers", "unfinished", "strangers", "relayed"};
  for (const std::string& part : parts) {
    if (part == "queues") run_queues();
    else if (part == "body") run_body();
    else if (part == "bodies") run_bodies();
    else if (part == "messages") run_messages();
    else if (part == "flood") run_flood();
    else if (part == "held") run_held();
    else if (part == "forwards") run_forwards();
    else if (part == "readers") run_readers();
    else if (part == "files") run_files();
    else if (part == "window") run_window();
    else if (part == "tools") run_tools();
    else if (part == "crowd") run_crowd();
    else if (part == "stoppers") run_stoppers();
    else if (part == "unfinished") run_unfinished();
    else if (part == "strangers") run_strangers();
    else if (part == "relayed") run_relayed();
    else std::fprintf(stderr, "no part named %s\n", part.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace ax

int main(int argc, char** argv) { return ax::run(argc, argv); }
