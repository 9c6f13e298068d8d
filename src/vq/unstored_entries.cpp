/*
 * Merges the entries kept for a session with newly arriving ones, telling them apart by their
 * uuid. with_kept works on a copy and leaves the record as it was; only keep changes it, so a
 * merged list that is still unwritten has to be handed back there. The function at the end ties a
 * record to its store.
 */
#include "vq/unstored_entries.hpp"

#include <set>

namespace ax {

namespace {

std::string uuid_of(const Json& entry) {
  const Json* uuid = entry.is_object() ? json_member(entry, "uuid") : nullptr;
  return uuid != nullptr && uuid->is_string() ? uuid->get<std::string>() : std::string();
}

}  // namespace

std::vector<Json> UnstoredEntries::with_kept(const std::string& session_id, const std::vector<Json>& events,
                                             bool* none_kept) const {
  std::vector<Json> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(session_id); it != kept_.end()) out = it->second;
  }
  if (none_kept != nullptr) *none_kept = out.empty();
  if (out.empty()) return events;
  std::set<std::string> seen;
  for (const Json& e : out) seen.insert(uuid_of(e));
  for (const Json& e : events)
    if (seen.insert(uuid_of(e)).second) out.push_back(e);
  return out;
}

void UnstoredEntries::keep(const std::string& session_id, std::vector<Json> entries) {
  std::lock_guard lock(mu_);
  if (entries.empty()) kept_.erase(session_id);
  else kept_[session_id] = std::move(entries);
}

std::vector<std::string> UnstoredEntries::sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, entries] : kept_) out.push_back(id);
  return out;
}

UnstoredEntries& unstored_entries_of(const std::shared_ptr<SessionStore>& store) {
  struct Held {
    std::weak_ptr<SessionStore> store;
    std::unique_ptr<UnstoredEntries> entries;
  };
  static std::mutex mu;
  static std::map<const SessionStore*, Held> held;
  std::lock_guard lock(mu);
  Held& h = held[store.get()];
  // The map's key is a bare address, which a later store can get again. The weak pointer tells the
  // two apart: once the old store is gone, its record is replaced.
  if (!h.entries || h.store.expired() || h.store.lock() != store) h = Held{store, std::make_unique<UnstoredEntries>()};
  return *h.entries;
}

}  // namespace ax
