/*
 * Looks up, lists, changes and publishes connection records on top of ConnectionVault, which owns
 * the data and its lock. Look-ups hand out copies, so a caller's record can be older than the
 * stored one. Changes go through vault.change, whose callback returns true to ask for a save. A
 * session's list first adopts ownerless records, then checks the space, then filters by space and
 * owner.
 */
#include "connections/connection_store.hpp"

#include <algorithm>

#include "common/time_text.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

std::vector<Conn> snapshot_connections(const ConnectionVault& vault) {
  std::vector<Conn> out;
  vault.read([&](const Vault& v) { out = v.connections; });
  return out;
}

std::optional<Conn> find_connection(const ConnectionVault& vault, std::string_view id) {
  std::optional<Conn> out;
  vault.read([&](const Vault& v) {
    for (const Conn& c : v.connections) {
      if (c.id == id) {
        out = c;
        return;
      }
    }
  });
  return out;
}

Result<Conn> find_space_connection(const ConnectionVault& vault, std::string_view space, std::string_view owner,
                                   std::string_view id) {
  auto found = find_connection(vault, id);
  // A record of another space or owner gets the same refusal as a missing one, so the answer does
  // not reveal that the id exists elsewhere.
  if (!found || found->space != space || found->owner != owner)
    return fail("no_connection", "There is no such connection in this space.");
  return std::move(*found);
}

void store_connection(ConnectionVault& vault, Conn conn) {
  vault.change([&](Vault& v) {
    // The lambda reads conn.id, so the erase has to come before conn is moved from. A replaced
    // record goes to the end of the list, not back to its old place.
    std::erase_if(v.connections, [&](const Conn& c) { return c.id == conn.id; });
    v.connections.push_back(std::move(conn));
    return true;
  });
}

std::optional<Conn> update_stored_connection(ConnectionVault& vault, std::string_view id,
                                             const std::function<bool(Conn&)>& fn) {
  std::optional<Conn> out;
  vault.change([&](Vault& v) {
    for (Conn& c : v.connections) {
      if (c.id != id) continue;
      // A false from fn skips the save and gives the caller none, but does not undo what fn wrote,
      // so fn must return true after any edit.
      if (!fn(c)) return false;
      out = c;
      return true;
    }
    return false;
  });
  return out;
}

std::vector<Conn> list_space_connections(const ConnectionVault& vault, std::string_view space,
                                         std::string_view owner) {
  std::vector<Conn> out = snapshot_connections(vault);
  std::erase_if(out, [&](const Conn& c) { return c.space != space || c.owner != owner; });
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::stable_sort(out.begin(), out.end(), [](const Conn& a, const Conn& b) { return a.name < b.name; });
  return out;
}

bool is_known_space(const ConnectionVault& vault, std::string_view space) {
  if (space == "personal") return true;
  auto known = vault.known_spaces();
  // No list means the spaces are not learnt yet, and any space passes; an empty list is a real
  // answer, and then only "personal" does.
  if (!known) return true;
  return std::find(known->begin(), known->end(), space) != known->end();
}

std::vector<Conn> session_connections(ConnectionVault& vault, const std::optional<std::string>& space,
                                      const std::optional<std::string>& owner) {
  const std::string s = space.value_or("personal");
  const std::string o = owner.value_or("");
  adopt_ownerless_connections(vault, o, now_ms());
  if (!is_known_space(vault, s)) return {};
  return list_space_connections(vault, s, o);
}

void adopt_ownerless_connections(ConnectionVault& vault, const std::string& owner, std::int64_t at) {
  if (owner.empty()) return;
  std::vector<Conn> adopted;
  vault.change([&](Vault& v) {
    for (Conn& c : v.connections) {
      if (!c.owner.empty()) continue;
      c.owner = owner;
      c.updatedAt = at;
      adopted.push_back(c);
    }
    return !adopted.empty();
  });
  // Published outside the callback: a publisher that read the vault from inside it would deadlock
  // on the vault's non-recursive mutex.
  for (const Conn& c : adopted) publish_connection(vault, c, at);
}

Result<std::optional<Conn>> check_connection_name(const ConnectionVault& vault, const Conn& fresh) {
  for (Conn& c : list_space_connections(vault, fresh.space, fresh.owner)) {
    if (c.name != fresh.name) continue;
    // The list is sorted stably, so among equal names the earliest stored record decides. With
    // "mail" stored for service A, a fresh "mail" of A gets that record back, and one of B is
    // refused.
    if (c.service == fresh.service) return std::optional<Conn>(std::move(c));
    return fail("bad_connection", "This space already has a connection called " + fresh.name +
                                      ": choose another name.");
  }
  return std::optional<Conn>();
}

Json published_connection_record(const Conn& conn, const std::string& device_id, const std::string& device_name,
                                 std::int64_t at) {
  Conn sent = conn;
  sent.grant.reset();
  sent.error.reset();
  sent.holders.clear();
  Json out = Json::object();
  out["type"] = "connection";
  out["conn"] = conn_json(sent);
  out["device"] = device_id;
  out["deviceName"] = device_name;
  // Read from conn, because the grant in sent is already reset and would always give false.
  out["holds"] = conn.grant.has_value();
  out["at"] = at;
  return out;
}

void publish_connection(const ConnectionVault& vault, const Conn& conn, std::int64_t at) {
  RecordPublisher publisher = vault.publisher();
  if (!publisher) return;
  auto [device_id, device_name] = vault.this_device();
  // The device id keeps computers apart: cn_1 on d1 and d2 gives c.cn_1.d1 and c.cn_1.d2, so
  // neither replaces the other's record.
  publisher("c." + conn.id + "." + device_id, published_connection_record(conn, device_id, device_name, at));
}

std::vector<std::string> connection_secret_names(const Conn& conn) {
  std::vector<std::string> out;
  for (const auto& [name, value] : conn.headers) {
    auto names = find_secret_placeholders(value);
    if (names) out.insert(out.end(), names->begin(), names->end());
  }
  if (!conn.secret.empty()) out.push_back(conn.secret);
  return out;
}

void remember_aws_issue(ConnectionVault& vault, const std::string& id, std::optional<std::int64_t> expires_at,
                        bool write, const std::string& role, std::int64_t at) {
  Json record = Json::object();
  record["at"] = at;
  record["expiresAt"] = json_or_null(expires_at);
  record["write"] = write;
  record["role"] = role;
  vault.change([&](Vault& v) {
    v.issued[id] = record;
    return true;
  });
}

}  // namespace ax
