/*
 * Reads stored JSON into a `Session` and answers what that record's members are. One member table
 * drives both jobs: the lenient reader walks it to fill the fields, and the count and name lookups
 * are taken from it, so they cannot disagree. The other readers build on the first one, dropping
 * its error or adding the test that the record belongs to its row. The only state kept is a table
 * of names.
 */
#include "store/session_record.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "common/connection_secrets.hpp"
#include "common/json_record.hpp"

namespace ax {

namespace {

// A text as it is, null as the empty text, any other value as its compact
// JSON.
std::optional<std::string_view> any_as_text(const Json& v, std::string& out) {
  // A text is copied rather than dumped, since its JSON form would carry quotes. The number 42 and
  // the text "42" therefore both read as 42.
  if (v.is_string()) {
    out = v.get<std::string>();
  } else {
    out = v.is_null() ? std::string() : dump_compact(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> read_choice(const Json& v, AgentChoice& out) {
  // The overlay starts from a default choice, and none is returned whatever it gives, so a
  // malformed choice never makes the record unreadable.
  out = agent_choice_over(v, AgentChoice{});
  return std::nullopt;
}

}  // namespace

// The record's members in their reading order, which is also the list
// form's order (common/json_record.hpp). Only `titleAuto` (true or false),
// `status` (a text) and `handovers` (null or a list) can make it
// unreadable.
constexpr auto json_members(std::type_identity<Session>) {
  using S = Session;
  // A member's place here is its index in the list form: `titleAuto` is element 3, counted from 0.
  // Adding or moving an entry in the middle shifts the meaning of the lists read by position.
  return std::tuple{json_field("id", &S::id).read_with(any_as_text),
                    json_field("space", &S::space).read_with(space_ref_member),
                    json_field("title", &S::title).read_with(any_as_text),
                    json_field("titleAuto", &S::title_auto),
                    json_field("machineId", &S::machine_id).read_with(any_as_text),
                    json_field("folder", &S::folder).read_with(any_as_text),
                    json_field("choice", &S::choice).read_with(read_choice),
                    json_field("identity", &S::identity).read_with(any_as_text),
                    json_field("profileLabel", &S::profile_label).read_with(text_else_none),
                    json_field("claudeSessionId", &S::claude_session_id).read_with(text_else_none),
                    json_field("status", &S::status),
                    json_field("error", &S::error).read_with(text_else_none),
                    json_field("createdAt", &S::created_at).read_with(truncated_integer),
                    json_field("lastActivityAt", &S::last_activity_at).read_with(truncated_integer),
                    json_field("pinnedAt", &S::pinned_at).read_with(truncated_integer_else_none),
                    json_field("archivedAt", &S::archived_at).read_with(truncated_integer_else_none),
                    json_field("archivedBy", &S::archived_by).read_with(text_else_none),
                    json_field("preview", &S::preview).read_with(any_as_text),
                    json_field("handedOverBy", &S::handed_over_by),
                    json_field("handovers", &S::handovers),
                    json_field("seed", &S::seed).read_with(text_else_none),
                    json_field("owner", &S::owner).read_with(text_else_none),
                    json_field("connections", &S::connections)};
}

Result<Session> read_session_record(const Json& value) {
  if (!value.is_object() && !value.is_array()) return fail("bad_session", "not an object or an array");
  // Only a list is held to the member count. An object may have more keys than that, because
  // unknown ones are allowed.
  if (value.is_array() && value.size() > json_member_count<Session>()) return fail("bad_session", "too many elements");
  auto read = read_json_record<Session>(value, /*positional=*/true);
  if (!read) return fail("bad_session", read.error().member);
  return std::move(*read);
}

std::size_t session_member_count() { return json_member_count<Session>(); }

std::string_view session_member_name(std::size_t index) {
  static const auto names = [] {
    std::array<std::string_view, json_member_count<Session>()> out{};
    std::size_t at = 0;
    // The comma fold runs left to right, so the names land in table order.
    std::apply([&](const auto&... f) { ((out[at++] = f.name), ...); }, json_members(std::type_identity<Session>{}));
    return out;
  }();
  return index < names.size() ? names[index] : std::string_view();
}

std::optional<Session> session_from_json(const Json& value) {
  auto read = read_session_record(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Session> shown_session(const Json& record, std::string_view row_id) {
  if (!record.is_object()) return std::nullopt;
  auto read = read_session_record(record);
  // The ids are compared after the lenient read, so a stored number 7 matches the row "7".
  if (!read || read->id != row_id) return std::nullopt;
  return std::move(*read);
}

Session session_or_default(const std::optional<Session>& session) {
  if (session) return *session;
  Session s;
  // A new Session starts with `title_auto` true and status "idle"; both are cleared so that the
  // fallback claims neither.
  s.title_auto = false;
  s.status.clear();
  return s;
}

SecretSessionContext secret_context_of(const Session& session) {
  return SecretSessionContext{session.id, session.title, session.space, session.handed_over_by.value_or(Json())};
}

}  // namespace ax
