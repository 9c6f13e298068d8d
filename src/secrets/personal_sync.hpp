// The person's own computers keep their secret vaults in line through the
// person's sync log (the log of the sessions sync, sealed under the
// sessions key). Each computer writes three kinds of records there and
// applies what the others wrote:
//
//   "x.<secret id>"        {"type":"secret","secret": the record, or its
//                          tombstone {id, deleted, updatedAt, byDevice, mine}}
//   "y.<room id>"          {"type":"secretkeys","room","keys"}: the room keys
//                          this computer holds for a secret shared with me
//   "u.<secret id>.<dev>"  {"type":"secretuses","secret","device","uses"}:
//                          the newest 100 usage rows of my own secret made
//                          on that computer
//
// A record arrives `synced` (or its keys `keysSynced`), so the receiving
// computer never writes it back. A deletion leaves the mark "gone.<id>"
// (the deleted record's `updatedAt`), which turns away every copy that is
// not newer.
//
// Thread safety: `push_secrets_to_sync_log` runs inside the room sync pass
// (under the service's sync lock); `apply_synced_secret_record` and
// `merge_room_keys` block (vault saves): call them from the blocking pool.
// Each vault step takes the vault lock for that step only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secrets/secrets_service.hpp"

namespace ax {

inline constexpr std::size_t kSyncedUsesPerDevice = 100;
inline constexpr std::chrono::milliseconds kRoomTickerPeriod{10000};

// The record written under "x.<id>": the normal form (`synced` true,
// `roomDirty` and `keysSynced` false) or, for a deleted record, the
// tombstone.
Json secret_sync_record(const SecretRow& row);

// The personal sync phase of the room sync pass: this computer's unsynced
// records of mine, the keys it holds of secrets shared with me and the
// usage rows waiting to be sent. Nothing is put while the sessions sync is
// off. A put that fails leaves its flag as it was (the next pass tries
// again); a flag is set only when the record is still what was put, so a
// change made meanwhile is sent by the next pass.
Task<void> push_secrets_to_sync_log(std::shared_ptr<SecretsService> service);

// One record of the person's log that another computer wrote ("secret",
// "secretkeys" or "secretuses"; every other record is left alone). Never
// fails: a record that cannot be read is dropped.
void apply_synced_secret_record(SecretsService& service, const Json& record);

// Adds the generations of `keys` the record with that id lacks (an
// existing one is never replaced) and raises its `gen` to `gen` when that
// generation's key is a usable 32-byte key and the rooms match; the record
// after the change, or none when no record has the id.
std::optional<SecretRow> merge_room_keys(SecretVault& vault, const std::string& id,
                                         const std::optional<std::string>& room, std::int64_t gen,
                                         const std::map<std::string, std::string>& keys);

// Asks for a room sync pass every `period` (the first a period after the
// start) until the service is gone or the host stops.
Task<void> room_sync_ticker(std::weak_ptr<SecretsService> service,
                            std::chrono::milliseconds period = kRoomTickerPeriod);

}  // namespace ax
