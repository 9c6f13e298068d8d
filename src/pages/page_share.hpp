// Sharing a page: who it is shared with (named people, each with a role,
// and optionally everyone in one team), the small rules behind a change
// (share entries, member sets, whether the page needs a new key
// generation, who must receive the page key), the change itself at the
// team service with the page key sealed to the devices that need it, and
// the people a page can be shared with.
//
// The team service holds the sharing and refuses a change that races with
// another ("rotate"); nothing here takes a lock across the operation. A
// device whose key the person verified as another one gets no page key.
//
// Failures are answers (status and JSON body); nothing here throws.
//
// Thread safety: the pure functions are free of state; set_page_key_gen
// blocks on the store; the coroutines do their store work on the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/team_service.hpp"
#include "page_store/page_records.hpp"
#include "pages/page_views.hpp"

namespace ax {

class PagesService;

using MemberSet = std::set<std::string>;

// One entry {"user","name","email","role"} per element with a non-empty
// "user" text, in order; "role" is "view" only for exactly "view".
Json page_share_entries(const Json& people);
MemberSet page_member_user_set(const Json& entries);
// None when `members` is not an array (the page keeps no member list).
std::optional<MemberSet> stored_member_user_set(const Json* members);
// True when some member of `a` is not in `b`.
bool any_user_missing(const MemberSet& a, const MemberSet& b);
// Everyone of `now` when `all`; else those of `now` not in `before`.
std::vector<std::string> page_key_recipients(const MemberSet& now, const MemberSet& before, bool all);
// Sets the page's generation and marks its head for upload (removed rows
// too); none when there is no such row. Blocks.
std::optional<Page> set_page_key_gen(PageStore& store, std::string_view page, std::int64_t gen);

// Changes who the page is shared with (`people` as requested, `everyone`
// null or {"team","role"}): 200 with a null body once the team service took
// it (the caller answers with the page's details); 404 not_found, 403
// forbidden, 401 signed_out, 502 relay, 409 not_synced, or the service's
// refusal ("rotate" with its own sentence).
Task<PageAnswer> share_page(std::shared_ptr<PagesService> pages, std::string page_id, Json people, Json everyone);

// The members and whole-team sharing that remain once `who` ("*" for
// everyone, "team" for the whole team, else a user or a team id) stops
// sharing the page: {"people": [...], "everyone": ...}.
Json sharing_without(const Json& shared, std::string_view who);

// A team's members as the team service lists them (GET
// /v1/teams/<team>/members): the "members" array of a 200, else none (also
// for a team id that may not go into a path).
Task<std::optional<Json>> team_service_members(TeamAccessToken access, std::string team);

// The devices of `user` in the directory, each {"id","name","platform",
// "code","verified","changed"} (null where missing); [] when none.
Json user_devices_json(const Json& directory, std::string_view user);

// GET /recipients: the teams the page can be shared in (the page's space,
// else all the person's teams), each with its people who use the product
// and their devices, sorted by name; the page's current sharing and
// access. 404 not_found for no live page.
Task<PageAnswer> list_page_share_people(std::shared_ptr<PagesService> pages, std::string page_id);

}  // namespace ax
