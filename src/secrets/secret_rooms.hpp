// Secret rooms: the copy of one shared secret the team service keeps for a
// team or chosen people. The service never sees a secret in the clear: the
// head (name, description, domains, kind, owner's name) and the value are
// sealed records (sealed/sealed_record) under a 32-byte room key, and the
// room key reaches each member's devices as key envelopes sealed to each
// device's public key.
//
//   GET    /v1/secrets/<room>?device=<d>    the room as the person sees it
//   GET    /v1/secrets/<room>/head          the sealed head
//   GET    /v1/secrets/<room>/versions/<n>  a sealed value version
//   PUT    /v1/secrets/<room>               {team, teamName}: the room exists
//   PUT    /v1/secrets/<room>/head          X-Rev, X-Base, X-Gen; 409 {latest, rev}
//   PUT    /v1/secrets/<room>/versions/<n>  X-Base, X-Gen; 409 {latest, rev}
//   POST   /v1/secrets/<room>/keys          {gen, envelopes, fromPk}
//   POST   /v1/secrets/<room>/share         {members, everyone, gen, envelopes, fromPk}
//   DELETE /v1/secrets/<room>
//   GET    /v1/secrets?since=<ms>           {secrets: [{page: room}], now}
//
// Associated data: records "<label>\n<room>\n<n>" with the head and value
// labels, envelopes "vq-secret-key-v1 <room> <gen>". Room ids that come
// from answers or records go into a path only when they are 1 to 64
// characters of [A-Za-z0-9_-]; others are passed over.
//
// Every operation holds the vault lock only inside single record
// operations (on the blocking pool), never across a request or a members
// lookup.
//
// Thread safety: the operations may run on many tasks at once; passes are
// kept apart by the service's sync lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "common/team_service.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

inline constexpr std::string_view kRoomKeyLabel = "vq-secret-key-v1";
inline constexpr std::int64_t kPendingKeyRetryMs = 60000;

bool is_room_id(std::string_view text);

// The usable key of that generation in a record's `keys` (base64url of
// exactly 32 bytes), or none.
std::optional<Bytes> room_key_for_gen(const std::map<std::string, std::string>& keys, std::int64_t gen);
// "vq-secret-key-v1 <room> <gen>".
std::string room_key_context(std::string_view room, std::int64_t gen);
std::string room_head_associated_data(std::string_view room, std::int64_t rev);
std::string room_value_associated_data(std::string_view room, std::int64_t version);
// The sealed head and value of a record at revision `rev` / version `n`.
Result<Bytes> seal_room_head(const SecretRow& row, std::string_view room, std::int64_t gen, std::int64_t rev,
                             const std::optional<std::string>& owner_name);
Result<Bytes> seal_room_value(const SecretRow& row, std::string_view room, std::int64_t gen, std::int64_t version);
// Opens with the key of the generation the record names.
Result<Json> open_room_head(const SecretRow& row, std::string_view room, std::int64_t rev,
                            std::span<const std::uint8_t> sealed);
Result<Json> open_room_value(const SecretRow& row, std::string_view room, std::int64_t version,
                             std::span<const std::uint8_t> sealed);

// Appends to `envelopes` the key of `gen` sealed to each of `user`'s
// `devices` whose key decodes: {user, device, env}. A device the person
// (`me`) verified with another key gets none; "not_read" when the marks
// did not read, and nothing is appended. Blocks briefly (the verified
// keys).
Status seal_key_to_devices(const SecretsService& service, const std::string& me, const Bytes& key,
                           const std::string& room, std::int64_t gen, const std::string& user, const Json& devices,
                           Json& envelopes);

// One request to the team service with the person's token
// (team_service_request): "signed_out", or the unreachable sentence.
Task<Result<TeamServiceAnswer>> room_request(const SecretsService& service, std::string method, std::string path,
                                             HttpHeaders headers, TeamServiceBody body);
Task<Result<TeamServiceAnswer>> room_request(const SecretsService& service, std::string method, std::string path);
inline TeamServiceBody json_body(Json value) { return TeamServiceBody(std::in_place_type<Json>, std::move(value)); }
inline TeamServiceBody bytes_body(Bytes value) { return TeamServiceBody(std::in_place_type<Bytes>, std::move(value)); }

// The members of a team with their devices (GET /v1/teams/<t>/members):
// [{user, name, email, devices: [{id, name, pk}]}], [] on any failure.
Task<Json> fetch_team_members_with_devices(std::shared_ptr<SecretsService> service, std::string team);
using MembersLookup = std::function<Task<Json>(std::string team)>;

// Brings one room into the vault: lost access, new key envelopes, the head
// and value, and on the owner's computer the key hand-out to everybody who
// lacks the current key. Errors: the request's, or "The relay answered
// <status> for a shared secret.".
Task<Status> pull_room(std::shared_ptr<SecretsService> service, std::string room);

// Makes sure the room exists with the record's team. Errors: the
// request's, or "The relay did not take the shared secret (<status>).".
Task<Status> ensure_room(std::shared_ptr<SecretsService> service, SecretRow record);

// Uploads the record's head and value as the next revision and version,
// once more after a conflict. Errors: ensure_room's, "This secret's
// sharing key is not on this device yet.", "The relay did not take the
// shared secret's value (<head>, <value>)." or the request's.
Task<Status> push_room_value(std::shared_ptr<SecretsService> service, SecretRow record);

// Who a secret of mine is shared with, from the body {team, everyone,
// people, codes}: the answer for POST /api/secrets/<id>/share. The body
// and its room in the host's budget (`body_room`) go once what it says is
// read, before the relay is asked.
Task<Answer> share_secret(std::shared_ptr<SecretsService> service, std::string id, MembersLookup members, Json body,
                          TreeBudget::Lease body_room = {});
// POST /api/secrets/<id>/unshare {who}: "*" stops sharing, "team" takes
// the whole team off, another text one chosen person. The body and its
// room go once `who` is read.
Task<Answer> unshare_secret(std::shared_ptr<SecretsService> service, std::string id, MembersLookup members,
                            Json body, TreeBudget::Lease body_room = {});

// One room sync pass under the service's sync lock: signed out it only
// tidies; signed in its outcome becomes the last sync error.
Task<void> run_room_sync_pass(std::shared_ptr<SecretsService> service);
// The pass body: nothing, or the error text.
Task<std::optional<std::string>> room_sync_pass(std::shared_ptr<SecretsService> service);

// The "rooms.cursor" text as a number: an optional sign and digits only,
// else 0.
std::int64_t parse_room_cursor(const std::optional<std::string>& text);

}  // namespace ax
