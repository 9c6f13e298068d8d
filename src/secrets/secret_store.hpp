// The record operations the secret rooms (and the secrets routes) use on
// the vault: each takes the vault lock for its own duration, works on the
// loaded contents and, when it changes something, saves before the lock
// is released. Readers get copies.
//
// Thread safety: any thread; every call blocks (the save seals and writes
// a file): call them from the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "secrets/secret_vault.hpp"

namespace ax {

// Copies of every record, tombstones included, in stored order.
std::vector<SecretRow> list_all_secret_records(const SecretVault& vault);
// Copies of the records not marked deleted, in stored order.
std::vector<SecretRow> list_live_secret_records(const SecretVault& vault);
// The first record with that id not marked deleted.
std::optional<SecretRow> find_live_secret_record(const SecretVault& vault, const std::string& id);
// The first record in that room, tombstones included.
std::optional<SecretRow> find_secret_record_by_room(const SecretVault& vault, const std::string& room);
// Replaces the first record with the same id, or appends it; saves.
Status put_secret_record(SecretVault& vault, const SecretRow& record);
// Removes every record with that id and its usage rows; saves (also when
// nothing was there).
Status remove_secret_record(SecretVault& vault, const std::string& id);
// Runs `fn` on the first record with that id (tombstones included) and
// saves; the changed copy, or none when no record has the id (the vault is
// saved all the same when `save_always`).
std::optional<SecretRow> change_first_secret_record(SecretVault& vault, const std::string& id,
                                                    const std::function<void(SecretRow&)>& fn,
                                                    bool save_always = false);

// Adds the rows the log does not hold yet (equal in secret, at, device,
// tool and detail; a row equal to one added earlier in the same call is
// dropped too), then orders the log oldest first, equal times keeping
// their order, and keeps the newest 200 rows of each secret it added to;
// saves (also when nothing was added). A teammate's report fetched twice
// is such a duplicate.
Status append_usage_rows(SecretVault& vault, const std::vector<UseRow>& rows);
// Copies of one secret's usage rows, newest first (equal times in log
// order).
std::vector<UseRow> usage_rows_of_secret(const SecretVault& vault, const std::string& id);

// The person's own record (`mine`, owner empty or `me`) or a shared copy
// they hold (`holder` is a non-empty `me`).
bool record_belongs_to_user(const SecretRow& row, const std::string& me);

}  // namespace ax
