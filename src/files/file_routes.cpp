#include "files/file_routes.hpp"

#include <sys/stat.h>

#include <functional>

#include <boost/asio/this_coro.hpp>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "files/file_reading.hpp"
#include "files/file_search.hpp"
#include "files/folder_browser.hpp"
#include "files/folder_listing.hpp"
#include "files/folder_watch.hpp"
#include "files/gitpack.hpp"
#include "files/open_path.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

const std::string* query_value(const FilesQuery& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

std::string body_text(const Json& body, std::string_view key, std::string fallback = {}) {
  if (!body.is_object()) return fallback;
  const Json* v = json_member(body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

const Json* body_field(const Json& body, const char* key) {
  static const Json null_value = nullptr;
  if (!body.is_object()) return &null_value;
  const Json* v = json_member(body, key);
  return v != nullptr ? v : &null_value;
}

// The work of one request on the blocking pool; a failed job is 500.
template <class F>
Task<Answer> on_pool(F f) {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (...) {
    co_return json_error_answer(500, "internal");
  }
}

std::vector<std::string> watch_dirs(const std::string* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  auto parsed = parse_lenient(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

Task<Answer> watch_route(std::filesystem::path root, const FilesQuery& query) {
  auto dirs = watch_dirs(query_value(query, "dirs"));
  // Folders whose bytes are not UTF-8 come escaped, as the listing gave
  // them; one that is no escape (escaped_path_bytes) is skipped as a
  // missing folder is.
  for (const std::string& escaped : watch_dirs(query_value(query, kEscapedDirsField))) {
    if (auto bytes = escaped_path_bytes(escaped)) dirs.push_back(std::move(*bytes));
  }
  std::optional<std::int64_t> since;
  if (auto* s = query_value(query, "since")) since = parse_decimal<std::int64_t>(*s);
  std::uint64_t wait = 25'000;
  if (auto* w = query_value(query, "wait")) {
    if (auto v = parse_decimal<std::uint64_t>(*w)) wait = *v;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  start_watch_sweeper(executor);
  std::shared_ptr<ChangeCounter> counter;
  try {
    auto job = [root, dirs] { return watch_folders(root, dirs); };
    counter = co_await run_blocking(std::move(job));
  } catch (...) {
    co_return json_error_message_answer(500, "internal", "The watcher could not start.");
  }
  ChangeCount now = counter->get();
  if (since && *since >= 0 && *since >= now.value) {
    auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(wait, 30'000));
    std::int64_t s = *since;
    auto passed = [s](const ChangeCount& c) { return c.closed || c.value > s; };
    if (limit.count() > 0) co_await counter->wait_until(passed, limit);
  }
  Json body = Json::object();
  body["seq"] = counter->get().value;
  co_return json_answer(200, std::move(body));
}

// The query's `path` as given, and the bytes it names: those of its
// `escapedPath` in its place when that is given (a name that is not UTF-8,
// as the listing gave it), none for an escape that is none.
struct QueryPath {
  const std::string* given = nullptr;
  std::optional<std::string> bytes;
  bool escaped = false;
};

QueryPath query_path(const FilesQuery& query) {
  QueryPath out;
  if (auto* e = query_value(query, kEscapedPathField); e != nullptr && !e->empty()) {
    out.given = e;
    out.bytes = escaped_path_bytes(*e);
    out.escaped = true;
  } else if (auto* v = query_value(query, "path")) {
    out.given = v;
    out.bytes = *v;
  }
  return out;
}

// The folder a request names, resolved; none when it is gone or no folder.
std::optional<std::filesystem::path> resolved_folder(const std::string& root) {
  if (!can_name_a_file(root)) return std::nullopt;
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(root, ec);
  if (ec || !std::filesystem::is_directory(c, ec)) return std::nullopt;
  return c;
}

Answer folder_gone_answer(const std::string& root) {
  return json_error_message_answer(404, "not_found", root + ": that folder is gone.");
}

Task<Answer> files_route(FilesRequest request) {
  bool get = request.method == "GET";
  std::string root = get ? (query_value(request.query, "root") ? *query_value(request.query, "root") : "")
                         : body_text(request.body, "root");
  if (root.empty() || !root.starts_with('/'))
    co_return json_error_message_answer(400, "bad_root", "The session has no work dir on this machine.");
  const std::string& route = request.path;
  const std::string& m = request.method;
  std::string path = get ? (query_value(request.query, "path") ? *query_value(request.query, "path") : "")
                         : body_text(request.body, "path");
  // A path whose bytes are not UTF-8 comes escaped, as the listing gave it.
  const std::string* escaped_query = query_value(request.query, kEscapedPathField);
  const std::string escaped = get ? (escaped_query ? *escaped_query : "") : body_text(request.body, kEscapedPathField);
  bool bad_escape = false;
  if (!escaped.empty()) {
    auto bytes = escaped_path_bytes(escaped);
    if (bytes) path = std::move(*bytes);
    else bad_escape = true;
  }
  if (m == "GET" && route == "/api/files/watch") {
    // The folder is resolved on the blocking pool: a slow disk never holds
    // the connection's thread.
    auto resolve = [root] { return resolved_folder(root); };
    std::optional<std::filesystem::path> canonical = co_await run_blocking(std::move(resolve));
    if (!canonical) co_return folder_gone_answer(root);
    if (bad_escape) co_return bad_path_answer();
    co_return co_await watch_route(std::move(*canonical), request.query);
  }
  auto* ignored_text = query_value(request.query, "ignored");
  bool ignored = ignored_text != nullptr && *ignored_text == "1";
  std::filesystem::path records = request.data_dir / "files";

  // The route's work on the folder, given it resolved.
  std::function<Answer(const std::filesystem::path&)> work;
  if (m == "GET" && route == "/api/files/raw") {
    work = [path](const std::filesystem::path& canonical) { return read_file_answer(canonical, path); };
  } else if (m == "GET" && route == "/api/files/list") {
    work = [path, ignored](const std::filesystem::path& canonical) { return list_folder(canonical, path, ignored); };
  } else if (m == "POST" && route == "/api/files/diff") {
    work = [records, path, tools = *body_field(request.body, "tools")](const std::filesystem::path& canonical) {
      return diff_answer(records, canonical, path, &tools);
    };
  } else if (m == "POST" && route == "/api/files/open") {
    work = [path, how = body_text(request.body, "how", "reveal")](const std::filesystem::path& canonical) {
      return open_path(canonical, path, how);
    };
  } else if (m == "POST" && route == "/api/files/status") {
    work = [records, root, tools = *body_field(request.body, "tools")](const std::filesystem::path& canonical) {
      return folder_status(records, canonical, root, &tools);
    };
  } else if (m == "GET" && route == "/api/files/search") {
    auto* q = query_value(request.query, "q");
    std::string query = q ? *q : "";
    std::size_t limit = search_limit(query_value(request.query, "limit"));
    work = [query, limit, ignored](const std::filesystem::path& canonical) {
      return search_files(canonical, query, limit, ignored);
    };
  }
  // The folder is resolved and the route's work done in one job on the
  // blocking pool (a slow disk never holds the connection's thread, and
  // the request waits for one hand-over there and back); the answers come
  // in the order they always did: a folder that is gone, a path escaped
  // wrongly, a route there is none of.
  auto job = [root, bad_escape, work = std::move(work)]() -> Answer {
    std::optional<std::filesystem::path> canonical = resolved_folder(root);
    if (!canonical) return folder_gone_answer(root);
    if (bad_escape) return bad_path_answer();
    if (!work) return json_error_answer(404, "no_route");
    return work(*canonical);
  };
  co_return co_await on_pool(std::move(job));
}

}  // namespace

Task<std::optional<Answer>> route_files_api(FilesRequest request) {
  const std::string& p = request.path;
  if (p.starts_with("/api/files/")) co_return co_await files_route(std::move(request));
  if (request.method == "GET" && p == "/api/fs") {
    // An escape that is none (escaped_path_bytes), and a plain path holding
    // a NUL, is a folder that is not there.
    QueryPath path = query_path(request.query);
    if (path.given != nullptr && (!path.bytes || !can_name_a_file(*path.bytes)))
      co_return json_error_message_answer(404, "not_found", *path.given + ": no such folder");
    auto job = [folder = std::move(path.bytes)] { return browse_folder(folder); };
    co_return co_await on_pool(std::move(job));
  }
  if (request.method == "GET" && p == "/api/fs/file") {
    // An escaped name is taken as the bytes it names; an escape that is
    // none is a file that is not there.
    QueryPath path = query_path(request.query);
    if (path.given != nullptr && !path.bytes)
      co_return json_error_message_answer(404, "not_found", "There is no file at " + *path.given + ".");
    auto job = [file = path.bytes.value_or(""), trim = !path.escaped] { return screen_file(file, trim); };
    co_return co_await on_pool(std::move(job));
  }
  if (request.method == "GET" && (p == "/api/git" || p == "/api/git/package")) {
    auto* v = query_value(request.query, "cwd");
    std::optional<std::string> cwd = v ? std::optional(*v) : std::nullopt;
    bool summary = p == "/api/git";
    auto job = [cwd, summary] {
      return summary ? git_summary(cwd) : git_package(cwd);
    };
    co_return co_await on_pool(std::move(job));
  }
  if (request.method == "POST" && p == "/api/git/apply") {
    auto job = [&body = request.body] { return apply_git_package(body); };
    co_return co_await on_pool(std::move(job));
  }
  co_return std::nullopt;
}

}  // namespace ax::files
