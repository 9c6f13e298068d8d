#include "common/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "common/env.hpp"
#include "common/text.hpp"

namespace ax {

std::string device_host_name() {
  if (auto v = read_env_nonempty("PELORCAST_HOSTNAME")) return *v;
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

std::string computer_name() { return device_name(device_host_name()); }

}  // namespace ax
