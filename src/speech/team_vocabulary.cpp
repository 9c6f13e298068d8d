/*
 * Calls the team service's dictation routes and reshapes what it answers for the speech routes.
 * `call_team_service` sorts each outcome into a kind: signed out, offline, ok or a failing status.
 * `site_vocabulary_view` then builds the view from a good body, and `team_service_error_answer`
 * turns the other kinds into an error answer. The site's JSON is not assumed to have any
 * particular shape, so members are looked up through `object_member`, which gives null on a
 * mismatch.
 */
#include "speech/team_vocabulary.hpp"

#include <cmath>

#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "connectors/connector_products.hpp"

namespace ax {

namespace {

// The maker's site as its texts name it: the built-in address's host,
// whatever AMBRODYN_SITE points the calls at.
std::string site_name() {
  // Cuts only the scheme: everything after "://" stays, and an address without one is used whole.
  std::string_view url = kBuiltinMakerSiteUrl;
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url);
}

// Accepts any JSON value, so look-ups can follow one another without a type check between them.
// The pointer leads into `object` and must not outlive it.
const Json* object_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// 3 and 3.0 pass; 0, -1, 2.5 and "3" do not.
bool whole_above_zero(const Json* value) {
  if (value == nullptr || !value->is_number()) return false;
  // Tested before the signed case, because an unsigned number also counts as an integer and one
  // from 2^63 up would turn negative as a signed 64-bit value.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  double d = value->get<double>();
  return std::isfinite(d) && d > 0 && std::floor(d) == d;
}

// An entry without a string `word` is left out, but a bad `addedBy` or `addedAt` costs only that
// field. `addedBy` is flattened from an object to its name: {"addedBy": {"name": "N"}} becomes
// "addedBy": "N".
Json team_words_view(const Json& team) {
  Json out = Json::array();
  const Json* words = object_member(team, "words");
  if (words == nullptr || !words->is_array()) return out;
  for (const Json& item : *words) {
    const Json* word = object_member(item, "word");
    if (word == nullptr || !word->is_string()) continue;
    Json one = Json::object();
    one["word"] = *word;
    if (const Json* by = object_member(item, "addedBy")) {
      if (const Json* name = object_member(*by, "name"); name != nullptr && name->is_string()) one["addedBy"] = *name;
    }
    if (const Json* at = object_member(item, "addedAt"); at != nullptr && at->is_number()) one["addedAt"] = *at;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

// Escaping keeps the space one path segment, even with a "/" in it.
std::string dictation_path(std::string_view space) { return "/api/dictation/" + percent_encode_uri_component(space); }

Task<TeamCallResult> call_team_service(TeamServiceAccess access, std::string method, std::string path,
                                       std::optional<Json> body, std::chrono::milliseconds limit) {
  TeamCallResult result;
  // Without a token no request is made, and the caller sees the same kind as after a 401.
  if (!access.token) {
    result.kind = TeamCallResult::Kind::SignedOut;
    co_return result;
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = access.base_url + path;
  request.timeout = limit;
  request.headers.emplace_back("Authorization", "Bearer " + *access.token);
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = dump_compact(*body);
  }
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) co_return result;  // offline
  result.status = static_cast<std::uint16_t>(answer->status);
  if (answer->status == 401) {
    result.kind = TeamCallResult::Kind::SignedOut;
    co_return result;
  }
  // A redirect status that reaches this point counts as a failure, like 4xx and 5xx.
  result.kind = answer->status >= 200 && answer->status <= 299 ? TeamCallResult::Kind::Ok
                                                                 : TeamCallResult::Kind::StatusError;
  // The kind is already set, so `Ok` does not promise a readable body: only `readable` tells.
  // `site_vocabulary_view` copes with such a body by building an empty view.
  if (auto parsed = parse_lenient(answer->body)) {
    result.body = std::move(*parsed);
    result.readable = true;
  }
  co_return result;
}

Json site_vocabulary_view(const Json& answer) {
  const Json* team = object_member(answer, "team");
  if (team != nullptr && !team->is_object()) team = nullptr;
  const Json* mine = object_member(answer, "mine");
  if (mine != nullptr && !mine->is_object()) mine = nullptr;
  // `t` and `m` may refer to this object, so it has to live as long as they do.
  const Json empty = Json::object();
  const Json& t = team != nullptr ? *team : empty;
  const Json& m = mine != nullptr ? *mine : empty;

  Json out = Json::object();
  // Null means no team, while an empty array means a team without words. A `team` that is not an
  // object counts as none.
  out["team"] = team != nullptr ? team_words_view(t) : Json();
  const Json* version = object_member(t, "version");
  out["teamVersion"] = version != nullptr ? *version : Json();
  const Json* can_edit = object_member(t, "canEdit");
  // Only a real boolean true allows editing; a string "true" or a 1 gives false.
  out["canEdit"] = can_edit != nullptr && can_edit->is_boolean() && can_edit->get<bool>();
  const Json* my_words = object_member(m, "words");
  out["mine"] = my_words != nullptr ? *my_words : Json::array();
  const Json* pairs = object_member(m, "pairs");
  out["pairs"] = pairs != nullptr ? *pairs : Json::array();
  out["where"] = "site";
  if (const Json* n = object_member(t, "maxWords"); whole_above_zero(n)) out["teamMaxWords"] = *n;
  if (const Json* n = object_member(m, "maxWords"); whole_above_zero(n)) out["myMaxWords"] = *n;
  // The team's own limit goes first and the one at the top of the answer is the fallback: a team
  // value of 0 with 60 at the top gives 60. When neither is a whole number above zero, the key is
  // left out.
  if (const Json* n = object_member(t, "maxChars"); whole_above_zero(n)) {
    out["maxChars"] = *n;
  } else if (const Json* b = object_member(answer, "maxChars"); whole_above_zero(b)) {
    out["maxChars"] = *b;
  }
  return out;
}

Answer team_service_error_answer(const TeamCallResult& result) {
  switch (result.kind) {
    case TeamCallResult::Kind::SignedOut:
      return json_error_message_answer(401, "signed_out", "Sign in to Ambrodyn again.");
    case TeamCallResult::Kind::Offline:
    // `change_vocabulary` and `vocabulary_view` deal with `Ok` before they come here.
    case TeamCallResult::Kind::Ok:
      return json_error_message_answer(502, "offline", site_name() + " cannot be reached right now.");
    case TeamCallResult::Kind::StatusError:
      break;
  }
  // The site's own code and message win when they are strings; the texts by status only fill a
  // gap. A 500 with an empty object gives code "site" and a message ending in "answered 500.",
  // under the site's own status.
  std::string code = "site";
  if (const Json* error = object_member(result.body, "error"); error != nullptr && error->is_string())
    code = error->get<std::string>();
  std::string message;
  if (const Json* text = object_member(result.body, "message"); text != nullptr && text->is_string()) {
    message = text->get<std::string>();
  } else if (result.status == 403) {
    message = "Only the team's owners and admins change the team's words.";
  } else if (result.status == 404) {
    message = "That team is not one of yours any more.";
  } else if (result.status == 429) {
    message = "Too many changes at once: try again in a minute.";
  } else {
    message = site_name() + " answered " + std::to_string(result.status) + ".";
  }
  return json_error_message_answer(result.status, code, message);
}

}  // namespace ax
