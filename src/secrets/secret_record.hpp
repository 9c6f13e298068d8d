// The record the secret vault keeps for every secret: the person's own,
// copies shared with them through secret rooms, and team connections'
// credentials. Written with all 30 members in a fixed order; read strictly
// (a member of the wrong type fails; unknown members are skipped; missing
// ones take their defaults).
//
// Also the rules that other modules apply to records: the name rule, the
// domain rule and a record's spaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct TeamRef {
  std::string id;
  std::string name;
};

struct SecretRow {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> domains;
  std::string kind;  // "", "totp" or "connection"
  bool mine = false;
  std::string owner;
  std::optional<std::string> ownerName;
  std::string value;
  std::int64_t version = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::int64_t valueAt = 0;
  std::string byDevice;
  bool deleted = false;
  bool synced = false;
  std::optional<std::string> room;
  std::optional<TeamRef> team;
  std::int64_t gen = 0;
  std::map<std::string, std::string> keys;
  std::int64_t headRev = 0;
  std::int64_t roomVersion = 0;
  bool roomDirty = false;
  Json shared;  // null when not shared
  std::optional<std::string> sharedBy;
  std::optional<std::int64_t> sharedAt;
  Json replaceHint;  // null when none
  bool keysSynced = false;
  std::string holder;
  std::optional<std::vector<std::string>> spaces;  // nullopt: ["personal"]
};

// The members of the records in their written order, the one description
// the writer and the reader share (common/json_record.hpp).
constexpr auto json_members(std::type_identity<TeamRef>) {
  return std::tuple{json_field("id", &TeamRef::id).required(), json_field("name", &TeamRef::name).required()};
}
// A team is also kept as ["id", "name"].
constexpr bool json_reads_list(std::type_identity<TeamRef>) { return true; }
constexpr auto json_members(std::type_identity<SecretRow>) {
  using R = SecretRow;
  return std::tuple{json_field("id", &R::id),           json_field("name", &R::name),
                    json_field("description", &R::description), json_field("domains", &R::domains),
                    json_field("kind", &R::kind),       json_field("mine", &R::mine),
                    json_field("owner", &R::owner),     json_field("ownerName", &R::ownerName),
                    json_field("value", &R::value),     json_field("version", &R::version),
                    json_field("createdAt", &R::createdAt), json_field("updatedAt", &R::updatedAt),
                    json_field("valueAt", &R::valueAt), json_field("byDevice", &R::byDevice),
                    json_field("deleted", &R::deleted), json_field("synced", &R::synced),
                    json_field("room", &R::room),       json_field("team", &R::team),
                    json_field("gen", &R::gen),         json_field("keys", &R::keys),
                    json_field("headRev", &R::headRev), json_field("roomVersion", &R::roomVersion),
                    json_field("roomDirty", &R::roomDirty), json_field("shared", &R::shared),
                    json_field("sharedBy", &R::sharedBy), json_field("sharedAt", &R::sharedAt),
                    json_field("replaceHint", &R::replaceHint), json_field("keysSynced", &R::keysSynced),
                    json_field("holder", &R::holder),   json_field("spaces", &R::spaces)};
}

// A record of the secrets family read through its member table; the fault
// worded as the vault's readers word it, with `code`: "invalid type for
// field `version`", "missing field `id`", or `not_an_object`.
template <class R>
Result<R> read_secret_family_record(const Json& value, std::string_view code, std::string_view not_an_object) {
  auto read = read_json_record<R>(value);
  if (read) return std::move(*read);
  const JsonRecordFault& f = read.error();
  if (f.member.empty()) return fail(std::string(code), std::string(not_an_object));
  return fail(std::string(code),
              (f.missing ? "missing field `" : "invalid type for field `") + f.member + "`");
}

// Errors carry code "bad_record" and the reader's sentence
// ("invalid type for field `version`", "missing field `id`").
Result<SecretRow> read_secret_record_json(const Json& value);
Json secret_record_json(const SecretRow& row);

// ^[A-Za-z_][A-Za-z0-9_]{0,63}$
bool is_valid_secret_name(std::string_view name);

// The domains of a record from what a screen sent (null, a text split at
// commas, line feeds and spaces, or an array of texts); errors carry code
// "bad_domains" and the sentence for the person.
Result<std::vector<std::string>> normalize_secret_domains(const Json* value);

std::vector<std::string> secret_row_spaces(const SecretRow& row);

// A secret of mine that its room shares: in a room, and its `shared` names
// everyone (an object) or some people (a non-empty `members` array).
bool is_secret_shared(const SecretRow& row);

}  // namespace ax
