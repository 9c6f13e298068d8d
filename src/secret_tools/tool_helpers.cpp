/*
 * Small conversions from stored or received data into the forms other code works with. They are
 * lenient: missing or unusable input gives a fallback or is left out, and no error is reported to
 * the caller.
 */
#include "secret_tools/tool_helpers.hpp"

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"

namespace ax {

std::string first_text_member(const Json* object, const std::vector<std::string>& keys, std::string_view fallback) {
  if (object == nullptr || !object->is_object()) return std::string(fallback);
  for (const auto& key : keys) {
    const Json* v = json_member(*object, key);
    // Only null and missing members are passed over; an empty string, false or 0 is an answer.
    // With keys a and b, {"a": null, "b": 0} gives "0".
    if (v == nullptr || v->is_null()) continue;
    return v->is_string() ? v->get<std::string>() : dump_compact(*v);
  }
  return std::string(fallback);
}

std::map<std::string, std::string> string_members(const Json* object) {
  std::map<std::string, std::string> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [k, v] : object->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

std::vector<std::string> ssh_no_login_options() {
  return {"-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
          "-o", "HostbasedAuthentication=no", "-o", "GSSAPIAuthentication=no"};
}

std::vector<remote_kit::Screen> trusted_client_entries(const std::vector<std::pair<std::string, TrustedClient>>& stored) {
  std::vector<remote_kit::Screen> out;
  for (const auto& [id, client] : stored) {
    if (id.empty()) continue;
    auto bytes = base64url_decode_strict(client.pub);
    // An uncompressed point is 65 bytes: the marker 4, then two coordinates of 32 bytes each. The
    // size is tested before the first byte is read, and an entry that fails is skipped without
    // losing the rest.
    if (!bytes || bytes->size() != 65 || (*bytes)[0] != 4) continue;
    if (!remote_kit::parse_public_key(*bytes)) continue;
    remote_kit::Screen s;
    s.id = id;
    std::string_view name = trim_unicode(client.name);
    s.name = name.empty() ? remote_kit::device_name_for_platform(client.platform) : std::string(name);
    s.platform = client.platform;
    s.pub = client.pub;
    s.paired_at = parse_utc_datetime_ms(client.pairedAt).value_or(0);
    // Assigned only when a time was stored, so a client without `lastSeen` keeps the field's
    // default.
    if (client.lastSeen) s.last_seen = parse_utc_datetime_ms(*client.lastSeen);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ax
