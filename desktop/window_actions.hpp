// What the app does with its windows: reopening the saved ones once the
// host is ready, titles, bounds, the active window, the window events
// (moved, focused, close asked), the end of the app, and the host's window
// requests (spaces, window-space, focus-window, close-window, open-window).
//
// Thread safety: every function takes the `Windows` lock only to read or
// change the data and to save it, and asks the window system with the lock
// let go.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell_lines.hpp"
#include "window_model.hpp"

namespace ax::desktop {

struct App;

void reopen_windows(App& app, const std::string& host_url);
void update_titles(App& app);
void refresh_all_bounds(App& app);
// The focused window, else the last focused one, else "main"; none when
// none of them exists.
std::optional<std::string> active_window(App& app);
bool bring_forward(App& app, const std::string& label);

// An extra window for `label` and `space` at `bounds`; an error text when
// it cannot open. The list is the caller's to change.
std::optional<std::string> open_window(App& app, const std::string& label, const std::string& space,
                                       const std::optional<Bounds>& bounds);

void on_window_moved(App& app, const std::string& label);
void on_window_focused(App& app, const std::string& label);
// Whether the close goes ahead (false: it was turned into a hide or into
// the end of the app).
bool on_close_requested(App& app, const std::string& label);
// The app is asked to end / has ended its event loop.
void on_exit_requested(App& app);
void on_final_exit(App& app);

// The host's requests.
void spaces_request(App& app, const Json& request);
void window_space_request(App& app, const Json& request);
void focus_window_request(App& app, const Json& request);
void close_window_request(App& app, const Json& request);
Json open_window_request(App& app, const Json& request);

// The app's own operations for the line protocol.
class AppShellOps : public ShellOps {
 public:
  explicit AppShellOps(App& app) : app_(app) {}
  void one_way(std::string_view op, const Json& request) override;
  Json answer(std::string_view op, const Json& request) override;

 private:
  App& app_;
};

// Lenient request members: a string, else "".
std::string request_text(const Json& request, std::string_view key);

}  // namespace ax::desktop
