// Who is signed in, as the rest of the host asks it: the account provider
// slot of the shared state (`SharedState::account`) holds one
// `AccountProvider`, whose `snapshot` tells the signed-in person's user id
// and teams at the moment of the call. An empty slot, like an empty
// snapshot, means nobody is signed in.
//
// The host's start-up fills the slot with `team_account_provider` over its
// team-service account; `make_account_file_provider`, which reads the
// person as `account.json` and `teams.json` of the data folder hold them,
// stands in where there is no account (tests of single services).
//
// Thread safety: a provider may be asked from any thread at any time. A
// snapshot may read small files but never waits on the network: callers
// ask it from the blocking pool (it sits beside store reads there).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

struct AccountSnapshot {
  // The person's id on the team service; empty: nobody is signed in.
  std::string user_id;
  // The person's teams as the team service lists them: an array of objects
  // with at least a text `id` (and `name`, `slug`, ...). None while they
  // are not known (nobody signed in, or the list was never fetched).
  std::optional<Json> teams;

  bool signed_in() const { return !user_id.empty(); }
  // Signed in with a known team list.
  bool knows_teams() const { return signed_in() && teams && teams->is_array(); }
  // One of the known teams has this id.
  bool in_team(std::string_view team_id) const;
  // Signed in, the teams are known and none of them has this id: the
  // person has left (or was never in) that team.
  bool left_team(std::string_view team_id) const { return knows_teams() && !in_team(team_id); }
};

class AccountProvider {
 public:
  virtual ~AccountProvider() = default;
  virtual AccountSnapshot snapshot() const = 0;
};

// The person of `account.json` (a signed-in file's `user.id`) with the
// teams of `teams.json` ({"sub": user id, "teams": [...]} whose `sub` is
// that id, or a bare array). Both files are read at each call.
std::shared_ptr<AccountProvider> make_account_file_provider(std::filesystem::path data_dir);

// The person of the team-service account (account/team_account.hpp): the
// current ticket's teams when the ticket is theirs, else teams.json's. The
// account is held weakly; once it is gone nobody is signed in.
class Account;
std::shared_ptr<AccountProvider> team_account_provider(std::weak_ptr<Account> account);

// The snapshot of a provider; the empty snapshot for none.
AccountSnapshot account_snapshot_of(const std::shared_ptr<AccountProvider>& provider);

}  // namespace ax
