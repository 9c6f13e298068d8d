// Adding and changing a machine reached over SSH: the checks of each field
// with their sentences, the machine's identifier, and the row written to
// the machines table of the sessions store (store/machine_rows.hpp), which
// replicates it to the person's other devices.
//
// Every refusal is an Error with code "bad_request" and a sentence for the
// person, and writes nothing.
//
// Thread safety: the calls block (the store); a change reads and writes
// its row under one lock, so changes made at once never lose each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/machine_rows.hpp"

namespace ax {

class SessionStore;

// What a machine record is written with here.
struct MachineWriter {
  SessionStore& store;
  std::string device_id;               // this device
  std::optional<std::string> host_id;  // this host on the relay, when it has one
  std::int64_t now_ms = 0;
};

// "ssh-" + the first 8 base-36 digits of `random` + `now_ms` in base 36 (a
// negative clock counts as 0).
std::string make_machine_id(std::uint64_t random, std::int64_t now_ms);

inline constexpr std::string_view kNoIdentityFileMessage = "There is no key file at that path.";

// The field rules create and update share. Absent or null counts as the
// empty text where the rule reads a text.
Result<std::string> read_machine_target(const Json& value);
Result<std::optional<int>> read_machine_port(const Json& value);
// none for a blank one; refused (kNoIdentityFileMessage) for one holding a
// NUL byte, which no file's path holds (common/files.hpp can_name_a_file).
Result<std::optional<std::string>> read_machine_identity_file(const Json& value);
std::string read_machine_name(const Json& value);
// none: no list given (absent or null).
Result<std::optional<std::vector<std::string>>> read_machine_spaces(const Json& value);

// POST /api/vq/machines: a new SSH machine of this device from the body's
// target, port, name, identityFile, spaces (or a single valid `space`).
Result<Machine> create_machine(const MachineWriter& writer, const Json& body);

struct MachineUpdate {
  Machine machine;
  // Target, port or identity file changed on a machine this device keeps:
  // its tunnel has to start again with the new settings.
  bool restart_tunnel = false;
};

// PATCH /api/vq/machines/<id>: the fields the body holds. A machine that
// is missing or removed gives "No such machine."; this computer or
// another device's own computer (kind "local") is not changed. Keys of the
// stored record that this host does not know are kept. The record is read,
// changed and written in the store's one transaction
// (store/machine_rows.hpp change_machine_row): what another writer lands
// meanwhile (a rename the sync brings) is kept beside the change.
Result<MachineUpdate> update_machine(const MachineWriter& writer, std::string_view id, const Json& body);

// Once this computer has a relay host id (the writer's): every live machine
// row the writer's device keeps that names another (a machine added before the first
// sign-in names none) is given it, under the lock of the changes above,
// so that the person's other devices reach the machine through this one.
// Only the record's host id changes, in the store's own transaction
// (store/machine_rows.hpp stamp_machine_host_ids): a rename the sync
// lands meanwhile is kept. Rows of kind "local", rows of other devices and
// removed rows are left alone; without an id nothing is written. Gives how
// many rows were written (0 when the store refused them: the next stamp,
// at the next list or start, writes them).
std::size_t stamp_kept_machines(const MachineWriter& writer);

// Whether sessions of the space ("personal" or a team id) may run on the
// machine: any machine not of kind "ssh"; an ssh machine without a spaces
// list; otherwise only when its list holds the space (an empty list holds
// none).
bool machine_in_space(const Machine& machine, std::string_view space);

}  // namespace ax
