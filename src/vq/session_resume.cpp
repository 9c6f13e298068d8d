#include "vq/session_resume.hpp"

#include <set>

#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "models/model_profiles.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/kept_messages.hpp"
#include "transcripts/transcript_follow.hpp"
#include "vq/carry_note.hpp"
#include "vq/session_mirror.hpp"
#include "vq/session_access.hpp"
#include "vq/session_needs.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::size_t kTaskLineChars = 200;

}  // namespace

std::string resume_task_line(std::string_view text) {
  return std::string(cut_chars(collapse_unicode_white_space(text), kTaskLineChars));
}

std::string resume_message(const std::string& version, const Working& working) {
  std::string out =
      fmt::format("[Pelorcast] Pelorcast was restarted to install version {} while you were working.", version);
  if (working.mid_turn) out += " Your last turn was interrupted.";
  if (working.tasks.empty()) {
    out += " ";
  } else {
    out += working.tasks.size() == 1 ? " This background task was stopped:" : " These background tasks were stopped:";
    for (const auto& task : working.tasks) out += "\n- " + resume_task_line(task);
    out += "\n";
  }
  out +=
      "Check where you were and continue.\n\n(Pelorcast sent this message itself after the restart; the person didn't "
      "type it.)";
  return out;
}

SettledSession settle_unrun_session(VqState& vq, const Session& session, const std::string& reason,
                                    const std::optional<std::string>& note) {
  SettledSession out;
  const bool live = is_active_status(session.status);
  // The task record says what was lost; the quit note is for a session
  // without lost tasks.
  out.tasks_closed = end_session_tasks(vq, session.id, reason, live);
  if (!live) return out;
  patch_session_record(vq.store(), session.id, Json{{"status", "idle"}, {"error", nullptr}});
  if (note) (void)append_note_content(vq, session.id, Json{{"text", *note}});
  else if (!out.tasks_closed) (void)append_note_content(vq, session.id, Json{{"text", quit_note_text(true, false)}});
  out.idle = true;
  return out;
}

std::string removed_machine_text(std::string_view machine_name) {
  return fmt::format("{} was removed from Pelorcast, so this session can't run there any more. Start a new session "
                     "on another machine.",
                     machine_name.empty() ? std::string_view("Its machine") : machine_name);
}

std::optional<std::string> removed_machine_note(VqState& vq, std::string_view machine_id) {
  if (machine_id == "local" || machine_id == vq.this_machine_id()) return std::nullopt;
  auto row = get_machine_row(vq.store(), machine_id);
  if (!row || !row->deleted) return std::nullopt;
  return removed_machine_text(row->machine.name);
}

namespace {

// What the history of a session no run drives lacks, before the note its
// settling writes: what claude's transcript holds that the session's stream
// had not brought (a turn cut by the host's end), then the messages kept for
// its next turn (those the start found the transcript lacking among them).
void store_what_the_history_lacks(VqState& vq, const Session& session, const std::vector<std::string>& profile_dirs) {
  if (!session.claude_session_id) return;
  const std::string& claude_session = *session.claude_session_id;
  Json entries = Json::array();
  if (is_active_status(session.status))
    if (auto transcript = find_transcript(claude_session, profile_dirs))
      for (Json& e : read_transcript_history(*transcript).entries) entries.push_back(std::move(e));
  for (const KeptMessage& m : kept_messages().kept(claude_session))
    if (auto e = kept_message_entry(m)) entries.push_back(std::move(*e));
  if (!entries.empty()) store_host_entries(vq, nullptr, session.id, entries);
}

}  // namespace

SettledSessions settle_sessions_after_restart(VqState& vq,
                                              const std::function<bool(const std::string& claude_session_id)>& has_run) {
  SettledSessions out;
  const std::string here = vq.this_machine_id();
  const std::vector<std::string> profile_dirs = vq.models() ? profile_config_dirs(*vq.models()) : std::vector<std::string>{};
  for (const Session& session : list_session_briefs(vq.store())) {
    if (session.machine_id != here) continue;
    const bool driven = session.claude_session_id && !session.claude_session_id->empty() &&
                        has_run(*session.claude_session_id);
    if (driven) continue;
    store_what_the_history_lacks(vq, session, profile_dirs);
    const SettledSession settled = settle_unrun_session(vq, session, "restart");
    if (settled.tasks_closed) out.tasks_closed.push_back(session.id);
    if (settled.idle) out.idle.push_back(session.id);
  }
  if (!out.idle.empty() || !out.tasks_closed.empty())
    log_line(fmt::format("The host's last run ended without its stop: {} session{} made idle, {} with background "
                         "tasks closed",
                         out.idle.size(), out.idle.size() == 1 ? "" : "s", out.tasks_closed.size()));
  return out;
}

namespace {

// One remembered file's sessions resumed, but those in `skip` (a later
// stop remembered them too, and that one resumes them).
Task<void> resume_remembered(std::shared_ptr<VqState> vq, Remembered remembered, std::set<std::string> skip,
                             std::function<void(std::string_view)> say) {
  std::uint32_t resumed = 0;
  for (const Working& working : remembered.sessions) {
    if (skip.contains(working.id)) continue;
    const std::string message = resume_message(remembered.version, working);
    auto look = [&vq, &working]() -> std::optional<Answer> {
      auto session = get_session(vq->store(), working.id);
      if (!session) return json_error_answer(404, "not_found");
      if (session_in_former_team(*vq, *session)) return json_error_answer(403, "former");
      return std::nullopt;
    };
    std::optional<Answer> outcome = co_await run_blocking(look);
    if (!outcome) {
      Json by = working.device.empty() ? Json{{"device", "pelorcast"}, {"deviceName", "Pelorcast"}}
                                       : Json{{"device", working.device}, {"deviceName", working.device_name}};
      std::vector<Attachment> none;
      outcome = co_await start_vq_session_turn(vq, working.id, message, std::move(by), std::move(none));
    }
    if (outcome->status <= 399) {
      ++resumed;
    } else {
      say(fmt::format("after the restart, session {} did not resume: {} {}", working.id, outcome->status,
                      dump_compact(outcome->body)));
    }
  }
  say(fmt::format("resumed {} session{} the restart for {} stopped while they worked", resumed,
                  resumed == 1 ? "" : "s", remembered.version));
}

}  // namespace

Task<void> resume_sessions_after_restart(std::weak_ptr<SharedState> weak, ResumeDeps deps) {
  // resume.json, then what a later stop remembered beside it while
  // resume.json did not read (resume.kept.json).
  const std::filesystem::path file = resume_file_path(deps.data_dir);
  const std::vector<std::filesystem::path> paths{file, KeptFile::path_beside(file)};
  // Each read once, whatever it holds, and a later start never finds it
  // again: one that reads is deleted; a damaged one is set aside under the
  // data folder's rule for damaged files (the log names it and its copy;
  // one that cannot be moved stays, logged). A read that did not finish
  // leaves the file as it is (logged), for the next start. They are taken
  // at once, before the wait: a host stopped for another update within
  // the wait writes its own file there, which this start must leave for
  // the next one.
  struct Taken {
    std::filesystem::path path;
    std::string text;
    Remembered remembered;
  };
  auto take = [&paths] {
    std::vector<Taken> taken;
    for (const auto& path : paths) {
      auto text = read_state_file_text(path);
      if (!text || !*text) continue;
      auto read = read_remembered_json(**text);
      if (!read) {
        (void)set_unreadable_aside(path, read.error().message);
        continue;
      }
      std::error_code ec;
      std::filesystem::remove(path, ec);
      taken.push_back(Taken{path, std::move(**text), std::move(*read)});
    }
    return taken;
  };
  const auto taken = co_await run_blocking(take);
  if (taken.empty()) co_return;
  co_await sleep_for(deps.first_wait);
  auto state = weak.lock();
  if (!state) co_return;
  if (state->stop.stop_requested()) {
    // Stopped before the sessions were resumed: each file goes back for
    // the next start, unless this stop has just written its own there (or
    // the look at it fails: it may have).
    auto put_back = [&taken] {
      for (const Taken& t : taken) {
        auto there = look_at_state_file(t.path);
        if (there && *there == std::filesystem::file_type::not_found) (void)write_file_atomically(t.path, t.text);
      }
    };
    co_await run_blocking(put_back);
    co_return;
  }
  const std::int64_t now = deps.now ? deps.now() : now_ms();
  std::function<void(std::string_view)> say = deps.say;
  if (!say) say = [](std::string_view line) { log_line(line); };
  std::vector<Remembered> remembered;
  for (const Taken& t : taken) {
    const std::int64_t at = t.remembered.at;
    if (now - at > kResumeMostAgeMs || at > now + kResumeMostAheadMs) continue;
    remembered.push_back(t.remembered);
  }
  auto vq = state->vq.get();
  if (!vq) co_return;
  state.reset();
  // A session both remembered is resumed by the later stop's.
  std::set<std::string> later;
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) {
    std::set<std::string> skip = later;
    for (const Working& working : it->sessions) later.insert(working.id);
    co_await resume_remembered(vq, std::move(*it), std::move(skip), say);
  }
}

}  // namespace ax
