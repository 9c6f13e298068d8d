/*
 * Carries secrets, room keys and usage rows between one person's computers through a sync log and
 * folds what arrives into the local vault. Going out, a pass copies the records in a blocking job,
 * puts them one at a time and then opens the vault again to settle each flag, since a row may have
 * changed during the wait. Coming in, the record's type picks a handler; for a secret, the stored
 * row and the gone mark decide whether the copy counts. Both directions meet in the vault's rows
 * and meta entries, so the flags set on arrival decide what the next pass sends.
 */
#include "secrets/personal_sync.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/time_text.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"

namespace ax {

namespace {

// The value under this key is the deleted record's `updatedAt` as decimal text, which
// `apply_secret` parses back to compare with an incoming copy.
std::string gone_key(const std::string& id) { return "gone." + id; }
// "1" means usage rows wait to be sent; a missing key or another value means nothing waits.
std::string uses_dirty_key(const std::string& id) { return "uses.dirty." + id; }

// The stored record is still the one that was put (its flags aside).
bool same_as_sent(const SecretRow& stored, const SecretRow& sent) {
  return write_json_record(stored) == write_json_record(sent);
}

// A row with `by` set does not count, even when the device matches. The mark and the rows to send
// both rest on this one test, so they speak of the same rows.
bool sent_by_this_computer(const UseRow& u, const std::string& device) { return u.device == device && !u.by; }

// The newest rows of this computer among a secret's rows (newest first),
// at most `kSyncedUsesPerDevice`.
std::vector<UseRow> own_rows_to_send(const std::vector<UseRow>& newest_first, const std::string& device) {
  std::vector<UseRow> out;
  for (const UseRow& u : newest_first) {
    // The limit counts the rows taken, not the rows looked at, so rows of other computers never
    // use it up. With 150 own rows the newest 100 go out, as the input is newest first.
    if (out.size() == kSyncedUsesPerDevice) break;
    if (sent_by_this_computer(u, device)) out.push_back(u);
  }
  return out;
}

// How many rows of a secret this computer made and the newest one's time:
// a use recorded since changes it (the log keeps at most 200 a secret).
std::pair<std::size_t, std::int64_t> own_rows_mark(const VaultContents& c, const std::string& id,
                                                   const std::string& device) {
  // INT64_MIN stands for no rows, so the first row always sets the time. Three rows with the
  // newest at 900 give {3, 900}; one more at 900 gives {4, 900}, and one at 950 that pushes an old
  // row out gives {3, 950}. Either differs from the first mark.
  std::pair<std::size_t, std::int64_t> mark{0, INT64_MIN};
  for (const UseRow& u : c.uses)
    if (u.secret == id && sent_by_this_computer(u, device)) {
      ++mark.first;
      mark.second = std::max(mark.second, u.at);
    }
  return mark;
}

Json uses_json(const std::vector<UseRow>& rows) {
  Json out = Json::array();
  for (const UseRow& u : rows) out.push_back(use_row_json(u));
  return out;
}

// The account and its records as one blocking job read them. The pass works on this copy without
// the vault lock, so every later write has to compare with the vault first.
struct PersonalView {
  std::string me;
  std::vector<SecretRow> rows;
};

// The mark belongs to the moment the secret was found waiting, before its rows are read.
struct UsesToSend {
  std::string id;
  std::pair<std::size_t, std::int64_t> mark;
};

// False both when no link is set and when the put failed; callers treat the two alike and leave
// the flag for a later pass. Key and record are taken by value because the coroutine may outlive
// the caller's temporaries.
Task<bool> put_record(const RoomLinks& links, std::string key, Json record) {
  if (!links.put_sync_record) co_return false;
  auto put = co_await links.put_sync_record(std::move(key), std::move(record));
  co_return put.has_value();
}

// After a put of "x.<id>": the record is marked synced or, a deleted one
// without a room, removed with its usage rows and the gone mark left.
void settle_sent_record(SecretVault& vault, const SecretRow& sent) {
  (void)vault.change([&](VaultContents& c) {
    auto it = std::find_if(c.secrets.begin(), c.secrets.end(), [&](const SecretRow& r) { return r.id == sent.id; });
    // A record edited or removed while the put was under way keeps its state, so the newer form is
    // still unsynced and goes out later.
    if (it == c.secrets.end() || !same_as_sent(*it, sent)) return false;
    if (sent.deleted && !sent.room) {
      // The mark and the removal happen in one vault change, so there is no moment in which the
      // record is gone but an old copy could still be taken in.
      c.meta.insert_or_assign(gone_key(sent.id), std::to_string(sent.updatedAt));
      std::erase_if(c.secrets, [&](const SecretRow& r) { return r.id == sent.id; });
      std::erase_if(c.uses, [&](const UseRow& u) { return u.secret == sent.id; });
    } else {
      // This also covers a deleted record that still has a room: it stays in the vault, only
      // marked as sent.
      it->synced = true;
    }
    return true;
  });
}

void apply_secret(SecretsService& service, const Json& record) {
  const Json* member = json_member(record, "secret");
  if (member == nullptr) return;
  auto read = read_secret_record_json(*member);
  if (!read || read->id.empty()) return;
  SecretRow incoming = std::move(*read);
  SecretVault& vault = service.vault();

  std::optional<SecretRow> stored;
  // The row is copied out and the decision made after the read, because the steps below open the
  // vault themselves.
  vault.read([&](const VaultContents& c) {
    for (const SecretRow& r : c.secrets)
      if (r.id == incoming.id) {
        stored = r;
        return;
      }
  });
  if (stored) {
    // The later `updatedAt` wins, and at equal times the greater `byDevice`. With both at 500, a
    // computer holding "a" takes "b" and one holding "b" turns "a" away, so both end with the same
    // record whatever the order of arrival.
    const bool newer = incoming.updatedAt > stored->updatedAt ||
                       (incoming.updatedAt == stored->updatedAt && stored->byDevice < incoming.byDevice);
    if (!newer) {
      // An older copy may still bring key generations this computer lacks, so its keys are merged
      // although the rest of it is dropped.
      if (!incoming.deleted && !incoming.keys.empty())
        (void)merge_room_keys(vault, stored->id, incoming.room, incoming.gen, incoming.keys);
      return;
    }
  }
  // Checked even when no row is stored: after a deletion the mark is all that is left to compare
  // with. A mark of 700 turns away copies dated 700 or less and lets one of 701 in.
  if (auto gone = get_vault_kv(vault, gone_key(incoming.id))) {
    auto at = parse_decimal<std::int64_t>(*gone);
    if (at && *at >= incoming.updatedAt) return;
  }
  if (incoming.deleted) {
    (void)set_vault_kv(vault, gone_key(incoming.id), std::to_string(incoming.updatedAt));
    (void)remove_secret_record(vault, incoming.id);
    return;
  }
  // These fields are set here whatever the record says: the holder is the account signed in on
  // this computer, and `synced` keeps the next pass from sending the record back.
  incoming.mine = true;
  incoming.holder = service.current_user().id;
  incoming.synced = true;
  incoming.roomDirty = false;
  // A copy without an audience does not wipe the one already known here.
  if (stored && incoming.shared.is_null()) incoming.shared = stored->shared;
  (void)put_secret_record(vault, incoming);
}

// A record's id must not be taken over for a placeholder when it is
// another account's.
void put_key_placeholder(SecretsService& service, const std::string& room, const Json& keys, const std::string& me) {
  SecretRow row;
  row.id = room;
  row.room = room;
  row.holder = me;
  for (const auto& [gen, key] : keys.items())
    if (key.is_string()) row.keys.try_emplace(gen, key.get<std::string>());
  row.createdAt = now_ms();
  // The keys came from the log, so they must not be put there again.
  row.keysSynced = true;
  // Carried out of the vault change so that the log line is written after it.
  bool taken = false;
  (void)service.vault().change([&](VaultContents& c) {
    for (SecretRow& r : c.secrets)
      if (r.id == room) {
        if (!record_belongs_to_user(r, me)) {
          taken = true;
          return false;
        }
        r = row;
        return true;
      }
    c.secrets.push_back(row);
    return true;
  });
  if (taken) {
    log_line("secrets: room keys from another computer were left aside: a record of another account has that id");
    return;
  }
  (void)set_vault_kv(service.vault(), "rooms.cursor", "0");
}

void apply_keys(SecretsService& service, const Json& record) {
  const std::string room = json_string_field(record, "room");
  const Json* keys = json_member(record, "keys");
  if (keys == nullptr || !keys->is_object()) return;
  const std::string me = service.current_user().id;
  auto found = find_secret_record_by_room(service.vault(), room);
  if (found && !record_belongs_to_user(*found, me)) {
    // Turning it into a placeholder would lose that account's copy.
    log_line("secrets: room keys from another computer were left aside: the room's record belongs to another "
             "account");
    return;
  }
  if (found) {
    // For a secret of mine the keys are not taken from this kind of record; they travel within the
    // secret itself.
    if (!found->mine) {
      (void)service.vault().change([&](VaultContents& c) {
        for (SecretRow& r : c.secrets)
          if (r.id == found->id) {
            // Generations already held stay as they are; `try_emplace` only fills gaps, and a key
            // that is no string is passed over.
            for (const auto& [gen, key] : keys->items())
              if (key.is_string()) r.keys.try_emplace(gen, key.get<std::string>());
            r.keysSynced = true;
            break;
          }
        return true;
      });
    }
  } else if (!room.empty()) {
    put_key_placeholder(service, room, *keys, me);
  }
  service.schedule_secrets_sync(300);
}

// Usage rows another computer recorded for my own secrets; a list with one
// row that cannot be read adds none, and rows of this computer are its own.
void apply_uses(SecretsService& service, const Json& record) {
  std::vector<UseRow> rows;
  if (const Json* uses = json_member(record, "uses"); uses != nullptr && uses->is_array()) {
    for (const Json& item : *uses) {
      auto row = read_use_row_json(item);
      if (!row) {
        // Rows read so far are dropped too, so a list is added whole or not at all.
        rows.clear();
        break;
      }
      rows.push_back(std::move(*row));
    }
  }
  if (json_string_field(record, "device") == service.device_id()) return;
  (void)append_usage_rows(service.vault(), rows);
}

}  // namespace

Json secret_sync_record(const SecretRow& row) {
  Json secret;
  if (row.deleted) {
    secret = Json::object();
    secret["id"] = row.id;
    secret["deleted"] = true;
    secret["updatedAt"] = row.updatedAt;
    secret["byDevice"] = row.byDevice;
    secret["mine"] = true;
  } else {
    // Flags are local state, so a copy is brought to one fixed form and the stored row keeps its
    // own.
    SecretRow copy = row;
    copy.synced = true;
    copy.roomDirty = false;
    copy.keysSynced = false;
    secret = secret_record_json(copy);
  }
  Json out = Json::object();
  out["type"] = "secret";
  out["secret"] = std::move(secret);
  return out;
}

Task<void> push_secrets_to_sync_log(std::shared_ptr<SecretsService> service) {
  const RoomLinks& links = service->rooms().links();
  // Only the value 0 lets the pass go on; with no setting function linked it goes on as well.
  if (links.session_sync_setting && links.session_sync_setting() != 0) co_return;
  auto view_job = [&] { return PersonalView{service->current_user().id, list_all_secret_records(service->vault())}; };
  const PersonalView view = co_await run_blocking(view_job);

  for (const SecretRow& row : view.rows) {
    if (!record_belongs_to_user(row, view.me)) continue;
    if (row.mine && !row.synced) {
      Json record = secret_sync_record(row);
      const bool put = co_await put_record(links, "x." + row.id, std::move(record));
      if (!put) continue;
      auto settle = [&] { settle_sent_record(service->vault(), row); };
      co_await run_blocking(settle);
    } else if (!row.mine && !row.keysSynced && !row.keys.empty() && row.room) {
      Json record = Json::object();
      record["type"] = "secretkeys";
      record["room"] = *row.room;
      Json keys = Json::object();
      for (const auto& [gen, key] : row.keys) keys[gen] = key;
      record["keys"] = std::move(keys);
      const bool put = co_await put_record(links, "y." + *row.room, std::move(record));
      if (!put) continue;
      auto mark = [&] {
        change_first_secret_record(service->vault(), row.id, [&](SecretRow& r) {
          // Keys added during the put leave the flag unset, so the next pass sends the larger set.
          if (r.keys == row.keys) r.keysSynced = true;
        });
      };
      co_await run_blocking(mark);
    }
  }

  const std::string device = service->device_id();
  auto waiting_job = [&] {
    std::vector<UsesToSend> out;
    service->vault().read([&](const VaultContents& c) {
      for (const SecretRow& row : c.secrets) {
        if (row.deleted || !row.mine || !record_belongs_to_user(row, view.me)) continue;
        auto dirty = c.meta.find(uses_dirty_key(row.id));
        if (dirty == c.meta.end() || dirty->second != "1") continue;
        // The mark is taken before the rows are read. A use recorded between the two is sent now
        // and once more by the next pass; in the other order it could be counted as sent without
        // having been in the list.
        out.push_back(UsesToSend{row.id, own_rows_mark(c, row.id, device)});
      }
    });
    return out;
  };
  const std::vector<UsesToSend> waiting = co_await run_blocking(waiting_job);
  for (const UsesToSend& item : waiting) {
    auto rows_job = [&] { return own_rows_to_send(usage_rows_of_secret(service->vault(), item.id), device); };
    const std::vector<UseRow> rows = co_await run_blocking(rows_job);
    Json record = Json::object();
    record["type"] = "secretuses";
    record["secret"] = item.id;
    record["device"] = device;
    record["uses"] = uses_json(rows);
    const bool put = co_await put_record(links, "u." + item.id + "." + device, std::move(record));
    if (!put) continue;
    // A use recorded meanwhile keeps the mark, so the next pass sends it.
    auto settle = [&] {
      (void)service->vault().change([&](VaultContents& c) {
        if (own_rows_mark(c, item.id, device) != item.mark) return false;
        // Clearing happens in the same vault change as the comparison, so no use can slip in
        // between.
        c.meta.insert_or_assign(uses_dirty_key(item.id), std::string(1, '0'));
        return true;
      });
    };
    co_await run_blocking(settle);
  }
}

std::optional<SecretRow> merge_room_keys(SecretVault& vault, const std::string& id,
                                         const std::optional<std::string>& room, std::int64_t gen,
                                         const std::map<std::string, std::string>& keys) {
  std::optional<SecretRow> out;
  (void)vault.change([&](VaultContents& c) {
    for (SecretRow& r : c.secrets) {
      if (r.id != id) continue;
      for (const auto& [g, key] : keys) r.keys.try_emplace(g, key);
      // With gen 1 stored, keys "1" and "2" arriving with gen 2 raise it to 2. If key "2" is
      // missing or unusable, gen stays 1, so the record never points at a key it cannot use. A
      // lower gen never takes it back.
      if (r.gen < gen && room_key_for_gen(r.keys, gen) && r.room == room) r.gen = gen;
      out = r;
      return true;
    }
    return false;
  });
  return out;
}

void apply_synced_secret_record(SecretsService& service, const Json& record) {
  if (!record.is_object()) return;
  const Json* type = json_member(record, "type");
  // Must come before `get_ref`, which throws when the value is no string.
  if (type == nullptr || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "secret") apply_secret(service, record);
  else if (kind == "secretkeys") apply_keys(service, record);
  else if (kind == "secretuses") apply_uses(service, record);
}

Task<void> room_sync_ticker(std::weak_ptr<SecretsService> weak, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The strong pointer lives for one round only, so the ticker does not keep the service alive
    // while it waits.
    auto service = weak.lock();
    if (!service || service->rooms().stopped()) co_return;
    service->schedule_secrets_sync(0);
  }
}

}  // namespace ax
