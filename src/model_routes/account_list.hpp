// The Claude accounts of one space on this computer as the accounts screen
// shows them: each account's sign-in (from `claude auth status`), the
// address it is signed in with, whether the space's team allows that
// address, and which of the usual login's entries its folder links.
//
// Nothing here fails: a team service that cannot be asked means no
// expected domains, a sign-in check that fails means signed out.
//
// Thread safety: coroutines without state of their own; the sign-in checks
// of one list run side by side and identical checks are shared by the
// probe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "claude/claude_probe.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "models/space_team.hpp"

namespace ax {

struct AccountListDeps {
  std::shared_ptr<ClaudeProbeState> probe;
  // The signed-in person's teams as the team service gives them (objects
  // with `id` and, when the team sets them, `claudeDomains`); empty or
  // giving nothing when unknown.
  std::function<Task<std::optional<Json>>()> account_teams;
};

using DomainList = std::optional<std::vector<std::string>>;

// The e-mail domains the space's team expects of its Claude accounts; none
// for the personal space, an unknown team or an empty list.
Task<DomainList> team_claude_domains(const AccountListDeps& deps, std::optional<SpaceTeam> space);

// One account's sign-in as `claude auth status` reports it (signed out
// without a program).
Task<AccountSignIn> probe_claude_account(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account,
                                         std::optional<std::string> claude_path);

// One entry: linked, id, label, slot, configDir, signedIn, account,
// subscription, expectedDomains, mismatch, removable, renamable.
Task<Json> account_entry(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account, DomainList domains,
                         std::optional<std::string> claude_path);

// The entries of the space's accounts (claude_account_profiles), in order;
// while the accounts' file does not read, those last read whole, and the
// read's sentence in `not_read`.
struct SpaceAccountEntries {
  std::vector<Json> entries;
  std::optional<std::string> not_read;
};
Task<SpaceAccountEntries> list_space_claude_accounts(const AccountListDeps& deps, std::optional<SpaceTeam> space,
                                                     std::optional<std::string> claude_path);

// The ids of the entries that are signed in.
std::set<std::string> signed_in_ids(const std::vector<Json>& entries);
// The ids of the space's accounts signed in on this computer, with the
// `claude` program the probe finds.
Task<std::set<std::string>> signed_in_account_ids(const AccountListDeps& deps, std::optional<SpaceTeam> space);

// The status of a space's own account: id, label, configDir, signedIn,
// account, subscription, space, expectedDomains, mismatch.
Task<Json> space_claude_account_status(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account,
                                       std::optional<std::string> claude_path, DomainList domains,
                                       std::optional<SpaceTeam> space);

}  // namespace ax
