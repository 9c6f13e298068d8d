/*
 * Gathers what a run's claude needs for MCP: a bearer token, a file of servers, and a plan built
 * from the servers the folder already has. read_folder_mcp_servers merges the local, project and
 * user scopes, the first holder of a name winning, then sorts the project servers by approval;
 * plan_run_mcp turns that into the host's own entry and a settings override. The configuration
 * files are read through read_mcp_file, which reports trouble as sentences beside whatever could
 * be read, so one bad file does not stop the others. RunTokenTable maps tokens to entries and
 * references to tokens under one mutex.
 */
#include "sessions/run_mcp.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "files/paths.hpp"
#include "service/host_log.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// The servers of `holder`'s "mcpServers" not in `out` yet; a holder given
// as an rvalue gives its entries up (a file's tree of thousands of servers
// is not copied).
template <class Holder>
void add_servers(Holder&& holder, std::string_view scope, OwnMcpServers& out) {
  // A name already in `out` keeps its first entry, so the order of the calls sets the precedence.
  // A holder without an object under "mcpServers" adds nothing.
  if (!holder.is_object()) return;
  auto servers = holder.find("mcpServers");
  if (servers == holder.end() || !servers->is_object()) return;
  for (auto& [name, entry] : servers->items()) {
    // `entries` keeps step with `names` here, and finds a name without a
    // pass over thousands of them.
    if (out.entries.contains(name)) continue;
    out.names.push_back(name);
    // For an lvalue such as `*user`, Holder&& collapses to an lvalue reference and the entry is
    // copied; `std::move(*file)` takes the moving branch. A const rvalue is copied too, as nothing
    // can be moved out of it.
    if constexpr (std::is_rvalue_reference_v<Holder&&> && !std::is_const_v<std::remove_reference_t<Holder>>)
      out.entries[name] = std::move(entry);
    else
      out.entries[name] = entry;
    out.scopes[name] = std::string(scope);
  }
}

// Items that are not strings are skipped and repeats fold together: ["a", 3, "a"] gives {"a"}. A
// missing or non-array member gives the empty set.
std::set<std::string> string_set(const Json& settings, std::string_view key) {
  std::set<std::string> out;
  const Json* list = json_member(settings, key);
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string make_run_token() { return random_token(24); }

Json host_mcp_server_entry(std::uint16_t port, const std::string& token) {
  Json entry = Json::object();
  entry["type"] = "http";
  entry["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  entry["headers"] = Json{{"Authorization", "Bearer " + token}};
  return entry;
}

Result<fs::path> write_run_mcp_file(const fs::path& data_dir, const Json& servers) {
  // A random name for each call keeps runs that start together from writing over each other's
  // file. RunTokenTable::forget removes the file that an entry names in mcp_file.
  fs::path path = data_dir / "mcp" / (random_hex(8) + ".json");
  Json doc = Json::object();
  doc["mcpServers"] = servers;
  if (auto written = write_file_atomically(path, dump_compact(doc)); !written) {
    log_once("run-mcp-file", "Could not write a run's MCP file: " + written.error().message);
    return std::unexpected(written.error());
  }
  return path;
}

std::string run_reference(std::string_view token) {
  // A one-way name for the token: whoever sees the reference cannot work the token out from it. It
  // depends on the token alone, so forget can compute it again instead of storing it; changing the
  // prefix changes every reference.
  return base64url_encode(sha256_bytes("pelorcast run reference\n" + std::string(token)));
}

void RunTokenTable::insert(const std::string& token, RunTokenEntry entry) {
  // Comes before the token is stored, so it is kept out of the logs by the time a lookup can give
  // it out.
  keep_out_of_logs(token);
  std::lock_guard lock(mu_);
  // `second` is true only for a new token; one entered again already has its reference, which
  // depends on the token and not on the entry.
  if (entries_.insert_or_assign(token, std::move(entry)).second) references_[run_reference(token)] = token;
}

std::optional<std::string> RunTokenTable::token_of_reference(const std::string& reference) const {
  std::lock_guard lock(mu_);
  auto it = references_.find(reference);
  if (it == references_.end()) return std::nullopt;
  return it->second;
}

std::optional<RunTokenEntry> RunTokenTable::find(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  // Gives a copy made under the lock: it stays usable after the token is forgotten, and changes to
  // it do not reach the table.
  return it->second;
}

void RunTokenTable::forget(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  // The file goes first, while `it` is still valid, and a failed removal does not keep the token
  // in the table. An unknown token has already returned above, so forgetting twice does nothing
  // more.
  if (!it->second.mcp_file.empty()) (void)remove_below(it->second.mcp_file);
  references_.erase(run_reference(token));
  entries_.erase(it);
  let_into_logs(token);
}

std::size_t RunTokenTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<std::string> run_config_dir(const std::map<std::string, std::string>& environment) {
  auto it = environment.find("CLAUDE_CONFIG_DIR");
  // An empty variable counts as unset, so the default places in the home folder apply.
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// With a config folder "/c" this is /c/.claude.json. Without one the file sits directly in the
// home folder, not in its .claude folder, where the settings file is.
fs::path claude_user_file(const std::optional<std::string>& config_dir) {
  if (config_dir && !config_dir->empty()) return fs::path(*config_dir) / ".claude.json";
  return fs::path(home_dir_or_root()) / ".claude.json";
}

fs::path claude_user_settings_file(const std::optional<std::string>& config_dir) {
  if (config_dir && !config_dir->empty()) return fs::path(*config_dir) / "settings.json";
  return fs::path(home_dir_or_root()) / ".claude" / "settings.json";
}

namespace {

// The folder's entry under the user file's `projects`: the folder as given,
// else as resolved on disk (links and ".." followed), the way Claude Code
// keys the folders it has seen.
const Json* local_entry(const Json& user, const std::string& folder) {
  // The result points into `user`, so it is valid only while that object lives unchanged.
  const Json* projects = json_member(user, "projects");
  if (!projects || !projects->is_object()) return nullptr;
  const Json* local = json_member(*projects, folder);
  if (local && local->is_object()) return local;
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(folder), ec);
  // A folder that cannot be resolved, such as one that no longer exists, has no second spelling to
  // try.
  if (ec) return nullptr;
  local = json_member(*projects, files::path_text(resolved));
  return local && local->is_object() ? local : nullptr;
}

// Bounds the walk up from the session's folder, which counts as the first of them.
constexpr int kMaxProjectFolders = 64;

}  // namespace

namespace {

// A sentence of the read's error, ending in a full stop.
std::string as_sentence(std::string text) {
  if (!text.ends_with('.')) text += '.';
  return text;
}

// Of the object's `mcpServers`, the members that are objects; the others,
// and an `mcpServers` that is no object, go with a problem (read_mcp_file).
void keep_server_objects(Json& object, const fs::path& file, std::vector<std::string>& problems) {
  auto servers = object.find("mcpServers");
  if (servers == object.end()) return;
  if (!servers->is_object()) {
    problems.push_back(file.string() + ": mcpServers is not a JSON object.");
    object.erase(servers);
    return;
  }
  auto& members = servers->get_ref<Json::object_t&>();
  const auto bad = [](const auto& member) { return !member.second.is_object(); };
  const auto first = std::find_if(members.begin(), members.end(), bad);
  if (first == members.end()) return;
  // With a: {}, b: 1 and c: 2 the sentence names "b" and ends in ", and 1 more."; only a is kept.
  std::string problem = file.string() + ": the server \"" + first->first + "\" is not a JSON object";
  const auto more = std::count_if(std::next(first), members.end(), bad);
  if (more > 0) problem += ", and " + std::to_string(more) + " more";
  problems.push_back(problem + ".");
  // Moved over whole, in their order: the map's own erase and insert each
  // take a pass over its members.
  Json::object_t kept;
  // Appending through the vector base skips the map's search for an equal name. That holds because
  // the names come from one object and are already unique.
  auto& kept_members = static_cast<std::vector<Json::object_t::value_type>&>(kept);
  kept_members.reserve(members.size());
  for (auto& [name, entry] : members)
    if (entry.is_object()) kept_members.emplace_back(name, std::move(entry));
  *servers = Json(std::move(kept));
}

}  // namespace

McpFileObject read_mcp_file(const fs::path& file, FileReadBound bound, const Json::parser_callback_t* keep) {
  McpFileObject out;
  auto text = read_file_limited(file, bound.max_bytes);
  // A missing file is the ordinary case and gives neither an object nor a problem; any other
  // failed read gives a problem and no object.
  if (!text && text.error().code == "not_found") return out;
  if (!text) {
    out.problems.push_back(text.error().code == "too_large" ? file_larger_than(file, bound).message
                                                            : as_sentence(text.error().message));
  } else {
    // Bad bytes do not end the reading: the text is repaired and parsed with the problem noted.
    // One bad byte can become the three bytes of U+FFFD, so a file just within the bound may
    // outgrow it.
    if (!is_valid_utf8(*text)) {
      out.problems.push_back(file.string() + " is not UTF-8.");
      *text = decode_utf8_lossy(*text);
      // What the replacements add is no more of the file's own.
      bound.max_bytes = std::max<std::uint64_t>(bound.max_bytes, text->size());
    }
    auto parsed = parse_file_text_within(*text, file, bound, keep);
    if (!parsed) {
      out.problems.push_back(parsed.error().message);
    } else if (!parsed->is_object()) {
      out.problems.push_back(file.string() + " is not a JSON object.");
    } else {
      keep_server_objects(*parsed, file, out.problems);
      out.object = std::move(*parsed);
    }
  }
  // The sentence is part of the key, so reading the same bad file again logs nothing, while a
  // different problem in it is logged.
  for (const std::string& problem : out.problems) log_once("mcp-file-not-read:" + problem, problem);
  return out;
}

McpFileObject read_claude_user_servers(const fs::path& file, const std::vector<std::string>* folders) {
  // Judged by each member's name: the top level's and, under `projects`,
  // a project's and its own members'.
  Json::parser_callback_t keep = [top = std::string(), folders](int depth, Json::parse_event_t event,
                                                                 Json& parsed) mutable {
    // Returning false for a key makes the parser drop that member with its whole value, so
    // unwanted parts of the file do not stay in the tree.
    if (event != Json::parse_event_t::key) return true;
    const std::string& name = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      top = name;
      return name == "mcpServers" || name == "projects";
    }
    if (top != "projects") return true;
    // With folders {"/w"}, "projects" passes at depth 1, "/w" here and its "mcpServers" at depth
    // 3, while another project or a "history" beside those servers is dropped. Null folders keep
    // every project.
    if (depth == 2) return !folders || std::find(folders->begin(), folders->end(), name) != folders->end();
    return depth != 3 || name == "mcpServers";
  };
  return read_mcp_file(file, kClaudeUserFileBound, &keep);
}

OwnMcpServers read_folder_mcp_servers(const std::optional<std::string>& config_dir, const std::string& folder) {
  OwnMcpServers out;
  auto object_of = [&out](McpFileObject got) -> std::optional<Json> {
    for (std::string& problem : got.problems) out.problems.push_back(std::move(problem));
    return std::move(got.object);
  };
  // Both spellings that local_entry tries must be here: the parser drops any project not listed,
  // and its second lookup would then find nothing.
  std::vector<std::string> keys{folder};
  std::error_code resolved_ec;
  if (fs::path resolved = fs::canonical(fs::path(folder), resolved_ec); !resolved_ec)
    keys.push_back(files::path_text(resolved));
  const fs::path user_file = claude_user_file(config_dir);
  auto user = object_of(read_claude_user_servers(user_file, &keys));
  if (user) {
    if (const Json* local = local_entry(*user, folder)) add_servers(*local, "local", out);
  }

  // The `.mcp.json` files of the folder and the folders above it, nearest
  // first; a nearer file's server shadows a farther one of the same name.
  fs::path start = files::absolute_lexical(fs::path(folder));
  // The session's folder gives its settings even without a .mcp.json; a folder above joins only
  // when it has one that reads as an object.
  std::vector<fs::path> settings_folders{start};
  // Kept apart from `out` so that its names still include the project servers that a local one
  // shadows.
  OwnMcpServers project;
  fs::path at = start;
  for (int i = 0; i < kMaxProjectFolders; ++i) {
    const fs::path shared_file = at / ".mcp.json";
    if (auto file = object_of(read_mcp_file(shared_file, kToolFileBound))) {
      add_servers(std::move(*file), "project", project);
      bool known = std::any_of(settings_folders.begin(), settings_folders.end(),
                               [&](const fs::path& f) { return files::same_path(f.string(), at.string()); });
      if (!known) settings_folders.push_back(at);
    }
    // Checked after the reading, so the root's own file counts: from /a/b the walk reads /a/b, /a
    // and /.
    if (!at.has_relative_path()) break;
    at = at.parent_path();
  }
  for (const std::string& name : project.names) {
    if (out.entries.contains(name)) continue;
    out.names.push_back(name);
    out.entries[name] = std::move(project.entries[name]);
    out.scopes[name] = "project";
  }
  // Added last, so the user scope gives way to both others: a "db" present in all three keeps its
  // local entry and scope.
  if (user) add_servers(*user, "user", out);

  // Approvals: the user's settings, then each settings folder's shared and
  // local settings. Approve-all, once on, stays on; a turned-down name
  // stays turned down even when approved elsewhere.
  std::vector<fs::path> settings_files{claude_user_settings_file(config_dir)};
  for (const fs::path& f : settings_folders) {
    settings_files.push_back(f / ".claude" / "settings.json");
    settings_files.push_back(f / ".claude" / "settings.local.json");
  }
  std::set<std::string> enabled, disabled;
  bool enable_all = false;
  for (const fs::path& path : settings_files) {
    auto settings = object_of(read_mcp_file(path, kToolFileBound));
    if (!settings) continue;
    enabled.merge(string_set(*settings, "enabledMcpjsonServers"));
    disabled.merge(string_set(*settings, "disabledMcpjsonServers"));
    const Json* all = json_member(*settings, "enableAllProjectMcpServers");
    // Only a JSON true counts; the string "true" or a number leaves approve-all as it was.
    enable_all = enable_all || (all && all->is_boolean() && all->get<bool>());
  }
  // Both lists take over this order, which the searches in awaits_approval and is_switched_off
  // rely on.
  std::vector<std::string> sorted = project.names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    // With a, b and c, enabled {a} and disabled {a, b}, a and b are switched off and c awaits
    // approval; under approve-all c is in neither list. No name lands in both.
    if (disabled.contains(name)) out.switched_off.push_back(name);
    if (!enable_all && !enabled.contains(name) && !disabled.contains(name)) out.awaiting_approval.push_back(name);
  }
  return out;
}

RunMcpPlan plan_run_mcp(const OwnMcpServers& folder, std::uint16_t port, const std::string& token,
                        bool host_answers) {
  RunMcpPlan plan;
  // A folder server already called "pcst" keeps the name, and the host's entry, its listed name
  // and its allowed tools are then left out together.
  plan.host_server = host_answers && !folder.has("pcst");
  if (plan.host_server) {
    plan.servers["pcst"] = host_mcp_server_entry(port, token);
    plan.server_names.push_back("pcst");
    plan.allowed_tools.push_back("mcp__pcst");
  }
  // Servers awaiting approval are disabled for the run along with the refused ones: awaiting {c}
  // and switched off {a, b} give ["c", "a", "b"]. With none of either, the plan's settings stay at
  // their default.
  std::vector<std::string> off = folder.awaiting_approval;
  off.insert(off.end(), folder.switched_off.begin(), folder.switched_off.end());
  if (!off.empty()) plan.settings = Json{{"disabledMcpjsonServers", off}};
  return plan;
}

}  // namespace ax
