// The app's windows as data: the saved-window list, `windows.json` (read,
// cleaned and written whole), the label and space rules, where a window is
// placed, the address each window shows and the titles.
//
// Thread safety: the free functions are pure or touch only the file they
// are given. `Windows` guards its data with one mutex: callers hold it only
// to read or change the fields and to write `windows.json`, never while they
// ask the window system anything.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ax::desktop {

// Logical pixels: x, y the outer top-left corner, w, h the inner size.
struct Bounds {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Bounds&) const = default;
};

struct Win {
  std::string label;  // "main", or "w" and 1 to 4 digits
  std::string space;  // may be empty (the main window)
  std::string name;   // given by the host; empty when none
  std::optional<Bounds> bounds;
  bool operator==(const Win&) const = default;
};

struct SpaceName {
  std::string id;
  std::string name;
  bool operator==(const SpaceName&) const = default;
};

// A monitor's place and size in logical pixels.
struct Monitor {
  double x = 0, y = 0, w = 0, h = 0;
};

constexpr std::size_t kMaxSavedWindows = 12;
constexpr double kMinWidth = 1080, kMinHeight = 700;
constexpr double kDefaultWidth = 1440, kDefaultHeight = 900;
constexpr std::string_view kProductTitle = "Pelorcast";
constexpr std::string_view kStillStarting = "Pelorcast is still starting.";

bool valid_label(std::string_view text);
bool valid_space(std::string_view text);

// The list `windows.json` at `path` gives: the main window's entry first
// (the file's, or an empty one), then the file's other valid entries, at
// most 12 in all, no label or space twice. A missing, unreadable or damaged
// file gives the main window's entry alone.
std::vector<Win> load_windows(const std::filesystem::path& path);
// The list read from `text` as `load_windows` reads a file.
std::vector<Win> windows_from_text(std::string_view text);
// The file's text: two-space indentation, keys in their fixed order.
std::string windows_text(const std::vector<Win>& windows);
// Rewrites `path` as every state file is written (common/files.hpp
// write_file_atomically: mode 0600, missing folders 0700, through a
// temporary file flushed to disk and renamed); failures are silent (the
// previous file stays).
void write_windows_file(const std::filesystem::path& path, const std::vector<Win>& windows);

// Whether a saved top-left corner still shows on one of the monitors.
bool on_some_monitor(double x, double y, const std::vector<Monitor>& monitors);

struct Placement {
  std::optional<std::pair<double, double>> position;  // none: centred
  double w = kDefaultWidth, h = kDefaultHeight;
};
Placement place_window(const std::optional<Bounds>& bounds, const std::vector<Monitor>& monitors);

// The host's start address for a window: "?"/"&" then window=<label>, and
// &space=<space> when the space is valid.
std::string window_address(std::string_view host_url, std::string_view label, std::string_view space);

// One title per entry, in list order.
std::vector<std::string> window_titles(const std::vector<Win>& windows, const std::vector<SpaceName>& spaces);

// The spaces a `spaces` request keeps: objects with a valid `id` and a
// string `name` (cut to 80 characters), at most 50, in order.
std::vector<SpaceName> spaces_from_request(const Json& spaces);

struct WindowsData {
  std::filesystem::path path;
  std::vector<Win> windows;
  std::string last_focused = "main";
  std::vector<SpaceName> spaces;
  std::optional<std::string> host_url;
  bool quitting = false;

  Win* find(std::string_view label);
  void remove(std::string_view label);
  void save() const { write_windows_file(path, windows); }
  std::vector<std::string> labels() const;
};

// The shared window state.
class Windows {
 public:
  Windows(std::filesystem::path path, std::vector<Win> windows);

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(data_);
  }

 private:
  std::mutex mu_;
  WindowsData data_;
};

}  // namespace ax::desktop
