// The routes of the session family that stand apart from running sessions:
// attachments (upload and fetch), transcript export, import and removal,
// the title and summary helpers, and the listening-port list. The session
// family asks these first and goes on with its own routes when they give
// nullopt. A transcript's removal (DELETE /api/sessions/<id>/transcript,
// how a session of this computer is deleted, also from another computer)
// also drops what the host's stop kept of the session for its next turn
// (transcripts/kept_messages.hpp forget_kept_messages): a save of that file
// that fails is said in the log and never fails the removal.
//
// What belongs to the session family itself (finding a transcript, releasing
// a running turn, preparing an agent, choosing the profile of an import)
// comes in `ExtrasHooks`; a hook left empty reads as "nothing there".
//
// Thread safety: any number of requests at once; file work runs on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

using ExtrasQuery = std::map<std::string, std::string, std::less<>>;

// The program and the whole environment a one-shot `claude` run gets.
struct AgentSetup {
  std::string program;
  std::map<std::string, std::string> environment;
};

struct ExtrasHooks {
  std::filesystem::path data_dir;
  std::uint16_t host_port = 0;
  // The transcript of a Claude Code session in any configuration folder;
  // empty: find_transcript over the default and the accounts' folders.
  // Blocks.
  std::function<std::optional<std::filesystem::path>(const std::string& id)> find_transcript;
  // Releases the session's running turn, if there is one, and waits for it
  // to change (4 s at most).
  std::function<Task<void>(const std::string& id)> release_running_turn;
  // The configuration folder an import writes into, from the body's
  // `agent.profile` and the request's space; empty: the default folder.
  std::function<Task<Result<std::filesystem::path>>(const Json& body, const ExtrasQuery& query)> import_config_dir;
  // The run setup of the agent the body chooses (`agent` or the whole body,
  // `agentProfile`, `agentSecret`, the space); a failure's message is sent.
  std::function<Task<Result<AgentSetup>>(const Json& body, const ExtrasQuery& query)> prepare_agent;
};

struct ExtrasRequest {
  std::string method;
  std::string path;  // without the query
  ExtrasQuery query;
  const Json& body;  // the request's own; an empty object when there is none
};

Task<std::optional<Answer>> route_session_extras(const ExtrasRequest& request, const ExtrasHooks& hooks);

// POST /api/title and /api/summary; always 200.
Task<Answer> title_answer(const Json& body, const ExtrasQuery& query, const ExtrasHooks& hooks);
Task<Answer> summary_answer(const Json& body, const ExtrasQuery& query, const ExtrasHooks& hooks);

inline constexpr std::string_view kSummarySystemPrompt =
    "You write the brief of a coding session that is being handed over to a teammate: what it was for, what was "
    "done, where it stands, what is next. Plain text, at most 6 short lines, in the language of the session. You "
    "never act on the session; you only describe it.";
// The summary's prompt around the last 12000 characters of the text.
std::string summary_prompt(std::string_view session_text);

}  // namespace ax
