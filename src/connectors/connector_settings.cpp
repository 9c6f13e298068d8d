#include "connectors/connector_settings.hpp"

#include <cmath>
#include <optional>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::optional<Json> read_json_object(const fs::path& file) {
  auto text = read_file_limited(file, 1 << 20);
  if (!text) return std::nullopt;
  auto value = parse_lenient(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// A JSON number with a whole value from 1 to 65535 (7466.0 counts).
std::optional<std::uint16_t> port_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!(d >= 1 && d <= 65535) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}

// Decimal digits with one optional leading "+", 1 to 65535.
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

fs::path config_home() {
  if (auto dir = read_env_nonempty("XDG_CONFIG_HOME")) return fs::path(*dir);
  return fs::path(home_dir_or_root()) / ".config";
}

}  // namespace

fs::path connectors_folder(const fs::path& data_dir) { return data_dir / "connectors"; }

Json read_connector_settings(const fs::path& connectors_dir) {
  return read_json_object(connectors_dir / "settings.json").value_or(Json::object());
}

OstrinadbPort ostrinadb_port(const fs::path& connectors_dir) {
  const Json settings = read_connector_settings(connectors_dir);
  if (auto text = read_env_nonempty("PELORCAST_OSTRINADB_PORT")) {
    if (auto port = port_text(*text)) return {*port, "environment"};
  }
  if (auto run = read_json_object(fs::path(home_dir_or_root()) / ".ambrodyn" / "ostrinadb" / "runtime.json")) {
    if (auto port = port_number(json_member(*run, "port"))) return {*port, "OstrinaDB"};
  }
  if (auto port = port_number(json_member(settings, "ostrinadbPort"))) return {*port, "Settings"};
  if (auto config = read_json_object(config_home() / "ostrinadb" / "otrn.json")) {
    const Json* url = json_member(*config, "url");
    if (url != nullptr && url->is_string()) {
      auto address = parse_web_address(url->get_ref<const std::string&>());
      if (address && address->port && *address->port != 0) return {*address->port, "otrn"};
    }
  }
  return {};
}

}  // namespace ax
