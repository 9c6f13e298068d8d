/*
 * Turns a window's geometry into bounds worth remembering, writes whole output lines under one
 * lock shared by both streams, picks folders from the environment and sends the update status. The
 * folder lookups treat an empty variable as unset, so each falls through to its next choice.
 */
#include "app.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/files.hpp"
#include "shell_lines.hpp"

namespace ax::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void write_whole(int fd, std::string_view line) {
  // Text and newline go out in one buffer, so a single call carries the complete line.
  std::string text(line);
  text += '\n';
  (void)write_all_to_fd(fd, text);
}

}  // namespace

std::optional<Bounds> bounds_of(const std::optional<WindowGeometry>& g) {
  // Written as a negation so that a NaN scale is refused along with zero and negative ones, before
  // the divisions below.
  if (!g || g->minimised || g->fullscreen || !(g->scale > 0)) return std::nullopt;
  double w = g->w / g->scale, h = g->h / g->scale;
  // The limit is in logical pixels: 360 physical pixels at scale 2 are 180, so no bounds.
  if (w < 200 || h < 200) return std::nullopt;
  return Bounds{g->x / g->scale, g->y / g->scale, w, h};
}

void StdOutput::out_line(std::string_view line) {
  std::lock_guard lock(mu_);
  write_whole(STDOUT_FILENO, line);
}

void StdOutput::err_line(std::string_view line) {
  std::lock_guard lock(mu_);
  write_whole(STDERR_FILENO, line);
}

App::App(fs::path windows_path, std::vector<Win> saved, WindowSystem& ui_, AppOutput& output_)
    : ui(ui_), output(output_), windows(std::move(windows_path), std::move(saved)) {}

fs::path app_data_dir() {
  if (auto dir = env_nonempty("PELORCAST_DATA_DIR")) return fs::path(*dir);
  std::optional<std::string> home = env_nonempty("HOME");
  if (!home) home = env_nonempty("USERPROFILE");
  fs::path base = home ? fs::path(*home) : fs::temp_directory_path();
  return base / ".ambrodyn" / "pelorcast";
}

fs::path downloads_folder() {
  if (auto home = env_nonempty("HOME")) {
    std::error_code ec;
    fs::path downloads = fs::path(*home) / "Downloads";
    // With `ec`, a failed check does not throw but falls to the temporary folder.
    if (fs::is_directory(downloads, ec)) return downloads;
  }
  return fs::path(env_nonempty("TMPDIR").value_or("/tmp"));
}

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

void send_update_status(App& app) {
  Json status;
  {
    // Copied in this scope so the lock is released before sending.
    std::lock_guard lock(app.updates.mu);
    status = app.updates.status;
  }
  Json message = Json::object();
  message["op"] = "update";
  message["update"] = std::move(status);
  (void)send_shell_line(app, message);
}

}  // namespace ax::desktop
