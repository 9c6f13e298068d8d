#include "transcripts/claude_transcripts.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_file.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "tasks/task_output.hpp"
#include "transcripts/transcript_carry.hpp"
#include "transcripts/transcript_entry.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHeadBytes = 131072;
constexpr std::uint64_t kTailBytes = 524288;

bool is_true(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool qualifies(const Json& account) {
  auto id = string_member(account, "id");
  auto dir = string_member(account, "configDir");
  return id && !id->empty() && dir && dir->starts_with("/");
}

bool process_exists(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

std::optional<std::int64_t> record_pid(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) {
    double d = value->get<double>();
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    std::string text = value->get<std::string>();
    if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

struct CachedSummary {
  ClaudeSessionSummary summary;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, CachedSummary>& cache() {
  static std::unordered_map<std::string, CachedSummary> map;
  return map;
}

}  // namespace

fs::path claude_config_dir() {
  if (auto dir = read_env_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  return fs::path(home_dir_or_root()) / ".claude";
}

fs::path claude_accounts_file() {
  return read_env_nonempty("PELORCAST_ACCOUNTS_FILE")
      .value_or((fs::path(home_dir_or_root()) / ".ambrodyn" / "claude-accounts.json").string());
}

Json read_claude_accounts_document() { return read_claude_accounts_document(claude_accounts_file()); }

Json read_claude_accounts_document(const fs::path& path) {
  auto text = read_file(path);
  return claude_accounts_document_of(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

Json claude_accounts_document_of(const std::optional<std::string>& text) {
  Json doc = Json::object();
  if (text) {
    if (auto parsed = parse_lenient(*text); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  if (!doc.contains("teams") || !doc["teams"].is_object()) doc["teams"] = Json::object();
  return doc;
}

std::vector<std::string> account_config_dirs(const Json& document) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto add_accounts = [&](const Json& holder) {
    const Json* accounts = holder.is_object() ? json_member(holder, "accounts") : nullptr;
    if (!accounts || !accounts->is_array()) return;
    for (const Json& account : *accounts) {
      if (qualifies(account)) out.push_back(account["configDir"].get<std::string>());
    }
  };
  if (const Json* personal = json_member(document, "personal")) add_accounts(*personal);
  if (const Json* teams = json_member(document, "teams"); teams && teams->is_object()) {
    for (const auto& [name, team] : teams->items()) {
      if (auto dir = string_member(team, "configDir"); dir && !dir->empty()) out.push_back(*dir);
      add_accounts(team);
    }
  }
  return out;
}

std::vector<std::string> claude_config_dirs(const std::vector<std::string>& profile_dirs) {
  std::vector<std::string> all{claude_config_dir().string()};
  for (std::string& dir : account_config_dirs(read_claude_accounts_document())) all.push_back(std::move(dir));
  all.insert(all.end(), profile_dirs.begin(), profile_dirs.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& dir : all) {
    if (dir.empty() || !seen.insert(dir).second) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

std::optional<fs::path> find_transcript(std::string_view session_id, const std::vector<std::string>& profile_dirs) {
  return newest_transcript_in(claude_config_dirs(profile_dirs), session_id);
}

std::string content_text(const Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  for (const Json& block : *content) {
    if (!block.is_object() || block.value("type", Json()) != "text") continue;
    auto text = string_member(block, "text");
    if (text && !text->empty()) return *text;
  }
  return "";
}

bool is_notice_text(std::string_view text) {
  for (std::string_view prefix : {"[Request interrupted", "[SYSTEM NOTIFICATION", "[Cross-session",
                                  "This session is being continued from a previous conversation"}) {
    if (text.starts_with(prefix)) return true;
  }
  if (!text.starts_with("<")) return false;
  std::size_t end = 1;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                               text[end] == '_')) {
    ++end;
  }
  std::string_view tag = text.substr(1, end - 1);
  if (tag.empty()) return false;
  bool named = tag.find_first_of("-_") != std::string_view::npos || tag == "channel";
  std::string closing = "</" + std::string(tag) + ">";
  return named && trim_unicode_end(text).ends_with(closing);
}

std::optional<std::string> prompt_text_of_line(const Json& line) {
  if (!line.is_object() || line.value("type", Json()) != "user") return std::nullopt;
  if (is_true(line, "isMeta") || is_true(line, "isSidechain") || is_true(line, "isCompactSummary")) {
    return std::nullopt;
  }
  if (const Json* origin = json_member(line, "origin"); origin && origin->is_object()) {
    const Json* kind = json_member(*origin, "kind");
    if (kind && kind->is_string() && *kind != "prompt" && *kind != "user") return std::nullopt;
  }
  const Json* message = json_member(line, "message");
  const Json* content = message && message->is_object() ? json_member(*message, "content") : nullptr;
  std::string text(trim_unicode(content_text(content)));
  if (text.empty()) return std::nullopt;
  for (std::string_view prefix : {"<command-", "<local-command", "<system-reminder>", "Caveat:"}) {
    if (text.starts_with(prefix)) return std::nullopt;
  }
  if (is_notice_text(text)) return std::nullopt;
  return text;
}

Json running_claude_session_json(const RunningClaudeSession& r) { return write_json_record(r); }

Json claude_session_summary_json(const ClaudeSessionSummary& s) { return write_json_record(s); }

Result<ClaudeSessionSummary> summarize_transcript(const fs::path& path, std::int64_t size, std::int64_t modified) {
  ClaudeSessionSummary s;
  std::string name = decode_utf8_lossy(path.filename().string());
  s.id = name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) : name;
  s.project = decode_utf8_lossy(path.parent_path().filename().string());
  auto head = read_file_range(path, 0, std::min<std::uint64_t>(static_cast<std::uint64_t>(size), kHeadBytes));
  if (!head) return std::unexpected(head.error());
  auto tail = read_file_tail(path, kTailBytes);
  if (!tail) return std::unexpected(tail.error());
  std::optional<std::string> first_prompt, ai_title, last_text;
  for (const Json& line : parse_jsonl_values(decode_utf8_lossy(*head), path)) {
    if (!s.cwd) s.cwd = string_member(line, "cwd");
    if (!s.entrypoint) s.entrypoint = string_member(line, "entrypoint");
    if (!first_prompt) first_prompt = prompt_text_of_line(line);
  }
  s.last_at = modified;
  for (const Json& line : parse_jsonl_values(tail->first, path)) {
    if (line.is_object() && line.value("type", Json()) == "ai-title") {
      if (auto t = string_member(line, "aiTitle")) ai_title = t;
    }
    if (auto b = string_member(line, "gitBranch")) s.branch = b;
    if (auto c = string_member(line, "cwd")) s.cwd = c;
    auto entry = transcript_line_to_entry(line, false);
    if (!entry) continue;
    if (!is_true(*entry, "meta")) {
      std::string visible = entry->value("kind", Json()) == "assistant"
                                ? content_text(json_member(*entry, "content"))
                                : prompt_text_of_line(line).value_or("");
      if (!visible.empty()) last_text = visible;
    }
    if (auto at = string_member(*entry, "at")) {
      if (auto ms = parse_utc_datetime_ms(*at); ms && *ms != 0) s.last_at = *ms;
    }
  }
  s.title = shorten_text(ai_title ? *ai_title : first_prompt ? *first_prompt : "Untitled session", 90);
  s.last_text = shorten_text(last_text.value_or(""), 160);
  s.size = size;
  return s;
}

std::map<std::string, RunningClaudeSession> read_running_sessions(
    const fs::path& config_folder, const std::function<bool(std::int32_t pid)>& left_out) {
  std::map<std::string, RunningClaudeSession> out;
  static const RE2 record_name(R"(^\d+\.json$)");
  std::error_code ec;
  fs::directory_iterator it(config_folder / "sessions", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!regex_search(record_name, it->path().filename().string())) continue;
    auto record = read_json_file(it->path());
    if (!record || !record->is_object()) continue;
    auto pid = record_pid(json_member(*record, "pid"));
    if (!pid || *pid < 1 || *pid > 2147483647) continue;
    const Json* sid = json_member(*record, "sessionId");
    std::string session = !sid ? "" : sid->is_string() ? sid->get<std::string>() : dump_compact(*sid);
    if (session.empty() || !process_exists(*pid)) continue;
    if (left_out && left_out(static_cast<std::int32_t>(*pid))) continue;
    RunningClaudeSession r;
    r.pid = static_cast<std::uint32_t>(*pid);
    const Json* status = json_member(*record, "status");
    r.status = !status || status->is_null() ? "unknown" : status->is_string() ? status->get<std::string>()
                                                                                : dump_compact(*status);
    r.entrypoint = string_member(*record, "entrypoint");
    r.kind = string_member(*record, "kind");
    r.name = string_member(*record, "name");
    if (const Json* since = json_member(*record, "startedAt"); since && since->is_number()) r.since = *since;
    out[session] = std::move(r);
  }
  return out;
}

Json running_sessions_json() {
  Json out = Json::object();
  for (const auto& [id, r] : read_running_sessions(claude_config_dir())) out[id] = running_claude_session_json(r);
  return out;
}

Json claude_session_item(const fs::path& transcript) {
  std::error_code ec;
  auto size = fs::file_size(transcript, ec);
  if (ec) return Json();
  auto summary = summarize_transcript(transcript, static_cast<std::int64_t>(size), modified_ms(transcript));
  if (!summary) return Json();
  auto running = read_running_sessions(claude_config_dir());
  if (auto r = running.find(summary->id); r != running.end()) summary->running = r->second;
  return claude_session_summary_json(*summary);
}

std::vector<Json> list_claude_sessions(std::uint64_t limit) {
  struct File {
    fs::path path;
    std::int64_t size, modified;
  };
  std::vector<File> files;
  std::error_code ec;
  fs::directory_iterator projects(claude_config_dir() / "projects", ec);
  if (ec) return {};
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    std::error_code inner;
    fs::directory_iterator it(projects->path(), inner);
    if (inner) continue;
    for (; it != fs::directory_iterator(); it.increment(inner)) {
      if (inner) break;
      if (!it->path().filename().string().ends_with(".jsonl")) continue;
      std::error_code st;
      auto size = fs::file_size(it->path(), st);
      if (st || size == 0) continue;
      files.push_back(File{it->path(), static_cast<std::int64_t>(size), modified_ms(it->path())});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.modified > b.modified; });
  auto running = read_running_sessions(claude_config_dir());
  std::vector<Json> items;
  std::lock_guard lock(cache_mutex());
  for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
    const File& f = files[i];
    auto& slot = cache()[f.path.string()];
    if (slot.summary.id.empty() || slot.size != f.size || slot.modified != f.modified) {
      auto summary = summarize_transcript(f.path, f.size, f.modified);
      if (!summary) {
        cache().erase(f.path.string());
        continue;
      }
      slot = CachedSummary{std::move(*summary), f.size, f.modified};
    }
    ClaudeSessionSummary item = slot.summary;
    if (auto r = running.find(item.id); r != running.end()) item.running = r->second;
    items.push_back(claude_session_summary_json(item));
  }
  return items;
}

}  // namespace ax
