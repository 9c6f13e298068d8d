/*
 * Reads and saves the connectors' settings.json and works out which local port OstrinaDB listens
 * on. ostrinadb_port tries its sources in turn and the first usable port ends the search, so their
 * order in the code is their rank. save_connector_settings reads, changes and rewrites the file
 * under one lock.
 */
#include "connectors/connector_settings.hpp"

#include <cmath>
#include <optional>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json_fields.hpp"
#include "common/numbers.hpp"
#include "common/state_file.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Empty both when the member is missing and when json_port_number refuses it, so callers pass over
// either case alike.
std::optional<std::uint16_t> port_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr ? json_port_number(*value) : std::nullopt;
}

fs::path config_home() {
  if (auto dir = read_env_nonempty("XDG_CONFIG_HOME")) return fs::path(*dir);
  return fs::path(home_dir_or_root()) / ".config";
}

}  // namespace

fs::path connectors_folder(const fs::path& data_dir) { return data_dir / "connectors"; }

Json read_connector_settings(const fs::path& connectors_dir) {
  auto read = read_json_state_file(connectors_dir / "settings.json");
  // A failed read and an absent value both end as an empty object; ostrinadb_port reads the file
  // itself because it must tell them apart.
  if (read && read->value) return std::move(*read->value);
  return Json::object();
}

Result<OstrinadbPort> ostrinadb_port(const fs::path& connectors_dir) {
  if (auto text = read_env_nonempty("PELORCAST_OSTRINADB_PORT")) {
    // Text that is no 16-bit decimal, such as 70000, falls through to the run file instead of
    // failing.
    if (auto port = parse_decimal<std::uint16_t>(*text); port && *port != 0) return OstrinadbPort{*port, "environment"};
  }
  if (auto run = read_json_object_file(fs::path(home_dir_or_root()) / ".ambrodyn" / "ostrinadb" / "runtime.json")) {
    if (auto port = port_member(*run, "port")) return OstrinadbPort{*port, "OstrinaDB"};
  }
  // Past the sources above the person's setting decides: without it read,
  // a later source would stand in for a port they chose.
  auto settings = read_json_state_file(connectors_dir / "settings.json");
  if (!settings) return std::unexpected(settings.error());
  if (settings->value) {
    if (auto port = port_member(*settings->value, "ostrinadbPort")) return OstrinadbPort{*port, "Settings"};
  }
  if (auto config = read_json_object_file(config_home() / "ostrinadb" / "otrn.json")) {
    const Json* url = json_member(*config, "url");
    if (url != nullptr && url->is_string()) {
      auto address = parse_web_address(url->get_ref<const std::string&>());
      if (address && address->port && *address->port != 0) return OstrinadbPort{*address->port, "otrn"};
    }
  }
  return OstrinadbPort{};
}

Result<Json> save_connector_settings(const fs::path& connectors_dir, const Json& body) {
  const fs::path file = connectors_dir / "settings.json";
  // Held until the function returns, so the read, the change and the write are one step for others
  // that take this lock.
  auto lock = lock_state_file(file);
  auto read = read_json_state_file(file);
  if (!read) return std::unexpected(read.error());
  Json settings = read->value.value_or(Json::object());
  if (const Json* port = json_member(body, "ostrinadbPort"); port != nullptr) {
    if (port->is_null()) {
      settings.erase("ostrinadbPort");
    } else {
      // Anything but a number is refused below. The floor test refuses 8080.5, while 8080.0 passes
      // and is stored as the integer 8080.
      const double value = port->is_number() ? port->get<double>() : 0;
      if (!port->is_number() || std::floor(value) != value || value < 1024 || value > 65535)
        return std::unexpected(Error{"bad_port", "A port between 1024 and 65535."});
      settings["ostrinadbPort"] = static_cast<int>(value);
    }
  }
  if (auto made = make_private_dirs(connectors_dir); !made) return std::unexpected(made.error());
  // Comes after the port check, so a refused body moves nothing, and before the write, which would
  // otherwise replace the damaged contents.
  if (auto aside = set_aside_if_damaged(file, *read); !aside) return std::unexpected(aside.error());
  if (auto written = write_file_atomically(file, settings.dump(2) + "\n"); !written)
    return std::unexpected(written.error());
  return settings;
}

}  // namespace ax
