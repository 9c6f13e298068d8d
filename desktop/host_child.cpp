/*
 * Starts the host as a child process, feeds it lines on its standard input and stops it.
 * start_host_process plans the launch, spawns the host and blocks until the ready line gives an
 * address; then it fills the Sidecar, sends what was waiting and has the UI thread reopen the
 * windows. Standard error is read on its own thread throughout, for the log and for the ErrorTail
 * that explains a failed start. The Sidecar's lock covers writing as well as stopping.
 */
#include "host_child.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/url/parse.hpp>

#include "app.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "deep_links.hpp"
#include "line_reader.hpp"
#include "shell_lines.hpp"
#include "window_actions.hpp"

namespace ax::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReadyPrefix = "PELORCAST_READY ";
constexpr std::string_view kStoppedWhileStarting = "the Pelorcast host stopped while starting";
constexpr std::size_t kTailLines = 8;
// The folder of the app's own sources in a development tree.
constexpr std::string_view kSourceFolder = "pelorcast";

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Goes to the log as well as the window, since show_start_failure does nothing when there is no
// main window.
void fail_start(App& app, const std::string& text) {
  app.output.err_line("Pelorcast could not start: " + text);
  app.ui.show_start_failure(text);
}

}  // namespace

// ---- Sidecar ----

Sidecar::~Sidecar() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void Sidecar::fill(pid_t pid, int stdin_fd) {
  // A host that has gone must show as a failed write, not end the app.
  ::signal(SIGPIPE, SIG_IGN);
  std::lock_guard lock(mu_);
  pid_ = pid;
  stdin_fd_ = stdin_fd;
}

// False before fill() and after stop_host(), which is how open_link learns that it must keep a
// link. The write happens under the lock, so lines from several threads do not mix.
bool Sidecar::send_line(const Json& value) {
  // Keys in ascending order: the plain (sorted) JSON form of the value.
  const nlohmann::json sorted(value);
  std::string line = "VQ_SHELL ";
  // Invalid UTF-8 is replaced rather than thrown on, and the compact form escapes line breaks, so
  // one value stays one line.
  line += sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(mu_);
  if (pid_ < 0 || stdin_fd_ < 0) return false;
  return write_all_to_fd(stdin_fd_, line);
}

// Closing standard input is the request to leave; the host is started with
// PELORCAST_EXIT_WITH_STDIN set. It is then polled every 50 ms and killed after `grace`: with 120
// ms, the checks fall at about 0, 50 and 100, and the kill at 150. The lock is held throughout, so
// send_line waits until this is over.
void Sidecar::stop_host(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  if (pid_ < 0) return;
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      signal_group(pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Ends when the host has been reaped, or when waitpid fails for a reason other than a signal,
    // such as no such child.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(50ms);
  }
  // The system may reuse the number once the child is reaped, so it must not be signalled again; a
  // second call returns at once.
  pid_ = -1;
}

// ---- the error tail ----

void ErrorTail::add(std::string line) {
  std::lock_guard lock(mu_);
  // Drops the oldest line before adding, so the list holds at most 8.
  if (lines_.size() >= kTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

// Prefers the newest line containing lower-case "error"; without one, the last line is used. For
// "error: no disk" followed by "bye", the first is shown.
std::string ErrorTail::stopped_text() const {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return std::string(kStoppedWhileStarting);
  std::string chosen = lines_.back();
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->find("error") != std::string::npos) {
      chosen = *it;
      break;
    }
  }
  return std::string(kStoppedWhileStarting) + " \u2014 " + std::string(trim_unicode(chosen));
}

// Runs until the pipe ends. The echo comes first because the line is moved into the tail
// afterwards.
void read_host_errors(int fd, std::shared_ptr<ErrorTail> tail, std::function<void(std::string_view)> echo) {
  LineReader reader(fd);
  while (auto line = reader.next_line()) {
    echo(*line);
    tail->add(std::move(*line));
  }
}

// ---- the launch ----

Result<LaunchPlan> make_launch_plan() {
  // With this variable set, the paths come from a source tree and the installed layout is not
  // looked at.
  if (const char* root_text = std::getenv("PELORCAST_DEV_ROOT")) {
    fs::path root(root_text);
    LaunchPlan plan;
    fs::path candidate = root / "ui" / "dist" / "browser";
    const char* host_bin = std::getenv("PELORCAST_HOST_BIN");
    plan.host = host_bin ? fs::path(host_bin) : root / "host" / "target" / "debug" / "ax-host";
    plan.ui = is_file(candidate / "index.html") ? candidate : root / "ui";
    fs::path remote = root / "desktop" / kSourceFolder / "resources" / "remote";
    if (is_folder(remote)) plan.remote = remote;
    return plan;
  }
  std::error_code ec;
  // The link names the running program itself: for /usr/bin/app the host is /usr/bin/ax-host and
  // the resources are in /usr/share/pelorcast.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("no_executable", ec.message());
  fs::path folder = exe.parent_path();
  if (folder.empty()) return fail("no_executable", "no executable folder");
  // Installed: the host beside the program, the resources in
  // <prefix>/share/pelorcast.
  fs::path resources = folder.parent_path() / "share" / "pelorcast";
  LaunchPlan plan;
  plan.host = folder / "ax-host";
  plan.ui = resources / "ui";
  if (is_folder(resources / "remote")) plan.remote = resources / "remote";
  return plan;
}

// Tries the port by really binding and listening on it, then closes the socket; "0" stands for any
// failure.
std::string probe_port() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo("127.0.0.1", "4630", &hints, &found) != 0) return "0";
  bool free = false;
  for (addrinfo* a = found; a && !free; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    int one = 1;
    // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look busy. The listen
    // matters too, since Linux can let two such sockets bind while neither listens.
    free = ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && ::bind(s, a->ai_addr, a->ai_addrlen) == 0 &&
           ::listen(s, 128) == 0;
    ::close(s);
  }
  ::freeaddrinfo(found);
  return free ? "4630" : "0";
}

// Starts from the app's own environment, so the values set here replace inherited ones of the same
// name.
std::map<std::string, std::string> host_environment(const LaunchPlan& plan, const std::string& port) {
  auto env = process_env_map();
  if (plan.remote) env["PELORCAST_REMOTE_DIR"] = plan.remote->string();
  env["PELORCAST_UI_DIR"] = plan.ui.string();
  env["PELORCAST_EXIT_WITH_STDIN"] = "1";
  env["PELORCAST_SHELL"] = "1";
  env["PORT"] = port;
  return env;
}

// "/?a=1&t=xyz#top" becomes "/?a=1&t=…#top". Empty parts are kept, so "a&&b" comes out unchanged.
std::string redact_token(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::size_t end = std::min(url.find('#', q), url.size());
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1, end - q - 1);
  bool first = true;
  for (std::string_view part : split_keeping_empty(query, '&')) {
    if (!first) out += '&';
    first = false;
    if (part.starts_with("t=")) {
      out += "t=\u2026";
    } else {
      out += part;
    }
  }
  out += url.substr(end);
  return out;
}

void start_host_process(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops) {
  auto plan = make_launch_plan();
  if (!plan) return fail_start(*app, plan.error().message);

  SpawnSpec spec;
  spec.program = plan->host.string();
  spec.environment = host_environment(*plan, probe_port());
  spec.pipe_stdin = true;
  int os_error = 0;
  auto child = spawn_child(spec, &os_error);
  if (!child) {
    return fail_start(*app, "could not start the Pelorcast host (" + plan->host.string() + "): " +
                                std::string(std::strerror(os_error != 0 ? os_error : EINVAL)));
  }

  auto tail = std::make_shared<ErrorTail>();
  std::thread(read_host_errors, child->stderr_fd, tail, [app](std::string_view line) { app->output.err_line(line); })
      .detach();

  auto reader = std::make_unique<LineReader>(child->stdout_fd);
  std::optional<std::string> start_url;
  while (auto line = reader->next_line()) {
    if (line->size() >= kReadyPrefix.size() && line->starts_with(kReadyPrefix)) {
      start_url = std::string(trim_unicode(std::string_view(*line).substr(kReadyPrefix.size())));
      break;
    }
    // Output ahead of the ready line is passed on to the log.
    app->output.out_line(*line);
  }

  // The output ended without a ready line. Closing standard input tells a host that still runs to
  // leave, so that the wait below can end.
  if (!start_url) {
    ::close(child->stdin_fd);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Gives the error thread time to add the host's last lines before the tail is read.
    std::this_thread::sleep_for(300ms);
    return fail_start(*app, tail->stopped_text());
  }

  // The same reader moves to the thread, so anything it has already taken from the pipe beyond the
  // ready line goes with it.
  std::thread(read_host_output, app, ops, std::move(reader)).detach();
  tail.reset();
  // Must come before the sends below, which fail while the Sidecar has no process.
  app->sidecar.fill(child->pid, child->stdin_fd);
  send_pending_links(*app);
  send_update_status(*app);
  // The weak pointer means that this argument does not keep the App alive.
  std::thread(update_loop, std::weak_ptr<App>(app)).detach();

  auto parsed = boost::urls::parse_absolute_uri(*start_url);
  if (!parsed) {
    app->output.err_line("bad service URL " + redact_token(*start_url) + ": " + parsed.error().message());
    return;
  }
  std::string url = *start_url;
  app->ui.post([app, url] { reopen_windows(*app, url); });
}

}  // namespace ax::desktop
