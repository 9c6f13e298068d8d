/*
 * Serves a session's file views by translating the screen's request into one for the machine that
 * holds its folder. The route checks the session, then the path and method against a table, and
 * then sends a GET target or a POST body. Status and diff add what the stored entries tell about
 * tool uses, and status can fall back on those alone when the machine lacks the route. The root
 * sent is the folder in the session's record, not one from the request. The message count is
 * answered from the store.
 */
#include "vq/session_files.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "files/paths.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kDefaultWait = 25000;
constexpr std::uint64_t kMostWait = 30000;
// Upper bound of the message count: it looks at no more than the newest 1000000 entries.
constexpr std::int64_t kDetailsEntries = 1000000;

std::string query_text(const QueryMap& query, std::string_view name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// A decimal whole number with at most one leading sign ("+", and "-" for
// a signed one) and nothing else around it.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // `from_chars` takes no "+", so it is removed by hand, and "+-5" has to be refused here because
  // a signed parse would accept the rest. "+5" gives 5, while "5x", a lone "+" and a number too
  // large for T give nothing.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.starts_with('-') && !std::is_signed_v<T>) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string enc(std::string_view text) { return percent_encode_uri_component(text); }

const Json& member(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

// A member that is not a text counts as missing and gives the fallback.
std::string body_text(const Json& body, std::string_view key, std::string fallback) {
  const Json& v = member(body, key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

struct Row {
  std::string_view sub_path;
  std::string_view method;
};
// The sub-paths the route accepts, each with its one method. A new one needs a row here and a
// branch in the route or in `session_files_target`; without the row it is answered 405.
constexpr Row kRows[] = {{"files", "GET"},      {"files/search", "GET"}, {"files/status", "GET"},
                         {"files/diff", "GET"}, {"files/raw", "GET"},    {"files/watch", "GET"},
                         {"files/open", "POST"}, {"details", "GET"}};

// For a host without /api/files/status: what the stored tool uses tell.
Json reduced_files_status(const std::vector<Json>& tools, const std::string& root, const std::string& machine_name) {
  std::vector<std::string> touched = relative_paths_under(tools, root);
  // `unique` drops equal neighbours only, so the sort has to come first. A file edited three times
  // is listed once.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  Json list = Json::array();
  for (auto& t : touched) list.push_back(std::move(t));
  Json out = Json::object();
  // Filled in like a folder without a repository, since nothing stored here tells the branch or
  // the git state.
  out["repo"] = false;
  out["branch"] = nullptr;
  out["git"] = Json::object();
  out["touched"] = std::move(list);
  out["problem"] = fmt::format("Update Pelorcast on {} to see its files.", machine_name);
  return out;
}

// The name the machine list gives the machine, else "that machine".
std::string listed_machine_name(VqState& vq, const std::string& machine_id) {
  Json listed = list_machines_json(vq);
  const Json* row = find_json_by_id(member(listed, "machines"), machine_id);
  const Json& name = row ? member(*row, "name") : member(Json(), "name");
  return name.is_string() ? name.get<std::string>() : std::string("that machine");
}

// The host's file routes name a path whose bytes are not UTF-8 by the
// escaped form its listing gives, `escapedPath`, in place of `path`, and
// the watch such folders by `escapedDirs` (files/paths.hpp).
constexpr std::string_view kEscapedPath = files::kEscapedPathField;

// "&<name>=<it>" when the screen sent one, else nothing.
std::string escaped_query(const QueryMap& query, std::string_view name = kEscapedPath) {
  const std::string escaped = query_text(query, name);
  return escaped.empty() ? std::string() : fmt::format("&{}={}", name, enc(escaped));
}

// The body's members `path` and, when the screen sent one, `escapedPath`.
void put_path(Json& body, const std::string& path, const std::string& escaped) {
  body["path"] = path;
  if (!escaped.empty()) body[std::string(kEscapedPath)] = escaped;
}

}  // namespace

// Picks from the entries the tool uses that can touch files, in their order. An Edit with id "t1"
// and file_path "/w/a.cpp" gives {"id":"t1","name":"Edit","path":"/w/a.cpp"}; a use without either
// path member is kept with id and name.
std::vector<Json> session_tool_uses(const std::vector<Json>& entries) {
  static const std::set<std::string, std::less<>> kTools = {"Bash", "Edit", "Write", "MultiEdit", "NotebookEdit"};
  std::vector<Json> out;
  for (const Json& entry : entries) {
    const Json& content = member(entry, "content");
    if (!content.is_array()) continue;
    for (const Json& block : content) {
      if (member(block, "type") != "tool_use") continue;
      const Json& name = member(block, "name");
      const Json& id = member(block, "id");
      if (!name.is_string() || !kTools.contains(name.get_ref<const std::string&>())) continue;
      // The diff request names tool uses by id alone, so one without a usable id is left out.
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
      Json use{{"id", id}, {"name", name}};
      const Json& input = member(block, "input");
      const Json* file = json_member(input, "file_path");
      const Json& notebook = member(input, "notebook_path");
      // `notebook_path` counts only when `file_path` is absent. A `file_path` of another kind than
      // text leaves the use without a path.
      if (file != nullptr && file->is_string()) use["path"] = *file;
      else if (file == nullptr && notebook.is_string()) use["path"] = notebook;
      out.push_back(std::move(use));
    }
  }
  return out;
}

// Builds the GET target for the views that need no body; the values taken from the screen as text
// are encoded. For root "/w", wait 60000 and nothing else, "files/watch" gives
// "/api/files/watch?root=%2Fw&dirs=%5B%5D&since=-1&wait=30000".
std::string session_files_target(std::string_view sub_path, const std::string& root, const QueryMap& query) {
  const std::string ignored = query_text(query, "ignored") == "1" ? "1" : "0";
  if (sub_path == "files")
    return fmt::format("/api/files/list?root={}&path={}{}&ignored={}", enc(root), enc(query_text(query, "path")),
                       escaped_query(query), ignored);
  if (sub_path == "files/search") {
    // A limit that is missing or no number becomes 50; a larger one is passed on without a cap.
    const std::uint64_t limit = decimal<std::uint64_t>(query_text(query, "limit")).value_or(kDefaultLimit);
    return fmt::format("/api/files/search?root={}&q={}&ignored={}&limit={}", enc(root), enc(query_text(query, "q")),
                       ignored, limit);
  }
  if (sub_path == "files/raw")
    return fmt::format("/api/files/raw?root={}&path={}{}", enc(root), enc(query_text(query, "path")),
                       escaped_query(query));
  if (sub_path == "files/watch") {
    auto dirs = query.find("dirs");
    const std::int64_t since = decimal<std::int64_t>(query_text(query, "since")).value_or(-1);
    // The cap applies after the default, so the screen can't hold the request at the machine
    // longer than `kMostWait`.
    const std::uint64_t wait =
        std::min(decimal<std::uint64_t>(query_text(query, "wait")).value_or(kDefaultWait), kMostWait);
    return fmt::format("/api/files/watch?root={}&dirs={}{}&since={}&wait={}", enc(root),
                       enc(dirs == query.end() ? std::string("[]") : dirs->second),
                       escaped_query(query, files::kEscapedDirsField), since, wait);
  }
  // Sub-paths sent as POST, or answered from the store, have no target here; the route handles
  // them before it calls this.
  return {};
}

Task<Answer> route_vq_session_files(std::shared_ptr<VqState> vq, ApiRequest& request, std::string session_id,
                                    std::string sub_path) {
  auto read = [&vq, &session_id] { return get_session(vq->store(), session_id); };
  std::optional<Session> session = co_await run_blocking(read);
  if (!session) co_return json_error_answer(404, "not_found");
  const Row* row = std::find_if(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.sub_path == sub_path; });
  // An unknown sub-path and a wrong method get the same 405. The session is looked up before, so
  // an unknown one is 404 whatever the path.
  if (row == std::end(kRows) || row->method != request.method) co_return json_error_answer(405, "method");

  // Both refer into `session`, which stays in the coroutine's frame until the end, so they hold
  // across the awaits below.
  const std::string& root = session->folder;
  const std::string& machine = session->machine_id;
  if (sub_path == "details") {
    auto count = [&vq, &session_id] {
      return count_conversation_messages(load_last_session_entries(vq->store(), session_id, kDetailsEntries));
    };
    const std::size_t n = co_await run_blocking(count);
    co_return json_answer(200, Json{{"messages", n}});
  }

  MachineAnswer answer;
  // Kept outside the branches because the reduced status at the end needs the tools again. That is
  // why the status body gets copies of them.
  std::vector<Json> tools;
  if (sub_path == "files/status" || sub_path == "files/diff") {
    auto load = [&vq, &session_id] { return session_tool_uses(list_tool_use_entries(vq->store(), session_id)); };
    tools = co_await run_blocking(load);
  }
  if (sub_path == "files/status") {
    Json list = Json::array();
    for (const Json& t : tools) list.push_back(t);
    Json body{{"root", root}, {"tools", std::move(list)}};
    answer = co_await call_machine_api(vq, machine, "POST", "/api/files/status", std::move(body));
  } else if (sub_path == "files/diff") {
    Json ids = Json::array();
    // A diff sends just the ids, while status sends the whole uses with their paths.
    for (const Json& t : tools) ids.push_back(t["id"]);
    Json body{{"root", root}};
    put_path(body, query_text(request.query, "path"), query_text(request.query, kEscapedPath));
    body["tools"] = std::move(ids);
    answer = co_await call_machine_api(vq, machine, "POST", "/api/files/diff", std::move(body));
  } else if (sub_path == "files/open") {
    auto reach = [&vq, &machine] { return resolve_machine_reach(*vq, machine, false).kind; };
    // Checked before anything is sent, so a request to open a file is not passed to another
    // machine.
    if (co_await run_blocking(reach) != Reach::Kind::local)
      co_return json_error_message_answer(400, "not_here", "Only for files on this computer.");
    Json body{{"root", root}};
    put_path(body, body_text(request.body, "path", ""), body_text(request.body, kEscapedPath, ""));
    body["how"] = body_text(request.body, "how", "reveal");
    // The path and `how` are copied into the new body first; the request's body is not needed
    // while the host is awaited.
    request.let_body_go();
    answer = co_await call_machine_api(vq, machine, "POST", "/api/files/open", std::move(body));
  } else {
    answer = co_await call_machine_api(vq, machine, "GET", session_files_target(sub_path, root, request.query),
                                       std::nullopt);
  }

  // The lines below read the JSON, so an answer without any ends here, as a 502 that tells the
  // machine's status.
  if (!answer.json)
    co_return json_error_message_answer(502, "bad_answer", fmt::format("The machine answered {}.", answer.status));
  if (sub_path == "files/status" && answer.status == 404 && member(*answer.json, "error") == "no_route") {
    auto name = [&vq, &machine] { return listed_machine_name(*vq, machine); };
    const std::string machine_name = co_await run_blocking(name);
    co_return json_answer(200, reduced_files_status(tools, root, machine_name));
  }
  co_return passed_on_answer(std::move(answer));
}

}  // namespace ax
