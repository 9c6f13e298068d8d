#include "secrets/secret_record.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text.hpp"

namespace ax {

namespace {

Error type_error(std::string_view field) {
  return Error{"bad_record", fmt::format("invalid type for field `{}`", field)};
}

// Reads one member into its field; false when the value's type is wrong.
struct FieldReader {
  const Json& v;
  bool text(std::string& out) const {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  bool opt_text(std::optional<std::string>& out) const {
    if (v.is_null()) return out.reset(), true;
    std::string s;
    if (!text(s)) return false;
    out = std::move(s);
    return true;
  }
  bool boolean(bool& out) const {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
  bool integer(std::int64_t& out) const {
    auto i = json_i64(v);
    if (!i) return false;
    out = *i;
    return true;
  }
  bool opt_integer(std::optional<std::int64_t>& out) const {
    if (v.is_null()) return out.reset(), true;
    std::int64_t i;
    if (!integer(i)) return false;
    out = i;
    return true;
  }
  bool texts(std::vector<std::string>& out) const {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  bool opt_texts(std::optional<std::vector<std::string>>& out) const {
    if (v.is_null()) return out.reset(), true;
    std::vector<std::string> list;
    if (!texts(list)) return false;
    out = std::move(list);
    return true;
  }
  bool text_map(std::map<std::string, std::string>& out) const {
    if (!v.is_object()) return false;
    out.clear();
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return false;
      out[k] = e.get<std::string>();
    }
    return true;
  }
};

Result<std::optional<TeamRef>> read_team(const Json& v) {
  if (v.is_null()) return std::optional<TeamRef>{};
  if (!v.is_object()) return std::unexpected(type_error("team"));
  TeamRef t;
  bool has_id = false, has_name = false;
  for (const auto& [k, e] : v.items()) {
    if (k == "id") {
      if (!e.is_string()) return std::unexpected(type_error("id"));
      t.id = e.get<std::string>();
      has_id = true;
    } else if (k == "name") {
      if (!e.is_string()) return std::unexpected(type_error("name"));
      t.name = e.get<std::string>();
      has_name = true;
    }
  }
  if (!has_id) return fail("bad_record", "missing field `id`");
  if (!has_name) return fail("bad_record", "missing field `name`");
  return std::optional<TeamRef>(std::move(t));
}

bool is_ipv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

std::string curly_quoted(std::string_view item) { return "\u201c" + std::string(item) + "\u201d"; }

}  // namespace

Result<SecretRow> read_secret_record_json(const Json& value) {
  if (!value.is_object()) return fail("bad_record", "a secret is an object");
  SecretRow r;
  for (const auto& [key, v] : value.items()) {
    FieldReader f{v};
    bool ok = true;
    if (key == "id") ok = f.text(r.id);
    else if (key == "name") ok = f.text(r.name);
    else if (key == "description") ok = f.text(r.description);
    else if (key == "domains") ok = f.texts(r.domains);
    else if (key == "kind") ok = f.text(r.kind);
    else if (key == "mine") ok = f.boolean(r.mine);
    else if (key == "owner") ok = f.text(r.owner);
    else if (key == "ownerName") ok = f.opt_text(r.ownerName);
    else if (key == "value") ok = f.text(r.value);
    else if (key == "version") ok = f.integer(r.version);
    else if (key == "createdAt") ok = f.integer(r.createdAt);
    else if (key == "updatedAt") ok = f.integer(r.updatedAt);
    else if (key == "valueAt") ok = f.integer(r.valueAt);
    else if (key == "byDevice") ok = f.text(r.byDevice);
    else if (key == "deleted") ok = f.boolean(r.deleted);
    else if (key == "synced") ok = f.boolean(r.synced);
    else if (key == "room") ok = f.opt_text(r.room);
    else if (key == "team") {
      auto t = read_team(v);
      if (!t) return std::unexpected(t.error());
      r.team = std::move(*t);
    } else if (key == "gen") ok = f.integer(r.gen);
    else if (key == "keys") ok = f.text_map(r.keys);
    else if (key == "headRev") ok = f.integer(r.headRev);
    else if (key == "roomVersion") ok = f.integer(r.roomVersion);
    else if (key == "roomDirty") ok = f.boolean(r.roomDirty);
    else if (key == "shared") r.shared = v;
    else if (key == "sharedBy") ok = f.opt_text(r.sharedBy);
    else if (key == "sharedAt") ok = f.opt_integer(r.sharedAt);
    else if (key == "replaceHint") r.replaceHint = v;
    else if (key == "keysSynced") ok = f.boolean(r.keysSynced);
    else if (key == "holder") ok = f.text(r.holder);
    else if (key == "spaces") ok = f.opt_texts(r.spaces);
    if (!ok) return std::unexpected(type_error(key));
  }
  return r;
}

Json secret_record_json(const SecretRow& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["domains"] = r.domains;
  j["kind"] = r.kind;
  j["mine"] = r.mine;
  j["owner"] = r.owner;
  j["ownerName"] = json_or_null(r.ownerName);
  j["value"] = r.value;
  j["version"] = r.version;
  j["createdAt"] = r.createdAt;
  j["updatedAt"] = r.updatedAt;
  j["valueAt"] = r.valueAt;
  j["byDevice"] = r.byDevice;
  j["deleted"] = r.deleted;
  j["synced"] = r.synced;
  j["room"] = json_or_null(r.room);
  j["team"] = r.team ? Json{{"id", r.team->id}, {"name", r.team->name}} : Json(nullptr);
  j["gen"] = r.gen;
  Json keys = Json::object();
  for (const auto& [k, v] : r.keys) keys[k] = v;
  j["keys"] = std::move(keys);
  j["headRev"] = r.headRev;
  j["roomVersion"] = r.roomVersion;
  j["roomDirty"] = r.roomDirty;
  j["shared"] = r.shared;
  j["sharedBy"] = json_or_null(r.sharedBy);
  j["sharedAt"] = json_or_null(r.sharedAt);
  j["replaceHint"] = r.replaceHint;
  j["keysSynced"] = r.keysSynced;
  j["holder"] = r.holder;
  j["spaces"] = json_or_null(r.spaces);
  return j;
}

bool is_valid_secret_name(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]{0,63}$)");
  return RE2::FullMatch(name, re);
}

Result<std::vector<std::string>> normalize_secret_domains(const Json* value) {
  std::vector<std::string> items;
  if (value == nullptr || value->is_null()) return items;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == '\n' || s[i] == ' ') {
        std::string piece = s.substr(start, i - start);
        if (!trim_unicode(piece).empty()) items.push_back(piece);
        start = i + 1;
      }
    }
  } else if (value->is_array()) {
    for (const auto& e : *value)
      if (e.is_string() && !trim_unicode(e.get_ref<const std::string&>()).empty()) items.push_back(e.get<std::string>());
  } else {
    return fail("bad_domains", "Domains are a list.");
  }
  static const RE2 domain_re(
      R"(^(\*\.)?([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*$)");
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string d = to_lower_unicode(trim_unicode(item));
    if (auto p = d.find("://"); p != std::string::npos) d = d.substr(p + 3);
    if (auto p = d.find_first_of("/?#"); p != std::string::npos) d = d.substr(0, p);
    if (auto p = d.rfind('@'); p != std::string::npos) d = d.substr(p + 1);
    if (!d.empty() && d[0] == '[') {
      auto close = d.find(']');
      std::string inside = close == std::string::npos ? d.substr(1) : d.substr(1, close - 1);
      if (close == std::string::npos || !is_ipv6(inside))
        return fail("bad_domains", curly_quoted(item) + " is not a domain.");
      d = "[" + inside + "]";
    } else {
      if (auto p = d.rfind(':'); p != std::string::npos) d = d.substr(0, p);
      while (!d.empty() && d.back() == '.') d.pop_back();
      if (!is_ipv4(d)) {
        if (!RE2::FullMatch(d, domain_re))
          return fail("bad_domains", curly_quoted(item) + " is not a domain (like api.example.com or *.example.com).");
        if (d.starts_with("*.") && d.find('.', 2) == std::string::npos)
          return fail("bad_domains",
                      curly_quoted(item) + " is too wide: a wildcard needs a domain of its own (*.example.com).");
      }
    }
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  if (out.size() > 20) return fail("bad_domains", "At most 20 domains.");
  return out;
}

std::vector<std::string> secret_row_spaces(const SecretRow& row) {
  std::vector<std::string> spaces = row.spaces ? *row.spaces : std::vector<std::string>{"personal"};
  if (row.room && row.team && std::find(spaces.begin(), spaces.end(), row.team->id) == spaces.end())
    spaces.push_back(row.team->id);
  return spaces;
}

}  // namespace ax
