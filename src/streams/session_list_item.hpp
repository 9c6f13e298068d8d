// The session list item: the one JSON object by which every screen shows a
// session of the cross-machine list. It is the stored session record with
// what a screen needs and cannot work out itself set on it: the machine's
// name and kind, the profile and model labels, when the session expires,
// who drives its run, whether its machine's host is reached, whether it
// belongs to a team the person left, its waits, its patch, its
// background-task counts; the record's `owner` is left out.
//
// Thread safety: plain values; session_list_item blocks (store and
// models.json reads).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_provider.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"

namespace ax {

class SessionStore;
class SessionHubs;

inline constexpr std::int64_t kPinnedExpiryMs = 7776000000;  // 90 days
inline constexpr std::int64_t kExpiryMs = 5184000000;        // 60 days

struct SessionListDeps {
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SessionHubs> hubs;  // none: no session has a hub
  std::optional<ModelsStore> models;  // none: no profile is resolved
  // `models.json` as read once for a whole list; none: each item reads it.
  std::optional<ModelsFile> models_file;
  // The signed-in person and teams: a session of a team left is `former`.
  AccountSnapshot account;
  // What the event service link knows of a session's waits; none: nothing.
  std::shared_ptr<const std::function<std::optional<Json>(const std::string& session_id)>> waits;
};

// "opus" -> "Opus", "sonnet" -> "Sonnet", "haiku" -> "Haiku", "fable" ->
// "Fable"; any other name unchanged.
std::string model_display_name(const std::string& model);

// The item of the stored JSON (an empty object when it is not one).
Json session_list_item(const SessionListDeps& deps, const Json& stored);

}  // namespace ax
