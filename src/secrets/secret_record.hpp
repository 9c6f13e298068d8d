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

}  // namespace ax
