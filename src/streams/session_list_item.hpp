// The session list item: the one JSON object by which every screen shows a
// session of the cross-machine list. It is the stored session record with
// what a screen needs and cannot work out itself set on it: the machine's
// name and kind (kept once the machine is removed), the profile and model labels, when the session expires,
// who drives its run, whether its machine's host is reached, whether it
// belongs to a team the person left, its waits, its patch, its
// background-task counts; the record's `owner` and its field clock `clock`
// (the sync's own) are left out, so a session's own answer, its summary
// on its stream and its item in the list are one form.
//
// Thread safety: plain values; session_list_item blocks (store and
// models.json reads).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "account/account_provider.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "store/machine_rows.hpp"
#include "store/session_fields.hpp"

namespace ax {

class SessionStore;
class SessionHubs;

inline constexpr std::int64_t kPinnedExpiryMs = 7776000000;  // 90 days
inline constexpr std::int64_t kExpiryMs = 5184000000;        // 60 days

// What a whole list reads once instead of once per item: the machines and
// the model profiles met so far (none for one that is missing; a profile by
// its id and space), and the store's patch and task entries by session id.
// Made by read_for_session_list; used by one list at a time.
struct SessionListReads {
  std::map<std::string, std::optional<Machine>> machines;
  // By profile id, then the space's id, name and slug (none: personal).
  std::map<std::pair<std::string, std::optional<std::tuple<std::string, std::string, std::string>>>,
           std::optional<ModelProfile>>
      profiles;
  decltype(profiles)::iterator last_profile = profiles.end();  // the one found last
  std::map<std::string, bool> patches;  // whether the patch text is empty
  std::map<std::string, std::string> tasks;
};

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
  // Read once for the whole list; none: each item reads the store itself.
  std::shared_ptr<SessionListReads> reads;
};

// The patch and task entries of every session, for one list (blocks).
std::shared_ptr<SessionListReads> read_for_session_list(SessionStore& store);

// "opus" -> "Opus", "sonnet" -> "Sonnet", "haiku" -> "Haiku", "fable" ->
// "Fable"; any other name unchanged.
std::string model_display_name(const std::string& model);

// The item of the stored JSON (an empty object when it is not one).
Json session_list_item(const SessionListDeps& deps, const Json& stored);
// The same item as compact JSON text, appended: written from the session's
// listing text and where its members lie (store/session_fields.hpp
// ListedText) with what is worked out from `session` (its brief members
// are enough), else session_list_item of its record. Both give the same
// bytes.
void append_session_list_item(std::string& out, const SessionListDeps& deps, const Session& session,
                              const ListedText& listed);

}  // namespace ax
