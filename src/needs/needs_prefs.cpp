/*
 * Turns each screen's four switches into JSON and back, and keeps them in one stored JSON object
 * that has an entry per screen name. Reading goes from load_needs_prefs, which gives the whole
 * object, through one entry to read_needs_prefs, which fills the gaps with true. A change takes
 * the same path under a process-wide lock, then puts the entry back and writes the whole object
 * again. Readers take no lock.
 */
#include "needs/needs_prefs.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "store/checked_writes.hpp"
#include "store/session_store.hpp"

namespace ax {

namespace {

// The one table that reading, writing and changing loop over, so a key and its field are paired
// only here. A switch added to NeedsPrefs without a row here would be neither read nor stored.
constexpr std::array<std::pair<std::string_view, bool NeedsPrefs::*>, 4> kSwitches = {{
    {"on", &NeedsPrefs::on},
    {"approvals", &NeedsPrefs::approvals},
    {"questions", &NeedsPrefs::questions},
    {"away", &NeedsPrefs::away},
}};

// The function-local static is built on first use, once even when threads race. set_needs_pref
// holds it from the load to the write: every screen shares one stored value, so two overlapping
// changes would otherwise each write back a copy without the other's entry.
std::mutex& prefs_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

NeedsPrefs read_needs_prefs(const Json& value) {
  NeedsPrefs out;
  if (!value.is_object()) return out;
  for (const auto& [key, field] : kSwitches) {
    const Json* v = json_member(value, key);
    // Only a real JSON false turns a switch off: null, 0, the text "false" or a missing key leaves
    // the default true.
    if (v != nullptr && v->is_boolean() && !v->get<bool>()) out.*field = false;
  }
  return out;
}

Json write_needs_prefs(const NeedsPrefs& prefs) {
  Json out = Json::object();
  for (const auto& [key, field] : kSwitches) out[std::string(key)] = prefs.*field;
  return out;
}

Json load_needs_prefs(SessionStore& store) {
  auto text = get_store_kv(store, kNeedsPrefsKey);
  // A missing key, text that does not parse and JSON that is not an object all end as the empty
  // object, so callers can look up names without checking the type.
  if (!text) return Json::object();
  auto parsed = parse_lenient(*text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

NeedsPrefs needs_pref(SessionStore& store, std::string_view name) {
  Json all = load_needs_prefs(store);
  const Json* mine = json_member(all, name);
  // A null value is not an object, so read_needs_prefs gives all four switches on for an unknown
  // name.
  return read_needs_prefs(mine != nullptr ? *mine : Json(nullptr));
}

Result<NeedsPrefs> set_needs_pref(SessionStore& store, std::string_view name, const Json& body) {
  std::lock_guard lock(prefs_lock());
  Json all = load_needs_prefs(store);
  const Json* mine = json_member(all, name);
  // Brings the entry to its full form before the change: {"away":false} becomes all four keys with
  // only away false. Keys outside the table drop out here.
  Json prefs = write_needs_prefs(read_needs_prefs(mine != nullptr ? *mine : Json(nullptr)));
  if (!body.is_object()) return read_needs_prefs(prefs);
  for (const auto& [key, field] : kSwitches) {
    const Json* v = json_member(body, key);
    if (v != nullptr && v->is_boolean()) prefs[std::string(key)] = *v;
  }
  NeedsPrefs out = read_needs_prefs(prefs);
  // Built again from the struct so that it has the same form as what an earlier call stored, which
  // lets the comparison below work on whole values.
  Json stored = write_needs_prefs(out);
  // Nothing to store when the entry already says so, or when a screen
  // without one keeps every switch on.
  if (mine != nullptr ? *mine == stored : out == NeedsPrefs{}) return out;
  // The pointer `mine` looks into `all`, so the comparison above has to come before this
  // assignment replaces the entry.
  all[std::string(name)] = std::move(stored);
  // The other screens' entries go back with this one, as the store holds them as a single text. A
  // refused write returns the error instead of the new switches.
  if (auto kept = put_store_kv_checked(store, kNeedsPrefsKey, dump_compact(all)); !kept)
    return std::unexpected(kept.error());
  return out;
}

// Uses a key of its own, so it cannot overwrite a screen's switches, and it does not take
// prefs_lock.
void save_needs_said(SessionStore& store, const Json& said) { put_store_kv(store, kNeedsSaidKey, dump_compact(said)); }

}  // namespace ax
