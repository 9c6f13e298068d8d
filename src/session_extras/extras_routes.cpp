/*
 * Answers the session routes that need no running session by matching method and path in
 * route_session_extras and handing the request to one coroutine per route. File work is packed
 * into a job for the blocking pool, and the coroutine waits for it, which is why jobs may hold
 * references to the request, the hooks and the coroutine's own parameters. Title and summary share
 * one path: prepare the agent, ask the model once, and wrap the text or null in a 200 answer.
 * Whatever matches no route gives nullopt, and the caller goes on.
 */
#include "session_extras/extras_routes.hpp"

#include <re2/re2.h>

#include "attachments/attachments.hpp"
#include "claude/title.hpp"
#include "common/answer_pieces.hpp"
#include "common/not_saved.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "procs/listening_ports.hpp"
#include "transcript_io/transcript_routes.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/kept_messages.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Returns the capture groups without the whole match, so index 0 is the first parenthesis of the
// pattern. Callers index without a check, which holds as long as each pattern keeps its number of
// groups.
std::optional<std::vector<std::string>> captures(const RE2& re, std::string_view path) {
  auto groups = regex_find(re, path);
  if (!groups) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 1; i < groups->size(); ++i) out.emplace_back((*groups)[i]);
  return out;
}

const RE2& upload_pattern() {
  // The owner becomes a folder name under "attachments". The class has neither a dot nor a slash,
  // so "../x" does not match and the name stays a single path component.
  static const RE2 re(R"(^/api/attachments/([A-Za-z0-9_-]{1,80})$)");
  return re;
}
const RE2& fetch_pattern() {
  // The digest may be shortened: 16 to 64 lowercase hex digits, where 64 is a full SHA-256.
  static const RE2 re(R"(^/api/attachments/([A-Za-z0-9_-]{1,80})/([0-9a-f]{16,64})$)");
  return re;
}
const RE2& jsonl_pattern() {
  // Checks length and alphabet only, 36 characters of hex digits and dashes; where the dashes
  // stand is not looked at.
  static const RE2 re(R"(^/api/sessions/([0-9a-f-]{36})/jsonl$)");
  return re;
}
const RE2& transcript_pattern() {
  static const RE2 re(R"(^/api/sessions/([0-9a-f-]{36})/transcript$)");
  return re;
}

Answer error_answer(const ApiError& e) { return json_error_message_answer(e.status, e.code, e.message); }

// Decodes all attachments against the count and size limits before the first is saved, so a bad
// one in the list is refused with nothing written.
Task<Answer> upload(fs::path data_dir, std::string owner, const Json& body) {
  auto job = [data_dir, owner, &body]() -> Answer {
    // A body that is not an object is passed on as "no attachments member", and the decoder
    // decides what that means.
    const Json* value = body.is_object() ? json_member(body, "attachments") : nullptr;
    auto records = decode_message_attachments(value, kUploadMaxFiles, kUploadMaxBytes);
    if (!records) return error_answer(records.error());
    auto saved = save_message_attachments(data_dir, owner, "", *records);
    if (!saved) return error_answer(saved.error());
    Json out = Json::object();
    out["dir"] = decode_utf8_lossy((data_dir / "attachments" / owner).native());
    out["saved"] = records->size();
    return json_answer(200, std::move(out));
  };
  co_return co_await run_blocking(std::move(job));
}

// The attachment's bytes go from its open file in pieces as the reader
// takes them, and only whole when they are still the ones of its digest.
Task<Answer> fetch(fs::path data_dir, std::string owner, std::string digest) {
  auto job = [data_dir, owner, digest]() -> Answer {
    auto found = open_saved_attachment(data_dir, owner, digest);
    if (!found) return json_error_message_answer(404, "not_found", "That attachment is not on this machine.");
    Answer a;
    a.body = nullptr;
    // The opened file moves into the answer and is read after this job has ended. The identity and
    // length taken at opening go along, so that the bytes sent can be checked against them and
    // against the digest.
    a.pieces = json_with_file_pieces(found->head, "data", std::move(found->file),
                                     {.identity = found->identity, .length = found->identity.size, .sha256_prefix = digest});
    return a;
  };
  co_return co_await run_blocking(std::move(job));
}

// An empty hook falls back to the ordinary search. Both may block, so either one runs on the pool.
Task<std::optional<fs::path>> find(const ExtrasHooks& hooks, std::string id) {
  auto job = [&hooks, id] { return hooks.find_transcript ? hooks.find_transcript(id) : find_transcript(id); };
  co_return co_await run_blocking(std::move(job));
}

// A transcript that was not found is passed on as nullopt; export_transcript forms the answer for
// that case as well.
Task<Answer> export_route(const ExtrasHooks& hooks, std::string id) {
  auto transcript = co_await find(hooks, id);
  // What is kept for the session's next turn goes with it.
  auto job = [transcript, &id] { return export_transcript(transcript, kept_messages_json(kept_messages().kept(id))); };
  co_return co_await run_blocking(std::move(job));
}

Task<Answer> import_route(const ExtrasHooks& hooks, const ExtrasRequest& request) {
  // The default folder stands only when no hook is set. A hook that fails ends the import instead
  // of falling back to it.
  fs::path config = claude_config_dir();
  if (hooks.import_config_dir) {
    auto chosen = co_await hooks.import_config_dir(request.body, request.query);
    // Nothing goes to a folder the person's choice did not name.
    if (!chosen) co_return not_read_answer("The session could not be imported", chosen.error());
    config = std::move(*chosen);
  }
  auto job = [&request, config] { return import_transcript(request.body, config); };
  co_return co_await run_blocking(std::move(job));
}

// The order matters: the running turn is released first, so it is not still at work on the session
// while the transcript is looked up and removed.
Task<Answer> removal_route(const ExtrasHooks& hooks, const ExtrasRequest& request, std::string id) {
  if (hooks.release_running_turn) co_await hooks.release_running_turn(id);
  auto transcript = co_await find(hooks, id);
  auto job = [&hooks, &request, transcript, &id] {
    Answer removed = remove_transcript(transcript, request.body, hooks.data_dir);
    // What a stop kept for its next turn goes with it, the person's text too.
    forget_kept_messages(id);
    return removed;
  };
  co_return co_await run_blocking(std::move(job));
}

// The run setup, or the answer that the agent could not be prepared.
Task<std::expected<AgentSetup, Answer>> setup_for(const Json& body, const ExtrasQuery& query,
                                                  const ExtrasHooks& hooks, std::string_view key) {
  // Starts as a failure, so a missing hook and a hook that fails take the same way out below.
  Result<AgentSetup> setup = fail("no_claude", "Claude Code can't be run here.");
  if (hooks.prepare_agent) setup = co_await hooks.prepare_agent(body, query);
  if (setup) co_return std::move(*setup);
  // Sent with status 200 and the key set to null, for example {"title": null, "error": "..."}; a
  // client has to look at the members, not at the status.
  Json out = Json::object();
  out[std::string(key)] = nullptr;
  out["error"] = setup.error().message;
  co_return std::unexpected(json_answer(200, std::move(out)));
}

// A model that gave no text yields null without an "error" member, unlike a failed setup.
Answer text_or_null(std::string_view key, const std::optional<std::string>& text) {
  Json out = Json::object();
  out[std::string(key)] = json_or_null(text);
  return json_answer(200, std::move(out));
}

// Counts Unicode scalars, not bytes, so the cut can't split a UTF-8 sequence. For "añb" and n = 2
// the first pass counts 3, the second skips 1, and "ñb" is left. A text of n scalars or fewer
// comes back whole.
std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    next_scalar(text, pos);
    ++count;
  }
  if (count <= n) return std::string(text);
  std::size_t skip = count - n, pos = 0;
  while (skip-- > 0) next_scalar(text, pos);
  return std::string(text.substr(pos));
}

}  // namespace

std::string summary_prompt(std::string_view session_text) {
  return "Summarise this coding session for a teammate who will continue it:\n\n<message>\n" +
         last_chars(session_text, 12000) + "\n</message>";
}

namespace {

// One question to the fast model with the agent the body chooses; `key`
// names the answer's member.
Task<Answer> ask_fast_model(const Json& body, const ExtrasQuery& query, const ExtrasHooks& hooks, std::string key,
                            TitleRequest request) {
  // The setup comes first: when it fails, its answer is returned and the model is not asked.
  auto setup = co_await setup_for(body, query, hooks, key);
  if (!setup) co_return std::move(setup.error());
  request.program = std::move(setup->program);
  request.environment = std::move(setup->environment);
  auto text = co_await title_chat_session(std::move(request));
  co_return text_or_null(key, text);
}

}  // namespace

Task<Answer> title_answer(const Json& body, const ExtrasQuery& query, const ExtrasHooks& hooks) {
  TitleRequest request;
  request.message = json_field_to_text(body, "text");
  co_return co_await ask_fast_model(body, query, hooks, "title", std::move(request));
}

Task<Answer> summary_answer(const Json& body, const ExtrasQuery& query, const ExtrasHooks& hooks) {
  TitleRequest request;
  // Cut here so that the message itself is bounded too; summary_prompt cuts to the same 12000,
  // which leaves an already shortened text unchanged.
  request.message = last_chars(json_field_to_text(body, "text"), 12000);
  request.prompt = summary_prompt(request.message);
  request.system_prompt = std::string(kSummarySystemPrompt);
  request.time_limit = std::chrono::milliseconds(60000);
  co_return co_await ask_fast_model(body, query, hooks, "summary", std::move(request));
}

// The handlers keep references to `request` and `hooks` across their waits, so both must outlive
// the returned task.
Task<std::optional<Answer>> route_session_extras(const ExtrasRequest& request, const ExtrasHooks& hooks) {
  const std::string& m = request.method;
  const std::string& path = request.path;
  if (m == "POST" && path == "/api/title") co_return co_await title_answer(request.body, request.query, hooks);
  if (m == "GET") {
    if (auto c = captures(jsonl_pattern(), path)) co_return co_await export_route(hooks, (*c)[0]);
  }
  if (m == "POST" && path == "/api/summary") co_return co_await summary_answer(request.body, request.query, hooks);
  if (m == "POST" && path == "/api/sessions/import") co_return co_await import_route(hooks, request);
  if (m == "DELETE") {
    if (auto c = captures(transcript_pattern(), path)) co_return co_await removal_route(hooks, request, (*c)[0]);
  }
  if (m == "POST") {
    if (auto c = captures(upload_pattern(), path)) co_return co_await upload(hooks.data_dir, (*c)[0], request.body);
  }
  if (m == "GET") {
    if (auto c = captures(fetch_pattern(), path)) co_return co_await fetch(hooks.data_dir, (*c)[0], (*c)[1]);
  }
  if (m == "GET" && path == "/api/ports") {
    std::vector<std::uint16_t> excluded;
    // The host's own port is left out of the list; 0 means that no port was given.
    if (hooks.host_port != 0) excluded.push_back(hooks.host_port);
    Json out = Json::object();
    out["ports"] = co_await collect_listening_ports(std::move(excluded));
    co_return json_answer(200, std::move(out));
  }
  // Also reached when a path is known but the method is not, such as GET on /api/title.
  co_return std::nullopt;
}

}  // namespace ax
