// Whom a secret of mine can be shared with: GET
// /api/secrets/<id>/recipients. Each of the person's teams (only the
// secret's own while it is shared there) with the teammates who use
// Pelorcast, by name, and the devices a secret can be sealed to, beside the
// secret's current audience and the secret itself.
//
// The teammates come from the team service's directory (members whose
// `products` hold "pelorcast", never the person asking); when the
// directory cannot be had, from the relay's members list as it stands.
// Their devices come from the relay's members list, each with its safety
// code and whether the person verified its key (`changed`: verified with
// another key).
//
// Thread safety: any number at once; each look-up is a request of its own,
// the vault is read under its lock for one step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

struct ShareOptionsInputs {
  // The person's teams ({id, name}); [] when they cannot be had.
  Json teams = Json::array();
  // The members of a team with their devices; [] on failure.
  MembersLookup members;
  // The team directory's members of a team; none on failure.
  std::function<Task<std::optional<Json>>(std::string team)> directory;
};

// 200 {teams, team, members, everyone, people, teamPeople, secret}; 404
// not_found for a secret the person does not have; 403 forbidden "Only its
// owner shares a secret." for a copy shared with them; 500 not_read when
// the verified keys did not read.
Task<Answer> secret_share_options(std::shared_ptr<SecretsService> service, std::string id, ShareOptionsInputs inputs);

// The members a members lookup gave with each device's `code` (its key's
// safety code) and, for the person `me`, `verified` (the key they verified)
// and `changed` (they verified another key), where the device lacks them.
// "not_read" when the verified keys did not read. Blocks briefly (the
// verified keys).
Result<Json> mark_member_devices(const SecretsService& service, const std::string& me, Json members);

}  // namespace ax
