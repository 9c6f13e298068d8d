// The built `pelorcast` run for a test under a virtual display (xvfb-run)
// with its own session bus (dbus-run-session), a data folder of its own and
// the desktop's opener replaced by the recording fake. Its standard output
// and error are kept; programs can be run in the same display and bus
// (a second launch, screenshots, window lists, clicks).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/folder_open.hpp"

namespace ax::desktop::doubles {

// The built pelorcast; empty when it was not built.
std::string pelorcast_binary();
// The same program built with the Debian package's mark (it installs
// updates); empty when it was not built.
std::string marked_pelorcast_binary();

// Why the window tests cannot run here, or none when they can.
std::optional<std::string> window_tests_unavailable();

// A top-level window of the display: its title and outer place and size.
struct ShownWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, w = 0, h = 0;
};

class DesktopSession {
 public:
  // Starts pelorcast in `env` (on top of this process's environment) with
  // `args`; the data folder is `data`. `PELORCAST_BIN` in `env` runs
  // another build of the program.
  DesktopSession(const std::filesystem::path& work, std::map<std::string, std::string> env,
                 std::vector<std::string> args = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  std::string out();
  std::string err();
  // Polls until the app's standard error (or output) holds `text`.
  bool wait_err(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(90));
  bool wait_out(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(90));

  // Runs a program inside the session's display and bus; its exit code
  // (-1 on a signal) and standard output.
  std::pair<int, std::string> run_inside(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& extra = {});
  // Starts a program inside the session's display and bus that runs until
  // it ends or the session does; its standard output and error go to
  // `log`.
  void start_inside(const std::vector<std::string>& argv, const std::filesystem::path& log);
  // Keeps a screenshot of the whole display as `name`.png among the
  // test's artefacts.
  void screenshot(const std::string& name);
  // The app's windows the display shows, from one whole look: a look
  // that failed (xwininfo could not ask the display) is made again, never
  // taken for a list without the windows it could not read.
  std::vector<ShownWindow> windows();
  // Asks a window to close as a window manager does (WM_DELETE_WINDOW).
  bool ask_to_close(unsigned long window);
  // Whether the app has ended by itself; its exit code.
  std::optional<int> ended(std::chrono::milliseconds limit);
  // Polls until `pred` holds for the window list.
  bool wait_windows(const std::function<bool(const std::vector<ShownWindow>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Asks the app to quit (SIGTERM) and gives its exit code, none when it
  // did not end within `limit`.
  std::optional<int> quit(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  struct Output;
  // One look at the windows; none when a call of xwininfo failed.
  std::optional<std::vector<ShownWindow>> look_at_windows();
  std::filesystem::path work_;
  std::shared_ptr<Output> output_;
  pid_t group_ = -1;
  std::map<std::string, std::string> inside_env_;
  std::optional<int> code_;
  std::vector<pid_t> background_;
  UniqueFd display_claim_;  // held while the session's display runs
};

// A WM_DELETE_WINDOW message to `window` on `display` (Xlib; kept in a
// file of its own, away from the names Xlib's macros spoil).
bool send_close_request(const std::string& display, const std::string& xauthority, unsigned long window);

// Where the test's screenshots are kept: artefacts/desktop/<test name>/ in
// the test binary's folder.
std::filesystem::path artefact_dir();

}  // namespace ax::desktop::doubles

// Skips a window test where the built program or the display programs are
// missing.
#define SKIP_WITHOUT_DISPLAY()                                                                \
  if (auto why = ::ax::desktop::doubles::window_tests_unavailable()) GTEST_SKIP() << *why;
