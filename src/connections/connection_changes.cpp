/*
 * Applies a person's settings to one stored connection and builds and sends the notice of a
 * disconnect. A change runs in order: a look-up and a region check that can refuse before anything
 * is written, the edit inside the store's update callback, then publication of the record that the
 * update returned. One time serves as the record's `updatedAt` and the publication's time.
 */
#include "connections/connection_changes.hpp"

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connectors/aws_checks.hpp"

namespace ax {

namespace {

constexpr std::string_view kNoConnection = "There is no such connection in this space.";

// nullptr stands for a missing key and for a value of the wrong type alike, so callers simply skip
// both.
const Json* typed(const Json& body, std::string_view key, bool (Json::*is)() const noexcept) {
  const Json* value = json_member(body, key);
  return value != nullptr && (value->*is)() ? value : nullptr;
}

// `text` must already be known to be a string. Trimming comes first, so leading blanks don't use
// up the limit.
std::string trimmed_cut(const Json& text, std::size_t max_chars) {
  return std::string(cut_chars(trim_unicode(text.get_ref<const std::string&>()), max_chars));
}

// The settings of the body, in their order, onto the record.
void apply_settings(Conn& c, const Json& body) {
  if (!body.is_object()) return;
  const Json* entry = find_catalog_service(c.service);
  if (const Json* on = typed(body, "defaultOn", &Json::is_boolean)) c.defaultOn = on->get<bool>();
  // Without `readOnlyMcp` in the service's catalogue entry, or without an entry, a sent true is
  // stored as false rather than skipped.
  if (const Json* ro = typed(body, "readOnly", &Json::is_boolean))
    c.readOnly = ro->get<bool>() && entry != nullptr && entry->contains("readOnlyMcp");
  if (const Json* sets = typed(body, "toolsets", &Json::is_string))
    c.toolsets = entry != nullptr && entry->contains("toolsetsHeader") ? trimmed_cut(*sets, 200) : std::string();
  if (const Json* label = typed(body, "label", &Json::is_string)) c.label = trimmed_cut(*label, 60);
  if (!c.aws) return;
  if (const Json* region = typed(body, "region", &Json::is_string)) c.aws->region = region->get<std::string>();
  if (const Json* mcp = typed(body, "mcp", &Json::is_boolean)) c.aws->mcp = mcp->get<bool>();
  // The write role can be removed here but not set: null or "" clears it, any other value leaves
  // it.
  if (const Json* role = json_member(body, "writeRole");
      role != nullptr && (role->is_null() || (role->is_string() && role->get_ref<const std::string&>().empty())))
    c.aws->writeRole.reset();
}

}  // namespace

Result<Conn> change_connection(ConnectionVault& vault, const std::string& space, const std::string& owner,
                               const std::string& id, const Json& body) {
  auto found = find_space_connection(vault, space, owner, id);
  if (!found) return std::unexpected(found.error());
  // Checked before the update, so a bad region also keeps the body's other settings from being
  // applied.
  if (found->aws && body.is_object()) {
    if (const Json* region = typed(body, "region", &Json::is_string);
        region != nullptr && !is_aws_region(region->get_ref<const std::string&>()))
      return fail("no_connection", "That isn't an AWS region.");
  }
  const std::int64_t at = now_ms();
  // The record may have changed since the look-up, so space and owner are tested again on the one
  // being edited.
  auto changed = update_stored_connection(vault, id, [&](Conn& c) {
    if (c.space != space || c.owner != owner) return false;
    apply_settings(c, body);
    c.updatedAt = at;
    return true;
  });
  if (!changed) return fail("no_connection", std::string(kNoConnection));
  publish_connection(vault, *changed, at);
  return std::move(*changed);
}

Json connection_deletion_notice(const Conn& conn, std::int64_t at) {
  Json named = Json::object();
  named["id"] = conn.id;
  named["space"] = conn.space;
  named["owner"] = conn.owner;
  Json out = Json::object();
  out["type"] = "connection";
  out["conn"] = std::move(named);
  out["deleted"] = true;
  out["at"] = at;
  return out;
}

void publish_connection_deletion(const ConnectionVault& vault, const Conn& conn, std::int64_t at) {
  RecordPublisher publisher = vault.publisher();
  if (!publisher) return;
  publisher("c." + conn.id + "." + vault.this_device().first, connection_deletion_notice(conn, at));
}

}  // namespace ax
