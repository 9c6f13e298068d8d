// Which secrets a session may use, and the usage log every use writes.
//
// A session never reads the vault: what puts a secret to work for it (the
// secret calls, the headers of MCP servers that name secrets) asks here
// which secret a name means in the session's space, gets the sentence that
// says why not when there is none, and writes one usage row for each use,
// allowed or refused. The usage log lives in the vault beside the secrets,
// oldest first, at most 200 rows per secret; a use of one of the person's
// own secrets also sets its "uses.dirty.<id>" mark in the same save, so
// the person's other computers hear of it.
//
// Visible secrets are those of whoever is signed in now: own ones whose
// owner is empty or that person, and copies shared with that person.
//
// Thread safety: free functions; those taking the service read and change
// the vault under its lock and may read small files (who is signed in):
// call them from the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "secrets/secret_record.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

// The running session a secret is used for.
struct SecretSession {
  std::string id;
  std::string title;
  // The session's team space; none: a personal session.
  struct Space {
    std::string id;
    std::string name;
  };
  std::optional<Space> space;
  // The user object of the person who handed the session over, or null.
  Json handed_over_by;
};

// "personal" or the space's id; "Personal" or the space's name.
std::string session_space_key(const SecretSession& session);
std::string session_space_name(const SecretSession& session);

CurrentUser read_current_user(const SecretsService& service);

bool is_secret_visible(const SecretRow& row, std::string_view me);
// The visible records that are not deleted, in vault order (copies).
std::vector<SecretRow> list_visible_secrets(const SecretsService& service);
std::vector<SecretRow> list_visible_secrets(const std::vector<SecretRow>& rows, std::string_view me);
std::optional<SecretRow> find_visible_secret(const SecretsService& service, std::string_view id);

// The secrets of `visible` the session may use: one per name (a secret of
// mine beats a shared one, the first of mine wins, the last shared one),
// mine first, then by name lower-cased.
std::vector<SecretRow> list_usable_secrets(const std::vector<SecretRow>& visible, const SecretSession& session);
// The usable secret called exactly `name`, or the sentence saying why the
// session has none.
std::expected<SecretRow, std::string> find_usable_secret(const std::vector<SecretRow>& visible,
                                                         const SecretSession& session, std::string_view name);

// The `names` of a call's arguments (texts only, in order, repeats kept);
// "Name the secrets to use." or "“<name>” is not a secret name.".
std::expected<std::vector<std::string>, std::string> read_secret_names(const Json* arguments);

// Appends one usage row (texts cut to their limits), keeps at most 200 rows
// of that secret (its oldest go) and marks the secret's uses for the team
// sync when it is mine, all in one save; then asks for a sync pass after
// 1500 ms for a secret of mine, or starts telling the owner of a shared
// one (secrets/room_usage). A failed save is not reported: the row is
// written by the next save that succeeds or is lost with a vault that may
// not save.
void record_secret_use(SecretsService& service, const SecretRow& secret, const SecretSession& session,
                       std::string_view tool, std::string_view detail, bool ok, std::optional<std::string_view> why);
// A refused use for each name that has a usable or at least visible
// secret; names of no visible secret are skipped.
void record_refused_uses(SecretsService& service, const std::vector<SecretRow>& visible, const SecretSession& session,
                         const std::vector<std::string>& names, std::string_view tool, std::string_view detail,
                         std::string_view why);

// The usage rows of one secret in stored order (oldest first).
std::vector<UseRow> secret_use_rows(const SecretsService& service, std::string_view secret_id);

}  // namespace ax
