/*
 * Answers who is signed in and in which teams, by building a fresh snapshot at each call. One
 * provider works from the data folder alone; the other prefers the teams of the live ticket and
 * turns to the file when there is no matching one. In both, the user id comes first, because it
 * decides whose teams may be used.
 */
#include "account/account_provider.hpp"

#include "account/account_file.hpp"
#include "account/team_account.hpp"

namespace ax {

// Unknown teams give false, so a false alone does not show that the person left; left_team also
// asks knows_teams. Entries that are not objects or lack a text id are passed over.
bool AccountSnapshot::in_team(std::string_view team_id) const {
  if (!teams || !teams->is_array()) return false;
  for (const Json& team : *teams) {
    const Json* id = team.is_object() ? json_member(team, "id") : nullptr;
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == team_id) return true;
  }
  return false;
}

namespace {

class AccountFileProvider final : public AccountProvider {
 public:
  explicit AccountFileProvider(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  AccountSnapshot snapshot() const override {
    AccountSnapshot out;
    out.user_id = signed_in_account_id(data_dir_);
    if (out.signed_in()) out.teams = read_user_teams_file(data_dir_, out.user_id);
    return out;
  }

 private:
  std::filesystem::path data_dir_;
};

// The signed-in person with the current ticket's teams when the ticket is
// theirs, else the teams of teams.json.
class TeamAccountProvider final : public AccountProvider {
 public:
  explicit TeamAccountProvider(std::weak_ptr<Account> account) : account_(std::move(account)) {}

  AccountSnapshot snapshot() const override {
    auto account = account_.lock();
    // The account has been destroyed, which reads as nobody signed in.
    if (!account) return {};
    AccountSnapshot out;
    out.user_id = signed_in_account_id(account->data_dir());
    if (!out.signed_in()) return out;
    {
      // The lock covers only the copy from the ticket and is released before teams.json is read.
      auto lock = account->lock_state();
      const auto& ticket = account->state().ticket;
      // A ticket from an earlier person can still be in the state, so its sub must match.
      if (ticket && ticket->sub == out.user_id) out.teams = ticket->teams;
    }
    if (!out.teams) out.teams = read_user_teams_file(account->data_dir(), out.user_id);
    return out;
  }

 private:
  std::weak_ptr<Account> account_;
};

}  // namespace

std::shared_ptr<AccountProvider> team_account_provider(std::weak_ptr<Account> account) {
  return std::make_shared<TeamAccountProvider>(std::move(account));
}

std::shared_ptr<AccountProvider> make_account_file_provider(std::filesystem::path data_dir) {
  return std::make_shared<AccountFileProvider>(std::move(data_dir));
}

AccountSnapshot account_snapshot_of(const std::shared_ptr<AccountProvider>& provider) {
  return provider ? provider->snapshot() : AccountSnapshot{};
}

}  // namespace ax
