/*
 * Checks the fields sent for a team connection and returns the record to store, or the sentence
 * that says what is wrong. The service is settled first, because its catalogue row decides
 * everything after: AWS goes to its own checker, kinds other than MCP are refused, and the rest
 * get name, address, header and format from the body, the stored record or the row. The first
 * failing check ends the call, so the person sees one sentence at a time.
 */
#include "team_conns/team_fields.hpp"

#include <optional>

#include <re2/re2.h>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"
#include "connectors/connection_names.hpp"

namespace ax {

namespace {

using Checked = std::expected<Json, std::string>;

Checked refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

// The body's text as sent (even empty); else the stored record's
// non-empty text; else none.
std::optional<std::string> body_or_existing(const Json& body, const Json* existing, std::string_view key) {
  // A member that isn't a string, such as null or a number, counts as not sent, and the stored
  // text is used.
  if (const Json* given = json_member(body, key); given && given->is_string()) return given->get<std::string>();
  if (existing != nullptr) {
    if (std::string stored = json_string_field(*existing, key); !stored.empty()) return stored;
  }
  return std::nullopt;
}

// Trims before cutting, so that leading blanks don't use up the limit.
std::string trimmed_cut(std::string_view text, std::size_t max_chars) {
  return std::string(cut_chars(trim_unicode(text), max_chars));
}

bool has_key(const Json& value, std::string_view key) { return json_member(value, key) != nullptr; }

}  // namespace

Checked check_team_connection_fields(const Json& body, const Json* existing, const CatalogLookup& catalog) {
  const std::string service = body_or_existing(body, existing, "service").value_or("mcp");
  const Json* row = catalog ? catalog(service) : nullptr;
  if (row == nullptr || !row->is_object()) return refuse("Choose a service.");
  const std::string kind = json_string_field(*row, "kind");
  if (kind == "aws") return check_aws_connection_fields(service, body, existing);
  if (kind != "mcp" && kind != "custom-mcp")
    return refuse(json_string_field(*row, "name") +
                  " is used through its API: share a secret with the team instead (Settings → You → Your secrets "
                  "→ Share…).");

  // Normalised before the check, so " Docs-Main " is accepted as "docs-main". A blank name takes
  // the row's `server`, which must pass the same check.
  std::string name = to_lower_unicode(trim_unicode(body_or_existing(body, existing, "name").value_or("")));
  if (name.empty()) name = json_string_field(*row, "server");
  if (!is_valid_connection_name(name))
    return refuse(
        "A name for it in sessions: lower-case letters, digits and -, starting with a letter (not pcst, vlch or "
        "otrn).");

  std::string url(trim_unicode(body_or_existing(body, existing, "url").value_or("")));
  if (kind == "mcp") {
    // For a catalogue service the row's address replaces any `url` that was sent; only a
    // self-managed one can differ from it.
    url = json_string_field(*row, "mcp");
    if (const Json* managed = json_member(*row, "selfManaged"); managed && managed->is_object()) {
      std::string origin(trim_unicode(json_string_field(body, "origin")));
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      // Three cases: another origin gives that origin plus the row's path; an empty or default
      // origin that was sent goes back to the row's address; no `origin` at all keeps the stored
      // address, provided the service is unchanged.
      if (!origin.empty() && origin != json_string_field(*managed, "default")) {
        auto parsed = parse_web_address(origin);
        if (!parsed) return refuse("That isn't an address.");
        url = serialised_origin(*parsed) + json_string_field(*managed, "path");
      } else if (existing != nullptr && !has_key(body, "origin") &&
                 json_string_field(*existing, "service") == service) {
        // A change that does not speak of the address keeps it.
        url = json_string_field(*existing, "url");
      }
    }
  }
  // Applies to the final address wherever it came from, including the catalogue and the stored
  // record.
  if (!is_https_or_loopback_url(url)) return refuse(kMcpAddressRule);

  const Json* token = json_member(*row, "token");
  std::string header;
  if (auto given = body_or_existing(body, existing, "header")) header = std::move(*given);
  else if (token != nullptr) header = json_string_field(*token, "header");
  else header = "Authorization";
  std::string format;
  // The row's placeholder is rewritten to the one used in records: "Token {{secret:NAME}}" becomes
  // "Token {{credential}}".
  if (auto given = body_or_existing(body, existing, "format")) format = std::move(*given);
  else if (token != nullptr) format = replace_all(json_string_field(*token, "format"), "{{secret:NAME}}", "{{credential}}");
  else format = "Bearer {{credential}}";

  // Static, so the pattern is compiled once. It admits no colon, blank or line break, which would
  // not fit in a header name.
  static const RE2 kHeader("^[A-Za-z0-9-]{1,64}$");
  if (!RE2::FullMatch(header, kHeader)) return refuse("“" + header + "” isn't a header Pelorcast can send.");
  // The length is counted in bytes, and the placeholder must be there or the token would have no
  // place in the value.
  if (format.find("{{credential}}") == std::string::npos || format.size() > 200)
    return refuse("The header's value names {{credential}} where the token goes (Bearer {{credential}}).");

  Json out = Json::object();
  out["service"] = service;
  out["name"] = std::move(name);
  out["url"] = std::move(url);
  out["header"] = std::move(header);
  out["format"] = std::move(format);
  out["label"] = trimmed_cut(body_or_existing(body, existing, "label").value_or(""), 60);
  // Kept only for services whose row has a `toolsetsHeader`; for others it is stored empty, even
  // if text was sent.
  out["toolsets"] =
      has_key(*row, "toolsetsHeader") ? trimmed_cut(body_or_existing(body, existing, "toolsets").value_or(""), 200)
                                      : std::string();
  return out;
}

}  // namespace ax
