/*
 * Listens to a run's events and, when a failed result reads like a refusal, hands over to a
 * coroutine that replaces the run with one on a rewritten transcript. The subscription's closure
 * shares one watch, which holds run and context weakly so that the closure does not keep either
 * alive. The transcript is examined before the run is stopped, so a run with nothing to take out
 * is left alone. After that the order is fixed: stop, rewrite, start, register, and only then send
 * the person's message.
 */
#include "sessions/thinking_retry.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "transcripts/thinking_blocks.hpp"
#include "transcripts/transcript_carry.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

const char* const kNoteTail =
    " refused this conversation's thinking blocks: it continues without them (the transcript as it was is kept "
    "beside it), and your message goes again.";
const char* const kErrorHead = "The thinking blocks could not be taken out: ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void put_error(SessionRun& run, const std::string& reason) {
  broadcast_run_event(run, Json{{"t", "error"}, {"message", kErrorHead + reason}});
}

// The transcript when it holds a thinking block; blocks.
std::optional<fs::path> transcript_with_thinking(const fs::path& config_folder, const std::string& session_id) {
  auto path = newest_transcript_in({config_folder.string()}, session_id);
  // Counts with the same setting that rewrite_transcript strips with, so both agree on what is a
  // thinking block. A count of 0 is treated like a missing transcript, and the repair then ends
  // before any note or stop.
  if (!path || count_thinking_blocks(*path, strip_every_thinking_block()) == 0) return std::nullopt;
  return path;
}

struct RewriteOutcome {
  std::optional<std::string> failure;  // the reason the transcript could not be rewritten
  bool changed = false;                // the transcript was written
  std::optional<Json> message;         // the person's message to send again
};

// Blocks. The thinking blocks out (with the backup), then the unanswered
// last message cut off.
RewriteOutcome rewrite_transcript(const fs::path& path) {
  RewriteOutcome out;
  auto stripped = strip_thinking_blocks(path, strip_every_thinking_block());
  if (!stripped) {
    out.failure = stripped.error().message;
    return out;
  }
  out.changed = *stripped > 0;
  auto unanswered = cut_unanswered_message(path);
  // A failed cut is handled like having nothing to cut: the strip already made stands, and without
  // a message nothing is sent again later.
  if (!unanswered || !*unanswered) return out;
  out.changed = true;
  out.message = std::move(**unanswered);
  return out;
}

// What claude gets again: the content when it is a text, else the texts of
// its blocks, one per line.
std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  bool first = true;
  // Blocks without a text are passed over and leave no blank line: texts "a" and "b" around an
  // image block give "a\nb". The flag, not an empty `out`, decides on the newline, so an empty
  // first text still counts as a line.
  for (const Json& block : content) {
    const Json* text = json_member(block, "text");
    if (!text || !text->is_string()) continue;
    if (!first) out += '\n';
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

}  // namespace

bool is_thinking_refusal(const Json& event) {
  // A missing member reads as null, which equals neither "result" nor false, so an event without
  // "ok" is no refusal.
  if (!event.is_object() || event.value("t", Json()) != "result" || event.value("ok", Json()) != false) return false;
  const Json* text = json_member(event, "text");
  std::string lower = text && text->is_string() ? to_lower_ascii(text->get<std::string>()) : std::string();
  // Both word groups must match: "400 Invalid signature" passes, while "400 bad request" stops
  // here.
  if (!contains(lower, "thinking") && !contains(lower, "signature")) return false;
  return contains(lower, "400") || contains(lower, "invalid");
}

void watch_for_thinking_refusal(const std::shared_ptr<ThinkingWatch>& watch, const Json& event) {
  if (!is_thinking_refusal(event)) return;
  // exchange returns the earlier value, so only the first refusal gets past this line, even with
  // deliveries at the same time. The flag is set before the pointers are locked, so a watch whose
  // run is gone is spent too.
  if (watch->fired.exchange(true)) return;
  auto run = watch->run.lock();
  auto context = watch->context.lock();
  if (!run || !context) return;
  boost::asio::co_spawn(run->executor(), repair_thinking_transcript(watch->request, context, run),
                        boost::asio::detached);
}

void attach_thinking_watch(const std::shared_ptr<SessionsContext>& context, const std::shared_ptr<SessionRun>& run,
                           const RunRequest& request) {
  auto watch = std::make_shared<ThinkingWatch>();
  watch->request = request;
  watch->run = run;
  watch->context = context;
  subscribe_run(*run, [watch](const Json& event) { watch_for_thinking_refusal(watch, event); });
}

Task<void> repair_thinking_transcript(RunRequest request, std::shared_ptr<SessionsContext> context,
                                      std::shared_ptr<SessionRun> run) {
  // The id the run itself reports goes before the one it was configured with.
  std::optional<std::string> id = get_run_claude_session_id(*run);
  if (!id) id = run->config().claude_session_id;
  // A run that is no longer the live one must not go on, or it would rewrite a transcript that its
  // successor may be using.
  if (!id || context->runs->find_live_run(*id) != run) co_return;
  fs::path config_folder = run_config_folder(request.model.env);
  std::string session_id = *id;
  auto find_job = [config_folder, session_id] { return transcript_with_thinking(config_folder, session_id); };
  std::optional<fs::path> transcript = co_await run_blocking(std::move(find_job));
  if (!transcript) co_return;

  broadcast_run_event(*run, Json{{"t", "note"}, {"text", request.model.profile.label + kNoteTail}});
  // The transcript is rewritten only once its claude has let go of it.
  if (!co_await stop_run_and_wait_gone(run)) {
    put_error(*run, "its Claude Code did not stop.");
    co_return;
  }

  fs::path path = *transcript;
  auto rewrite_job = [path] { return rewrite_transcript(path); };
  RewriteOutcome rewritten = co_await run_blocking(std::move(rewrite_job));
  if (rewritten.failure) {
    put_error(*run, *rewritten.failure);
    co_return;
  }
  if (rewritten.changed) context->note_transcript_rewrite(session_id);

  Editor editor = get_run_editor(*run);
  auto started = co_await start_prepared_run(*context, run->config().cwd, session_id, false, editor, request);
  if (!started) {
    put_error(*run, started.error().message);
    co_return;
  }
  std::shared_ptr<SessionRun> next = std::move(*started);
  context->runs->insert_run(session_id, next);
  if (!rewritten.message) co_return;
  std::string text = message_text(*rewritten.message);
  // The message goes as plain text, so blocks without a text are not part of it, and one made only
  // of such blocks is not sent. The result of feeding is dropped on purpose.
  if (!text.empty() && get_run_state(*next) != kRunExited) (void)feed_session_message(*next, Json(text), MessageMeta{});
}

}  // namespace ax
