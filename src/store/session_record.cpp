#include "store/session_record.hpp"

#include <array>
#include <string_view>

namespace ax {

namespace {

// The record's keys in their reading order (also the array form's order).
constexpr std::array<std::string_view, 23> kSessionKeys{
    "id",           "space",           "title",      "titleAuto", "machineId",     "folder",
    "choice",       "identity",        "profileLabel", "claudeSessionId", "status", "error",
    "createdAt",    "lastActivityAt",  "pinnedAt",   "archivedAt", "archivedBy",   "preview",
    "handedOverBy", "handovers",       "seed",       "owner",     "connections"};

std::string lenient_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return dump_compact(v);
}

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> optional_integer(const Json& v) { return json_number_trunc_i64(v); }

std::optional<Json> optional_value(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

// Sets the field of key `index` from `v`; false when the value makes the
// whole record unreadable.
bool read_key(Session& s, std::size_t index, const Json& v) {
  switch (index) {
    case 0: s.id = lenient_text(v); break;
    case 1: s.space = read_space_ref(v); break;
    case 2: s.title = lenient_text(v); break;
    case 3:
      if (!v.is_boolean()) return false;
      s.title_auto = v.get<bool>();
      break;
    case 4: s.machine_id = lenient_text(v); break;
    case 5: s.folder = lenient_text(v); break;
    case 6: s.choice = agent_choice_over(v, AgentChoice{}); break;
    case 7: s.identity = lenient_text(v); break;
    case 8: s.profile_label = optional_text(v); break;
    case 9: s.claude_session_id = optional_text(v); break;
    case 10:
      if (!v.is_string()) return false;
      s.status = v.get<std::string>();
      break;
    case 11: s.error = optional_text(v); break;
    case 12: s.created_at = optional_integer(v).value_or(0); break;
    case 13: s.last_activity_at = optional_integer(v).value_or(0); break;
    case 14: s.pinned_at = optional_integer(v); break;
    case 15: s.archived_at = optional_integer(v); break;
    case 16: s.archived_by = optional_text(v); break;
    case 17: s.preview = lenient_text(v); break;
    case 18: s.handed_over_by = optional_value(v); break;
    case 19:
      if (v.is_null()) {
        s.handovers.reset();
      } else if (v.is_array()) {
        s.handovers = std::vector<Json>(v.begin(), v.end());
      } else {
        return false;
      }
      break;
    case 20: s.seed = optional_text(v); break;
    case 21: s.owner = optional_text(v); break;
    case 22: s.connections = optional_value(v); break;
    default: break;
  }
  return true;
}

Result<Session> unreadable(std::string_view why) { return fail("bad_session", std::string(why)); }

}  // namespace

std::optional<SpaceRef> read_space_ref(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = json_member(value, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string id_text = id->get<std::string>();
  if (id_text.empty() || id_text == "personal") return std::nullopt;
  SpaceRef ref;
  const Json* name = json_member(value, "name");
  ref.name = name != nullptr && name->is_string() ? name->get<std::string>() : "Team";
  const Json* slug = json_member(value, "slug");
  ref.slug = slug != nullptr && slug->is_string() ? slug->get<std::string>() : id_text;
  ref.id = std::move(id_text);
  return ref;
}

Result<Session> read_session_record(const Json& value) {
  Session s;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kSessionKeys.size(); ++i) {
        if (it.key() == kSessionKeys[i]) {
          if (!read_key(s, i, it.value())) return unreadable(it.key());
          break;
        }
      }
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kSessionKeys.size()) return unreadable("too many elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_key(s, i, value[i])) return unreadable(kSessionKeys[i]);
    }
    return s;
  }
  return unreadable("not an object or an array");
}

std::optional<Session> session_from_json(const Json& value) {
  auto read = read_session_record(value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Session session_or_default(const std::optional<Session>& session) {
  if (session) return *session;
  Session s;
  s.title_auto = false;
  s.status.clear();
  return s;
}

}  // namespace ax
