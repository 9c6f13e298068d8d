#include "service/data_dir.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/version.hpp"

namespace ax {

std::filesystem::path resolve_data_dir() {
  if (auto dir = read_env_nonempty("PELORCAST_DATA_DIR")) return *dir;
  return std::filesystem::path(home_dir_or_root()) / ".ambrodyn" / "pelorcast";
}

std::string runtime_json_text(std::uint32_t pid, std::uint16_t port) {
  Json j = Json::object();
  j["pid"] = pid;
  j["port"] = port;
  j["url"] = fmt::format("http://127.0.0.1:{}/", port);
  j["version"] = kVersion;
  return dump_compact(j) + "\n";
}

Status write_runtime_json(const std::filesystem::path& data_dir, std::uint16_t port) {
  (void)make_private_dirs(data_dir);
  return write_file_atomically(data_dir / "runtime.json",
                               runtime_json_text(static_cast<std::uint32_t>(::getpid()), port));
}

void remove_runtime_json(const std::filesystem::path& data_dir) {
  auto path = data_dir / "runtime.json";
  auto text = read_file_limited(path, 1 << 20);
  if (!text) return;
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) return;
  const Json* pid = json_member(*j, "pid");
  if (pid == nullptr) return;
  auto v = json_i64(*pid);
  if (!v || *v < 0 || *v != static_cast<std::int64_t>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace ax
