// `service install`: writes the login-service definition, starts it and
// waits until the host it runs answers as this very program. Never fails:
// every failure is the report's problem sentence with its evidence lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "service/service_plan.hpp"
#include "service/service_status.hpp"

namespace ax {

Task<ServiceReport> install_service(ServicePlan plan, std::uint64_t wait_limit_ms = 15000);
Task<std::optional<std::string>> linger_state();

struct RunningHost {
  std::optional<RuntimeInfo> runtime;
  bool answers = false;
};
Task<RunningHost> probe_running_host();

bool path_exists(const std::filesystem::path& path);
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace ax
