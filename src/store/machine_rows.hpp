// Machines: computers that sessions run on — a device's own computer
// (`kind` "local", `id` "dev-<device>") or one reached over SSH ("ssh").
// Stored as replicated rows of the `machines` table (like session rows:
// data, lamport, device, deleted, dirty); a removed machine keeps its row
// as deleted.
//
// The record keeps every key it does not know, in the order read, and
// writes them back after the known keys.
//
// All store calls block (see session_store.hpp). The plain writes report
// no store failure (store/checked_writes.hpp has their checked forms);
// change_machine_row and stamp_machine_host_ids do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/json_record.hpp"
#include "store/session_store.hpp"

namespace ax {

struct Machine {
  std::string id;
  std::string name;
  std::string kind;
  std::string device_id;
  std::optional<std::string> host_id;
  std::optional<std::string> target;
  std::optional<int> port;  // 1..65535
  std::optional<std::string> identity_file;
  std::int64_t created_at = 0;
  std::optional<std::vector<std::string>> spaces;
  Json extra = Json::object();  // unknown keys, in the order read
};

// The members in their written order: the one description the writer and
// the reader share (common/json_record.hpp).
inline std::optional<std::string_view> read_machine_port(const Json& v, std::optional<int>& out) {
  out.reset();
  if (auto port = json_port_number(v)) out = *port;
  return std::nullopt;
}
constexpr auto json_members(std::type_identity<Machine>) {
  return std::tuple{json_field("id", &Machine::id).required(),
                    json_field("name", &Machine::name),
                    json_field("kind", &Machine::kind),
                    json_field("deviceId", &Machine::device_id),
                    json_field("hostId", &Machine::host_id),
                    json_field("target", &Machine::target).omit_when_empty(),
                    json_field("port", &Machine::port).omit_when_empty().read_with(read_machine_port),
                    json_field("identityFile", &Machine::identity_file).omit_when_empty(),
                    json_field("createdAt", &Machine::created_at).read_with(truncated_integer),
                    json_field("spaces", &Machine::spaces).omit_when_empty(),
                    json_rest(&Machine::extra)};
}

// Strict reading of one JSON object (nothing but white space after it):
// a duplicate key, a missing `id`, or a wrong type for id, name, kind,
// deviceId, hostId, target, identityFile or spaces fails (code
// "bad_machine"). `port` counts only as a whole number 1..65535 (22.0 is
// 22), else no port; `createdAt` is a number cut towards zero (clamped),
// else 0.
Result<Machine> parse_machine_json(std::string_view text);

// The record in its written order: id, name, kind, deviceId, hostId (null
// when none), target?, port?, identityFile?, createdAt, spaces?, then the
// unknown keys.
Json machine_json(const Machine& machine);

// Writes the row with a new clock value, this device and dirty 1, then
// announces ("machine", id) — also when the statement failed.
void put_machine_row(SessionStore& store, const Machine& machine, bool deleted);

struct MachineRow {
  Machine machine;
  bool deleted = false;
};
// The stored row read as a Machine, deleted or not; none when missing or
// unreadable.
std::optional<MachineRow> get_machine_row(SessionStore& store, std::string_view id);
// A live machine; none when missing, deleted or unreadable.
std::optional<Machine> get_machine(SessionStore& store, std::string_view id);
// Every live machine that reads, in the table's order.
std::vector<Machine> list_machines(SessionStore& store);

// Reads the live row `id`, lets `change` change it and writes it back with
// a new clock value, this device and dirty 1, all in one transaction: a
// change another device's sync or another program lands meanwhile is
// there for `change` to see, never written over; then ("machine", id).
// `change` runs under the store's lock (no blocking in it); its refusal
// writes nothing and is given back. "not_found" ("No such machine.") for a
// missing, removed or unreadable row; the store's refusal ("not_saved").
Result<Machine> change_machine_row(SessionStore& store, std::string_view id,
                                   const std::function<Status(Machine&)>& change);

// Gives `host_id` to every live machine row whose record reads with device
// `device_id`, a kind other than "local" and another host id (or none):
// each record keeps every other member as it is stored, read in the same
// transaction as the writes (a change another device's sync or another
// program lands meanwhile is kept), with a new clock value, this device and
// dirty 1; then ("machine", id) for each. All rows or none; the number
// written, or the store's refusal ("not_saved").
Result<std::size_t> stamp_machine_host_ids(SessionStore& store, std::string_view device_id, std::string_view host_id);

struct DirtyMachineRow {
  Json data;  // null when the stored text is not JSON
  std::int64_t lamport = 0;
  std::string device;
  bool deleted = false;
};
std::vector<DirtyMachineRow> list_dirty_machine_rows(SessionStore& store);

// This computer's own machine record "dev-<device>", named `name` (a host
// name as devices show it), with the relay host id when there is one.
// Written only when missing or when the stored name or hostId differs
// (keeping the stored createdAt); otherwise the stored record is returned.
Machine ensure_local_machine(SessionStore& store, const std::optional<std::string>& host_id,
                             std::string_view name);
// As above with this computer's name (common/host_name.hpp computer_name).
Machine ensure_local_machine(SessionStore& store, const std::optional<std::string>& host_id);

}  // namespace ax
