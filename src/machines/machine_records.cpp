#include "machines/machine_records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "common/files.hpp"
#include "common/random.hpp"

#include "common/text.hpp"
#include "machines/ssh_command.hpp"
#include "models/space_team.hpp"
#include "store/checked_writes.hpp"
#include "store/session_store.hpp"

namespace ax {

namespace {

constexpr std::size_t kNameUnits = 60;
constexpr std::size_t kMaxSpaces = 50;

std::unexpected<Error> refuse(std::string_view message) { return fail("bad_request", std::string(message)); }

std::string base36(std::uint64_t n) {
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  }
  return out;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

const Json& member(const Json& body, std::string_view key) {
  static const Json null_value;
  if (!body.is_object()) return null_value;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

bool has_member(const Json& body, std::string_view key) { return body.is_object() && body.contains(key); }

std::optional<double> number_in_text(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Machine changes read and write their row under this lock.
std::mutex& machine_write_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string make_machine_id(std::uint64_t random, std::int64_t now_ms) {
  return "ssh-" + base36(random).substr(0, 8) + base36(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
}

Result<std::string> read_machine_target(const Json& value) {
  std::string target(trim_unicode(text_of(value)));
  if (auto ok = check_ssh_target(target); !ok) return std::unexpected(ok.error());
  return target;
}

Result<std::optional<int>> read_machine_port(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return std::optional<int>();
  std::optional<double> number;
  if (value.is_boolean()) number = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number()) number = value.get<double>();
  else if (value.is_string()) number = number_in_text(value.get_ref<const std::string&>());
  if (!number || !std::isfinite(*number) || std::floor(*number) != *number || *number < 1 || *number > 65535)
    return refuse("The port is a number from 1 to 65535.");
  return std::optional<int>(static_cast<int>(*number));
}

Result<std::optional<std::string>> read_machine_identity_file(const Json& value) {
  std::string file(trim_unicode(text_of(value)));
  if (file.empty()) return std::optional<std::string>();
  // ssh would be given the path cut at the NUL: another file than named.
  if (!can_name_a_file(file)) return refuse(kNoIdentityFileMessage);
  return std::optional<std::string>(std::move(file));
}

std::string read_machine_name(const Json& value) {
  return std::string(cut_utf16(trim_unicode(text_of(value)), kNameUnits));
}

Result<std::optional<std::vector<std::string>>> read_machine_spaces(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return refuse("Used in: a list of spaces.");
  std::vector<std::string> spaces;
  std::set<std::string, std::less<>> seen;
  for (const Json& item : value) {
    if (!item.is_string() || !is_space_id(item.get_ref<const std::string&>()))
      return refuse("Used in: a space is Personal or one of your teams.");
    const auto& id = item.get_ref<const std::string&>();
    if (seen.insert(id).second) spaces.push_back(id);
  }
  if (spaces.empty()) return refuse("A machine is used in one space at least: Personal or one of your teams.");
  if (spaces.size() > kMaxSpaces) return refuse("Used in: too many spaces.");
  return std::optional<std::vector<std::string>>(std::move(spaces));
}

Result<Machine> create_machine(const MachineWriter& writer, const Json& body) {
  auto target = read_machine_target(member(body, "target"));
  if (!target) return std::unexpected(target.error());
  auto port = read_machine_port(member(body, "port"));
  if (!port) return std::unexpected(port.error());
  Machine m;
  m.id = make_machine_id(random_u64(), writer.now_ms);
  m.name = read_machine_name(member(body, "name"));
  if (m.name.empty()) m.name = *target;
  m.kind = "ssh";
  m.device_id = writer.device_id;
  m.host_id = writer.host_id;
  m.target = std::move(*target);
  m.port = *port;
  auto identity_file = read_machine_identity_file(member(body, "identityFile"));
  if (!identity_file) return std::unexpected(identity_file.error());
  m.identity_file = std::move(*identity_file);
  m.created_at = writer.now_ms;
  auto spaces = read_machine_spaces(member(body, "spaces"));
  if (!spaces) return std::unexpected(spaces.error());
  m.spaces = std::move(*spaces);
  if (!m.spaces) {
    const Json& space = member(body, "space");
    if (space.is_string() && is_space_id(space.get_ref<const std::string&>()))
      m.spaces = std::vector<std::string>{space.get<std::string>()};
  }
  if (auto written = put_machine_row_checked(writer.store, m, false); !written) return std::unexpected(written.error());
  return m;
}

Result<MachineUpdate> update_machine(const MachineWriter& writer, std::string_view id, const Json& body) {
  std::lock_guard lock(machine_write_lock());
  bool reach_changed = false;
  auto change = [&body, &reach_changed](Machine& m) -> Status {
    if (m.kind == "local") return refuse("This computer is named after its hostname.");
    if (has_member(body, "name")) {
      std::string name = read_machine_name(member(body, "name"));
      if (!name.empty()) m.name = std::move(name);
    }
    if (has_member(body, "target")) {
      auto target = read_machine_target(member(body, "target"));
      if (!target) return std::unexpected(target.error());
      reach_changed = reach_changed || m.target != *target;
      m.target = std::move(*target);
    }
    if (has_member(body, "port")) {
      auto port = read_machine_port(member(body, "port"));
      if (!port) return std::unexpected(port.error());
      reach_changed = reach_changed || m.port != *port;
      m.port = *port;
    }
    if (has_member(body, "identityFile")) {
      auto file = read_machine_identity_file(member(body, "identityFile"));
      if (!file) return std::unexpected(file.error());
      reach_changed = reach_changed || m.identity_file != *file;
      m.identity_file = std::move(*file);
    }
    if (has_member(body, "spaces")) {
      auto spaces = read_machine_spaces(member(body, "spaces"));
      if (!spaces) return std::unexpected(spaces.error());
      if (*spaces) m.spaces = std::move(*spaces);
    }
    return {};
  };
  // A removed machine stays removed: changing it would bring it back.
  auto changed = change_machine_row(writer.store, id, change);
  if (!changed && changed.error().code == "not_found") return refuse("No such machine.");
  if (!changed) return std::unexpected(changed.error());
  const bool ours = changed->device_id == writer.device_id;
  return MachineUpdate{std::move(*changed), reach_changed && ours};
}

std::size_t stamp_kept_machines(const MachineWriter& writer) {
  if (!writer.host_id || writer.host_id->empty()) return 0;
  std::lock_guard lock(machine_write_lock());
  return stamp_machine_host_ids(writer.store, writer.device_id, *writer.host_id).value_or(0);
}

bool machine_in_space(const Machine& machine, std::string_view space) {
  if (machine.kind != "ssh" || !machine.spaces) return true;
  return std::find(machine.spaces->begin(), machine.spaces->end(), space) != machine.spaces->end();
}

}  // namespace ax
