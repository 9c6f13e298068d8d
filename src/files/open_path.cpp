#include "files/open_path.hpp"

#include <sys/stat.h>

#include "common/env.hpp"
#include "common/opener.hpp"
#include "common/process.hpp"
#include "files/paths.hpp"

namespace ax::files {

Answer open_path(const std::filesystem::path& work_dir, std::string_view path, std::string_view how,
                 const std::string& opener, std::chrono::milliseconds limit) {
  auto in = resolve_in_folder(work_dir, path);
  if (!in) return in.error();
  if (!in->exists) return json_error_message_answer(404, "not_found", "That file is gone.");
  std::string mode = how == "open" ? "open" : "reveal";
  if (env_flag("PELORCAST_TEST")) {
    Json body = Json::object();
    body["ok"] = true;
    body["dry"] = true;
    body["how"] = mode;
    return json_answer(200, std::move(body));
  }
  std::filesystem::path target = in->full;
  if (mode == "reveal") {
    struct stat st;
    bool folder = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder) target = in->rel.empty() || !target.has_parent_path() ? work_dir : target.parent_path();
  }
  int os_error = 0;
  if (!start_detached_opener(opener, {target.string()}, limit, &os_error))
    return json_error_message_answer(500, "open_failed", os_error_text(os_error));
  Json body = Json::object();
  body["ok"] = true;
  return json_answer(200, std::move(body));
}

}  // namespace ax::files
