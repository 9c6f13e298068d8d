#include "vq/session_needs.hpp"

#include <utility>

#include "claude_stream/approvals.hpp"
#include "common/text.hpp"
#include "hubs/session_hubs.hpp"
#include "needs/needs.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "tasks/stored_tasks.hpp"
#include "transcripts/transcript_entry.hpp"
#include "vq/session_access.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::size_t kNoticeTextUnits = 120;
constexpr std::size_t kNeedDetailUnits = 120;
// The host's own MCP server: its tools are shown by their name alone.
constexpr std::string_view kOwnServer = "pcst";
constexpr const char* kDetailKeys[] = {"command", "file_path", "notebook_path", "path",
                                       "url",     "query",     "pattern",       "description"};

std::string text_of(const Json& object, std::string_view key) {
  const Json& v = json_member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Whether the person's screens hear about the session: no other person's
// session, none of a team the person left, none archived.
bool shown_to_person(const AccountSnapshot& account, const Session& session) {
  if (session.owner && !session.owner->empty() && *session.owner != account.user_id) return false;
  if (session_in_former_team(account, session)) return false;
  return !session.is_archived();
}

// The words of a command with the value after a secret-looking option
// masked ("--token abc", "--password=abc", "TOKEN=abc").
std::string mask_command_words(std::string_view line) {
  static constexpr std::string_view kHints[] = {"token", "secret", "password", "passwd", "apikey", "api-key", "api_key",
                                                "auth", "credential", "key"};
  auto looks_secret = [](std::string_view word) {
    std::string lower;
    for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (auto hint : kHints)
      if (lower.find(hint) != std::string::npos) return true;
    return false;
  };
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022";
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t start = line.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(start, end - start));
    at = end;
  }
  std::string out;
  bool mask_next = false;
  for (std::string& w : words) {
    std::string shown = w;
    if (mask_next && !w.starts_with("-")) {
      shown = bullets;
    } else if (auto eq = w.find('='); eq != std::string::npos && eq > 0 && looks_secret(std::string_view(w).substr(0, eq))) {
      shown = w.substr(0, eq + 1) + bullets;
    }
    mask_next = w.starts_with("-") && w.find('=') == std::string::npos && looks_secret(w);
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

std::string one_line_detail(std::string_view text) {
  return shorten_text(first_nonempty_line(text), kNeedDetailUnits);
}

}  // namespace

std::string mask_person_secrets(const VqState& vq, std::string_view text) {
  auto board = vq.needs();
  return board ? board->mask_secrets(text) : std::string(text);
}

bool end_session_tasks(VqState& vq, const std::string& session_id, const std::string& reason, bool mid_turn) {
  auto tasks = vq.tasks();
  return tasks && tasks->mark_lost(session_id, reason, mid_turn);
}

Json task_failed_notice(const VqState& vq, const Session& session, const SessionTask& task, std::int64_t now) {
  std::string task_text = task.name;
  if (task_text.empty()) task_text = task.command.value_or(task.prompt.value_or(""));
  Json notice = Json::object();
  notice["id"] = "task-failed-" + session.id + "-" + task.id;
  notice["kind"] = "task-failed";
  notice["sessionId"] = session.id;
  notice["sessionTitle"] = std::string(cut_utf16(mask_person_secrets(vq, session.title), kNoticeTextUnits));
  notice["machineId"] = session.machine_id;
  notice["space"] = session_space_json(session.space);
  notice["taskId"] = task.id;
  notice["taskKind"] = task.kind;
  notice["task"] = std::string(cut_utf16(mask_person_secrets(vq, task_text), kNoticeTextUnits));
  notice["summary"] = mask_person_secrets(vq, task.summary.value_or(""));
  notice["at"] = now;
  return notice;
}

void send_task_failed_notices(VqState& vq, const std::string& session_id, const std::vector<SessionTask>& failed) {
  if (failed.empty()) return;
  auto session = get_session(vq.store(), session_id);
  if (!session) return;
  if (!shown_to_person(vq.read_account_snapshot(), *session)) return;
  const std::int64_t now = vq.now_ms();
  for (const auto& task : failed) vq.send_task_failed_notice(task_failed_notice(vq, *session, task, now));
}

ApprovalNeedText approval_need_text(const VqState& vq, const Json& approval) {
  ApprovalNeedText out;
  std::string tool = text_of(approval, "toolName");
  if (tool.empty()) tool = "a tool";
  const Json& input = json_member_or_null(approval, "input");
  if (is_question_tool(tool)) {
    out.question = true;
    out.label = tool;
    const Json& questions = json_member_or_null(input, "questions");
    if (questions.is_array() && !questions.empty()) {
      std::string q = text_of(questions[0], "question");
      if (q.empty()) q = text_of(questions[0], "header");
      out.detail = one_line_detail(mask_person_secrets(vq, q));
    }
    return out;
  }
  out.label = tool;
  if (tool.starts_with("mcp__")) {
    std::string_view rest = std::string_view(tool).substr(5);
    auto cut = rest.find("__");
    if (cut != std::string_view::npos) {
      std::string server(rest.substr(0, cut));
      std::string name(rest.substr(cut + 2));
      out.label = server == kOwnServer ? name : server + " · " + name;
    }
  }
  for (const char* key : kDetailKeys) {
    std::string text = text_of(input, key);
    if (text.empty()) continue;
    std::string line = first_nonempty_line(text);
    line = std::string_view(key) == "command" ? mask_person_secrets(vq, mask_command_words(line))
                                              : mask_person_secrets(vq, line);
    out.detail = shorten_text(line, kNeedDetailUnits);
    break;
  }
  return out;
}

void refresh_session_needs(VqState& vq, const SessionHub& hub) {
  auto board = vq.needs();
  if (!board) return;
  const std::string& id = hub.session_id();
  const std::int64_t now = vq.now_ms();
  auto session = get_session(vq.store(), id);
  if (!session) {
    close_session_needs(*board, id, "deleted", now);
    return;
  }
  std::optional<Json> pending;
  if (shown_to_person(vq.read_account_snapshot(), *session)) {
    auto run = hub.run_value();
    const Json* approvals = run && run->is_object() ? json_member(*run, "approvals") : nullptr;
    if (approvals != nullptr && approvals->is_array()) {
      for (const Json& a : *approvals) {
        if (a.is_object() && json_member(a, "id") != nullptr) {
          pending = a;
          break;
        }
      }
    }
  }
  if (!pending) {
    const char* why = session->is_archived() ? "archived" : session->status == "stopped" ? "stopped" : "answered";
    close_session_needs(*board, id, why, now);
    return;
  }
  const Json& item_id = (*pending)["id"];
  const std::string item = item_id.is_string() ? item_id.get<std::string>() : dump_compact(item_id);
  auto before = board->find(id);
  if (before && before->item == item) return;
  if (before) close_session_needs(*board, id, "answered", now);
  ApprovalNeedText text = approval_need_text(vq, *pending);
  Need need;
  need.session_id = id;
  need.item = item;
  need.need = text.question ? "question" : "approval";
  need.summary = text.detail.empty() ? text.label : text.label + ": " + text.detail;
  need.session_title = session->title;
  need.machine_id = session->machine_id;
  need.space = session_space_json(session->space);
  need.at = now;
  board->put(need);
  board->emit(needs_you_message(need, false), true);
}

}  // namespace ax
