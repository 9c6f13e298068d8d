// Why an installed login service does not run, in one sentence for the
// person (the summary) and the lines it rests on: from systemd's properties,
// unit check and journal, from launchd's print-out or the Task Scheduler's
// query, and from the end of the host's own log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

using PropertyMap = std::map<std::string, std::string>;

// A property's value, nullopt when the map does not hold the key.
inline std::optional<std::string> property(const PropertyMap& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

struct ServiceDiagnosis {
  std::vector<std::string> lines;
  std::optional<std::string> summary;
};

Task<ServiceDiagnosis> systemd_failure_details(std::optional<std::uint64_t> since_ms,
                                               const std::filesystem::path& unit_path,
                                               const std::filesystem::path& log_path);
ServiceDiagnosis diagnose_systemd(const PropertyMap& props, std::string_view unit_check, std::string_view journal,
                                  const std::vector<std::string>& host_log_lines);
ServiceDiagnosis diagnose_launchd(bool not_loaded, std::string_view output, const std::vector<std::string>& host_log_lines);
ServiceDiagnosis diagnose_task(bool not_found, std::string_view output, const std::vector<std::string>& host_log_lines);

std::optional<std::string> last_error_line(const std::vector<std::string>& lines);
std::string first_text_line(std::string_view text);
std::optional<std::string> launchctl_field(std::string_view text, std::string_view key);
std::optional<std::string> task_field(std::string_view text, std::string_view label);

}  // namespace ax
