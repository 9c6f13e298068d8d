// The page list and the outbox through the built ax-host: GET /api/pages
// over 5,000 of the person's pages (each with a version; every 50th shared
// with the person) and GET /api/pages/outbox over 1,000 files, asked one
// after another on keep-alive-free loopback connections (ROUNDS each, 200
// unless set): p50, p99 and the answer's size.
//
//   build/bench/pages/bench_pages_api
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "page_store/page_records.hpp"
#include "page_store/page_store.hpp"
#include "bench_requests.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The count also sets how the data is spread: seed_pages writes one page and one version for each
// index below it.
constexpr int kPages = 5000;
constexpr int kOutbox = 1000;

std::string page_id(int n) {
  // The fixed 24 characters and 12 zero-padded digits make a 36-character id in UUID form, which
  // fits the buffer with its terminator. Page 7 ends in 000000000007, so seed_pages can rebuild
  // the same id for the page's version.
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Gives false at the first step that fails. The store handle is local, so it is released on
// return, before run starts the host on the same directory.
bool seed_pages(const fs::path& data) {
  auto store = open_pages_store(data);
  if (!store) return false;
  PageStore& s = **store;
  {
    // The lock lasts for this block only, while the transaction stays open until the COMMIT after
    // the loop, so the page rows are not committed one by one. The versions are inserted after
    // that COMMIT.
    auto db = s.lock_db();
    if (!db.db.exec("BEGIN")) return false;
  }
  for (int i = 0; i < kPages; ++i) {
    Page p;
    p.id = page_id(i);
    // Indexes 0, 50, up to 4950 give 100 pages owned by u-ann with edit access; the other 4,900
    // belong to u-me. The holder is u-me for all of them, the user id that run writes into
    // account.json.
    p.owner = i % 50 == 0 ? "u-ann" : "u-me";
    p.access = i % 50 == 0 ? "edit" : "owner";
    p.holder = "u-me";
    p.title = "Page number " + std::to_string(i);
    p.slug = "page-" + std::to_string(i);
    p.created_at = 1'700'000'000'000 + i;
    p.updated_at = p.created_at + 1000;
    if (!put_page(s, p)) return false;
  }
  {
    auto db = s.lock_db();
    if (!db.db.exec("COMMIT")) return false;
  }
  for (int i = 0; i < kPages; ++i) {
    PageVersion v;
    v.page = page_id(i);
    v.n = 1;
    v.at = 1'700'000'000'000 + i;
    v.author = Json{{"kind", "session"}, {"name", "bench"}};
    v.format = "md";
    v.title = "Page number " + std::to_string(i);
    const std::string source = "# Page " + std::to_string(i) + "\n\nSome text.\n";
    if (!insert_page_version(s, v, PageTexts{source, "<h1>Page</h1>"})) return false;
  }
  return true;
}

void seed_outbox(const fs::path& data) {
  const fs::path dir = data / "page-outbox";
  fs::create_directories(dir);
  for (int i = 0; i < kOutbox; ++i) {
    // 7919 shares no factor with 1000, so each file gets its own time, out of step with its
    // number: files 0, 1 and 2 get offsets 0, 919 and 838.
    Json item{{"req", "r-" + std::to_string(i)},
              {"at", 1'700'000'000'000 + (i * 7919) % kOutbox},
              {"claudeSessionId", nullptr},
              {"cwd", "/home/mia/work"},
              {"args", {{"slug", "page-" + std::to_string(i)}, {"text", std::string(400, 'x')}}}};
    test::put_text(dir / ("r-" + std::to_string(i) + ".json"), dump_compact(item));
  }
}

int run() {
  const int rounds = bench::positive_setting("ROUNDS", 200);
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  test::put_text(data / "account.json",
                 dump_compact(Json{{"token", "t-me"}, {"user", {{"id", "u-me"}, {"email", "mia@example.com"}}}}));
  if (!seed_pages(data)) {
    std::fprintf(stderr, "could not seed the pages store\n");
    return 1;
  }
  seed_outbox(data);
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", data.string()},
                          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                          {"HOME", dir.path().string()}});
  auto token = bench::ready_token(host, 60s);
  if (!token) return 1;
  const std::string auth = bench::bearer_header(*token);
  // A ready token does not yet mean that the pages routes answer, so the timing waits for a 200
  // from a route that is not measured.
  if (!test::poll_until([&] {
        auto r = test::http_request(host.port(), "GET", "/api/pages/inbox", {}, auth, 60s);
        return r && r->status == 200;
      }, 60s)) {
    std::fprintf(stderr, "the pages service did not start\n");
    return 1;
  }
  const struct {
    const char* name;
    const char* target;
  } rows[] = {
      {"GET /api/pages (5,000 pages)", "/api/pages"},
      {"GET /api/pages?sort=name&q=number", "/api/pages?sort=name&q=number"},
      {"GET /api/pages/outbox (1,000 files)", "/api/pages/outbox"},
  };
  for (const auto& row : rows) {
    (void)bench::measure_gets(host.port(), auth, row.target, 3);  // warm the caches
    bench::GetFigures f = bench::measure_gets(host.port(), auth, row.target, rounds);
    bench::print_gets(row.name, rounds, f);
  }
  // The result of the wait is ignored, so a slow exit does not change the return code.
  host.signal(SIGTERM);
  (void)host.wait_exit(60s);
  return 0;
}

}  // namespace
}  // namespace ax

int main() { return ax::run(); }
