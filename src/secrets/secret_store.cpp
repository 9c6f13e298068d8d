/*
 * Reads and edits secret records and their usage rows inside the vault's `read` and `change`
 * callbacks. Readers copy what they need out of the callback, so results stay valid after it ends.
 * Writers return a bool from the callback to say whether the contents are to be saved, and put
 * related edits in one callback so that they are saved together.
 */
#include "secrets/secret_store.hpp"

#include <algorithm>

namespace ax {

std::vector<SecretRow> list_all_secret_records(const SecretVault& vault) {
  std::vector<SecretRow> out;
  vault.read([&](const VaultContents& c) { out = c.secrets; });
  return out;
}

std::vector<SecretRow> list_live_secret_records(const SecretVault& vault) {
  std::vector<SecretRow> out;
  vault.read([&](const VaultContents& c) {
    for (const SecretRow& row : c.secrets)
      if (!row.deleted) out.push_back(row);
  });
  return out;
}

std::optional<SecretRow> find_live_secret_record(const SecretVault& vault, const std::string& id) {
  std::optional<SecretRow> out;
  vault.read([&](const VaultContents& c) {
    for (const SecretRow& row : c.secrets)
      if (row.id == id && !row.deleted) {
        out = row;
        // Leaves only the callback, ending the search at the first match.
        return;
      }
  });
  return out;
}

std::optional<SecretRow> find_secret_record_by_room(const SecretVault& vault, const std::string& room) {
  std::optional<SecretRow> out;
  vault.read([&](const VaultContents& c) {
    for (const SecretRow& row : c.secrets)
      if (row.room && *row.room == room) {
        out = row;
        return;
      }
  });
  return out;
}

Status put_secret_record(SecretVault& vault, const SecretRow& record) {
  return vault.change([&](VaultContents& c) {
    for (SecretRow& row : c.secrets)
      if (row.id == record.id) {
        // Replaces the whole row, so fields the caller left unset are lost; pass a full record,
        // not a partial one.
        row = record;
        return true;
      }
    c.secrets.push_back(record);
    return true;
  });
}

Status remove_secret_record(SecretVault& vault, const std::string& id) {
  return vault.change([&](VaultContents& c) {
    std::erase_if(c.secrets, [&](const SecretRow& row) { return row.id == id; });
    // Done in the same change as the record, so no save leaves usage rows behind for a removed
    // secret.
    std::erase_if(c.uses, [&](const UseRow& row) { return row.secret == id; });
    return true;
  });
}

std::optional<SecretRow> change_first_secret_record(SecretVault& vault, const std::string& id,
                                                    const std::function<void(SecretRow&)>& fn, bool save_always) {
  std::optional<SecretRow> changed;
  auto st = vault.change([&](VaultContents& c) {
    for (SecretRow& row : c.secrets)
      if (row.id == id) {
        fn(row);
        // Copied after `fn` has run, so the caller gets the edited row.
        changed = row;
        return true;
      }
    return save_always;
  });
  // None therefore stands for a failed change as well as for an id that wasn't found.
  if (!st) return std::nullopt;
  return changed;
}

namespace {

bool same_use(const UseRow& a, const UseRow& b) {
  return a.secret == b.secret && a.at == b.at && a.device == b.device && a.tool == b.tool && a.detail == b.detail;
}

}  // namespace

Status append_usage_rows(SecretVault& vault, const std::vector<UseRow>& rows) {
  return vault.change([&](VaultContents& c) {
    // The check runs against the log as it grows, which is what also drops repeats within `rows`.
    for (const UseRow& row : rows)
      if (std::none_of(c.uses.begin(), c.uses.end(), [&](const UseRow& u) { return same_use(u, row); }))
        c.uses.push_back(row);
    std::stable_sort(c.uses.begin(), c.uses.end(), [](const UseRow& a, const UseRow& b) { return a.at < b.at; });
    // Teammates' reports are kept like this computer's own uses: the newest
    // 200 of each secret.
    std::vector<std::string> secrets;
    // Collects each secret once, so that one with many new rows is trimmed a single time. Secrets
    // not named in `rows` are left as they are.
    for (const UseRow& row : rows)
      if (std::find(secrets.begin(), secrets.end(), row.secret) == secrets.end()) secrets.push_back(row.secret);
    for (const std::string& secret : secrets) keep_newest_uses(c.uses, secret);
    return true;
  });
}

std::vector<UseRow> usage_rows_of_secret(const SecretVault& vault, const std::string& id) {
  std::vector<UseRow> out;
  vault.read([&](const VaultContents& c) {
    for (const UseRow& u : c.uses)
      if (u.secret == id) out.push_back(u);
  });
  // The log is kept oldest first by `append_usage_rows`, so the order is turned round here on the
  // copy.
  std::stable_sort(out.begin(), out.end(), [](const UseRow& a, const UseRow& b) { return a.at > b.at; });
  return out;
}

bool record_belongs_to_user(const SecretRow& row, const std::string& me) {
  if (row.mine) return row.owner.empty() || row.owner == me;
  // The check for an empty `me` matters: without it, a copy with an empty holder would belong to
  // someone with no id.
  return !me.empty() && row.holder == me;
}

}  // namespace ax
