#include "main/service_command.hpp"

#include <algorithm>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::string_view kUsage =
    "usage: ax-host service install [--insecure-lan] [--port N] [--json] | uninstall | status [--json]";
constexpr std::string_view kLanRenamed =
    "--lan is now --insecure-lan: it serves Pelorcast on the LAN over plain HTTP with the token in the URL, "
    "for development only. Tablets and your other screens use the end-to-end encrypted link (Settings → "
    "Devices).";
constexpr std::string_view kInsecureWarning =
    "WARNING: PELORCAST_INSECURE_LAN=1 — Pelorcast listens on every network interface over plain HTTP, with "
    "its token in the URL. Anyone who can see this network's traffic can read and drive the Claude Code "
    "sessions on this computer. For development only: tablets and your other screens use the end-to-end "
    "encrypted link (Settings → Devices).";

bool has_arg(const std::vector<std::string>& r, std::string_view a) { return std::ranges::find(r, a) != r.end(); }

// The value after the first exact "--port", when there is one.
std::optional<std::string> port_option_value(const std::vector<std::string>& r) {
  auto it = std::ranges::find(r, "--port");
  if (it == r.end() || it + 1 == r.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

std::optional<int> parse_install_port(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) return 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 16) return std::nullopt;
  long value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative && value != 0) return std::nullopt;
  if (value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

Task<int> run_service_command(std::vector<std::string> rest) {
  std::optional<std::string> word = rest.empty() ? std::nullopt : std::optional<std::string>(rest[0]);
  bool installs = word == "unit" || word == "install";
  if (installs && has_arg(rest, "--lan")) {
    log_line(kLanRenamed);
    co_return 2;
  }
  bool insecure = installs && has_arg(rest, "--insecure-lan");
  if (word == "install" && insecure) log_line(kInsecureWarning);
  if (!word || (*word != "status" && *word != "install" && *word != "uninstall" && *word != "unit")) {
    log_line(kUsage);
    co_return 2;
  }
  if (*word == "install") {
    std::string port_text = "4630";
    if (auto v = port_option_value(rest)) {
      port_text = *v;
    } else if (auto env = read_env("PORT")) {
      port_text = *env;
    }
    if (!parse_install_port(port_text)) {
      log_line("--port: a number from 0 to 65535");
      co_return 2;
    }
  }
  log_line("Error: the login service commands are not built yet");
  co_return 1;
}

}  // namespace ax
