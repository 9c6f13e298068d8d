// The verdict of the machine test's last step: whether Pelorcast runs on
// the machine as a login service (the systemd user unit ax-host.service on
// Linux, the LaunchAgent on macOS), so that it starts again after the
// machine restarts and keeps running after the person logs out.
//
// The service script's marker lines give the facts; for a machine already
// added, the answer of that machine's host through its tunnel joins them.
// The service diagnosis (service/service_diagnosis.hpp) gives the reason a
// set-up service does not run and the lines the details show.
//
// Thread safety: free functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_diagnosis.hpp"

namespace ax {

// What the service script printed.
struct ServiceFacts {
  bool darwin = false;
  bool definition = false;                // the unit file / agent's property list exists
  std::optional<std::string> no_systemd;  // why systemd's user manager can't be used
  std::optional<std::string> linger;      // loginctl's Linger value
  PropertyMap props;                      // the unit's properties
  std::string unit_check;                 // systemd-analyze verify lines
  std::string journal;                    // the unit's last journal lines
  std::optional<int> launchctl_code;      // exit status of launchctl print
  std::string launchctl_output;           // its first lines
  std::vector<std::string> host_log;      // the host's log, last lines
  std::optional<std::string> running_version;  // of the live host's runtime.json
};
// None when the output holds no "__VQ_SYS__" line.
std::optional<ServiceFacts> read_service_output(std::string_view output);

// The state of a known machine's host, asked through its tunnel.
struct HostAnswer {
  bool ok = false;
  std::string text;
  std::optional<std::string> warning;
  bool pending = false;
};

struct ServiceVerdict {
  std::string verdict;  // "ok", "warn" or "fail"
  std::string text;
  std::optional<std::string> details;
};

// `known_machine`: the machine is already added ("when Pelorcast
// connects"), else it is being added ("when you add it").
ServiceVerdict check_machine_service(const ServiceFacts& facts, const std::optional<HostAnswer>& answer,
                                     bool known_machine, std::string_view own_version);

}  // namespace ax
