// The app handle: the managed states every part of the app reaches (the
// host record, the pending links, the windows, the update status), the
// window system the app's windows live in, and the app's own output.
//
// Thread safety: `App` is shared by every thread of the app (UI thread,
// host-start thread, readers, workers). Each state has a lock of its own;
// no line is written to the host while `windows` is held. `WindowSystem`
// calls may be made from any thread (the GTK layer hands them to the UI
// thread and waits), but never while holding a state's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "deep_links.hpp"
#include "host_child.hpp"
#include "updates.hpp"
#include "window_model.hpp"

namespace ax::desktop {

constexpr std::string_view kAppVersion = "0.8.4";
constexpr std::string_view kAppId = "com.ambrodyn.pelorcast";

// What a window knows of its own place; none when the question failed.
struct WindowGeometry {
  double scale = 1;
  double x = 0, y = 0;  // outer top-left, physical pixels
  double w = 0, h = 0;  // inner size, physical pixels
  bool minimised = false;
  bool fullscreen = false;
};

// The bounds to remember for a window: none when minimised, full-screen or
// smaller than 200 logical pixels either way.
std::optional<Bounds> bounds_of(const std::optional<WindowGeometry>& geometry);

// A save-file dialog: its title, the folder it starts in, the file name it
// proposes and its one filter (a name and one extension).
struct SaveDialog {
  std::string title;
  std::filesystem::path folder;
  std::string name;
  std::string filter_name;
  std::string extension;
};

// The windows as the window system has them, by label.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool exists(const std::string& label) = 0;
  // nullopt when the question cannot be answered.
  virtual std::optional<bool> focused(const std::string& label) = 0;
  virtual std::optional<bool> visible(const std::string& label) = 0;
  virtual std::optional<bool> minimised(const std::string& label) = 0;
  virtual std::optional<WindowGeometry> geometry(const std::string& label) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // Builds a window showing `address`; an error text when it cannot.
  virtual std::optional<std::string> build(const std::string& label, const std::string& address,
                                           const Placement& placement) = 0;
  virtual void load(const std::string& label, const std::string& address) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
  // Un-minimises, shows (unless `show` is false) and focuses; whether the
  // window exists.
  virtual bool raise(const std::string& label, bool show = true) = 0;
  virtual void hide(const std::string& label) = 0;
  // Asks the window to close, as the person would.
  virtual void close(const std::string& label) = 0;
  // Runs `work` on the UI thread later.
  virtual void post(std::function<void()> work) = 0;
  // Ends the event loop (the app then saves and stops the host).
  virtual void quit() = 0;
  // Replaces the main window's page text with the start failure.
  virtual void show_start_failure(const std::string& text) = 0;
  // Shows a desktop notification with this summary and text; does not
  // wait, and a failure is ignored.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // The app's launcher entry shows `count`, or no badge when it is 0;
  // nothing where the desktop has no launcher entries. UI thread.
  virtual void set_badge(std::int64_t count) = 0;
  // Shows the dialog on the UI thread and waits for the person: the chosen
  // path, or none when they cancelled (or no dialog could be shown).
  virtual std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) = 0;
};

// The app's own output: standard output carries the host's echoed lines,
// standard error the app's messages. Whole lines, one writer at a time.
class AppOutput {
 public:
  virtual ~AppOutput() = default;
  virtual void out_line(std::string_view line) = 0;
  virtual void err_line(std::string_view line) = 0;
};

// Writes to this process's standard output and error.
class StdOutput : public AppOutput {
 public:
  void out_line(std::string_view line) override;
  void err_line(std::string_view line) override;

 private:
  std::mutex mu_;
};

struct App {
  App(std::filesystem::path windows_path, std::vector<Win> saved, WindowSystem& ui, AppOutput& output);

  WindowSystem& ui;
  AppOutput& output;
  Sidecar sidecar;
  PendingLinks links;
  Windows windows;
  Updates updates;
};

// The data folder: PELORCAST_DATA_DIR when not empty, else
// <home>/.ambrodyn/pelorcast (HOME, then USERPROFILE, else the temporary
// folder).
std::filesystem::path app_data_dir();
// Where the file dialogs start: <HOME>/Downloads when that is a folder,
// else the temporary folder (TMPDIR, else /tmp).
std::filesystem::path downloads_folder();
// Exactly "1" switches a setting on; any other value counts as unset.
bool env_switch(const char* name);

// The `update` message with the current status.
void send_update_status(App& app);

}  // namespace ax::desktop
