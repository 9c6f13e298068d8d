// A session of this computer mirrored through its host's own stream. Runs
// the built ax-host with one cross-machine session on this computer whose
// Claude Code transcript grows by EVENTS lines (10,000 when unset) written
// as fast as the writer can, each stamped with the monotonic clock as it is
// written. The host follows the transcript on /ws/sessions/<id>; the
// session's link reads that stream over loopback and its mirror stores
// each entry and relays it to the session's screen on /ws/vq/sessions/<id>.
// Reported in the same run: entries per second into the store (the last
// entry relayed to the mirror's screen, which is sent once it is stored),
// and the p50/p99 delay from the line's writing to its frame reaching the
// mirror's screen, beside a screen that follows /ws/sessions/<id>
// directly.
//
//   build/bench/mirror/bench_mirror
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/host_process.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSession = "22222222-3333-4444-8555-666666666666";  // this host's record
constexpr const char* kHostSession = "11111111-2222-4333-8444-555555555555";  // Claude Code's

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

std::string transcript_line(std::string_view uuid, std::string_view text) {
  return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", text}}}}) + "\n";
}

struct Screen {
  std::vector<std::int64_t> delays_ns;
  std::int64_t last_at = 0;  // when the last entry arrived
  std::size_t entries = 0;
};

// Reads "entries" frames until `events` stamped entries arrived or the
// socket ends; an entry's stamp is its text after "t".
void read_entries(test::ScreenSocket& s, int events, Screen& out) {
  while (out.entries < static_cast<std::size_t>(events)) {
    auto bytes = s.read_message();
    if (!bytes) return;
    const std::int64_t now = mono_ns();
    auto frame = parse_lenient(*bytes);
    if (!frame || frame->value("t", "") != "entries") continue;
    for (const Json& e : (*frame)["entries"]) {
      const Json& content = json_member_or_null(e, "content");
      if (!content.is_string() || !content.get_ref<const std::string&>().starts_with("t")) continue;
      out.delays_ns.push_back(now - std::atoll(content.get_ref<const std::string&>().c_str() + 1));
      ++out.entries;
      out.last_at = now;
    }
  }
}

double percentile_ms(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[i]) / 1e6;
}

int run() {
  const int events = env_number("EVENTS", 10000);
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path claude = dir / "claude";
  const fs::path transcript = claude / "projects" / "-work-bench" / (std::string(kHostSession) + ".jsonl");
  test::put_text(transcript, transcript_line("u0", "start"));
  {
    auto store = open_session_store(data, "dev-bench");
    if (!store) return 1;
    create_session_record(**store, Json{{"id", kSession},
                                        {"title", "Bench"},
                                        {"machineId", "local"},
                                        {"folder", "/work/bench"},
                                        {"claudeSessionId", kHostSession},
                                        {"status", "running"}});
  }
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", data.string()},
                          {"CLAUDE_CONFIG_DIR", claude.string()},
                          {"HOME", dir.path().string()}});
  auto url = host.wait_ready(60s);
  if (!url) {
    std::fprintf(stderr, "the host did not start: %s\n", host.err().c_str());
    return 1;
  }
  const std::string token = url->substr(url->find("t=") + 2);
  test::ScreenSocket direct(host.port(), token, std::string("/ws/sessions/") + kHostSession);
  test::ScreenSocket mirrored(host.port(), token, std::string("/ws/vq/sessions/") + kSession);
  (void)direct.next_of("history");
  // The mirror's screen once its link is open and its history stored.
  Json reach = mirrored.next_of("machine");
  if (!reach.is_object() || reach["reachable"] != true) {
    std::fprintf(stderr, "the session's link did not open: %s\n", reach.dump().c_str());
    return 1;
  }

  Screen a, b;
  std::thread ta([&] { read_entries(direct, events, a); });
  std::thread tb([&] { read_entries(mirrored, events, b); });
  const std::int64_t began = mono_ns();
  {
    std::ofstream out(transcript, std::ios::app | std::ios::binary);
    for (int i = 0; i < events; ++i) {
      out << transcript_line("e" + std::to_string(i), "t" + std::to_string(mono_ns()));
      out.flush();
    }
  }
  ta.join();
  tb.join();
  auto store = open_session_store(data, "dev-bench");
  const std::size_t stored = store ? load_last_session_entries(**store, kSession, events + 10).size() : 0;

  std::printf("%d transcript lines written as fast as the writer can (%.0f ms)\n", events,
              static_cast<double>(a.last_at > 0 ? a.last_at - began : 0) / 1e6);
  std::printf("| screen | entries | entries/s | p50 ms | p99 ms |\n|---|---|---|---|---|\n");
  auto row = [&](const char* name, const Screen& s) {
    const double secs = static_cast<double>(s.last_at - began) / 1e9;
    std::printf("| %s | %zu | %.0f | %.1f | %.1f |\n", name, s.entries, secs > 0 ? static_cast<double>(s.entries) / secs : 0,
                percentile_ms(s.delays_ns, 0.5), percentile_ms(s.delays_ns, 0.99));
  };
  row("/ws/sessions (direct)", a);
  row("/ws/vq/sessions (mirror, stored first)", b);
  std::printf("entries in the store: %zu (with the first line)\n", stored);
  return 0;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
