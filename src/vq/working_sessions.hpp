// The sessions that were working when the host stopped for an update,
// remembered in `resume.json` in the data folder until the next start
// resumes them: one record (`Working`) that the stop writes and the start
// reads, inside `Remembered` {version, at, sessions}.
//
// Reading is strict: every key of both records is required with its own
// type, a key given twice or one element that does not read refuses the
// whole list (the file is then of no use at all); other keys are ignored.
//
// Thread safety: plain functions over values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct Working {
  std::string id;
  std::string claude_session_id;
  std::string title;
  bool mid_turn = false;
  std::vector<std::string> tasks;  // the running background tasks' descriptions
  std::string permission_mode;
  std::string device;  // who drove the run; may be empty
  std::string device_name;
  friend bool operator==(const Working&, const Working&) = default;
};
constexpr auto json_members(std::type_identity<Working>) {
  using W = Working;
  return std::tuple{json_field("id", &W::id).required(),
                    json_field("claudeSessionId", &W::claude_session_id).required(),
                    json_field("title", &W::title).required(),
                    json_field("midTurn", &W::mid_turn).required(),
                    json_field("tasks", &W::tasks).required(),
                    json_field("permissionMode", &W::permission_mode).required(),
                    json_field("device", &W::device).required(),
                    json_field("deviceName", &W::device_name).required()};
}

// The note a working session of this computer gets when the host ended
// under it (a plain quit, or a host that ended without its stop): its turn
// interrupted, its background tasks stopped, or both.
std::string quit_note_text(bool mid_turn, bool had_tasks);

// A JSON list of Working records; anything else, or one element that does
// not read, is refused.
Result<std::vector<Working>> read_working_list_json(const Json& value);
// The list as a member of `Remembered`.
std::optional<std::string_view> read_working_list_member(const Json& value, std::vector<Working>& out);

struct Remembered {
  std::string version;  // the version being installed
  std::int64_t at = 0;  // when the host stopped, ms since the epoch
  std::vector<Working> sessions;
  friend bool operator==(const Remembered&, const Remembered&) = default;
};
constexpr auto json_members(std::type_identity<Remembered>) {
  using R = Remembered;
  return std::tuple{json_field("version", &R::version).required(), json_field("at", &R::at).required(),
                    json_field("sessions", &R::sessions).required().read_with(read_working_list_member)};
}

// <data folder>/resume.json
std::filesystem::path resume_file_path(const std::filesystem::path& data_dir);

// The file's text: duplicate keys refused, all three keys required.
Result<Remembered> read_remembered_json(std::string_view text);
// Two-space indented, keys in their order.
std::string write_remembered_json(const Remembered& remembered);

}  // namespace ax
