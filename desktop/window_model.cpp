/*
 * Reads the saved-window text into a cleaned list, writes such a list back, and derives from it
 * each window's placement, address and title. Reading has two stages: file_entries accepts or
 * refuses the text as a whole by its shape, then windows_from_text drops single entries that break
 * the label, space, count or duplicate rules. The WindowsData methods take no lock themselves, so
 * shared data must be reached through Windows::with.
 */
#include "window_model.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "shell/app_link.hpp"

namespace ax::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSpaces = 50;
constexpr std::size_t kMaxSpaceName = 80;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The pointer leads into the object itself, so it holds only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One entry of the file; nullopt when a required member is missing or of
// the wrong kind (which spoils the whole file).
std::optional<Win> entry_from_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* label = member(entry, "label");
  const Json* space = member(entry, "space");
  if (!label || !label->is_string() || !space || !space->is_string()) return std::nullopt;
  Win win{label->get<std::string>(), space->get<std::string>(), "", std::nullopt};
  // A name of the wrong kind is passed over and stays empty; a label, space or bounds of the wrong
  // kind refuses the entry.
  if (const Json* name = member(entry, "name"); name && name->is_string()) win.name = name->get<std::string>();
  if (const Json* bounds = member(entry, "bounds"); bounds && !bounds->is_null()) {
    if (!bounds->is_object()) return std::nullopt;
    double v[4];
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
      const Json* n = member(*bounds, keys[i]);
      if (!n || !n->is_number()) return std::nullopt;
      v[i] = n->get<double>();
    }
    win.bounds = Bounds{v[0], v[1], v[2], v[3]};
  }
  return win;
}

std::optional<std::vector<Win>> file_entries(std::string_view text) {
  auto parsed = parse_strict(text, StrictJsonOptions{.root = JsonRoot::object});
  if (!parsed) return std::nullopt;
  const Json* v = member(*parsed, "v");
  const Json* windows = member(*parsed, "windows");
  // The version is compared as a double, so 1 and 1.0 both pass.
  if (!v || !v->is_number() || v->get<double>() != 1.0 || !windows || !windows->is_array()) return std::nullopt;
  std::vector<Win> out;
  for (const Json& e : *windows) {
    auto win = entry_from_json(e);
    if (!win) return std::nullopt;
    out.push_back(std::move(*win));
  }
  return out;
}

}  // namespace

bool valid_label(std::string_view text) { return is_window_label(text); }

bool valid_space(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '_';
  });
}

std::vector<Win> windows_from_text(std::string_view text) {
  std::vector<Win> entries = file_entries(text).value_or(std::vector<Win>{});
  std::vector<Win> out;
  // The first "main" entry wins and the loop below skips later ones. Its space is not checked
  // here, since it may be empty; window_address checks it before use.
  auto main = std::find_if(entries.begin(), entries.end(), [](const Win& w) { return w.label == "main"; });
  out.push_back(main != entries.end() ? *main : Win{"main", "", "", std::nullopt});
  for (const Win& w : entries) {
    if (w.label == "main" || !valid_label(w.label) || !valid_space(w.space)) continue;
    if (out.size() >= kMaxSavedWindows) continue;
    // The main entry counts too: if it holds space "lab", a later "w1" with "lab" is dropped.
    // Between other duplicates the earlier one in the file stays.
    bool taken = std::any_of(out.begin(), out.end(),
                             [&](const Win& o) { return o.label == w.label || o.space == w.space; });
    if (!taken) out.push_back(w);
  }
  return out;
}

std::vector<Win> load_windows(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return windows_from_text("");
  std::stringstream text;
  text << in.rdbuf();
  // A read that fails midway counts as empty text, which gives the main entry alone.
  return windows_from_text(in.bad() ? std::string() : text.str());
}

std::string windows_text(const std::vector<Win>& windows) {
  Json list = Json::array();
  for (const Win& w : windows) {
    Json entry = Json::object();
    entry["label"] = w.label;
    entry["space"] = w.space;
    entry["name"] = w.name;
    if (w.bounds) {
      entry["bounds"] = Json{{"x", w.bounds->x}, {"y", w.bounds->y}, {"w", w.bounds->w}, {"h", w.bounds->h}};
    } else {
      // entry_from_json reads null as no bounds, so the entry survives a round trip.
      entry["bounds"] = nullptr;
    }
    list.push_back(std::move(entry));
  }
  Json saved = Json::object();
  // Must match the number file_entries demands, or the next load would discard the whole list.
  saved["v"] = 1;
  saved["windows"] = std::move(list);
  return dump_pretty(saved);
}

void write_windows_file(const fs::path& path, const std::vector<Win>& windows) {
  // As every state file of the data folder: 0600, folders 0700, on disk
  // before the rename; a failure leaves the previous file.
  (void)write_file_atomically(path, windows_text(windows));
}

// Only the corner is tested, not the window's size. On a 1440 by 900 monitor at 0, 0 it passes
// with x above -80 and below 1360, and y from -10 to just below 860.
bool on_some_monitor(double x, double y, const std::vector<Monitor>& monitors) {
  if (std::isnan(x) || std::isnan(y)) return false;
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    return x + 80 > m.x && x < m.x + m.w - 80 && y >= m.y - 10 && y < m.y + m.h - 40;
  });
}

// When the corner shows on no monitor the saved size is dropped too, leaving the default 1440 by
// 900, centred. Otherwise small sides are raised: 600 by 1000 becomes 1080 by 1000.
Placement place_window(const std::optional<Bounds>& bounds, const std::vector<Monitor>& monitors) {
  Placement p;
  if (bounds && on_some_monitor(bounds->x, bounds->y, monitors)) {
    p.position = std::pair{bounds->x, bounds->y};
    p.w = std::max(bounds->w, kMinWidth);
    p.h = std::max(bounds->h, kMinHeight);
  }
  return p;
}

// Nothing is escaped, so the label must already keep the label rule. A URL ending in "?a=1" with
// "w2" and "lab" gains "&window=w2&space=lab".
std::string window_address(std::string_view host_url, std::string_view label, std::string_view space) {
  std::string out(host_url);
  out += host_url.find('?') != std::string_view::npos ? "&" : "?";
  out += "window=";
  out += label;
  if (valid_space(space)) {
    out += "&space=";
    out += space;
  }
  return out;
}

std::vector<std::string> window_titles(const std::vector<Win>& windows, const std::vector<SpaceName>& spaces) {
  std::vector<std::string> out;
  for (const Win& w : windows) {
    // A lone window shows the bare product title even if it has a name, so going from one window
    // to two changes the first one's title as well.
    if (windows.size() == 1) {
      out.emplace_back(kProductTitle);
      continue;
    }
    std::string shown = w.name;
    if (shown.empty()) {
      auto it = std::find_if(spaces.begin(), spaces.end(), [&](const SpaceName& s) { return s.id == w.space; });
      if (it != spaces.end()) {
        shown = it->name;
      } else if (w.space.empty() || w.space == "personal") {
        shown = "Personal";
      } else {
        shown = w.space;
      }
    }
    out.push_back(std::string(kProductTitle) + " \u2014 " + shown);
  }
  return out;
}

std::vector<SpaceName> spaces_from_request(const Json& spaces) {
  std::vector<SpaceName> out;
  if (!spaces.is_array()) return out;
  for (const Json& e : spaces) {
    // The cap counts kept spaces, so refused elements use up no room. Repeated ids stay, and
    // window_titles takes the first match.
    if (out.size() >= kMaxSpaces) break;
    if (!e.is_object()) continue;
    const Json* id = member(e, "id");
    const Json* name = member(e, "name");
    if (!id || !id->is_string() || !valid_space(id->get_ref<const std::string&>())) continue;
    if (!name || !name->is_string()) continue;
    out.push_back(SpaceName{id->get<std::string>(), std::string(cut_chars(name->get_ref<const std::string&>(), kMaxSpaceName))});
  }
  return out;
}

// The pointer leads into the vector: adding or removing entries can invalidate it, and it must not
// be used after the lock is let go.
Win* WindowsData::find(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const Win& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

// Changes the list in memory only; the file keeps the entry until save is called.
void WindowsData::remove(std::string_view label) {
  std::erase_if(windows, [&](const Win& w) { return w.label == label; });
}

// Returns copies, so the labels stay usable once the lock is released.
std::vector<std::string> WindowsData::labels() const {
  std::vector<std::string> out;
  for (const Win& w : windows) out.push_back(w.label);
  return out;
}

Windows::Windows(fs::path path, std::vector<Win> windows) {
  data_.path = std::move(path);
  data_.windows = std::move(windows);
}

}  // namespace ax::desktop
