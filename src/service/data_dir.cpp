/*
 * Finds the data folder, narrows the modes of that folder and of the host's log, and writes and
 * removes runtime.json. The mode functions open first and then use fstat and fchmod on the
 * descriptor, so what was checked is what gets changed, even if the path is renamed meanwhile.
 * They report in a sentence for the log instead of stopping the caller. The pid that
 * write_runtime_json stores is what remove_runtime_json later compares with its own.
 */
#include "service/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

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

void make_folder_settings_absolute() {
  for (const char* name : {"PELORCAST_DATA_DIR", "CLAUDE_CONFIG_DIR"}) {
    auto dir = read_env_nonempty(name);
    if (!dir || std::filesystem::path(*dir).is_absolute()) continue;
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(*dir, ec);
    // With /srv as the current folder, "data" becomes "/srv/data"; the folder need not exist.
    // setenv must not run while another thread reads the environment, which is why this belongs
    // before any threads.
    if (!ec) ::setenv(name, whole.c_str(), 1);
  }
}

std::optional<std::string> make_data_folder_private(const std::filesystem::path& data_dir) {
  if (auto made = make_private_dirs(data_dir); !made) return made.error().message;
  // A link standing for the data folder is followed here, unlike the links make_host_log_private
  // meets.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  std::optional<std::string> out;
  // errno belongs to whichever of the two calls failed, so the sentence is built before close can
  // change it.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    out = fmt::format("The data folder {} could not be made 0700: {}", data_dir.string(), std::strerror(errno));
  } else if ((st.st_mode & 07777) != 0700) {
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits: 040755 gives 0755,
    // and 02700 still counts as different from 0700.
    const unsigned was = st.st_mode & 07777;
    if (::fchmod(fd, 0700) != 0)
      out = fmt::format("The data folder {} has mode {:04o} and could not be made 0700: {}",
                        data_dir.string(), was, std::strerror(errno));
    else
      out = fmt::format("The data folder {} had mode {:04o}: it is now 0700, for you alone.", data_dir.string(), was);
  }
  if (fd >= 0) ::close(fd);
  return out;
}

namespace {

// What an open folder or file of `path` (what it is, as the sentence names
// it) needs to have mode `mode`: none when it has it.
std::optional<std::string> make_mode(int fd, const std::filesystem::path& path, std::string_view what, unsigned mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fmt::format("{} {} could not be made {:04o}: {}", what, path.string(), mode, std::strerror(errno));
  const unsigned was = st.st_mode & 07777;
  // The comparison is exact, so a stricter mode such as 0400 is also changed to the one asked for.
  // The descriptor stays the caller's to close.
  if (was == mode) return std::nullopt;
  if (::fchmod(fd, mode) != 0)
    return fmt::format("{} {} has mode {:04o} and could not be made {:04o}: {}", what, path.string(), was, mode,
                       std::strerror(errno));
  return fmt::format("{} {} had mode {:04o}: it is now {:04o}, for you alone.", what, path.string(), was, mode);
}

// The errors that mean there is nothing here to change: no such name, a link refused by
// O_NOFOLLOW, or something that is not a folder.
bool is_absent_or_link(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR; }

}  // namespace

std::optional<std::string> make_host_log_private(const std::filesystem::path& data_dir) {
  const std::filesystem::path logs = data_dir / "logs";
  const std::filesystem::path log = logs / "host.log";
  const int dir = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (is_absent_or_link(errno)) return std::nullopt;
    return fmt::format("The host's log folder {} could not be made 0700: {}", logs.string(), std::strerror(errno));
  }
  std::vector<std::string> said;
  if (auto note = make_mode(dir, logs, "The host's log folder", 0700)) said.push_back(std::move(*note));
  // Looked up relative to the open folder, so the log comes from the very folder handled above.
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and the S_ISREG test below then
  // passes over anything but a regular file.
  const int fd = ::openat(dir, "host.log", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (!is_absent_or_link(errno))
      said.push_back(fmt::format("The host's log {} could not be made 0600: {}", log.string(), std::strerror(errno)));
  } else {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto note = make_mode(fd, log, "The host's log", 0600)) said.push_back(std::move(*note));
    }
    ::close(fd);
  }
  ::close(dir);
  if (said.empty()) return std::nullopt;
  std::string out = said.front();
  for (std::size_t i = 1; i < said.size(); ++i) out += " " + said[i];
  return out;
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
  // The result of making the folder is dropped above; the caller learns only how this write went.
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
  // If this process is 4200 and the file names 4711, another host has written it since and it
  // stays. A pid that is missing, negative or not an integer leaves it in place too.
  if (!v || *v < 0 || *v != static_cast<std::int64_t>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace ax
