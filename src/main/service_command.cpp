/*
 * Runs the words of `ax-host service`: it checks the arguments, settles the port, builds a service
 * plan and then prints, installs or removes the systemd user service. Flags are searched for
 * anywhere among the arguments, and unknown ones are ignored. The exit code is 2 when the
 * arguments or the port are refused before any work starts, 1 when the work itself did not
 * succeed, and 0 otherwise. Port texts have two readers: the strict one refuses a bad value, the
 * lenient one turns it into 0.
 */
#include "main/service_command.hpp"

#include <algorithm>

#include <unistd.h>

#include <filesystem>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "main/host.hpp"
#include "service/service_install.hpp"
#include "service/service_plan.hpp"
#include "service/service_status.hpp"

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

// Compares whole arguments, so "--insecure-lan" does not count as "--lan", nor "--json=1" as
// "--json".
bool has_arg(const std::vector<std::string>& r, std::string_view a) { return std::ranges::find(r, a) != r.end(); }

// The value after the first exact "--port", when there is one.
std::optional<std::string> port_option_value(const std::vector<std::string>& r) {
  auto it = std::ranges::find(r, "--port");
  // A "--port" at the very end counts as no option, so the port then comes from PORT or the
  // default.
  if (it == r.end() || it + 1 == r.end()) return std::nullopt;
  return *(it + 1);
}

// `service unit`'s "--port" value: trimmed, an optional "+", digits
// 0..65535; 0 for anything else.
int parse_port_option(const std::string& value) {
  std::string_view t = trim_unicode(value);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // Five digits at most keep v at or below 99999, so it cannot overflow. "+443" gives 443; "70000"
  // fails the range check and "000080" this length check, and both give 0.
  if (t.empty() || t.size() > 5) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v > 65535 ? 0 : v;
}

void write_stdout(std::string_view text) {
  while (!text.empty()) {
    // One write may take only part of the text, so the loop goes on with the rest. It gives up on
    // an error, and adds no newline.
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Task<int> uninstall(bool json) {
  // The order matters: systemd disables and stops the unit while its definition still exists, then
  // the files go, then daemon-reload makes it forget the unit. Failures of the single steps are
  // passed over, so this also runs through when nothing is installed; the status read at the end
  // decides.
  auto definition = service_definition_path();
  (void)co_await run_service_command("systemctl", arg_list("--user", "disable", "--now", kSystemdUnitName), 30000);
  // With an error code, remove does not throw, and a file that is already missing is no error.
  std::error_code ec;
  std::filesystem::remove(definition, ec);
  // The environment file holds the API key and proxy credentials: it goes
  // with the service.
  const ServicePlan plan = build_service_plan(0, false, own_program_path_or_name(), process_env_map());
  // The plan serves only to find this path; its port 0 is never installed.
  std::filesystem::remove(service_env_file_path(plan), ec);
  (void)co_await run_service_command("systemctl", arg_list("--user", "daemon-reload"), 30000);
  ServiceReport report;
  // Stopping can lag behind the commands, so the status is read up to 41 times with 40 pauses of
  // 250 ms, ten seconds of waiting at most.
  for (int i = 0;; ++i) {
    report = co_await service_status();
    if (i >= 40 || (!report.installed && !report.running)) break;
    co_await sleep_ms(250);
  }
  print_service_report(json, report);
  // Depends on the installed flag alone; a service still running after the wait does not change
  // it.
  co_return report.installed ? 1 : 0;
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
  // Sixteen digits at most stay below 10^16, which fits a 64-bit long. Leading zeros are therefore
  // fine: "0000000000004630" is 4630. A sign alone is refused here.
  if (t.empty() || t.size() > 16) return std::nullopt;
  long value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // The sign is judged after the digits, so "-0" passes and "-5" does not.
  if (negative && value != 0) return std::nullopt;
  if (value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

std::expected<int, std::string> install_port(const std::optional<std::string>& option) {
  // A given option decides alone: when it does not read, the result is its error, never PORT's
  // value. An empty option reads as 0.
  if (option) {
    if (auto port = parse_install_port(*option)) return *port;
    return std::unexpected(std::string("--port: a number from 0 to 65535"));
  }
  auto env = read_env_bytes(kPortSetting.name);
  if (!env) return 4630;
  // An empty PORT installs port 0: a free port at each start.
  if (env->empty()) return 0;
  // Read as the host's start reads it (digits only), so that the service
  // never gets a port its start would refuse.
  auto port = number_setting_value(kPortSetting, *env);
  // There are two layers to unwrap; if either is empty, PORT's own sentence is returned.
  if (port && *port) return static_cast<int>(**port);
  return std::unexpected(number_setting_sentence(kPortSetting));
}

Task<int> run_service_command(std::vector<std::string> rest) {
  std::optional<std::string> word = rest.empty() ? std::nullopt : std::optional<std::string>(rest[0]);
  bool installs = word == "unit" || word == "install";
  // Refused rather than ignored: otherwise the command would carry on with insecure false, which
  // is not what was asked for.
  if (installs && has_arg(rest, "--lan")) {
    log_line(kLanRenamed);
    co_return 2;
  }
  bool insecure = installs && has_arg(rest, "--insecure-lan");
  if (word == "install" && insecure) log_line(kInsecureWarning);
  // The test for a missing word comes first, as the comparisons dereference it.
  if (!word || (*word != "status" && *word != "install" && *word != "uninstall" && *word != "unit")) {
    log_line(kUsage);
    co_return 2;
  }
  bool json = has_arg(rest, "--json");
  if (*word == "status") {
    print_service_report(json, co_await service_status());
    // 0 whether or not the service runs: the state is in the report, not in the exit code.
    co_return 0;
  }
  if (*word == "uninstall") co_return co_await uninstall(json);
  if (*word == "unit") {
    // The unit install would write: without a "--port" value, the port
    // install takes from PORT (or its own 4630), refused as install refuses it.
    int port = 0;
    if (auto option = port_option_value(rest)) {
      // Here "--port 70000" prints a unit for port 0 and exits 0, while install refuses the same
      // value with 2.
      port = parse_port_option(*option);
    } else if (auto taken = install_port(std::nullopt); taken) {
      port = *taken;
    } else {
      log_line(taken.error());
      co_return 2;
    }
    // Every way to this point keeps the port within 0 to 65535, so the cast loses nothing.
    ServicePlan plan =
        build_service_plan(static_cast<std::uint16_t>(port), insecure, own_program_path_or_name(), process_env_map());
    auto unit = render_systemd_unit(plan);
    if (!unit) {
      log_line(unit.error().message);
      co_return 1;
    }
    write_stdout(*unit);
    co_return 0;
  }
  {
    auto port = install_port(port_option_value(rest));
    if (!port) {
      log_line(port.error());
      co_return 2;
    }
    ServicePlan plan =
        build_service_plan(static_cast<std::uint16_t>(*port), insecure, own_program_path_or_name(), process_env_map());
    ServiceReport report = co_await install_service(std::move(plan));
    // The report and the tip go through the one writer of standard output,
    // in that order.
    print_service_report(json, report);
    // Left out with --json, where extra text would spoil the output for a parser.
    if (!json && report.running)
      write_stdout_line("On a server, `loginctl enable-linger $USER` keeps it running while you are logged out.");
    // Running is not enough: a service that does not answer yet, or a report that names a problem,
    // gives 1.
    co_return (!report.problem && report.running && report.answering) ? 0 : 1;
  }
}

}  // namespace ax
