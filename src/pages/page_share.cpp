/*
 * Changes and reports who a page is shared with, keeping the stored page in step with the team
 * service. share_page uploads a page the service lacks, pulls the service's current sharing,
 * compares old and new member sets to decide on a new key generation, seals the key and posts the
 * change; it then pulls again so the stored row shows what the service holds. The order matters,
 * since the comparison is only as good as the row just pulled. list_page_share_people joins
 * members and device directories for each eligible team with the stored sharing. Store reads and
 * sealing go through run_blocking, while requests are awaited between them.
 */
#include "pages/page_share.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/team_service.hpp"
#include "common/text.hpp"
#include "pages/page_sync.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

PageAnswer error_answer(int status, std::string_view code) { return PageAnswer{status, Json{{"error", code}}}; }

PageAnswer error_answer(int status, std::string_view code, std::string_view message) {
  return PageAnswer{status, Json{{"error", code}, {"message", message}}};
}

// A missing member and a value that is not an object both give JSON null, so callers can copy
// fields from loosely shaped input without checking it first.
Json member_or_null(const Json& object, std::string_view name) {
  const Json* v = object.is_object() ? json_member(object, name) : nullptr;
  return v ? *v : Json(nullptr);
}

// Lets callers loop without a check: null, a missing member and a member of another type all give
// an empty array.
Json array_or_empty(const Json& object, std::string_view name) {
  const Json* v = object.is_object() ? json_member(object, name) : nullptr;
  return v && v->is_array() ? *v : Json::array();
}

// The team of a whole-team sharing; none for null, no object or no team.
std::optional<std::string> team_of(const Json& everyone) {
  std::string team = json_string_field(everyone, "team");
  if (team.empty()) return std::nullopt;
  return team;
}

// A generation below 1 counts as 1, so a row still at 0 and a row at 1 refer to the same key.
std::int64_t current_gen(std::int64_t gen) { return std::max<std::int64_t>(gen, 1); }

// An absent members function, no answer and an answer that is not an array all end as an empty
// list. share_page can therefore go on without the list; the people it would have named get no
// envelope in that request.
Task<Json> team_members(const PagesService& pages, const std::string& team) {
  if (!pages.deps().team.members) co_return Json::array();
  std::optional<Json> members = co_await pages.deps().team.members(team);
  co_return members && members->is_array() ? std::move(*members) : Json::array();
}

std::string refusal_message(std::string_view error, int status) {
  return fmt::format("The relay refused it ({}, {}).", error, status);
}

}  // namespace

// --- share entries and member sets ---------------------------------------

Json page_share_entries(const Json& people) {
  // Anything but an array yields an empty list, which share_page takes as sharing with no named
  // person. A user named twice keeps two entries here but counts once in the set made by
  // page_member_user_set.
  Json out = Json::array();
  if (!people.is_array()) return out;
  for (const Json& person : people) {
    const std::string user = json_string_field(person, "user");
    if (user.empty()) continue;
    Json entry = Json::object();
    entry["user"] = user;
    entry["name"] = member_or_null(person, "name");
    entry["email"] = member_or_null(person, "email");
    entry["role"] = json_string_field(person, "role") == "view" ? "view" : "edit";
    out.push_back(std::move(entry));
  }
  return out;
}

MemberSet page_member_user_set(const Json& entries) {
  MemberSet out;
  if (!entries.is_array()) return out;
  for (const Json& e : entries) out.insert(json_string_field(e, "user"));
  return out;
}

// No list and an empty list stay distinct in this result; share_page then folds both into an empty
// set, so neither can make a member look removed.
std::optional<MemberSet> stored_member_user_set(const Json* members) {
  if (!members || !members->is_array()) return std::nullopt;
  return page_member_user_set(*members);
}

// The argument order carries the meaning: share_page passes old then new, asking whether somebody
// was removed. With old {a, b} and new {a, c}, b is missing and the answer is true; with old {a}
// and new {a, c} it is false.
bool any_user_missing(const MemberSet& a, const MemberSet& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& u) { return !b.contains(u); });
}

// With now {a, c} and before {a}, the result is {c}, as a was given the key earlier. With `all`
// set, as for a new generation, it is {a, c}, because a's older key does not cover it.
std::vector<std::string> page_key_recipients(const MemberSet& now, const MemberSet& before, bool all) {
  std::vector<std::string> out;
  for (const std::string& u : now) {
    if (all || !before.contains(u)) out.push_back(u);
  }
  return out;
}

std::optional<Page> set_page_key_gen(PageStore& store, std::string_view page, std::int64_t gen) {
  auto row = get_page(store, page);
  if (!row) return std::nullopt;
  // The head is sealed with the generation's key, so a changed generation calls for a new head.
  // The dirty mark lets push_pages find it later if the upload right after the change does not
  // succeed.
  row->gen = gen;
  row->head_dirty = true;
  (void)put_page(store, *row);
  return row;
}

// The result uses the names "people" and "everyone", matching the two arguments of share_page. For
// example, a `who` of "t1" against an everyone of {"team":"t1"} turns everyone into null and keeps
// the named people other than a user "t1".
Json sharing_without(const Json& shared, std::string_view who) {
  Json people = Json::array();
  Json everyone = member_or_null(shared, "everyone");
  if (who != "*") {
    for (const Json& m : array_or_empty(shared, "members")) {
      if (json_string_field(m, "user") != who) people.push_back(m);
    }
    if (who == "team" || (everyone.is_object() && json_string_field(everyone, "team") == who)) everyone = nullptr;
  } else {
    everyone = nullptr;
  }
  return Json{{"people", std::move(people)}, {"everyone", std::move(everyone)}};
}

// --- the change ----------------------------------------------------------

Task<PageAnswer> share_page(std::shared_ptr<PagesService> pages, std::string page_id, Json people, Json everyone) {
  PageStore& store = pages->store();
  // Carries the outcome of the first store job back to the coroutine. A set refusal ends the
  // request, and the other two fields then keep their defaults.
  struct First {
    std::optional<PageAnswer> refusal;
    bool at_relay = false;
    std::string me;
  };
  // 1-3: the page, its owner, the person.
  auto first_job = [&]() -> First {
    auto page = get_live_page(store, page_id);
    if (!page) return {error_answer(404, "not_found")};
    // Ownership is checked before sign-in, so a person who is signed out gets 403 for someone
    // else's page and 401 for their own.
    if (page->access != "owner")
      return {error_answer(403, "forbidden", "Only its owner changes who a page is shared with.")};
    const PageUser me = current_page_user(*pages);
    if (me.id.empty()) return {error_answer(401, "signed_out", "Sign in to share pages.")};
    return {std::nullopt, page->at_relay, me.id};
  };
  First first = co_await run_blocking(first_job);
  if (first.refusal) co_return std::move(*first.refusal);
  // 4: a page not at the team service yet goes up first.
  if (!first.at_relay) {
    // push_pages goes over the person's other waiting pages and drafts too, so a failure there can
    // end this request as well. A page that was merely skipped gives no failure and is caught by
    // the at_relay check further down.
    if (auto failure = co_await push_pages(pages, first.me)) co_return error_answer(502, "relay", *failure);
    co_await sync_page_keys(pages);
  }
  // 5-6: its sharing and generation as the service has them.
  if (auto failure = co_await download_page(pages, page_id)) {
    // A refused local write is told apart from a relay failure, as trying the network again would
    // not help with it.
    if (is_write_failure(*failure)) co_return page_not_saved_answer("The page's sharing", *failure);
    co_return error_answer(502, "relay", failure->message);
  }
  auto reread = [&] { return get_live_page(store, page_id); };
  // The row is read afresh because both the push and the pull rewrite it. The pull can also delete
  // it, on a 403 or 404 from the service, and then no page is left here.
  std::optional<Page> page = co_await run_blocking(reread);
  if (!page || !page->at_relay)
    co_return error_answer(409, "not_synced", "This page could not be uploaded yet: try again in a moment.");

  // 7-10: the old and new sharing, the generation and who needs the key.
  const MemberSet old_members =
      stored_member_user_set(page->shared.is_object() ? json_member(page->shared, "members") : nullptr)
          .value_or(MemberSet{});
  const std::optional<std::string> old_team = team_of(member_or_null(page->shared, "everyone"));
  Json members = page_share_entries(people);
  const MemberSet new_members = page_member_user_set(members);
  const std::optional<std::string> new_team = team_of(everyone);
  // Removing someone needs a new key, since that person still holds the current one. Adding people
  // does not, so they are simply sent the key in use.
  bool rotate = any_user_missing(old_members, new_members);
  // Leaving a whole-team sharing or moving to another team also rotates: from "t1" to none or to
  // "t2" it does, from none to "t1" it does not.
  if (!rotate && old_team) rotate = new_team != old_team;
  // A rotated page starts at 2 because generations 0 and 1 both mean the first key: 0 and 1 become
  // 2, and 5 becomes 6. Without rotation 0 becomes 1 and 5 stays 5.
  const std::int64_t gen = rotate ? (page->gen < 2 ? 2 : page->gen + 1) : current_gen(page->gen);
  // The key must be in the store before anything is sealed or sent; otherwise the service could be
  // moved to a generation whose key this device does not hold.
  auto key_job = [&] { return page_key_for_gen(store, page_id, gen); };
  const std::vector<std::uint8_t> key = co_await run_blocking(key_job);
  if (key.empty()) co_return error_answer(502, "relay", "The page's key could not be stored.");
  std::vector<std::string> recipients = page_key_recipients(new_members, old_members, rotate);
  std::sort(recipients.begin(), recipients.end());

  // 11: the whole team's members, when they may not hold this key yet.
  Json team_people = Json::array();
  if (new_team && (rotate || !old_team || *old_team != *new_team)) team_people = co_await team_members(*pages, *new_team);
  // 12: where the recipients' devices are listed.
  Json directory = Json::array();
  if (!recipients.empty()) {
    std::vector<std::string> teams;
    // A page in a space looks for devices in that team alone; a page without one searches the
    // teams the person belongs to.
    if (page->space) {
      teams.push_back(page->space->id);
    } else if (pages->deps().team.teams) {
      Json listed = co_await pages->deps().team.teams();
      for (const Json& t : listed.is_array() ? listed : Json::array()) {
        if (std::string id = json_string_field(t, "id"); !id.empty()) teams.push_back(id);
      }
    }
    for (const std::string& team : teams) {
      Json listed = co_await team_members(*pages, team);
      for (Json& m : listed) directory.push_back(std::move(m));
    }
  }
  // 13: the envelopes; marks that did not read leave the sharing as it
  // was, nothing sent.
  auto seal_job = [&]() -> Result<Json> {
    Json envelopes = Json::array();
    MemberSet done;
    for (const std::string& user : recipients) {
      auto found = std::find_if(directory.begin(), directory.end(),
                                [&](const Json& m) { return json_string_field(m, "user") == user; });
      // A recipient found in no listed team gets no envelope here, and the sharing still goes
      // ahead. The hand-out in apply_pulled_page can seal the key for them on a later pull.
      if (found == directory.end()) continue;
      auto sealed = seal_page_key_for_person(*pages, page_id, gen, key, user, array_or_empty(*found, "devices"), envelopes);
      if (!sealed) return std::unexpected(sealed.error());
      done.insert(user);
    }
    for (const Json& m : team_people) {
      const std::string user = json_string_field(m, "user");
      // Named recipients were handled above, so `done` prevents a second set of envelopes for
      // someone who is also in the team. The person's own devices are left out because
      // sync_page_keys serves them.
      if (user == first.me || done.contains(user)) continue;
      auto sealed = seal_page_key_for_person(*pages, page_id, gen, key, user, array_or_empty(m, "devices"), envelopes);
      if (!sealed) return std::unexpected(sealed.error());
      done.insert(user);
    }
    return envelopes;
  };
  Result<Json> sealed = co_await run_blocking(seal_job);
  if (!sealed) co_return error_answer(500, sealed.error().code, sealed.error().message);
  Json envelopes = std::move(*sealed);

  // 14-16: the request.
  Json body = Json::object();
  body["members"] = std::move(members);
  body["everyone"] = new_team ? Json{{"team", *new_team},
                                     {"role", json_string_field(everyone, "role") == "view" ? "view" : "edit"}}
                              : Json(nullptr);
  body["gen"] = gen;
  body["envelopes"] = std::move(envelopes);
  body["from"] = pages->deps().device_pub;
  TeamAccessToken access = pages->deps().access;
  // With no token source configured, a function that yields no token takes its place, so the
  // request still has something to call.
  if (!access) access = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
  HttpHeaders headers;
  auto sent = co_await team_service_request(std::move(access), "POST", fmt::format("/v1/pages/{}/share", page_id),
                                            std::move(headers), std::move(body));
  if (!sent) co_return error_answer(502, "relay", sent.error().code == "signed_out" ? "signed_out" : sent.error().message);
  if (sent->status != 200) {
    const std::string error = json_string_field(json_from_body(sent->body), "error");
    // The service reports that the sharing moved on since the pull above. The stored generation
    // has not been changed at this point, so a new attempt starts from a fresh pull.
    if (error == "rotate")
      co_return error_answer(sent->status, "rotate", "Someone changed this page's sharing at the same time: try again.");
    co_return error_answer(sent->status, error, refusal_message(error, sent->status));
  }
  // 17: the new generation's head, the keys to the person's own devices,
  // and the sharing as the service now has it. Failures wait for a pass.
  if (rotate) {
    // The new generation is written only after the 200, so a refused change leaves the row at its
    // old one. The page is then read again, because the head must be built with the new
    // generation.
    auto gen_job = [&] {
      (void)set_page_key_gen(store, page_id, gen);
      return get_live_page(store, page_id);
    };
    if (std::optional<Page> rotated = co_await run_blocking(gen_job))
      (void)co_await upload_page_head(pages, std::move(*rotated));
  }
  co_await sync_page_keys(pages);
  (void)co_await download_page(pages, page_id);
  co_return PageAnswer{200, Json(nullptr)};
}

// --- the people a page can be shared with -----------------------------------

Task<std::optional<Json>> team_service_members(TeamAccessToken access, std::string team) {
  // The team id is placed in the path unescaped, so it has to pass the same character check as a
  // page id.
  if (!access || !is_service_page_id(team)) co_return std::nullopt;
  HttpHeaders headers;
  auto got = co_await team_service_request(std::move(access), "GET", "/v1/teams/" + team + "/members",
                                           std::move(headers));
  if (!got || got->status != 200) co_return std::nullopt;
  // A 200 without a members array becomes an empty list, which differs from the none returned for
  // a failed request.
  Json members = array_or_empty(json_from_body(got->body), "members");
  co_return members;
}

Json user_devices_json(const Json& directory, std::string_view user) {
  Json out = Json::array();
  if (!directory.is_array()) return out;
  for (const Json& entry : directory) {
    if (json_string_field(entry, "user") != user) continue;
    for (const Json& d : array_or_empty(entry, "devices")) {
      Json device = Json::object();
      // The "pk" member is not copied, so this output is for display and cannot be passed to
      // seal_page_key_for_person, which reads that member. Only the first directory entry for the
      // user is used.
      for (const char* name : {"id", "name", "platform", "code", "verified", "changed"})
        device[name] = member_or_null(d, name);
      out.push_back(std::move(device));
    }
    break;
  }
  return out;
}

Task<PageAnswer> list_page_share_people(std::shared_ptr<PagesService> pages, std::string page_id) {
  struct Read {
    std::optional<Page> page;
    std::string me;
  };
  auto read_job = [&]() -> Read { return Read{get_live_page(pages->store(), page_id), current_page_user(*pages).id}; };
  Read read = co_await run_blocking(read_job);
  if (!read.page) co_return error_answer(404, "not_found");
  const Page& page = *read.page;
  const PageTeamClient& client = pages->deps().team;
  Json all_teams = Json::array();
  if (client.teams) all_teams = co_await client.teams();
  if (!all_teams.is_array()) all_teams = Json::array();
  Json teams = Json::array();
  for (const Json& team : all_teams) {
    const std::string id = json_string_field(team, "id");
    // A page that belongs to a space can be shared in that team alone, so the others are passed
    // over before anything is requested for them.
    if (page.space && id != page.space->id) continue;
    Json directory = Json::array();
    if (client.directory) directory = co_await client.directory(id);
    std::optional<Json> members;
    if (client.members) members = co_await client.members(id);
    auto person = [&](const Json& m) {
      const std::string user = json_string_field(m, "user");
      Json devices = user_devices_json(directory, user);
      Json out = Json::object();
      out["user"] = user;
      out["name"] = member_or_null(m, "name");
      out["email"] = member_or_null(m, "email");
      // Someone is ready once the directory shows at least one device, as the page key can only be
      // sealed to a device.
      out["ready"] = !devices.empty();
      out["devices"] = std::move(devices);
      return out;
    };
    std::vector<Json> people;
    // A members array is used even when it is empty; the directory stands in only when there is no
    // array at all.
    if (members && members->is_array()) {
      for (const Json& m : *members) {
        if (json_string_field(m, "user") == read.me) continue;
        const Json products = array_or_empty(m, "products");
        if (std::find(products.begin(), products.end(), Json("pelorcast")) == products.end()) continue;
        people.push_back(person(m));
      }
    } else if (directory.is_array()) {
      for (const Json& entry : directory) people.push_back(person(entry));
    }
    // A stable sort keeps people whose names compare equal, such as several without a name, in the
    // order they were listed.
    std::stable_sort(people.begin(), people.end(), [](const Json& a, const Json& b) {
      return cmp_text_casefold_then_raw(json_string_field(a, "name"), json_string_field(b, "name")) < 0;
    });
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = json_string_field(team, "name");
    entry["people"] = Json(people);
    teams.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["teams"] = std::move(teams);
  // These are the four names apply_pulled_page stores in the row's sharing; a page never pulled
  // gives null for those it lacks.
  for (const char* name : {"members", "everyone", "people", "team"}) out[name] = member_or_null(page.shared, name);
  out["access"] = page.access;
  co_return PageAnswer{200, std::move(out)};
}

}  // namespace ax
