// The message and release routes and the background-task output route.
#include <sys/stat.h>

#include <utility>

#include "common/random.hpp"
#include "common/regex.hpp"
#include "common/time_text.hpp"
#include "sessions/session_routes.hpp"
#include "server/answers.hpp"
#include "tasks/task_output.hpp"
#include "common/log.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/kept_messages.hpp"
#include "transcripts/transcript_entry.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

const char* const kSteerMessage = "{} is steering this session. Take over to type here.";

bool is_id_part(std::string_view text) {
  static const RE2 shape(R"(^[A-Za-z0-9_-]{1,64}$)");
  return regex_search(shape, text);
}

Json missing_shell_output() {
  return Json{{"kind", "shell"}, {"text", ""}, {"end", 0}, {"append", false}, {"truncated", false}, {"missing", true}};
}

// The messages a stop kept for the session, to go in front of the one
// handed to claude now: one prompt, whose parts are noted. They are sent
// from here on, kept again when they go in front of no prompt.
std::optional<KeptAhead> take_kept_ahead(const std::string& session_id, const std::string& message_id,
                                         const Json& message) {
  std::vector<KeptMessage> kept = kept_messages().take(session_id);
  if (kept.empty()) return std::nullopt;
  std::vector<std::pair<std::string, Json>> in_order;
  KeptAhead ahead;
  // The run ended before claude took the prompt in: they are kept again,
  // and the file saved off the run's lock (a failed save is logged and
  // owed, as every save of it is).
  ahead.keep_again = [session_id, again = kept] {
    kept_messages().keep_again(session_id, again);
    kept_messages().save_soon();
  };
  for (KeptMessage& k : kept) {
    in_order.emplace_back(k.id, k.content);
    QueuedMessage m;
    m.id = std::move(k.id);
    m.at = k.at;
    m.content = std::move(k.content);
    ahead.kept.push_back(std::move(m));
  }
  in_order.emplace_back(message_id, message);
  JoinedPrompt prompt = join_prompt(in_order);
  kept_messages().note_prompt(message_id, std::move(prompt.parts));
  ahead.content = std::move(prompt.content);
  return ahead;
}

}  // namespace

// Claude Code's own output file of a task, refused unless it lies in a
// "tasks" folder of a folder named after the session, under its real path.
std::optional<fs::path> resolve_task_output_path(const std::string& path, const std::string& session_id,
                                                 const std::string& task_id) {
  if (!is_id_part(session_id) || !is_id_part(task_id) || path.empty() || !path.starts_with("/")) return std::nullopt;
  fs::path p(path);
  for (const fs::path& part : p) {
    if (part == "." || part == "..") return std::nullopt;
  }
  if (!is_task_output_path(p, session_id, task_id)) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path resolved = folder / p.filename();
  if (!is_task_output_path(resolved, session_id, task_id)) return std::nullopt;
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  return resolved;
}

Answer read_session_task_output(const SessionsContext& context, const std::string& id, const std::string& task_id,
                                const QueryMap& query) {
  auto text_of = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  std::uint64_t from = read_unsigned_text(text_of("from"), 0);
  std::string out = text_of("out");
  if (text_of("kind") == "shell") {
    auto path = resolve_task_output_path(out, id, task_id);
    if (!path) return json_answer(200, missing_shell_output());
    return json_answer(200, read_shell_task_output(*path, from));
  }
  auto transcript = context.find_session_transcript(id);
  if (!transcript) return json_error_answer(404, "not_found");
  auto agent_path = agent_transcript_path(*transcript, task_id);
  if (!agent_path) return json_error_answer(400, "bad_task");
  auto entry_of = [](const Json& line) { return transcript_line_to_entry(line, true); };
  Json answer = read_agent_task_output(*agent_path, from, entry_of);
  if (from == 0 && answer.value("missing", false)) {
    if (auto path = resolve_task_output_path(out, id, task_id)) answer = read_agent_task_output(*path, 0, entry_of);
  }
  return json_answer(200, std::move(answer));
}

Answer release_session(const std::shared_ptr<SessionRun>& run) {
  stop_claude_run(run);
  return json_answer(200, Json{{"run", snapshot_run(*run)}});
}

Task<Answer> send_session_message(std::shared_ptr<SessionsContext> context, std::string id,
                                  ApiRequest& request) {
  const Json& body = request.body;
  auto awaiting = context->runs->find_awaiting(id);
  auto run = context->runs->find_live_run_or_alias(id);
  if (!run) co_return json_error_message_answer(409, "not_running", "Take over the session first.");
  if (auto refused = steering_guard(*run, body, kSteerMessage)) co_return std::move(*refused);
  const Json* text_value = body.is_object() ? json_member(body, "text") : nullptr;
  std::string text = text_value && text_value->is_string() ? text_value->get<std::string>() : "";
  const Json* files_value = body.is_object() ? json_member(body, "attachments") : nullptr;
  auto attachments = decode_message_attachments(files_value, kMessageMaxFiles, kMessageMaxBytes);
  if (!attachments) co_return api_error_answer(attachments.error());
  if (text.empty() && attachments->empty()) co_return json_error_answer(400, "empty");

  MessageMeta meta;
  meta.attachments = attachment_refs_json(*attachments);
  auto content = co_await save_body_attachments(*context, body, text, std::move(*attachments));
  if (!content) co_return api_error_answer(content.error());
  meta.display_text = text;
  meta.by = read_screen_identity(body).device;
  meta.agent = merge_agent_choice(body, run->config().agent);
  // All the message takes of the body is read: it goes before the turn
  // is waited for.
  request.let_body_go();
  // The message, and what a stop kept to go in front of it, are on the
  // disk before claude is handed it and before the answer: whatever ends
  // the host from here on, the next start keeps what claude's transcript
  // lacks.
  const std::string message_id = uuid_v4();
  std::optional<KeptAhead> ahead = take_kept_ahead(id, message_id, *content);
  kept_messages().note_sent(id, KeptMessage{message_id, *content, now_ms()});
  if (Status saved = co_await kept_messages().saved(); !saved) {
    if (ahead) ahead->keep_again();
    settle_sent_messages({message_id});
    co_return json_error_message_answer(500, "not_saved",
                                        "The message was not sent: it could not be saved (" + saved.error().message + ").");
  }
  meta.id = message_id;
  bool asked = false;
  meta.kept_ahead = [&ahead, &asked](const std::string&, const Json&) {
    asked = true;
    return std::exchange(ahead, std::nullopt);
  };
  auto fed = feed_session_message(*run, std::move(*content), std::move(meta));
  // What went in front of no prompt (the message waits, or no run took
  // it) is kept again; a message no run took waits nowhere.
  if (!asked && ahead) ahead->keep_again();
  if (!fed) settle_sent_messages({message_id});
  if (!fed && fed.error().code == "stopping") co_return json_error_message_answer(503, "stopping", fed.error().message);
  if (!fed) co_return json_error_message_answer(409, "not_running", fed.error().message);
  Json out = Json::object();
  if (fed->queued) {
    out["run"] = snapshot_run(*run);
    out["queued"] = true;
    out["item"] = fed->queued_view;
    co_return json_answer(200, std::move(out));
  }
  if (awaiting == run && context->runs->find_live_run(id) != run) {
    auto started = co_await wait_for_turn_start(run);
    if (!started && started.error().code == "stopping") co_return api_error_answer(started.error());
    if (!started) co_return json_error_message_answer(500, "internal", started.error().message);
    context->runs->remove_awaiting(id);
    context->runs->insert_run(*started, run);
    out["run"] = snapshot_run(*run);
    out["session"] = *started;
    co_return json_answer(200, std::move(out));
  }
  out["run"] = snapshot_run(*run);
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
