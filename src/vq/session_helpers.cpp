/*
 * Works on JSON whose shape is not certain: members are looked up by pointer and their type is
 * tested before their text is taken, so a wrong shape ends in a fallback, an empty text or a
 * skipped entry. The counting and path functions walk the entries once, in order, and keep nothing
 * between calls. Shared state is touched only when a session's need is closed, on the board passed
 * in.
 */
#include "vq/session_helpers.hpp"

#include "attachments/attachments.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "needs/needs.hpp"

namespace ax {

const Json* find_json_by_id(const Json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const Json& item : list) {
    const Json* item_id = item.is_object() ? json_member(item, "id") : nullptr;
    // get_ref throws on a value of another type, so is_string is tested first; a numeric id 7 does
    // not match the text "7".
    if (item_id != nullptr && item_id->is_string() && item_id->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

Json json_field_or(const Json* object, std::string_view key, const Json& fallback) {
  const Json* v = object != nullptr && object->is_object() ? json_member(*object, key) : nullptr;
  // Returned by value, so the fallback may be a temporary and the result may outlive the object.
  return v != nullptr && !v->is_null() ? *v : fallback;
}

void json_set_or_remove(Json& value, std::string_view key, const std::optional<Json>& member) {
  if (!value.is_object()) return;
  // Only an empty optional removes the member; an optional holding JSON null stores null.
  if (member) value[std::string(key)] = *member;
  else value.erase(std::string(key));
}

std::string message_content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    const Json* type = json_member(block, "type");
    const Json* text = json_member(block, "text");
    if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) continue;
    const auto& t = text->get_ref<const std::string&>();
    if (t.empty()) continue;
    // The search ends at this block even if the split leaves no text, so the result can be empty
    // while later blocks hold some.
    return split_attachment_lines(t).text;
  }
  return {};
}

std::string first_nonempty_line(std::string_view text) {
  for (std::string_view line : split_keeping_empty(text, '\n')) {
    std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string ellipsize_120(std::string_view text) {
  // Equal byte sizes mean the cut dropped nothing, so characters need no separate count: 120 come
  // back whole, 121 become at most 119 and the ellipsis.
  if (cut_chars(text, 120).size() == text.size()) return std::string(text);
  std::string out(trim_unicode_end(cut_chars(text, 119)));
  out += "\u2026";
  return out;
}

std::optional<std::string> service_for_reserved_mcp_name(std::string_view name) {
  if (name == "otrn") return "ostrinadb";
  if (name == "vlch") return "vellichord";
  return std::nullopt;
}

Json space_label_json(const std::optional<SpaceRef>& space) {
  if (!space) return Json{{"id", "personal"}, {"name", "Personal"}};
  return Json{{"id", space->id}, {"name", space->name}};
}

Json session_space_json(const std::optional<SpaceRef>& space) {
  if (!space) return nullptr;
  return Json{{"id", space->id}, {"name", space->name}, {"slug", space->slug}};
}

Json merge_json_objects(std::initializer_list<Json> values) {
  Json out = Json::object();
  // Folds from the left, handing the growing object on by move: {"a":1,"b":2} and then {"a":3}
  // give {"a":3,"b":2}.
  for (const Json& v : values) out = merge_json_value_into(std::move(out), v);
  return out;
}

std::string session_folder_query(const Session& session, bool fresh, bool wait) {
  std::string out;
  // Only the value is encoded; keys go in as they are, so they must be plain literals like those
  // below.
  auto pair = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += form_encode_component(value);
  };
  pair("folder", session.folder);
  pair("profile", session.choice.profile);
  if (session.space) {
    pair("space", session.space->id);
    pair("spaceName", session.space->name);
    pair("spaceSlug", session.space->slug);
  } else {
    pair("space", "personal");
  }
  if (fresh) pair("fresh", "1");
  if (wait) pair("wait", "1");
  return out;
}

namespace {

// Takes a null pointer as "not text", so a member lookup can be passed in directly.
bool is_nonblank_text(const Json* v) {
  return v != nullptr && v->is_string() && !trim_unicode(v->get_ref<const std::string&>()).empty();
}

bool counts_as_message(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* kind = json_member(entry, "kind");
  if (kind == nullptr || (*kind != "user" && *kind != "assistant")) return false;
  const Json* meta = json_member(entry, "meta");
  // Only the boolean true excludes an entry; a `meta` of 1 or "true" does not.
  if (meta != nullptr && *meta == true) return false;
  const Json* content = json_member(entry, "content");
  if (content == nullptr) return false;
  if (content->is_string()) return is_nonblank_text(content);
  if (!content->is_array()) return false;
  // Returns at the first text block that fits, so an entry counts once however many it has, and a
  // list without text blocks does not count.
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = json_member(block, "type");
    if (type != nullptr && *type == "text" && is_nonblank_text(json_member(block, "text"))) return true;
  }
  return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::size_t count_conversation_messages(const std::vector<Json>& entries) {
  std::size_t n = 0;
  for (const Json& e : entries) n += counts_as_message(e) ? 1 : 0;
  return n;
}

// With base "C:\work\" the path "C:\work\src\a.cpp" gives "src/a.cpp". A base of "/" is trimmed to
// nothing, and "/etc/x" then gives "etc/x". A path met twice is given twice.
std::vector<std::string> relative_paths_under(const std::vector<Json>& entries, std::string_view base) {
  while (!base.empty() && is_separator(base.back())) base.remove_suffix(1);
  std::vector<std::string> out;
  for (const Json& e : entries) {
    const Json* path = e.is_object() ? json_member(e, "path") : nullptr;
    if (path == nullptr || !path->is_string()) continue;
    std::string_view p = path->get_ref<const std::string&>();
    // The size test keeps the index in range and asks for at least one character after the
    // separator: for base "/w", both "/w" and "/w/" are skipped, and "/work/x" fails because "o"
    // is no separator.
    if (!p.starts_with(base) || p.size() <= base.size() + 1 || !is_separator(p[base.size()])) continue;
    std::string rest(p.substr(base.size() + 1));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    bool dots = false;
    // Whole parts are compared, after the backslashes were turned: "x\..\y" is dropped, "a..b" is
    // kept.
    for (std::string_view part : split_keeping_empty(rest, '/')) dots = dots || part == "..";
    if (!dots) out.push_back(std::move(rest));
  }
  return out;
}

bool close_session_needs(NeedsBoard& board, const std::string& session_id, std::string_view reason,
                         std::int64_t now) {
  auto need = board.remove(session_id);
  // A need that arrived from another device is that device's to announce
  // further.
  if (need) board.emit(needs_resolved_message(*need, reason, now), !need->tracked);
  // Runs without a need too, so what was told is forgotten even when the entry had already left
  // the table.
  board.forget_said(session_id);
  return need.has_value();
}

}  // namespace ax
