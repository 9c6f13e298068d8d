/*
 * Builds a fresh connection record from a request body. The body picks a catalogue entry, the
 * entry decides which of the body's other fields count, and the first check that fails ends the
 * work with a sentence for the person. Nothing is stored or sent from here: the caller still has
 * to set `auth` and compare the name with the connections that exist.
 */
#include "connections/new_connection.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "connections/connection_catalog.hpp"
#include "connectors/connection_names.hpp"

namespace ax {

namespace {

Error refuse(std::string sentence) { return Error{"bad_connection", std::move(sentence)}; }

// Trims before cutting, so that leading white space does not use up the limit.
std::string trimmed_cut(const Json& body, std::string_view key, std::size_t max_chars) {
  const std::string text = json_get_string_or_empty(body, key);
  return std::string(cut_chars(trim_unicode(text), max_chars));
}

}  // namespace

Result<Conn> check_new_connection(const std::string& space, std::string_view space_name, const std::string& owner,
                                  const Json& body) {
  const Json* entry = find_catalog_service(json_get_string_or_empty(body, "service"));
  if (!entry) return std::unexpected(refuse("Choose a service."));
  const std::string kind = json_get_string_or_empty(*entry, "kind");

  Conn conn;
  conn.id = "cn_" + random_hex(8);
  conn.space = space;
  conn.spaceName = std::string(cut_chars(trim_unicode(space_name), 80));
  conn.owner = owner;
  conn.service = json_get_string_or_empty(*entry, "id");
  const Json& default_on = json_member_or_null(body, "defaultOn");
  // On unless the body says false: a missing or non-boolean value counts as true.
  conn.defaultOn = default_on.is_boolean() ? default_on.get<bool>() : true;
  const Json& read_only = json_member_or_null(body, "readOnly");
  // A wish for read-only on an entry without `readOnlyMcp` is dropped without a refusal.
  conn.readOnly = read_only.is_boolean() && read_only.get<bool>() && entry->contains("readOnlyMcp");
  if (entry->contains("toolsetsHeader")) conn.toolsets = trimmed_cut(body, "toolsets", 200);
  conn.label = trimmed_cut(body, "label", 60);
  conn.updatedAt = now_ms();

  std::string name = to_lower_unicode(trim_unicode(json_get_string_or_empty(body, "name")));
  // The entry's own name goes through the same check as a typed one.
  if (name.empty()) name = json_get_string_or_empty(*entry, "server");
  if (!is_valid_connection_name(name))
    return std::unexpected(refuse(
        "A name for it in sessions: lower-case letters, digits and -, starting with a letter (not pcst, vlch or otrn)."));
  conn.name = std::move(name);

  if (kind == "mcp") {
    conn.url = json_get_string_or_empty(*entry, "mcp");
    if (const Json* managed = json_member(*entry, "selfManaged"); managed && managed->is_object()) {
      // Slashes at the end go first, so that the default typed with one still compares equal to
      // the default and keeps the catalogue's address.
      std::string origin(trim_unicode(json_get_string_or_empty(body, "origin")));
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (!origin.empty() && origin != json_get_string_or_empty(*managed, "default")) {
        auto parsed = parse_web_address(origin);
        if (!parsed) return std::unexpected(refuse("That isn't an address."));
        // Only the origin of what was typed is kept; a path in it gives way to the entry's `path`.
        conn.url = serialised_origin(*parsed) + json_get_string_or_empty(*managed, "path");
      }
    }
  } else if (kind == "custom-mcp") {
    conn.url = std::string(trim_unicode(json_get_string_or_empty(body, "url")));
    if (conn.label.empty()) {
      if (auto parsed = parse_web_address(conn.url)) conn.label = parsed->host;
    }
  } else if (kind != "api" && kind != "custom-api") {
    return std::unexpected(refuse("Choose a service."));
  }
  // The two API kinds set no address and pass. So does a custom server sent without one, which
  // start_oauth_connect refuses.
  if (!conn.url.empty() && !is_https_or_loopback_url(conn.url))
    return std::unexpected(refuse("An MCP server's address: https://… (http only to this machine)."));
  return conn;
}

}  // namespace ax
