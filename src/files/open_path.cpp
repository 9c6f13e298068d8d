/*
 * Turns a requested path into a desktop opener command and starts it. The path goes through
 * resolve_in_folder first, then a missing item is answered with 404, and only after that are the
 * arguments built and the opener started.
 */
#include "files/open_path.hpp"

#include <sys/stat.h>

#include "common/env.hpp"
#include "common/opener.hpp"
#include "common/process.hpp"
#include "files/paths.hpp"

namespace ax::files {

std::vector<std::string> opener_arguments(HostPlatform form, std::string_view mode,
                                          const std::filesystem::path& work_dir,
                                          const std::filesystem::path& target, const std::filesystem::path& rel) {
  if (mode == "open") return {target.string()};
  if (form == HostPlatform::macos) return {"-R", target.string()};
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder.
  bool folder = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (folder) return {target.string()};
  // An empty `rel` is the session folder itself, whose parent lies outside it, so work_dir is
  // given instead.
  return {(rel.empty() || !target.has_parent_path() ? work_dir : target.parent_path()).string()};
}

Answer open_path(const std::filesystem::path& work_dir, std::string_view path, std::string_view how,
                 const std::string& opener, std::chrono::milliseconds limit, HostPlatform form) {
  auto in = resolve_in_folder(work_dir, path);
  if (!in) return in.error();
  if (!in->exists) return json_error_message_answer(404, "not_found", "That file is gone.");
  std::string mode = how == "open" ? "open" : "reveal";
  // Placed after the path checks, so a dry run still refuses bad and missing paths.
  if (env_flag("PELORCAST_TEST")) {
    Json body = Json::object();
    body["ok"] = true;
    body["dry"] = true;
    body["how"] = mode;
    return json_answer(200, std::move(body));
  }
  int os_error = 0;
  if (!start_detached_opener(opener, opener_arguments(form, mode, work_dir, in->full, in->rel), limit, &os_error))
    return json_error_message_answer(500, "open_failed", os_error_text(os_error));
  Json body = Json::object();
  body["ok"] = true;
  return json_answer(200, std::move(body));
}

}  // namespace ax::files
