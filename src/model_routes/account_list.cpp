/*
 * Builds the JSON that describes a space's Claude accounts by joining three sources: the account
 * profiles, a sign-in check of each and the e-mail domains of the space's team.
 * list_space_claude_accounts looks up the domains once, reads the profiles on a blocking thread
 * and then gathers one account_entry per profile. space_claude_account_status gives a similar
 * object for a single account whose domains the caller already has. Missing information becomes
 * null, an empty value or "signed out" in the result.
 */
#include "model_routes/account_list.hpp"

#include "accounts/claude_accounts.hpp"
#include "common/gather.hpp"
#include "models/run_profile.hpp"

namespace ax {

namespace {

Json domains_json(const DomainList& domains) { return domains ? Json(*domains) : Json(nullptr); }

// A mismatch needs a sign-in and a known domain list, so neither a signed-out account nor a team
// without domains is ever flagged.
bool is_mismatch(const AccountSignIn& s, const DomainList& domains) {
  return s.logged_in && domains && !email_domain_allowed(s.email, domains);
}

}  // namespace

Task<DomainList> team_claude_domains(const AccountListDeps& deps, std::optional<SpaceTeam> space) {
  if (!space || !deps.account_teams) co_return std::nullopt;
  auto teams = co_await deps.account_teams();
  if (!teams || !teams->is_array()) co_return std::nullopt;
  // The first team with the space's id decides: if it lists no domains the answer is none, and
  // later teams are not tried. Entries that are not objects or have no string id are passed over.
  for (const Json& team : *teams) {
    const Json* id = team.is_object() ? json_member(team, "id") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != space->id) continue;
    const Json* listed = json_member(team, "claudeDomains");
    if (listed == nullptr || !listed->is_array() || listed->empty()) co_return std::nullopt;
    std::vector<std::string> out;
    // A domain that is not a string is kept as its compact JSON text, so one odd element does not
    // drop the whole list.
    for (const Json& d : *listed) out.push_back(d.is_string() ? d.get<std::string>() : dump_compact(d));
    co_return out;
  }
  co_return std::nullopt;
}

Task<AccountSignIn> probe_claude_account(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account,
                                         std::optional<std::string> claude_path) {
  // With no program or no probe nothing is run; the account's own id, label and folder come back
  // with logged_in false.
  if (!claude_path || !probe) {
    co_return AccountSignIn{account.id, account.label, account.config_dir.value_or(""), {}, {}, false};
  }
  co_return co_await shared_sign_in_check(std::move(probe), std::move(claude_path), to_claude_profile(account));
}

// The arguments are taken by value because many of these tasks wait together in gather, after the
// loop that made them has ended.
Task<Json> account_entry(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account, DomainList domains,
                         std::optional<std::string> claude_path) {
  AccountSignIn s = co_await probe_claude_account(std::move(probe), account, std::move(claude_path));
  auto slot = identity_slot(account.id);
  const bool has_folder = account.config_dir && !account.config_dir->empty();
  auto link_job = [&]() -> Json {
    // The usual login, or an account without a folder, has nothing that could be linked, so
    // "linked" is null there, as distinct from a list of entries.
    if (!has_folder || slot == "usual") return nullptr;
    return linked_config_entries(*account.config_dir);
  };
  Json linked = co_await run_blocking(std::move(link_job));
  Json e = Json::object();
  e["linked"] = std::move(linked);
  e["id"] = account.id;
  e["label"] = account.label;
  e["slot"] = json_or_null(slot);
  e["configDir"] = has_folder ? Json(*account.config_dir) : Json(nullptr);
  e["signedIn"] = s.logged_in;
  e["account"] = json_or_null(s.email);
  e["subscription"] = json_or_null(s.subscription_type);
  e["expectedDomains"] = domains_json(domains);
  e["mismatch"] = is_mismatch(s, domains);
  e["removable"] = slot == "added";
  e["renamable"] = slot == "added";
  co_return e;
}

Task<SpaceAccountEntries> list_space_claude_accounts(const AccountListDeps& deps, std::optional<SpaceTeam> space,
                                                     std::optional<std::string> claude_path) {
  DomainList domains = co_await team_claude_domains(deps, space);
  auto job = [&] { return claude_account_profiles(space); };
  ListedAccounts accounts = co_await run_blocking(std::move(job));
  std::vector<Task<Json>> entries;
  // Each profile is moved into its task, while domains and claude_path are copied since every task
  // needs them. accounts.not_read is untouched by this and is read afterwards.
  for (auto& account : accounts.profiles)
    entries.push_back(account_entry(deps.probe, std::move(account), domains, claude_path));
  SpaceAccountEntries out;
  out.entries = co_await gather(std::move(entries));
  if (accounts.not_read) out.not_read = accounts.not_read->message;
  co_return out;
}

std::set<std::string> signed_in_ids(const std::vector<Json>& entries) {
  std::set<std::string> out;
  for (const Json& e : entries) {
    const Json& id = json_member_or_null(e, "id");
    // Only a JSON true counts, and an entry whose id is not a string is skipped.
    if (json_member_or_null(e, "signedIn") == true && id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

// When no program is found every account is reported signed out, so the set is empty.
Task<std::set<std::string>> signed_in_account_ids(const AccountListDeps& deps, std::optional<SpaceTeam> space) {
  auto found = co_await find_claude_command_cached(deps.probe, false);
  std::optional<std::string> program = found ? std::optional(found->path) : std::nullopt;
  co_return signed_in_ids((co_await list_space_claude_accounts(deps, std::move(space), std::move(program))).entries);
}

Task<Json> space_claude_account_status(std::shared_ptr<ClaudeProbeState> probe, ModelProfile account,
                                       std::optional<std::string> claude_path, DomainList domains,
                                       std::optional<SpaceTeam> space) {
  AccountSignIn s = co_await probe_claude_account(std::move(probe), account, std::move(claude_path));
  Json out = Json::object();
  out["id"] = account.id;
  out["label"] = account.label;
  // A missing folder is an empty string here, whereas account_entry gives null.
  out["configDir"] = account.config_dir.value_or("");
  out["signedIn"] = s.logged_in;
  out["account"] = json_or_null(s.email);
  out["subscription"] = json_or_null(s.subscription_type);
  out["space"] = space_or_personal(space);
  out["expectedDomains"] = domains_json(domains);
  out["mismatch"] = is_mismatch(s, domains);
  co_return out;
}

}  // namespace ax
