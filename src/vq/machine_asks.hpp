// Answering a machine session's asks. A session that runs on another
// machine uses host tools whose services live on this computer (pages,
// connections and their tokens, AWS credentials, event waits, secrets, the
// person's screens and sessions); the machine's host sends each such call
// back on the session's stream as {"t":"ask","id","op","args"} and this
// host answers {"t":"answer","id","result"[,"error"]} on the same link.
//
// Operations of a service run as detached tasks that send their own answer
// when the service's call finishes (so answers may come in another order
// than the asks; their ids tie them together); the rest are answered at
// once. The services start at their own pace and are reached through
// `AskServices` on the cross-machine service: an empty one answers its
// "starting" sentence, except tokens and AWS credentials, which send
// nothing (another host following the session may answer). Asks about a
// machine another device keeps are that device's to answer.
//
// Thread safety: called on the stream reader, one ask at a time; store
// work on the pool; each task sends through the hub's link, which drops
// what comes after it closed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class SessionHub;
class VqState;

// One service call of an ask: its result object, or the failure's text.
using AskCall = std::function<Task<std::expected<Json, std::string>>(Session session, std::string op, Json args)>;
// A token or credentials: the value, or nothing (no answer is sent).
using AskValue = std::function<Task<std::optional<Json>>(Session session, std::string op, Json args)>;

struct AskServices {
  AskCall pages;             // "page_..."
  AskCall events;            // "event_..."
  AskCall secrets;           // "secret_..."
  AskCall connection_calls;  // "connection_check", "connection_log"
  // "connector_token": for the makers' products ("vlch", "otrn") the
  // session's space id ("personal" for none) rides in args.space.
  AskValue product_token;
  AskValue connection_token;
  AskValue aws_credentials;  // "aws_credentials"
  // The port forwards this host holds for a machine.
  std::function<Json(const std::string& machine_id)> port_forwards;
};

// The service sentences while a service is not there yet.
inline constexpr std::string_view kPagesStarting = "Pages are starting: try again in a moment.";
inline constexpr std::string_view kEventsStarting = "Events are starting: try again in a moment.";
inline constexpr std::string_view kSecretsStarting = "Secrets are starting: try again in a moment.";
inline constexpr std::string_view kConnectionsStarting = "Connections are starting: try again in a moment.";

// The session as this host keeps it when it runs on this computer, whose
// asks this host answers: none for a session this host does not have or
// one on another machine. Blocks (the store).
std::optional<Session> session_asked_here(VqState& vq, const std::string& session_id);

// Answers (or starts the task that answers) one ask of the session.
Task<void> answer_machine_session_ask(std::shared_ptr<VqState> vq, std::shared_ptr<SessionHub> hub, Session session,
                                      Json ask);

// The session of a caller's scope: same space (both none counts as the
// same) and same owner (none counts as empty).
bool same_space_and_owner(const Session& caller, const Session& session);
// The sessions of the list in the caller's scope (and, with `ids`, in it).
std::vector<Session> sessions_like_caller(std::vector<Session> sessions, const Session& caller,
                                          const std::optional<std::set<std::string>>& ids);
// {id, title[, thisSession], machine, folder, status, lastActivity,
// summary} of the first `limit` sessions. Blocks (machine names).
Json session_summaries(VqState& vq, const std::vector<Session>& sessions, std::size_t limit,
                       const std::string& caller_id);
// The entries whose `meta` is absent or not truthy.
std::vector<Json> drop_meta_entries(std::vector<Json> entries);
// The entries as plain transcript text of at most `limit` characters.
std::string render_entries_as_transcript(const std::vector<Json>& entries, std::size_t limit);

}  // namespace ax
