// Which design system each space's new pages use, and why: the personal
// space's choice (made by the person, carried to their other devices as a
// "pagedesign" record), a team space's design system (its admins' default
// in Vellichord, learned by listing the space's designs), the notice of a
// space's last fall-back to the built-in design system, and the space's
// design list with each design's guide read.
//
// Records, in the pages store's kv table, each a JSON object:
//   "ds.setting.personal"  {"kind": "builtin"|"vellichord", "at", ["design", "name"]}
//   "ds.team.<team>"       {"design": id or null, "name": text or null, "at"}
//   "ds.notice.<space>"    {"text", "design", "at"}
// Kits are "ds.kit.<design>" (design_kit.hpp). The empty space text names
// the personal space and is written "personal" in every key.
//
// Thread safety: the plain functions block on the store (call them from
// the blocking pool); the design list is a coroutine that does so itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "page_ds/vellichord_client.hpp"
#include "page_store/page_store.hpp"

namespace ax {

// "personal" for the empty text and "personal", else the text.
std::string design_space(std::string_view space);
bool is_personal_design_space(std::string_view space);

// The stored choice of a space: the personal record as stored (else
// {"kind":"builtin"}); a team's {"kind":"vellichord","design","name",
// "team":true} from its team record, else {"kind":"builtin","team":true}.
Json space_design_setting(PageStore& store, std::string_view space);
// The team record, {} when missing or unreadable.
Json read_team_design_record(PageStore& store, std::string_view space);
std::optional<Json> read_design_notice(PageStore& store, std::string_view space);
// Stores the notice record, or deletes it (nullopt).
void set_design_notice(PageStore& store, std::string_view space, const std::optional<Json>& record);

// The space's designs, each {"id","name","space","team","latestVersion",
// "updatedAt","read","kitVersion","problem","default"}, from the 30-second
// cache unless `fresh`; a team space's record is rewritten from every list
// the service answers. A failing list call fails the list.
Task<DesignResult<Json>> list_space_designs(std::shared_ptr<VellichordLink> link, std::string space, bool fresh);

// What the screens show of a space's design system: {"space","kind",
// "team","setBy","design","name","version","vellichordSpace","fetchedAt",
// "checkedAt","notice"}.
Json space_design_answer(PageStore& store, std::string_view space);

// A "pagedesign" record from another device: replaces the personal choice
// only when its "at" is newer and its kind is known (a "vellichord" one
// needs its "design"); anything else is ignored.
void apply_page_design_sync(PageStore& store, const Json& record);

}  // namespace ax
