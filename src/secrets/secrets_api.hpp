// The `/api/secrets` routes on the secrets service: list, add, change,
// replace the value, delete and the usage log of the person's secrets, and
// the operations behind them that other parts call.
//
// A secret's value never leaves the host through these routes: every answer
// shows a secret through `secret_answer_json`, which has no value. A value
// typed on another screen (a request carrying `x-pelorcast-device`) must
// come sealed to this computer's key.
//
// Each write copies what it checks out of the vault, validates outside the
// lock, then changes one record and saves the vault under the lock before
// it answers, and asks for a sync pass at once.
//
// Thread safety: any number of requests at once. The operations block
// (vault saves, who is signed in): `route_secrets_api` runs them on the
// blocking pool; call the others from there.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "secrets/secret_record.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

struct SecretsRequest {
  std::string method;
  std::string path;  // without the query
  Json body;
  // The x-pelorcast-device header of a relayed request (visible ASCII and
  // tabs; the empty text for a header with other bytes); none for a request
  // made on this computer.
  std::optional<std::string> device;
  // The room the body's tree holds in the host's budget: a route lets the
  // two go (let_body_go) once it has taken what it needs of the body,
  // before it waits on another party; else they go with the request.
  TreeBudget::Lease body_room = {};
  void let_body_go() { let_tree_go(body, body_room); }
};

// Every route but the two of the MCP servers (answered before the vault
// loads, elsewhere); a path that matches no route answers 404 not_found.
Task<Answer> route_secrets_api(std::shared_ptr<SecretsService> service, SecretsRequest request);

// What a family answers while the service is not in its slot yet.
Answer secrets_starting_answer();

// One secret as screens see it, without its value.
Json secret_answer_json(const SecretsService& service, const SecretRow& row, bool signed_in);
Json answer_secret_list(const SecretsService& service);

Answer add_secret(SecretsService& service, const Json& body, bool local);
Answer change_secret(SecretsService& service, const std::string& id, const Json& body);
Answer replace_secret_value(SecretsService& service, const std::string& id, bool local, const Json& body);
Answer delete_secret(SecretsService& service, const std::string& id);
Answer answer_secret_usage_log(const SecretsService& service, const std::string& id);
// A team connection's credential (kind "connection", never listed), sent
// only to `domains`; the vault saved, no sync asked for.
std::expected<SecretRow, ApiError> add_connection_secret(SecretsService& service, const std::string& name,
                                                         const Json& body, bool local,
                                                         std::optional<std::vector<std::string>> spaces,
                                                         std::vector<std::string> domains = {});

// The first visible secret of mine named `name` (ASCII case ignored),
// skipping the one with `except_id`.
std::optional<SecretRow> find_own_secret_by_name(const std::vector<SecretRow>& visible, std::string_view name,
                                                 std::string_view except_id = {});
// The `exists` sentence: where the secret of that name is usable (team
// names from the person's teams) and the hint for the `requested` spaces.
std::string word_name_clash_message(const SecretsService& service, const SecretRow& existing,
                                    const std::vector<std::string>& requested);
// The spaces a screen sent (an array of "personal" and space ids), trimmed,
// each once; or the sentence for the person.
std::expected<std::vector<std::string>, std::string> check_secret_spaces(const Json& value);

// The value of a request body: `sealed` to this computer's key (with
// `from`), or a plain `value` only from this computer; at most 16 KB, no
// NUL. 400 bad_value or seal_it with the sentence.
std::expected<std::string, ApiError> take_secret_value(const SecretsService& service, const Json& body, bool local);
// A vault save that did not take: 500 "not_saved" with "<what> could not be
// saved: <reason>." when the disk refused it (as every store answers), else
// 500 with the vault's own code and sentence ("vault_read_only", ...).
ApiError vault_refusal(std::string_view what, const Error& e);

// For kind "totp" the TOTP reader's sentence when the value is no seed.
std::optional<std::string> check_totp_seed_value(std::string_view kind, std::string_view value);

}  // namespace ax
