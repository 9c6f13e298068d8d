/*
 * Works out the names this computer goes by. The environment's name comes before the system's in
 * device_host_name, device_name shortens the result, and computer_name picks by platform whether
 * the system's own naming program is asked first.
 */
#include "common/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "common/env.hpp"
#include "common/platform.hpp"
#include "common/sync_command.hpp"
#include "common/text.hpp"

namespace ax {

std::string device_host_name() {
  if (auto v = read_env_nonempty("PELORCAST_HOSTNAME")) return *v;
  // One byte more than gethostname may fill: a name cut at 256 bytes may come without its ending
  // zero, so strnlen bounds the length.
  std::array<char, 257> buf{};
  if (gethostname(buf.data(), 256) != 0) return "localhost";
  std::string_view name(buf.data(), strnlen(buf.data(), 256));
  if (name.empty()) return "localhost";
  return decode_utf8_lossy(name);
}

std::string device_name(std::string_view host_name) {
  constexpr std::string_view kSuffix = ".local";
  if (host_name.size() >= kSuffix.size() && host_name.ends_with(kSuffix)) {
    host_name.remove_suffix(kSuffix.size());
  }
  return std::string(host_name);
}

std::optional<std::string> ask_computer_name(const std::string& program) {
  SyncCommand command{program, {"--get", "ComputerName"}};
  command.keep_stderr = false;
  // The answer is a short line; the limit bounds what a misbehaving program can make the host
  // hold.
  command.max_stdout = 64 * 1024;
  SyncCommandResult result = run_command_sync(command);
  if (!result.ok()) return std::nullopt;
  std::string name(trim_unicode(decode_utf8_lossy(result.stdout)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string device_name_asking(const std::string& program) {
  if (auto name = ask_computer_name(program)) return *name;
  return device_name(device_host_name());
}

std::string computer_name() {
  if constexpr (kHostPlatform == HostPlatform::macos) {
    // The static is initialised once, so the program is not started again on later calls.
    static const std::string once = device_name_asking(host_desktop_programs().computer_name);
    return once;
  }
  return device_name(device_host_name());
}

std::string event_computer_name(std::string device) {
  if (auto v = read_env_nonempty("PELORCAST_HOSTNAME")) return *v;
  return device;
}

}  // namespace ax
