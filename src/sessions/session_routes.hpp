// The session route family: every /api/ request that the dispatcher and
// the earlier families left, for the sessions of this computer. It matches
// the route in its fixed order, runs the shared steps (finding the running
// session, the steering guard) and answers, waiting for the handler where
// the route waits for a run. A path no route matches is answered 404
// {"error":"no_route"}.
//
// The handlers are split by kind: list, record and creation in
// session_routes.cpp; messages, release and task output in
// session_messages.cpp; take-over, carry and agent switch in
// session_takeover.cpp; interrupt, approvals, task stop and queued-message
// cancel in session_steering.cpp; the live MCP change in
// session_mcp_change.cpp; the secrets family's two routes in
// secret_server_routes.cpp.
//
// A new session, a message and an agent's switch let the body's tree and
// its room in the host's budget go (ApiRequest::let_body_go) once all they
// take of it is read, before claude starts, its turn or the old one's end
// is waited for. A take-over and a carry keep only the members they read
// (ApiRequest::keep_body_members) before they wait on the session's lock
// or its run's end, and let those go once read; a change of a running
// session's MCP servers reads what it takes of the body, and lets it go,
// before it waits on anything. The routes that only check the steering
// screen let the body go once it is checked.
//
// Once the host's stop has closed the runs, a new session and a take-over
// are answered at once 503 "stopping" / "Pelorcast is stopping.": no run
// starts then (start_claude_run refuses one entered later).
//
// Thread safety: route_sessions_api runs on many request tasks at once; it
// keeps no state between requests beyond the context's tables.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "attachments/attachments.hpp"
#include "common/blocking.hpp"
#include "server/host_view.hpp"
#include "sessions/run_preparation.hpp"
#include "sessions/session_family.hpp"

namespace ax {

Task<Answer> route_sessions_api(std::shared_ptr<SessionsContext> context, ApiRequest& request);

// The members of a body that a run's start reads: first what
// read_run_request reads (the agent choice, or the body itself when it has
// no `agent`; the inline profile; the space), then the screen, the start
// options, and a take-over's mode and carry.
inline constexpr std::array<std::string_view, 18> kRunBodyMembers = {
    "agent",  "profile", "model", "effort", "permissionMode", "agentProfile", "agentSecret", "agentSpace",
    "device", "deviceName", "mcpSecrets", "browser", "connectors", "connectorNotes", "events", "secretSession",
    "mode", "carry"};
inline constexpr std::span<const std::string_view> kRunRequestMembers = std::span(kRunBodyMembers).first<8>();

// Waits for the run's next change, or `limit_ms`.
Task<void> wait_for_session_change(std::shared_ptr<SessionRun> run, std::uint64_t limit_ms);

// The Claude Code session id the run reports when its first turn starts
// (60 s at most), or 502 "start_failed" / 409 with the start's own code;
// 503 "stopping" / "Pelorcast is stopping." once the host's stop has
// closed a run whose turn has not started (within a second).
Task<std::expected<std::string, ApiError>> wait_for_turn_start(std::shared_ptr<SessionRun> run);

// The request's space (none: the person's own) from `agentSpace` or the
// query; never fails.
// The team's name and slug come from the context's team look-ups.
Task<std::optional<SpaceTeam>> resolve_session_space(const SessionsContext& context, const ApiRequest& request);

// The model part and the start options of a run from a request body.
Task<std::expected<RunRequest, ApiError>> read_run_request(const SessionsContext& context, const ApiRequest& request,
                                                           bool with_start_options);

// Stores the request's agent choice as its space's default.
Task<void> remember_agent_choice(const SessionsContext& context, const RunRequest& request);

Answer api_error_answer(const ApiError& error);

// The body's files saved under its `attachTo` owner (else "loose") in the
// data folder, and the content `claude` gets: `text` as a string when there
// are none, else the image blocks and one text block with a
// "- attached file: " line per other file. The writes run on the blocking
// pool.
Task<std::expected<Json, ApiError>> save_body_attachments(const SessionsContext& context, const Json& body,
                                                          std::string text, std::vector<Attachment> attachments);

// One {name, type, size, ref} per attachment, `ref` being its digest: what
// a queued message and the session's record keep of its files.
Json attachment_refs_json(const std::vector<Attachment>& attachments);

// The handlers of the other routes, in session_takeover.cpp and
// session_steering.cpp.
Task<Answer> take_over_session(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request);
Task<Answer> carry_session(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request);
Task<Answer> switch_session_agent(std::shared_ptr<SessionsContext> context, std::string id,
                                  ApiRequest& request);
Task<Answer> send_session_message(std::shared_ptr<SessionsContext> context, std::string id,
                                  ApiRequest& request);
Task<Answer> interrupt_session(std::shared_ptr<SessionRun> run);
// POST /api/secrets/headers and GET /api/secrets/mcp-needs; nullopt for
// every other request of the secrets family.
Task<std::optional<Answer>> route_secret_server_api(std::shared_ptr<SessionsContext> context,
                                                    const ApiRequest& request);
// POST /api/sessions/<id>/mcp: the running session's MCP servers changed
// while its claude runs.
Task<Answer> change_session_mcp(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request);
Answer release_session(const std::shared_ptr<SessionRun>& run);
Answer answer_session_approval(SessionRun& run, const std::string& approval_id, const Json& body);
Task<Answer> stop_session_task(std::shared_ptr<SessionRun> run, std::string task_id);
Task<Answer> cancel_session_queued(std::shared_ptr<SessionRun> run, std::string queued_id);
// Blocks.
Answer read_session_task_output(const SessionsContext& context, const std::string& id, const std::string& task_id,
                                const QueryMap& query);

}  // namespace ax
