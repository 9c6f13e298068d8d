// The signed-in person's teammates and their devices' keys, as the screens
// show them in the dialog where two people compare safety codes.
//
// Teams come from the account (`TeamLookups`: the current ticket's, else
// the cached team list). Members and their devices come from the relay's
// team route (GET <relay>/v1/teams/<team>/members with the person's account
// token, 20 s). Each device with a base64url key gets its safety code
// (`code`, the key's fingerprint in groups of four digits); a device with an
// id also gets `verified`, `changed` and `verifiedAt` from
// verified-keys.json, read afresh for every device, and its key is
// remembered in `ShareState::seen_device_keys` as the key last shown, the
// only one the verification route will mark.
//
// verified-keys.json: {person: {teammate: {device: {"pk","code","name","at"}}}};
// its writer (the verification route) changes it under lock_state_file of
// its path. A missing or damaged file counts as empty.
//
// Thread safety: the operations may run on many requests at once. The
// ShareState lock guards the seen keys only and is held for one insertion
// or look-up, never across a network wait or a file read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "server/request_space.hpp"
#include "share/share_answers.hpp"

namespace ax {

// One per run of the host, made at start-up; nothing of it is saved.
class ShareState {
 public:
  explicit ShareState(std::filesystem::path verified_keys_path) : verified_keys_path(std::move(verified_keys_path)) {}

  const std::filesystem::path verified_keys_path;

  // (person, teammate, device) -> the key text as the relay gave it.
  using SeenKey = std::tuple<std::string, std::string, std::string>;
  void remember_device_key(const SeenKey& key, const std::string& pk);
  std::optional<std::string> seen_device_key(const SeenKey& key) const;

 private:
  mutable std::mutex mu_;
  std::map<SeenKey, std::string> seen_device_keys_;
};

// The signed-in person as the share operations need them.
struct SharePerson {
  std::string user;   // their id on the team service
  std::string token;  // the account token the relay takes
};
// nullopt: nobody is signed in; the error text: the account cannot be read.
using SharePersonResult = std::expected<std::optional<SharePerson>, std::string>;

struct ShareDeps {
  std::shared_ptr<ShareState> state;
  std::function<Task<SharePersonResult>()> person;
  TeamLookups teams;
  // The host id of this computer's stored relay registration; none (or
  // empty) when it was never registered.
  std::function<std::optional<std::string>()> relay_host_id;
  std::function<std::string()> relay_base;  // without a trailing "/"
};

template <class T>
using ShareResult = std::expected<T, ShareError>;

// 401 "signed_out" "Sign in first."; 502 "account" with the account's text.
Task<ShareResult<std::string>> signed_in_user_id(const ShareDeps& deps);
// The account's teams in their order; [] when nobody is signed in.
Task<ShareResult<Json>> list_account_teams(const ShareDeps& deps);
// The team's members other than the person, each {"user","name","email",
// "devices"}. `team` is 1 to 64 characters of [A-Za-z0-9_-]. 500
// "not_read" when verified-keys.json did not read.
Task<ShareResult<Json>> list_team_members(const ShareDeps& deps, std::string team);

// The person's mark of a teammate's device in verified-keys.json: the
// object {"pk","code","name","at"}, or none (also for a damaged file);
// "not_read" when the read did not finish. Blocks.
Result<std::optional<Json>> find_verified_key(const std::filesystem::path& path, const std::string& person,
                                              const std::string& teammate, const std::string& device);

// Marks a teammate's device verified by the person: the device must have been
// listed to them (its key last shown) and `code` (trimmed) must be that key's
// twelve digits. The mark {"pk","code","name","at"} replaces any earlier one.
// Answers {"verified": true, "verifiedAt": at}; 409 "unknown_device" or
// "key_changed"; 500 "internal" when the file cannot be written. A file
// that is there but does not read is moved aside as
// verified-keys.unreadable-<ms>.json before the mark starts a new one (500
// when it cannot be moved). Blocks: reads, changes and writes
// verified-keys.json under its state-file lock.
ShareResult<Json> mark_verified_key(ShareState& share, const std::string& person, const std::string& teammate,
                                    const std::string& device, std::string_view code, const std::string& name);
// Forgets the person's mark of a device: true when there was one (the file
// is then written back; 500 "internal" when that fails), false when there
// was none (the file is left as it is). Blocks, as mark_verified_key.
ShareResult<bool> forget_verified_key(const ShareState& share, const std::string& person, const std::string& teammate,
                                      const std::string& device);

}  // namespace ax
