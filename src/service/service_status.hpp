// Is the login service installed, does it run, and does the host it runs
// answer as this very program? The probes, the report and its printing,
// shared by `service status` and `service install`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "helper/listener_owner.hpp"
#include "service/service_diagnosis.hpp"

namespace ax {

struct CommandOutcome {
  std::string output;  // stdout then stderr, lossy UTF-8
  int status = 1;      // the exit code, or 1 when it did not run, timed out or was signalled
  bool missing = false;  // the program could not be found
};

struct RuntimeInfo {
  std::string url;
  std::optional<std::string> version;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
};

struct ServiceFindings {
  std::optional<std::int64_t> pid;
  std::string detail;
  std::vector<std::string> lines;
  std::optional<std::string> problem;
  bool installed = false;
  bool running = false;
  bool noManager = false;
  bool changed = false;
};

struct ServiceReport {
  std::optional<std::int64_t> pid;
  std::string platform;
  std::string definition;
  std::string detail;
  std::vector<std::string> lines;
  std::optional<std::string> url;
  std::optional<std::string> version;
  std::optional<std::string> problem;
  bool installed = false;
  bool running = false;
  bool noManager = false;
  bool changed = false;
  bool answering = false;
};

Task<CommandOutcome> run_service_command(std::string program, std::vector<std::string> args, std::uint64_t limit_ms);
Task<void> sleep_ms(std::uint64_t ms);

std::optional<RuntimeInfo> read_runtime_info();
// GET /api/host with the token of host.json; only sent when the listener on
// the port belongs to this user.
Task<std::optional<std::string>> ask_host_version(std::uint16_t port, std::uint64_t limit_ms);

Task<std::optional<std::string>> probe_systemd_user();
Task<PropertyMap> systemd_unit_properties();
PropertyMap parse_property_lines(std::string_view text);
std::optional<std::int64_t> systemd_main_pid(const PropertyMap& props);
std::string systemd_state_text(const PropertyMap& props);

bool launchd_is_running(const CommandOutcome& outcome);
std::optional<std::int64_t> launchd_pid(const CommandOutcome& outcome);
bool task_is_running(const CommandOutcome& outcome);

std::filesystem::path host_log_path();

Task<ServiceReport> service_status();
Task<ServiceReport> finish_service_report(ServiceFindings findings, const std::filesystem::path& definition);
std::string format_service_report(bool json, const ServiceReport& report);
void print_service_report(bool json, const ServiceReport& report);

}  // namespace ax
