#include "main/stop_host.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <fmt/format.h>

#include "agent/agent_hosts.hpp"
#include "common/async_signal.hpp"
#include "common/files.hpp"
#include "common/first_of.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/time_text.hpp"
#include "connections/connect_flows.hpp"
#include "connections/connection_vault.hpp"
#include "connectors/connector_state.hpp"
#include "forwards/forward_routes.hpp"
#include "hubs/session_hubs.hpp"
#include "lumenpost/event_link_state.hpp"
#include "lumenpost/space_links.hpp"
#include "models/model_profiles.hpp"
#include "machine_test/test_registry.hpp"
#include "mcp_manage/mcp_sign_in.hpp"
#include "pages/pages_service.hpp"
#include "procs/runs_record.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/relay.hpp"
#include "secrets/secrets_service.hpp"
#include "server/mcp_endpoint.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "sessions/live_runs.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "sync/sync_state.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/kept_messages.hpp"
#include "transcripts/transcript_entry.hpp"
#include "transcripts/transcript_follow.hpp"
#include "team_conns/team_state.hpp"
#include "vq/carry_note.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_mirror.hpp"
#include "vq/session_needs.hpp"
#include "vq/vq_state.hpp"
#include "vq/working_sessions.hpp"

namespace ax {

namespace {

constexpr auto kLinkCloseWait = std::chrono::seconds(1);

// The messages of `sent` that claude's transcript (its lines) does not
// hold, in order.
std::vector<KeptMessage> messages_not_in(const std::vector<QueuedMessage>& sent, const std::vector<Json>& lines) {
  std::vector<KeptMessage> messages;
  for (const QueuedMessage& m : sent) messages.push_back(KeptMessage{m.id, m.content, m.at});
  const std::vector<bool> held = held_in_transcript(messages, lines);
  std::vector<KeptMessage> missing;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (!held[i]) missing.push_back(std::move(messages[i]));
  return missing;
}

// The ids of the messages.
std::vector<std::string> ids_of(const std::vector<KeptMessage>& messages) {
  std::vector<std::string> out;
  for (const KeptMessage& m : messages) out.push_back(m.id);
  return out;
}

// Whether a message is among those sent to the Claude Code session now.
auto is_sent_to(const std::string& claude_session_id) {
  std::set<std::string> sent;
  for (const KeptMessage& m : kept_messages().sent(claude_session_id)) sent.insert(m.id);
  return [sent = std::move(sent)](const KeptMessage& m) { return sent.contains(m.id); };
}

// What an update's stop remembered, brought to what it cut once the runs'
// processes have ended: a turn that ended whole since the stop listed the
// working sessions was not interrupted, and a session left with no cut
// turn, no task and no message the stop keeps for it (`keeping`: session
// ids) was not working at all. One the stop keeps messages for stays: its
// resume is the turn that hands them to claude.
void correct_remembered(const KeptAtStop& kept, const std::set<std::string>& keeping) {
  if (!kept.resume_file) return;
  Remembered remembered = kept.remembered;
  std::size_t ended_whole = 0;
  bool changed = false;
  for (Working& working : remembered.sessions) {
    auto quit = std::ranges::find(kept.sessions, working.id, &QuitSession::id);
    if (quit == kept.sessions.end() || !quit->run) continue;
    const bool cut = run_turn_cut(*quit->run);
    if (cut == working.mid_turn) continue;
    changed = true;
    if (working.mid_turn) ++ended_whole;
    working.mid_turn = cut;
  }
  if (!changed) return;
  std::erase_if(remembered.sessions, [&keeping](const Working& w) {
    return !w.mid_turn && w.tasks.empty() && !keeping.contains(w.id);
  });
  const std::filesystem::path& path = *kept.resume_file;
  const std::string file = path.filename().string();
  if (remembered.sessions.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      log_line(fmt::format("Install and restart: {} could not be deleted once the runs ended ({}): the sessions "
                           "whose turns ended whole are resumed after the restart all the same",
                           file, ec.message()));
      return;
    }
  } else if (Status saved = write_file_atomically(path, write_remembered_json(remembered)); !saved) {
    log_line(fmt::format("Install and restart: {} could not be written again once the runs ended ({}): it is left "
                         "as the stop wrote it",
                         file, saved.error().message));
    return;
  }
  const std::size_t n = remembered.sessions.size();
  log_line(fmt::format("Install and restart: once the runs ended, {} working session{} remembered ({} turn{} ended "
                       "whole since the stop began)",
                       n == 0 ? std::string("no") : std::to_string(n), n == 1 ? "" : "s", ended_whole,
                       ended_whole == 1 ? "" : "s"));
}

}  // namespace

KeptAtStop keep_working_sessions(SharedState& state, const std::filesystem::path& data_dir) {
  auto vq = state.vq.get();
  if (!vq || !state.sessions_store.is_set()) return {};
  // Entries the store refused get one last try before the host goes.
  if (!write_unstored_entries(*vq)) log_line("sessions store: entries it refused are still not stored");
  const Json update = state.app_link().app_update_status();
  const Json& update_state = json_member_or_null(update, "state");
  const bool updating = update_state == "installing" || update_state == "restarting";
  auto runs = state.live_runs.get();
  const std::vector<BusyRun> busy = runs ? runs->busy_runs() : std::vector<BusyRun>{};
  const std::string here = vq->this_machine_id();

  KeptAtStop kept;
  Remembered& remembered = kept.remembered;
  std::vector<QuitSession>& quitting = kept.sessions;
  for (const BusyRun& run : busy) {
    if (!run.claude_session_id) continue;
    // What the person sent it stays with the session: on the disk until
    // the runs have ended, then kept where claude's transcript lacks it.
    keep_run_messages(*run.run);
    std::optional<Session> found;
    for (Session& s : list_session_records(vq->store())) {
      if (s.machine_id == here && s.claude_session_id == run.claude_session_id) {
        found = std::move(s);
        break;
      }
    }
    // One of another computer (this is the far host it reached), or
    // started here with no record: it has no history here to settle.
    if (!found) continue;
    quitting.push_back(QuitSession{found->id, *run.claude_session_id, run.mid_turn, !run.tasks.empty(), run.run,
                                   !updating});
    if (!updating) continue;
    // Its run ends with the host: the next start finds the session idle.
    if (is_active_status(found->status))
      (void)patch_session_record(vq->store(), found->id, Json{{"status", "idle"}, {"error", nullptr}});
    (void)end_session_tasks(*vq, found->id, "update", run.mid_turn);
    remembered.sessions.push_back(Working{found->id, *run.claude_session_id, found->title, run.mid_turn, run.tasks,
                                          found->choice.permission_mode, run.starter.device, run.starter.name});
  }
  if (!updating) {
    if (const std::size_t n = quitting.size(); n > 0)
      log_line(fmt::format("Quit: {} working session{} stopped", n, n == 1 ? "" : "s"));
    return kept;
  }
  std::filesystem::path path = resume_file_path(data_dir);
  // One an earlier stop left that does not read (logged) was not resumed:
  // it is left as it is for the next start, and this stop's goes beside it
  // (resume.kept.json), unless something is there too.
  const bool left = !read_state_file_text(path);
  if (remembered.sessions.empty()) {
    std::error_code ec;
    if (!left) std::filesystem::remove(path, ec);
    return kept;
  }
  const Json& version = json_member_or_null(update, "version");
  remembered.version = version.is_string() ? version.get<std::string>() : std::string();
  remembered.at = now_ms();
  const std::size_t n = remembered.sessions.size();
  if (left) {
    path = KeptFile::path_beside(path);
    if (auto there = look_at_state_file(path); !there || *there != std::filesystem::file_type::not_found) {
      log_line(fmt::format("Install and restart: {} working session{} could not be remembered ({} did not read and {} "
                           "is there: both are left as they are)",
                           n, n == 1 ? "" : "s", resume_file_path(data_dir).filename().string(),
                           path.filename().string()));
      return kept;
    }
  }
  if (auto saved = write_file_atomically(path, write_remembered_json(remembered)); !saved) {
    log_line(fmt::format("Install and restart: {} working session{} could not be remembered ({})", n,
                         n == 1 ? "" : "s", saved.error().message));
    return kept;
  }
  kept.resume_file = path;
  log_line(fmt::format("Install and restart: {} working session{} remembered, resumed after the restart", n,
                       n == 1 ? "" : "s"));
  return kept;
}

void settle_quit_sessions(SharedState& state, const KeptAtStop& kept) {
  const std::vector<QuitSession>& sessions = kept.sessions;
  auto vq = state.vq.get();
  // The sessions for which messages are kept for the next turn.
  std::set<std::string> keeping;
  const std::vector<std::string> profile_dirs =
      vq && vq->models() ? profile_config_dirs(*vq->models()) : std::vector<std::string>{};
  for (const QuitSession& quit : vq ? sessions : std::vector<QuitSession>{}) {
    auto session = get_session(vq->store(), quit.id);
    if (!session) continue;
    // What claude wrote and the session's stream had not brought yet,
    // then what the person sent that claude never wrote down, come before
    // the note that speaks of them.
    Result<std::vector<Json>> read = session_transcript_lines(quit.claude_session_id, profile_dirs);
    const std::vector<Json> lines = read ? std::move(*read) : std::vector<Json>{};
    Json entries = Json::array();
    for (Json& e : transcript_lines_to_entries(lines)) entries.push_back(std::move(e));
    if (entries.size() > kTranscriptHistoryEntries)
      entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kTranscriptHistoryEntries));
    // They go to claude with the session's next turn; what the run had in
    // hand waits on it no more (one sent that no run took was never
    // answered).
    std::vector<KeptMessage> kept_here =
        messages_not_in(quit.run ? run_messages_in_hand(*quit.run) : std::vector<QueuedMessage>{}, lines);
    // A transcript that does not read leaves what is sent as sent (the
    // check of the sent ones below, or the next start, reads it again).
    if (!read) std::erase_if(kept_here, is_sent_to(quit.claude_session_id));
    for (const KeptMessage& m : kept_here)
      if (auto e = kept_message_entry(m)) entries.push_back(std::move(*e));
    if (!kept_here.empty()) keeping.insert(quit.id);
    kept_messages().keep(quit.claude_session_id, std::move(kept_here));
    if (read) kept_messages().settle(ids_of(kept_messages().sent(quit.claude_session_id)));
    if (!entries.empty()) store_host_entries(*vq, nullptr, quit.id, entries);
    // Its run ended with the host: the next start finds the session idle
    // (also when its stream reported the run at work after an update's
    // stop remembered it).
    if (is_active_status(session->status))
      (void)patch_session_record(vq->store(), quit.id, Json{{"status", "idle"}, {"error", nullptr}});
    if (!quit.quit) continue;
    // A turn that ended whole after the stop listed the busy runs, before
    // its process ended, was not cut.
    const bool cut = quit.run ? run_turn_cut(*quit.run) : quit.mid_turn;
    // The task record already tells what a lost task was.
    if (end_session_tasks(*vq, quit.id, "quit", cut)) continue;
    if (!cut && !quit.had_tasks) continue;
    (void)append_note_content(*vq, quit.id, Json{{"text", quit_note_text(cut, quit.had_tasks)}});
  }
  correct_remembered(kept, keeping);
  // Any other message still sent (one a run of no session here had in
  // hand, or whose route had it saved as the stop closed the runs) is kept
  // where its transcript lacks it.
  (void)kept_messages().keep_unheld_sent(profile_dirs);
  if (Status saved = kept_messages().save(); !saved)
    log_line("The messages claude had not read could not be kept for the next turn: kept-messages.json could not "
             "be saved (" + saved.error().message + ")");
}

Task<KeptAtStop> stop_host(std::shared_ptr<SharedState> state) {
  if (!state) co_return KeptAtStop{};
  // No run takes a message any more: each one taken before is among what
  // the working sessions keep.
  if (auto runs = state->live_runs.get()) runs->close_for_stop();
  auto keep = [&state, data_dir = resolve_data_dir()] { return keep_working_sessions(*state, data_dir); };
  KeptAtStop quitting = co_await run_blocking(keep);

  // From here the runs file keeps every process alive at the stop, so a
  // host killed while stopping leaves them all for the next start's sweep.
  freeze_runs_record();

  // No sync round starts any more.
  if (auto sync = state->sync.get()) sync->stop();

  // No connect flow waits any more: their loopback listeners close.
  if (auto connections = state->connections.get()) {
    connections->cancel_agent_flow("");
    connections->connect_flows().clear();
  }

  // The team calls waiting for delivery stay in calls.json for the next
  // start, and the calls noted since its last write are written now; a page
  // render still in flight ends and writes nothing of its page; no further
  // pass of the shared secrets is started.
  if (auto calls = state->call_log.get()) {
    calls->stop();
    auto save = [&calls] { calls->save_if_changed(); };
    co_await run_blocking(save);
  }
  if (auto pages = state->pages.get()) pages->stop_rendering();
  if (auto secrets = state->secrets.get()) secrets->rooms().stop();

  // The event service hears each space's link leave (1000 "disconnected").
  if (auto link = state->event_link.get()) stop_space_links(*link);

  // The sessions followed on other hosts: their relayed streams close, and
  // their closes reach those hosts (a second at most) before the tunnels
  // they go through end below.
  if (auto hubs = state->hub.get()) {
    auto closing = hubs->close_all_machine_links();
    const auto until = std::chrono::steady_clock::now() + kLinkCloseWait;
    for (const auto& socket : closing) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      (void)co_await first_of(socket->ended(), sleep_for(left));
    }
  }

  // The machines' tunnels stop (their ssh processes end) and every machine
  // test is cancelled.
  if (auto vq = state->vq.get()) {
    stop_machine_tunnels(*vq);
    vq->machine_tests().stop_all();
  }

  // The product connectors' connect flows end.
  if (auto connectors = state->connectors.get()) cancel_all_pending_flows(*connectors);

  // No MCP server's sign-in outlives the host: each still open is ended.
  if (auto sign_ins = state->mcp_sign_ins.get()) sign_ins->cancel_all();

  // The session browsers close (a call in flight cut short), each child
  // with the browsers it left.
  if (auto browsers = state->browser_mcp.get(); browsers && browsers->close_all) co_await browsers->close_all();

  // The relay hears this computer leave (1000 "stopping").
  if (auto remote = state->remote_link.get()) remote_kit::stop_relay_link(*remote->host);

  // The other computers this one is a screen of hear it leave (1000
  // "bye"); a pairing under way ends.
  if (auto agents = state->agent_hosts.get()) close_agent_links(*agents);

  // The agent port forwards end: their listeners close and the connections
  // they carry are cut.
  if (auto forwards = state->port_forwards.get()) forwards->stop_all();

  // The saves written behind the last changes (the relay's screen log as
  // its channels closed just above, the connections) reach the disk before
  // the process ends.
  if (auto remote = state->remote_link.get(); remote && remote->host)
    (void)co_await remote_kit::host_saves_written(*remote->host);
  if (auto connections = state->connections.get()) (void)co_await connections->saved();

  // The live runs take no more input and their kill switches go; their
  // processes go onto the quit list. Then the screens' run streams look
  // again: each sees its run end.
  if (auto runs = state->live_runs.get()) {
    state->quit_list.add(runs->close_live_runs());
    runs->wake_all_streams();
  }
  co_return quitting;
}

}  // namespace ax
