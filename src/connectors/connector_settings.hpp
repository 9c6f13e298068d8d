// The connectors' settings in the data folder and where OstrinaDB listens on
// this computer.
//
// The connectors folder is `connectors` in the data folder; its
// `settings.json` holds `ostrinadbPort` when the person chose a port.
// OstrinaDB's port is the first of: PELORCAST_OSTRINADB_PORT, OstrinaDB's
// own run file (~/.ambrodyn/ostrinadb/runtime.json, `port`), the person's
// setting, OstrinaDB's configuration (<XDG_CONFIG_HOME or ~/.config>/
// ostrinadb/otrn.json, the explicit port of `url`), and 7466. A source that
// is missing, unreadable or malformed is passed over; so is port 0; but a
// settings.json whose read did not finish stops the search (ostrinadb_port).
//
// Thread safety: reads the environment and small files; call from a
// blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr std::uint16_t kDefaultOstrinadbPort = 7466;

std::filesystem::path connectors_folder(const std::filesystem::path& data_dir);

// settings.json as a JSON object; an empty object when it is missing,
// damaged (common/state_file.hpp: noted) or could not be read.
Json read_connector_settings(const std::filesystem::path& connectors_dir);

struct OstrinadbPort {
  std::uint16_t port = kDefaultOstrinadbPort;
  // "environment", "OstrinaDB", "Settings", "otrn" or "default"
  std::string source = "default";
  bool operator==(const OstrinadbPort&) const = default;
};

// "not_read" (the read's sentence) when neither the environment nor
// OstrinaDB's run file decides and settings.json's read did not finish.
Result<OstrinadbPort> ostrinadb_port(const std::filesystem::path& connectors_dir);

// Sets `ostrinadbPort` from the body: a whole number 1024-65535 is stored,
// null removes it, no member leaves it; every other key of the file is kept.
// Any other value: error "bad_port" ("A port between 1024 and 65535."),
// the file untouched. A damaged file is set aside first
// (common/state_file.hpp); one whose read did not finish is left as it is
// ("not_read"). A file that could not be written or set aside fails with
// its reason ("write_failed"). The answer is the settings as saved.
Result<Json> save_connector_settings(const std::filesystem::path& connectors_dir, const Json& body);

}  // namespace ax
