/*
 * Gives the host's tools their path, file-check and JSON helpers. The checks report a refusal as a
 * finished sentence and success as an empty optional, so a caller can pass the text straight on.
 * check_file_to_show builds on look_at_named_file and reuses the stat result it fills. Outbox
 * requests become one JSON file each, named after the request.
 */
#include "tools/tool_helpers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace fs = std::filesystem;

fs::path resolve_session_path(std::string_view path, const fs::path& session_folder) {
  std::string joined;
  // Only a bare "~" or "~/" means home; "~bob/x" is an ordinary name below the session folder.
  if (path == "~" || path.starts_with("~/")) {
    // Joining an absolute path would replace the home folder, so leading slashes go first:
    // "~//notes" gives "notes" below home.
    std::string_view rest = path.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    joined = (fs::path(home_dir_or_root()) / std::string(rest)).string();
  } else {
    joined = (session_folder / std::string(path)).string();
  }
  std::string normal = normalize_path(joined);
  return fs::path(normal.empty() ? joined : normal);
}

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  // llround takes halves upward: 1536 bytes is 1.5 and reads "2 KB".
  if (bytes < 1048576) return fmt::format("{} KB", static_cast<std::uint64_t>(std::llround(bytes / 1024.0)));
  return fmt::format("{:.1f} MB", bytes / 1048576.0);
}

std::optional<std::string> look_at_named_file(const fs::path& path, struct stat& st) {
  if (!can_name_a_file(path.native())) return "There is no file at " + path.string() + ".";
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  // Saved at once, since building the sentences below may change errno.
  const int err = errno;
  // ENOTDIR means a parent in the path is not a folder, so nothing can be there either.
  if (err == ENOENT || err == ENOTDIR) return "There is no file at " + path.string() + ".";
  return "Could not read " + path.string() + ": " + std::strerror(err) + ".";
}

std::optional<std::string> check_file_to_show(const fs::path& path) {
  struct stat st {};
  if (auto failed = look_at_named_file(path, st)) return failed;
  // stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) return path.string() + " is not a file.";
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kShowFileLimit) {
    return decode_utf8_lossy(path.filename().string()) + " is " + format_byte_size(size) + ": files up to " +
           format_byte_size(kShowFileLimit) + " can be shown.";
  }
  return std::nullopt;
}

std::string pretty_json_text(const Json& value) {
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return value.dump(1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::string();
  }
}

fs::path page_outbox_dir(const fs::path& data_dir) { return data_dir / "page-outbox"; }

std::expected<fs::path, std::string> write_page_outbox_request(const fs::path& data_dir, const std::string& req,
                                                               const PageRequestSession& session, const Json& args) {
  fs::path dir = page_outbox_dir(data_dir);
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error().message);
  Json record = Json::object();
  record["req"] = req;
  record["at"] = now_ms();
  // The key is written even without an id, as null.
  record["claudeSessionId"] = session.claude_session_id ? Json(*session.claude_session_id) : Json(nullptr);
  record["cwd"] = session.cwd;
  record["args"] = args;
  fs::path file = dir / (req + ".json");
  if (auto written = write_file_atomically(file, dump_compact(record)); !written)
    return std::unexpected(written.error().message);
  return file;
}

}  // namespace ax
