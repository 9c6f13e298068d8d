/*
 * Sorts a request on a session into read, remove or change by its method and path, then refuses it
 * if the stored session is another person's or if it would change a session of a team the account
 * has left. The sorting uses only its arguments, while the check reads the session row.
 */
#include "vq/session_access.hpp"

#include <fmt/format.h>

#include "server/answers.hpp"
#include "store/session_rows.hpp"
#include "vq/vq_state.hpp"

namespace ax {

std::optional<SessionAccessRequest> session_access_of(std::string_view method, std::string_view path) {
  auto groups = match_route_pattern(R"(^/api/vq/sessions/([0-9a-f-]{36})(/.*)?$)", path);
  if (!groups) return std::nullopt;
  // Starts from change, so any method or tail not named below falls under the strictest rule:
  // DELETE with the tail "/files/raw" stays a change.
  SessionAccessRequest out{std::move((*groups)[0]), SessionAccess::change};
  const std::string& tail = (*groups)[1];
  if (method == "GET") {
    out.mode = SessionAccess::read;
  } else if (method == "POST" && (tail == "/details" || tail == "/files/raw" || tail == "/files/diff" ||
                                  tail == "/files/search" || tail == "/files/status")) {
    out.mode = SessionAccess::read;
  } else if (method == "DELETE" && tail.empty()) {
    out.mode = SessionAccess::remove;
  }
  return out;
}

std::string former_team_message(std::string_view team_name) {
  return fmt::format(
      "You're no longer in {0} (or {0} no longer gives you Pelorcast): this session is read-only. Read it, or "
      "delete it when you no longer need it.",
      team_name);
}

bool session_in_former_team(const AccountSnapshot& account, const Session& session) {
  return session.space.has_value() && account.left_team(session.space->id);
}

bool session_in_former_team(const VqState& vq, const Session& session) {
  if (!session.space) return false;
  return session_in_former_team(vq.read_account_snapshot(), session);
}

std::optional<Answer> check_session_access(VqState& vq, const AccountSnapshot& account, std::string_view session_id,
                                           SessionAccess mode) {
  auto session = get_session(vq.store(), session_id);
  if (!session) return std::nullopt;
  // Tested before the team, so another person's session answers 404 and not a 409 whose message
  // would name its team.
  if (session->owner && !session->owner->empty() && *session->owner != account.user_id)
    return json_error_answer(404, "not_found");
  if (mode == SessionAccess::change && session_in_former_team(account, *session))
    return json_error_message_answer(409, "former_team", former_team_message(session->space->name));
  return std::nullopt;
}

}  // namespace ax
