/*
 * Carries out the window work: opening, restoring, naming, raising and closing windows, and saving
 * their records on the way out. The records sit in `app.windows` behind its lock, the real windows
 * behind `app.ui`. Methods copy what they need under the lock, talk to the window system without
 * it, then write back under a new hold, looking records up again by label because they may have
 * gone meanwhile. `AppShellOps` at the end routes the host's requests here and to the
 * notification, file and update code.
 */
#include "window_actions.hpp"

#include <boost/url/parse.hpp>

#include "app.hpp"
#include "file_requests.hpp"
#include "notifications.hpp"

namespace ax::desktop {

namespace {

constexpr std::string_view kNotASpace = "That is not a space.";
constexpr std::string_view kPdfOnMacOnly =
    "Download PDF is on macOS for now: use Open in browser and print from there.";
// How far a new window is shifted right and down, so that it doesn't exactly cover the one it came
// from.
constexpr double kCascade = 28;

std::vector<std::string> window_labels(App& app) {
  return app.windows.with([](WindowsData& d) { return d.labels(); });
}

// A window whose visibility can't be told counts as hidden.
bool is_visible(App& app, const std::string& label) { return app.ui.visible(label).value_or(false); }

// The first of `labels` whose window is visible.
std::optional<std::string> first_visible(App& app, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    if (is_visible(app, l)) return l;
  }
  return std::nullopt;
}

// With `quitting` set, `on_close_requested` lets windows close without removing their records, so
// the saved list still holds them for the next start.
void save_windows_quitting(App& app) {
  app.windows.with([](WindowsData& d) {
    d.quitting = true;
    d.save();
  });
}

}  // namespace

// A request that isn't an object, a missing member and a member that isn't text all give the empty
// string, so callers need only check the value.
std::string request_text(const Json& request, std::string_view key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives the error text, or nothing on success. It doesn't touch the records: callers add the
// record beforehand and remove it when this fails.
std::optional<std::string> open_window(App& app, const std::string& label, const std::string& space,
                                       const std::optional<Bounds>& bounds) {
  auto host_url = app.windows.with([](WindowsData& d) { return d.host_url; });
  if (!host_url) return std::string(kStillStarting);
  if (auto parsed = boost::urls::parse_absolute_uri(*host_url); !parsed) return parsed.error().message();
  Placement placement = place_window(bounds, app.ui.monitors());
  return app.ui.build(label, window_address(*host_url, label, space), placement);
}

void reopen_windows(App& app, const std::string& host_url) {
  auto saved = app.windows.with([&](WindowsData& d) {
    d.host_url = host_url;
    // Skips the first record, taken to be "main", whose window is loaded separately below. The
    // list must therefore never be empty here. The address is stored in the same hold, as
    // `open_window` reads it back.
    return std::vector<Win>(d.windows.begin() + 1, d.windows.end());
  });
  if (app.ui.exists("main")) app.ui.load("main", window_address(host_url, "main", ""));
  for (const Win& w : saved) {
    if (auto error = open_window(app, w.label, w.space, w.bounds)) {
      app.output.err_line("window " + w.label + " did not reopen: " + *error);
      // A window that can't be reopened loses its record, so the save below doesn't bring it back
      // at every start.
      app.windows.with([&](WindowsData& d) { d.remove(w.label); });
    }
  }
  update_titles(app);
  refresh_all_bounds(app);
  app.windows.with([](WindowsData& d) { d.save(); });
  bring_forward(app, "main");
}

void update_titles(App& app) {
  // Both lists are copied in one hold, so the titles fit the windows they were made for and index
  // `i` means the same window in both.
  auto [windows, spaces] = app.windows.with([](WindowsData& d) { return std::pair{d.windows, d.spaces}; });
  auto titles = window_titles(windows, spaces);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (app.ui.exists(windows[i].label)) app.ui.set_title(windows[i].label, titles[i]);
  }
}

void refresh_all_bounds(App& app) {
  std::vector<std::pair<std::string, Bounds>> found;
  for (const auto& label : window_labels(app)) {
    if (!app.ui.exists(label)) continue;
    // A window whose place can't be read keeps the bounds recorded earlier.
    if (auto b = bounds_of(app.ui.geometry(label))) found.emplace_back(label, *b);
  }
  app.windows.with([&](WindowsData& d) {
    for (const auto& [label, b] : found) {
      if (Win* w = d.find(label)) w->bounds = b;
    }
  });
}

// Prefers the window that has the focus, then the one that had it last, then "main"; none when not
// even that exists.
std::optional<std::string> active_window(App& app) {
  auto labels = window_labels(app);
  for (const auto& l : labels) {
    if (app.ui.exists(l) && app.ui.focused(l).value_or(false)) return l;
  }
  std::string last = app.windows.with([](WindowsData& d) { return d.last_focused; });
  if (app.ui.exists(last)) return last;
  if (app.ui.exists("main")) return std::string("main");
  return std::nullopt;
}

bool bring_forward(App& app, const std::string& label) { return app.ui.raise(label, true); }

void on_window_moved(App& app, const std::string& label) {
  auto b = bounds_of(app.ui.geometry(label));
  if (!b) return;
  app.windows.with([&](WindowsData& d) {
    if (Win* w = d.find(label)) w->bounds = *b;
  });
}

void on_window_focused(App& app, const std::string& label) {
  app.windows.with([&](WindowsData& d) { d.last_focused = label; });
}

// True lets the window close, false keeps it. While another window is visible, "main" is only
// hidden and any other window is closed and forgotten; closing the last visible one ends the app.
bool on_close_requested(App& app, const std::string& label) {
  auto [quitting, others, count] = app.windows.with([&](WindowsData& d) {
    std::vector<std::string> rest;
    for (const Win& w : d.windows) {
      if (w.label != label) rest.push_back(w.label);
    }
    return std::tuple{d.quitting, rest, d.windows.size()};
  });
  if (quitting) return true;
  auto visible_other = first_visible(app, others);
  // Example: "main" is hidden and "w2" is closed. No other window is visible and the count is 2,
  // so both records are saved with their current places and the app quits.
  if (!visible_other) {
    if (count < 2) {
      on_exit_requested(app);
      app.ui.quit();
      return true;
    }
    refresh_all_bounds(app);
    save_windows_quitting(app);
    app.ui.quit();
    return false;
  }
  if (label == "main") {
    app.ui.hide("main");
    app.windows.with([&](WindowsData& d) {
      // The hidden "main" still exists, so `active_window` would go on choosing it if it stayed
      // the last focused one.
      if (d.last_focused == "main") d.last_focused = *visible_other;
    });
    return false;
  }
  app.windows.with([&](WindowsData& d) {
    d.remove(label);
    if (d.last_focused == label) d.last_focused = *visible_other;
    d.save();
  });
  app.ui.post([&app] { update_titles(app); });
  return true;
}

void on_exit_requested(App& app) {
  refresh_all_bounds(app);
  save_windows_quitting(app);
}

// Doesn't read the places again: it saves those already recorded, then stops the host.
void on_final_exit(App& app) {
  save_windows_quitting(app);
  app.sidecar.stop_host();
}

void spaces_request(App& app, const Json& request) {
  auto spaces = spaces_from_request(request.is_object() ? json_member_or_null(request, "spaces") : Json());
  app.windows.with([&](WindowsData& d) { d.spaces = std::move(spaces); });
  // Titles are made from the spaces, so a new list means new titles.
  app.ui.post([&app] { update_titles(app); });
}

void window_space_request(App& app, const Json& request) {
  std::string window = request_text(request, "window");
  std::string space = request_text(request, "space");
  std::string name = request_text(request, "name");
  // An invalid request is dropped silently, since one-way operations have no answer to carry an
  // error.
  if (!valid_label(window) || !valid_space(space)) return;
  bool changed = app.windows.with([&](WindowsData& d) {
    Win* w = d.find(window);
    if (!w || (w->space == space && w->name == name)) return false;
    w->space = space;
    w->name = name;
    return true;
  });
  // A repeated report of the same space and name causes neither a save nor new titles.
  if (!changed) return;
  app.windows.with([](WindowsData& d) { d.save(); });
  app.ui.post([&app] { update_titles(app); });
}

void focus_window_request(App& app, const Json& request) {
  std::string window = request_text(request, "window");
  // `window` is captured by value because the posted work may run after this function has
  // returned. A window that can't be raised gives way to "main".
  app.ui.post([&app, window] {
    if (!bring_forward(app, window)) bring_forward(app, "main");
  });
}

void close_window_request(App& app, const Json& request) {
  std::string window = request_text(request, "window");
  // The host can't close "main" through this request.
  if (window == "main" || !valid_label(window)) return;
  if (app.ui.exists(window)) app.ui.close(window);
}

// A space already open in some window is brought forward instead of opened twice. Otherwise the
// new window takes its place from `from`, or failing that from the first record.
Json open_window_request(App& app, const Json& request) {
  std::string space = request_text(request, "space");
  std::string from = request_text(request, "from");
  if (from.empty()) from = "main";
  if (!valid_space(space)) return Json{{"error", kNotASpace}};

  // The live place of `from` is asked first: the window system is never
  // asked while the lock is held. The look-up, the label and the new record
  // then go under one hold, so two requests at once get two labels.
  std::optional<Bounds> live;
  if (app.ui.exists(from)) live = bounds_of(app.ui.geometry(from));
  // Holds either `existing`, when the space is already open, or the label and bounds of a new
  // window.
  struct Plan {
    std::optional<std::string> existing;
    std::optional<Bounds> bounds;
    std::string label;
  };
  Plan plan = app.windows.with([&](WindowsData& d) {
    Plan p;
    for (const Win& w : d.windows) {
      if (w.space == space) {
        p.existing = w.label;
        return p;
      }
    }
    if (live) {
      p.bounds = live;
    } else if (Win* f = d.find(from); f && f->bounds) {
      p.bounds = f->bounds;
    } else if (!d.windows.empty()) {
      p.bounds = d.windows.front().bounds;
    }
    if (p.bounds) {
      // A source window at 100, 100 puts the new one at 128, 128. With no bounds known, the choice
      // is left to `place_window`.
      p.bounds->x += kCascade;
      p.bounds->y += kCascade;
    }
    // Takes the lowest free number from 2 up: with "main", "w2" and "w4" recorded, the new label
    // is "w3".
    for (int n = 2;; ++n) {
      std::string label = "w" + std::to_string(n);
      if (!d.find(label)) {
        p.label = label;
        break;
      }
    }
    // Recorded before the window is built, so a second request for the same space meanwhile finds
    // this record and opens nothing.
    d.windows.push_back(Win{p.label, space, "", p.bounds});
    return p;
  });
  if (plan.existing) {
    bring_forward(app, *plan.existing);
    return Json{{"focused", *plan.existing}};
  }
  if (auto error = open_window(app, plan.label, space, plan.bounds)) {
    // Takes the early record back; otherwise later requests for this space would try to focus a
    // window that was never built.
    app.windows.with([&](WindowsData& d) { d.remove(plan.label); });
    return Json{{"error", *error}};
  }
  app.windows.with([](WindowsData& d) { d.save(); });
  update_titles(app);
  bring_forward(app, plan.label);
  return Json{{"opened", plan.label}};
}

// An operation not listed here is ignored.
void AppShellOps::one_way(std::string_view op, const Json& request) {
  if (op == "spaces") return spaces_request(app_, request);
  if (op == "window-space") return window_space_request(app_, request);
  if (op == "focus-window") return focus_window_request(app_, request);
  if (op == "close-window") return close_window_request(app_, request);
  if (op == "notify") return notify_request(app_, request);
  if (op == "unnotify") return unnotify_request(app_, request);
  if (op == "badge") return badge_request(app_, request);
}

Json AppShellOps::answer(std::string_view op, const Json& request) {
  if (op == "open-window") return open_window_request(app_, request);
  if (op == "pdf") return Json{{"error", kPdfOnMacOnly}};
  if (op == "save") return save_request(app_, request);
  // The worker waits for the whole check and answers with the finished status, while
  // "update-install" answers as soon as its thread has started.
  if (op == "update-check") return Json{{"update", check_for_update(app_)}};
  if (op == "update-install") return start_update_install(app_);
  return Json{{"error", "unknown"}};
}

}  // namespace ax::desktop
