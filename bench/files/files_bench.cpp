// The file finder and the folder listing under load: one search over a
// 50,000-file index per query, building that index (from git's list and
// from a walk), the same queries through `fzf --filter` on the same list
// (when fzf is installed), and listing a folder of 5,000 entries. The
// folders live under the system's temporary folder.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/sync_command.hpp"
#include "files/file_search.hpp"
#include "files/folder_listing.hpp"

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

void BM_FzfFilter(benchmark::State& state) {
  auto& t = tree();
  SyncCommand probe{"fzf", {"--version"}};
  if (!run_command_sync(probe).ok()) {
    state.SkipWithError("fzf is not installed");
    return;
  }
  SyncCommand cmd{"fzf", {"--filter", kQueries[state.range(0)]}};
  cmd.input = t.line_list;
  for (auto _ : state) {
    auto r = run_command_sync(cmd);
    benchmark::DoNotOptimize(r.stdout);
  }
  state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_FzfFilter)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
