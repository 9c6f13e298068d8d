/*
 * Runs the program inside xvfb-run and dbus-run-session through a small bash driver, which reports
 * back through files in the work folder: session.env, pid and code. The constructor starts it,
 * waits for the pid file and reads session.env into inside_env_, which later calls use to reach
 * the same display and bus. Two detached threads gather the output in a locked buffer shared with
 * the session. Waits are polls with a limit. The destructor ends background programs first, then
 * the app, then the group that holds the display.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/process.hpp"
#include "line_reader.hpp"
#include "support/test_support.hpp"

namespace ax::desktop::doubles {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A display number no other session of these tests uses and no X server
// holds. xvfb-run -a only looks for a server's lock file before starting
// its own, so two sessions starting at once could take the same number and
// the second app would meet the first one's server (and its cookie). A
// claim is an flock on a file of our own per number, held for the
// session's life; the lock files stay for the next run to reuse.
std::pair<int, UniqueFd> claim_free_display() {
  const fs::path folder = fs::temp_directory_path() / "ax-test-displays";
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 01777);
  // Starting from the process id keeps test processes that run together mostly apart: pid 12345
  // gives 100 + 2345 = 2445, and the search goes up to 4444.
  const int first = 100 + static_cast<int>(::getpid() % 5000);
  for (int n = first; n < first + 2000; ++n) {
    const std::string number = std::to_string(n);
    // With O_CLOEXEC the started programs do not inherit the descriptor; otherwise a child that
    // outlived the session would keep the lock.
    UniqueFd fd(::open((folder / number).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // An flock belongs to one opening of the file, so two sessions in the same process keep each
    // other out as well. LOCK_NB turns a held number into a failure at once, and the loop moves
    // on.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A server started outside these tests holds no claim, so its traces are looked for too: for
    // 2445 these are /tmp/.X2445-lock and /tmp/.X11-unix/X2445.
    if (fs::exists("/tmp/.X" + number + "-lock", ec) || fs::exists("/tmp/.X11-unix/X" + number, ec)) continue;
    return {n, std::move(fd)};
  }
  ADD_FAILURE() << "no free display number from " << first;
  return {first, UniqueFd()};
}

bool on_path(const std::string& program) {
  auto path = read_env("PATH").value_or("/usr/bin:/bin");
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, which a shell would take as the current folder, is passed over.
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so even a limit of zero gives one try. A slow
  // condition can overrun the limit, as time is checked only between tries.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_if_there(const fs::path& p) { return fs::exists(p) ? test::read_text(p) : std::string(); }

}  // namespace

// Held through a shared_ptr by the session and by both reader threads, because the detached
// threads may still be reading when the session is destroyed. The mutex guards both strings.
struct DesktopSession::Output {
  std::mutex mu;
  std::string out, err;
};

std::string pelorcast_binary() {
#ifdef AX_PELORCAST_BIN
  return AX_PELORCAST_BIN;
#else
  return {};
#endif
}

std::string marked_pelorcast_binary() {
#ifdef AX_PELORCAST_DEB_BIN
  return AX_PELORCAST_DEB_BIN;
#else
  return {};
#endif
}

std::optional<std::string> window_tests_unavailable() {
#ifndef AX_PELORCAST_BIN
  return std::string("pelorcast was not built (GTK 3 or WebKitGTK 4.1 missing)");
#else
  for (auto program : {"xvfb-run", "Xvfb", "xauth", "dbus-run-session", "xwininfo", "import", "xdotool"}) {
    if (!on_path(program)) return std::string(program) + " is not installed (scripts/install-deps installs it)";
  }
  return std::nullopt;
#endif
}

fs::path artefact_dir() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "artefacts" / "desktop" /
                 (std::string(info->test_suite_name()) + "." + info->name());
  fs::create_directories(dir);
  return dir;
}

DesktopSession::DesktopSession(const fs::path& work, std::map<std::string, std::string> env,
                               std::vector<std::string> args)
    : work_(work), output_(std::make_shared<Output>()) {
#ifdef AX_PELORCAST_BIN
  const std::string driver = (work_ / "driver.sh").string();
  // The order matters: session.env is written before the pid, so once the pid can be read the
  // environment is there too. The app runs in the background so that its own number can be
  // written, and wait then gives its exit code.
  test::write_text(driver,
                   "#!/usr/bin/env bash\n"
                   "env | grep -E '^(DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS)=' > \"$DESKTOP_WORK/session.env\"\n"
                   "\"$PELORCAST_BIN\" \"$@\" &\n"
                   "echo $! > \"$DESKTOP_WORK/pid\"\n"
                   "wait $!\n"
                   "echo $? > \"$DESKTOP_WORK/code\"\n");
  auto full = process_env_map();
  for (auto& [k, v] : env) full[k] = v;
  full["DESKTOP_WORK"] = work_.string();
  // The test is on the caller's map and not on the merged one, so a PELORCAST_BIN in this
  // process's own environment does not replace the built program.
  if (!env.contains("PELORCAST_BIN")) full["PELORCAST_BIN"] = AX_PELORCAST_BIN;
  // In front of the rest, so the fake opener is found before a real one.
  full["PATH"] = std::string(AX_DESKTOP_FAKES) + "/opener:" + full["PATH"];
  // The desktop the tests are started from must not leak in: with WAYLAND_DISPLAY left set, GTK
  // could open its windows there instead of on the virtual display.
  full.erase("DISPLAY");
  full.erase("WAYLAND_DISPLAY");
  full.erase("DBUS_SESSION_BUS_ADDRESS");
  // The web views' helper processes: no sandbox or GPU under a virtual
  // display in a container.
  full["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  full["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  full["LIBGL_ALWAYS_SOFTWARE"] = "1";
  full["NO_AT_BRIDGE"] = "1";

  SpawnSpec spec;
  spec.program = "xvfb-run";
  auto [display, claim] = claim_free_display();
  display_claim_ = std::move(claim);
  // The number is given with -n, so the server takes the claimed display. What follows the
  // driver's path becomes its "$@" and so the app's arguments.
  spec.args = {"-n", std::to_string(display), "-s", "-screen 0 1920x1200x24 -nolisten tcp", "dbus-run-session", "--", "bash", driver};
  for (auto& a : args) spec.args.push_back(a);
  spec.environment = std::move(full);
  auto child = spawn_child(spec);
  if (!child) {
    ADD_FAILURE() << "xvfb-run did not start: " << child.error().message;
    return;
  }
  group_ = child->pid;
  // Captures the shared buffer and not the session, so it stays valid after the destructor. The
  // lock is taken for one line at a time, so readers see whole lines.
  auto pump = [out = output_](int fd, bool is_err) {
    LineReader reader(fd);
    while (auto line = reader.next_line()) {
      std::lock_guard lock(out->mu);
      (is_err ? out->err : out->out) += *line + "\n";
    }
  };
  std::thread(pump, child->stdout_fd, false).detach();
  std::thread(pump, child->stderr_fd, true).detach();

  // The shell creates the file before echo fills it, so the newline, not the file's existence,
  // shows that the number is complete.
  bool ready = poll_until([&] { return read_if_there(work_ / "pid").find('\n') != std::string::npos; }, 60s);
  EXPECT_TRUE(ready) << "pelorcast did not start under the virtual display:\n" << err();
  std::stringstream lines(read_if_there(work_ / "session.env"));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Split at the first equals sign only, since a bus address holds more of them:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/b keeps unix:path=/tmp/b as its value.
    if (eq != std::string::npos) inside_env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
#else
  (void)env;
  (void)args;
#endif
}

DesktopSession::~DesktopSession() {
  for (pid_t pid : background_) {
    signal_group(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Once the exit code has been read the app is gone and its number may belong to another process,
  // so it is not signalled again.
  if (!code_) {
    std::string pid = read_if_there(work_ / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  if (group_ > 0) {
    // With the app dead, the driver ends and xvfb-run gets up to ten seconds to take its server
    // down before the group is killed. An error from waitpid also ends the wait.
    poll_until([&] { return ::waitpid(group_, nullptr, WNOHANG) != 0; }, 10s);
    signal_group(group_, SIGKILL);
    ::waitpid(group_, nullptr, WNOHANG);
  }
}

std::string DesktopSession::out() {
  // The text is copied under the lock, so the caller gets a snapshot while the reader threads go
  // on adding.
  std::lock_guard lock(output_->mu);
  return output_->out;
}

std::string DesktopSession::err() {
  std::lock_guard lock(output_->mu);
  return output_->err;
}

bool DesktopSession::wait_err(std::string_view text, std::chrono::milliseconds limit) {
  return poll_until([&] { return err().find(text) != std::string::npos; }, limit);
}

bool DesktopSession::wait_out(std::string_view text, std::chrono::milliseconds limit) {
  return poll_until([&] { return out().find(text) != std::string::npos; }, limit);
}

std::pair<int, std::string> DesktopSession::run_inside(const std::vector<std::string>& argv,
                                                       const std::map<std::string, std::string>& extra) {
  // A copy, so the entries of `extra` win for this call only.
  auto env = inside_env_;
  for (auto& [k, v] : extra) env[k] = v;
  auto r = test::run_program(argv, env);
  return {r.code, r.out};
}

void DesktopSession::start_inside(const std::vector<std::string>& argv, const fs::path& log) {
  auto env = process_env_map();
  for (auto& [k, v] : inside_env_) env[k] = v;
  env["INSIDE_LOG"] = log.string();
  SpawnSpec spec;
  spec.program = "bash";
  // The word "inside" fills $0, which leaves the whole of argv in "$@". Because of exec the
  // program keeps bash's process number, the one stored in background_.
  spec.args = {"-c", "exec \"$@\" > \"$INSIDE_LOG\" 2>&1", "inside"};
  for (const auto& a : argv) spec.args.push_back(a);
  spec.environment = std::move(env);
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  auto child = spawn_child(spec);
  ASSERT_TRUE(child) << argv[0] << " did not start: " << child.error().message;
  background_.push_back(child->pid);
}

void DesktopSession::screenshot(const std::string& name) {
  auto file = artefact_dir() / (name + ".png");
  auto [code, out] = run_inside({"import", "-window", "root", file.string()});
  EXPECT_EQ(code, 0) << "no screenshot " << file;
}

// Reads the tree for ids and titles, then asks about each window whose title starts with
// Pelorcast. A line such as 0x1a00003 "Pelorcast": ... gives the id before the first quote and the
// title between the first two.
std::optional<std::vector<ShownWindow>> DesktopSession::look_at_windows() {
  auto env = inside_env_;
  auto tree = test::run_program({"xwininfo", "-root", "-tree"}, env);
  if (tree.code != 0) return std::nullopt;
  std::vector<ShownWindow> found;
  std::stringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    auto q1 = line.find('"');
    if (q1 == std::string::npos || line.compare(q1 + 1, 9, "Pelorcast") != 0) continue;
    auto q2 = line.find('"', q1 + 1);
    std::string id = line.substr(0, q1);
    id.erase(0, id.find_first_not_of(' '));
    id.erase(id.find_last_not_of(' ') + 1);
    auto info = test::run_program({"xwininfo", "-id", id}, env);
    if (info.code != 0) {
      // A window closed since the tree was read is gone; any other
      // failure is a look that did not finish.
      if (info.err.find("BadWindow") != std::string::npos) continue;
      return std::nullopt;
    }
    // Windows that exist but are not on the screen are left out.
    if (info.out.find("Map State: IsViewable") == std::string::npos) continue;
    ShownWindow w;
    w.id = std::stoul(id, nullptr, 16);
    w.title = line.substr(q1 + 1, q2 - q1 - 1);
    // Reads the number after the first match of the key: atoi skips the spaces and stops at the
    // line's end, so "Width: 900" gives 900. A key that is not found gives 0.
    auto field = [&](std::string_view key) {
      auto at = info.out.find(key);
      return at == std::string::npos ? 0 : std::atoi(info.out.c_str() + at + key.size());
    };
    w.x = field("Absolute upper-left X:");
    w.y = field("Absolute upper-left Y:");
    w.w = field("Width:");
    w.h = field("Height:");
    found.push_back(w);
  }
  return found;
}

std::vector<ShownWindow> DesktopSession::windows() {
  std::optional<std::vector<ShownWindow>> found;
  // An empty list is a look that worked and ends the wait; only a failed look is repeated.
  bool looked = poll_until([&] { return (found = look_at_windows()).has_value(); }, 60s);
  EXPECT_TRUE(looked) << "xwininfo did not list the display's windows";
  return found.value_or(std::vector<ShownWindow>{});
}

bool DesktopSession::wait_windows(const std::function<bool(const std::vector<ShownWindow>&)>& pred,
                                  std::chrono::milliseconds limit) {
  return poll_until([&] {
    auto found = look_at_windows();
    // A failed look counts as "not yet", so a condition such as "no windows left" cannot be met by
    // a failure.
    return found && pred(*found);
  }, limit);
}

bool DesktopSession::ask_to_close(unsigned long window) {
  return send_close_request(inside_env_["DISPLAY"], inside_env_["XAUTHORITY"], window);
}

std::optional<int> DesktopSession::ended(std::chrono::milliseconds limit) {
  if (!poll_until([&] { return read_if_there(work_ / "code").find('\n') != std::string::npos; }, limit)) {
    return std::nullopt;
  }
  // Kept for the destructor. For an app ended by a signal the shell reports 128 plus its number,
  // so SIGTERM (15) reads as 143.
  code_ = std::stoi(read_if_there(work_ / "code"));
  return code_;
}

std::optional<int> DesktopSession::quit(std::chrono::milliseconds limit) {
  // The signal goes to the app alone; sent to the group it would also reach the display server and
  // the driver that records the exit code.
  std::string pid = read_if_there(work_ / "pid");
  if (pid.empty()) return std::nullopt;
  ::kill(std::stoi(pid), SIGTERM);
  return ended(limit);
}

}  // namespace ax::desktop::doubles
