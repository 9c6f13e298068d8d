/*
 * Settles the space in a fixed order: read the id, check it, then take the name and slug from the
 * request or from the look-ups. The account entry point rebuilds its arguments as an "agentSpace"
 * body, so both entry points share the same checks. Nothing is kept between calls. The coroutines
 * take references, so the body, query and look-ups must outlive the task.
 */
#include "server/request_space.hpp"

#include "common/text.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

// A string member is returned even when empty; the fallback serves only a non-object, a missing
// key or a value of another type.
std::string member_text(const Json& object, std::string_view key, std::string_view fallback) {
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

TeamSpace team_from_entry(const std::string& id, const Json& entry) {
  return TeamSpace{id, member_text(entry, "name", "Team"), member_text(entry, "slug", id)};
}

Task<TeamSpace> look_up_team(const std::string& id, const TeamLookups& lookups) {
  if (lookups.account_teams) {
    auto teams = co_await lookups.account_teams();
    if (teams && teams->is_array()) {
      for (const Json& team : *teams) {
        // An entry without an id reads as "" here, so contains("id") keeps it from matching an
        // empty id.
        if (team.is_object() && member_text(team, "id", "") == id && team.contains("id")) {
          co_return team_from_entry(id, team);
        }
      }
    }
  }
  if (lookups.cached_account) {
    auto account = lookups.cached_account();
    if (account && account->is_object()) {
      auto teams = account->find("teams");
      if (teams != account->end() && teams->is_object()) {
        // The map's key is the id, so an entry that is not an object still counts as found and
        // gets the default name and slug.
        if (auto entry = teams->find(id); entry != teams->end()) co_return team_from_entry(id, *entry);
      }
    }
  }
  co_return TeamSpace{id, "Team", id};
}

}  // namespace

std::string request_text_field(const Json& body, const QueryMap& query, std::string_view body_key,
                               std::string_view query_key) {
  if (body.is_object()) {
    // An empty string in the body counts as present and hides the query value; only a missing or
    // null member falls through to the query.
    if (auto it = body.find(body_key); it != body.end() && !it->is_null()) {
      if (it->is_string()) return it->get<std::string>();
      return dump_compact(*it);
    }
  }
  if (auto it = query.find(query_key); it != query.end()) return it->second;
  return std::string();
}

Task<RequestSpace> resolve_request_space(const Json& body, const QueryMap& query, const TeamLookups& lookups) {
  static const Json kEmpty = Json::object();
  const Json* source = &kEmpty;
  if (body.is_object()) {
    if (auto it = body.find("agentSpace"); it != body.end() && it->is_object()) source = &*it;
  }
  std::string id = request_text_field(*source, query, "id", "space");
  // "personal" would pass the pattern, so it needs its own test. All three tests come before any
  // look-up.
  if (id.empty() || id == "personal" || !route_pattern_matches("^[A-Za-z0-9_-]{1,64}$", id)) co_return std::nullopt;
  std::string name = request_text_field(*source, query, "name", "spaceName");
  std::string slug = request_text_field(*source, query, "slug", "spaceSlug");
  // The name alone decides: with a name no look-up runs, while a slug sent without a name is
  // dropped in favour of the looked-up one.
  if (!name.empty()) {
    TeamSpace team{id, std::string(cut_chars(name, 80)), std::string(cut_chars(slug, 60))};
    if (team.slug.empty()) team.slug = team.name;
    co_return team;
  }
  co_return co_await look_up_team(id, lookups);
}

// The two levels of optional differ: the id "personal" leaves the outer one empty, while an id
// such as "a b" fails the pattern and gives a filled outer one holding nullopt.
Task<std::optional<RequestSpace>> space_of_account_request(std::string space_id, std::optional<Json> name,
                                                           std::optional<Json> slug, const QueryMap& query,
                                                           const TeamLookups& lookups) {
  if (space_id == "personal") co_return std::nullopt;
  Json a = Json::object();
  a["id"] = space_id;
  // A name given as JSON null is stored but reads as absent later, so "spaceName" from the query
  // is still used.
  if (name) {
    a["name"] = std::move(*name);
  } else if (auto it = query.find("spaceName"); it != query.end()) {
    a["name"] = it->second;
  }
  if (slug) {
    a["slug"] = std::move(*slug);
  } else if (auto it = query.find("spaceSlug"); it != query.end()) {
    a["slug"] = it->second;
  }
  Json body = Json::object();
  body["agentSpace"] = std::move(a);
  co_return co_await resolve_request_space(body, query, lookups);
}

}  // namespace ax
