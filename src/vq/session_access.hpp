// Who may do what with a session of the cross-machine list. A session that
// names an owner belongs to that person alone; a session of a team the
// person has left stays readable and can be deleted, but is no longer
// driven or changed.
//
// Thread safety: free functions; check_session_access and
// session_in_former_team read the store and the account provider, so they
// block (the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/account_provider.hpp"
#include "common/answer.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

enum class SessionAccess { read, remove, change };

struct SessionAccessRequest {
  std::string session_id;
  SessionAccess mode = SessionAccess::read;
};

// For a path under /api/vq/sessions/<id>: read for GET (any tail) and for
// POST of /details, /files/raw, /files/diff, /files/search, /files/status;
// remove for DELETE with no tail; change for everything else. None for
// any other path.
std::optional<SessionAccessRequest> session_access_of(std::string_view method, std::string_view path);

// "You're no longer in <team> (or <team> no longer gives you Pelorcast): ..."
std::string former_team_message(std::string_view team_name);

// The refusal, or none when the request may go on:
// 404 not_found for a session whose non-empty owner is not the signed-in
// person; 409 former_team for a change of a session of a team the person
// has left (signed in, teams known, the space not among them). A session
// that is not stored passes (its route answers for it).
std::optional<Answer> check_session_access(VqState& vq, const AccountSnapshot& account, std::string_view session_id,
                                           SessionAccess mode);

// The session has a space, and the person is signed in with known teams
// none of which is that space. Pure given the snapshot.
bool session_in_former_team(const AccountSnapshot& account, const Session& session);
// As above with the account provider's snapshot now (blocks).
bool session_in_former_team(const VqState& vq, const Session& session);

}  // namespace ax
