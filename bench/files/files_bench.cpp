// The file finder and the folder listing under load: one search over a
// 50,000-file index per query, building that index (from git's list and
// from a walk), the same queries through fzf on the same list (when fzf is
// installed) on its two roads: cold, `fzf --filter` started for the query
// (its start, its read of the list and the search), and warm, one fzf left
// running on a terminal of its own with the list read, its query changed
// through its `--listen` port and timed until its count of matches shows
// the query's, in turns with the same query through the built host's
// route (GET /api/files/search on a loopback connection, the folder's
// index kept warm by the host, as a screen's search runs), whose figure
// holds the request and its answer as fzf's holds its own start and
// reading; and listing a folder of 5,000 entries. Every row runs three
// times, the runs of all rows interleaved (the side-by-side main). The
// folders live under the system's temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/sync_command.hpp"
#include "files/file_search.hpp"
#include "files/folder_listing.hpp"
#include "bench_requests.hpp"
#include "support/host_process.hpp"

namespace ax::files {
namespace {

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "ax-files-bench-XXXXXX").string();
    path = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void touch(const fs::path& p) { std::fclose(std::fopen(p.c_str(), "w")); }

// 50,000 files shaped like a source tree: 20 top folders, 25 sub-folders
// each, 100 files per sub-folder with a few name shapes.
struct Tree {
  BenchDir dir;
  std::vector<std::string> paths;
  std::string nul_list, line_list;
  Tree() {
    static const char* kTop[] = {"src", "lib", "tests", "docs", "tools", "bench", "web", "app", "core", "net",
                                 "ui", "db", "api", "cli", "io", "util", "gen", "data", "conf", "vendor"};
    static const char* kShape[] = {"main", "config_loader", "HttpServer", "index", "parser", "readme", "Makefile"};
    static const char* kExt[] = {".rs", ".cpp", ".ts", ".md", ".py"};
    for (int t = 0; t < 20; ++t) {
      for (int s = 0; s < 25; ++s) {
        std::string folder = std::string(kTop[t]) + "/module_" + std::to_string(s);
        fs::create_directories(dir.path / folder);
        for (int f = 0; f < 100; ++f) {
          std::string name = std::string(kShape[f % 7]) + "_" + std::to_string(f) + kExt[f % 5];
          std::string rel = folder + "/" + name;
          touch(dir.path / rel);
          paths.push_back(rel);
          nul_list += rel, nul_list += '\0';
          line_list += rel, line_list += '\n';
        }
      }
    }
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

const char* kQueries[] = {"main", "srcmodcfg", "httpserver", "zz_nothing", "tests/module_3/parser_4"};

void BM_SearchQuery(benchmark::State& state) {
  auto& t = tree();
  FileIndex index = index_from_git_list(t.dir.path, t.nul_list);
  auto needle = make_needle(kQueries[state.range(0)]);
  std::size_t found = 0;
  for (auto _ : state) {
    auto hits = search_index(index, needle, 50);
    found = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(std::string(kQueries[state.range(0)]) + " (" + std::to_string(found) + " shown of " +
                 std::to_string(index.entries.size()) + ")");
}
BENCHMARK(BM_SearchQuery)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Whether fzf runs here; the row says why it is skipped when not.
bool fzf_runs(benchmark::State& state) {
  SyncCommand probe{"fzf", {"--version"}};
  if (run_command_sync(probe).ok()) return true;
  state.SkipWithError("fzf is not installed");
  return false;
}

void BM_FzfFilter(benchmark::State& state) {
  auto& t = tree();
  if (!fzf_runs(state)) return;
  SyncCommand cmd{"fzf", {"--filter", kQueries[state.range(0)]}};
  cmd.input = t.line_list;
  for (auto _ : state) {
    auto r = run_command_sync(cmd);
    benchmark::DoNotOptimize(r.stdout);
  }
  state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_FzfFilter)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The lines `fzf --filter` gives for a query: how many the warm fzf must
// show.
std::optional<std::size_t> fzf_matches(const std::string& list, const char* query) {
  SyncCommand cmd{"fzf", {"--filter", query}};
  cmd.input = list;
  auto r = run_command_sync(cmd);
  // 1: nothing matched.
  if (!r.exited || (r.code != 0 && r.code != 1)) return std::nullopt;
  return static_cast<std::size_t>(std::count(r.stdout.begin(), r.stdout.end(), '\n'));
}

// One interactive fzf on a pseudo-terminal of its own, the list on its
// standard input, its actions taken on a loopback port. What it draws is
// read as it comes; its count of matches ("<shown>/<all>") tells when a
// query's search has ended.
class WarmFzf {
 public:
  WarmFzf(const std::string& list_file, std::size_t total) : total_(total) {
    int listener = test::listen_on_loopback(port_);
    if (listener < 0) return;
    ::close(listener);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      int list = ::open(list_file.c_str(), O_RDONLY);
      if (list < 0 || ::dup2(list, 0) < 0) ::_exit(127);
      ::setenv("TERM", "xterm", 1);
      const std::string listen = "--listen=" + std::to_string(port_);
      ::execlp("fzf", "fzf", listen.c_str(), "--no-color", "--no-mouse", "--height=10", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return;
    ready_ = read_until_count(total_, std::chrono::seconds(30));
  }
  ~WarmFzf() {
    if (pid_ > 0) {
      (void)post("abort");
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }
  bool ready() const { return ready_; }

  // The query typed anew: true once its count shows (within 10 s); at
  // once when it is the query already there (fzf draws nothing new).
  bool show(const std::string& query, std::size_t count) {
    if (query == query_) return true;
    drawn_.clear();
    if (!post("change-query(" + query + ")")) return false;
    query_ = query;
    return read_until_count(count, std::chrono::seconds(10));
  }
  std::size_t total() const { return total_; }
  // Reads what fzf still draws after its count showed, until it has drawn
  // nothing for 20 ms (within 2 s): it is then idle again, and what is
  // timed next does not share the machine with the rest of its drawing.
  void settle() {
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{terminal_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) return;
      const ssize_t n = ::read(terminal_, buf, sizeof buf);
      if (n <= 0) return;
      const std::string_view piece(buf, static_cast<std::size_t>(n));
      if (piece.find("\x1b[6n") != std::string_view::npos) (void)!::write(terminal_, "\x1b[1;1R", 6);
    }
  }

 private:
  // An action on fzf's port; its answer is a status line alone.
  bool post(const std::string& action) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(action.size()) + "\r\n\r\n" + action;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
          answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200");
  }
  bool read_until_count(std::size_t count, std::chrono::seconds limit) {
    const RE2 shown("(?:^|[^0-9])" + std::to_string(count) + "/" + std::to_string(total_));
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{terminal_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(terminal_, buf, sizeof buf);
      if (n <= 0) return false;
      const std::string_view piece(buf, static_cast<std::size_t>(n));
      // Its place on the screen is asked of the terminal: the top corner.
      if (piece.find("\x1b[6n") != std::string_view::npos) (void)!::write(terminal_, "\x1b[1;1R", 6);
      drawn_.append(piece);
      if (RE2::PartialMatch(drawn_, shown)) return true;
    }
    return false;
  }

  std::size_t total_;
  std::uint16_t port_ = 0;
  int terminal_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string query_;
  std::string drawn_;
};

// The built host with a data folder of its own, started for the first
// row that asks and ended with the program; none when it did not start.
struct BenchHost {
  BenchDir dir;
  std::unique_ptr<test::HostProcess> process;
  std::string auth;
  BenchHost() {
    const fs::path data = dir.path / "data";
    fs::create_directories(data);
    process = std::make_unique<test::HostProcess>(std::map<std::string, std::string>{
        {"PORT", "0"},
        {"PELORCAST_NO_BROWSER", "1"},
        {"PELORCAST_DATA_DIR", data.string()},
        {"CLAUDE_CONFIG_DIR", (dir.path / "claude").string()},
        {"HOME", dir.path.string()}});
    if (auto token = bench::ready_token(*process, std::chrono::seconds(60))) auth = bench::bearer_header(*token);
  }
};

BenchHost& bench_host() {
  static BenchHost host;
  return host;
}

// The list file of the tree, one path a line, for the warm fzf.
const fs::path& list_file() {
  static const fs::path file = [] {
    auto& t = tree();
    const fs::path f = t.dir.path / "list.txt";
    std::FILE* out = std::fopen(f.c_str(), "w");
    std::fwrite(t.line_list.data(), 1, t.line_list.size(), out);
    std::fclose(out);
    return f;
  }();
  return file;
}

double ms_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The warm fzf and the host's route on the same query, in turns: each
// iteration times the warm fzf from the change of its query to its count
// on the screen (from the empty query, every entry shown, which is not
// timed) and a screen's search through the route (GET /api/files/search
// on a fresh loopback connection, its answer read whole, the folder's
// index kept by the host: built by a first request before the timing),
// which of the two goes first changing each time; fzf is let finish its
// drawing after each change of its query, untimed, before the next step. The row's time is the
// route's; `fzf_ms` and `route_ms` are the medians of each, and
// `route_over_fzf` their ratio (the host rebuilds an index it has kept 29
// s, which a row longer than that meets once; the median leaves that one
// out, as fzf's figure leaves out its reading of the list).
void BM_RouteBesideWarmFzf(benchmark::State& state) {
  auto& t = tree();
  if (!fzf_runs(state)) return;
  static std::unique_ptr<WarmFzf> fzf;
  if (!fzf) fzf = std::make_unique<WarmFzf>(list_file().string(), t.paths.size());
  if (!fzf->ready()) {
    state.SkipWithError("fzf did not show the list");
    return;
  }
  BenchHost& host = bench_host();
  if (host.auth.empty()) {
    state.SkipWithError("the host did not start");
    return;
  }
  const char* query = kQueries[state.range(0)];
  auto count = fzf_matches(t.line_list, query);
  if (!count || *count == fzf->total()) {
    state.SkipWithError("fzf --filter gave no count to wait for");
    return;
  }
  const std::string target = "/api/files/search?root=" + percent_encode_component(t.dir.path.string()) +
                             "&q=" + percent_encode_component(query);
  auto ask = [&] { return test::http_request(host.process->port(), "GET", target, {}, host.auth, std::chrono::seconds(60)); };
  auto first = ask();
  if (!first || first->status != 200) {
    state.SkipWithError("the host's search did not answer 200");
    return;
  }
  std::size_t shown = 0, indexed = 0;
  if (auto body = parse_lenient(first->body); body && body->is_object()) {
    shown = body->value("results", Json::array()).size();
    indexed = body->value("indexed", std::size_t{0});
  }
  std::vector<double> fzf_ms, route_ms;
  bool fzf_first = true;
  for (auto _ : state) {
    if (!fzf->show("", fzf->total())) {
      state.SkipWithError("fzf did not come back to the whole list");
      break;
    }
    fzf->settle();
    auto time_fzf = [&] {
      const auto began = std::chrono::steady_clock::now();
      if (!fzf->show(query, *count)) return false;
      fzf_ms.push_back(ms_since(began));
      fzf->settle();
      return true;
    };
    auto time_route = [&] {
      const auto began = std::chrono::steady_clock::now();
      auto r = ask();
      if (!r || r->status != 200) return false;
      route_ms.push_back(ms_since(began));
      benchmark::DoNotOptimize(r->body);
      return true;
    };
    const bool ran = fzf_first ? time_fzf() && time_route() : time_route() && time_fzf();
    if (!ran) {
      state.SkipWithError("fzf did not show the query's count, or the host's search did not answer 200");
      break;
    }
    fzf_first = !fzf_first;
    state.SetIterationTime(route_ms.back() / 1e3);
  }
  const double fzf_median = median_of(fzf_ms), route_median = median_of(route_ms);
  state.counters["fzf_ms"] = fzf_median;
  state.counters["route_ms"] = route_median;
  state.counters["route_over_fzf"] = fzf_median > 0 ? route_median / fzf_median : 0;
  state.SetLabel(std::string(query) + " (route: " + std::to_string(shown) + " shown of " + std::to_string(indexed) +
                 "; fzf: " + std::to_string(*count) + " of " + std::to_string(fzf->total()) + ")");
}
BENCHMARK(BM_RouteBesideWarmFzf)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BuildIndexFromGitList(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto index = index_from_git_list(t.dir.path, t.nul_list);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_BuildIndexFromGitList)->Unit(benchmark::kMillisecond);

// The per-character tables alone (no check on disk): what the build costs
// beyond one lstat per listed file.
void BM_IndexEntriesOnly(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    std::vector<IndexEntry> entries;
    entries.reserve(t.paths.size());
    for (const auto& p : t.paths) entries.push_back(make_index_entry(p, false));
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_IndexEntriesOnly)->Unit(benchmark::kMillisecond);

void BM_BuildIndexByWalking(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto index = build_file_index(t.dir.path, true);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_BuildIndexByWalking)->Unit(benchmark::kMillisecond);

void BM_ListFiveThousand(benchmark::State& state) {
  static BenchDir dir;
  static bool made = [] {
    for (int i = 0; i < 5000; ++i) touch(dir.path / ("entry_" + std::to_string(i) + ".txt"));
    return true;
  }();
  (void)made;
  for (auto _ : state) {
    auto a = list_folder(dir.path, "", false);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ListFiveThousand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ax::files

