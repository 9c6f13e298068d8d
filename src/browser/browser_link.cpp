#include "browser/browser_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_child.hpp"
#include "common/async_signal.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/reply_slot.hpp"
#include "common/text.hpp"
#include "procs/process_table.hpp"

namespace ax {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::chrono::milliseconds kStoppedWordsWait{5000};

struct PlaywrightLinkParts {
  explicit PlaywrightLinkParts(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  AsyncLock stdin_lock;
  std::optional<Descriptor> stdin_pipe;  // under stdin_lock; empty: closed
  std::mutex pending_mu;
  std::map<std::uint64_t, ReplySender<Json>> pending;
  std::atomic<bool> alive{true};
  std::mutex tail_mu;
  std::string tail;
  Watch<bool> exited{false};
  Watch<bool> stderr_ended{false};
  std::atomic<bool> stopped{false};
};

namespace {

void drop_pending(PlaywrightLinkParts& parts) {
  std::map<std::uint64_t, ReplySender<Json>> dropped;
  std::lock_guard lock(parts.pending_mu);
  dropped.swap(parts.pending);
}

Task<void> write_line_locked(PlaywrightLinkParts& parts, const std::string& text, boost::system::error_code& ec) {
  co_await asio::async_write(*parts.stdin_pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// The child's own request answered, or dropped when its input is closed.
Task<void> answer_child_request(std::shared_ptr<PlaywrightLinkParts> parts, Json request) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = request["id"];
  const Json& method = json_member_or_null(request, "method");
  if (method.is_string() && method.get<std::string>() == "roots/list")
    answer["result"] = Json{{"roots", Json::array()}};
  else
    answer["error"] = Json{{"code", -32601}, {"message", "not supported"}};
  std::string text = dump_compact(answer) + "\n";
  auto guard = co_await parts->stdin_lock.lock();
  if (!parts->stdin_pipe) co_return;
  boost::system::error_code ec;
  co_await write_line_locked(*parts, text, ec);
}

void handle_stdout_line(const std::shared_ptr<PlaywrightLinkParts>& parts, std::string_view line) {
  auto message = parse_lenient(line);
  if (!message || !message->is_object()) return;
  if (message->contains("method")) {
    const Json& id = json_member_or_null(*message, "id");
    if (id.is_null()) return;  // a notification
    asio::co_spawn(parts->executor, answer_child_request(parts, std::move(*message)), asio::detached);
    return;
  }
  auto id = json_u64(json_member_or_null(*message, "id"));
  if (!id) return;
  std::optional<ReplySender<Json>> sender;
  {
    std::lock_guard lock(parts->pending_mu);
    auto it = parts->pending.find(*id);
    if (it == parts->pending.end()) return;
    sender.emplace(std::move(it->second));
    parts->pending.erase(it);
  }
  sender->send(std::move(*message));
}

// Hands each whole line of the chunk (without its line feed and a carriage
// return before it) to `line`, keeping an unended rest in `pending`; false
// as soon as `line` says to stop.
template <class F>
bool take_lines(std::string& pending, std::string_view chunk, F&& line) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending.append(chunk);
      return true;
    }
    pending.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    std::string_view whole = pending;
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    const bool go = line(whole);
    pending.clear();
    if (!go) return false;
  }
  return true;
}

Task<void> read_browser_child_stdout(std::shared_ptr<PlaywrightLinkParts> parts, std::shared_ptr<Descriptor> out) {
  std::string pending;
  std::vector<char> buf(64 << 10);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await out->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const bool go = take_lines(pending, std::string_view(buf.data(), n), [&](std::string_view line) {
      if (!is_valid_utf8(line)) return false;
      handle_stdout_line(parts, line);
      return true;
    });
    if (!go || ec || pending.size() > kBrowserLineLimit) break;
  }
  parts->alive.store(false);
  boost::system::error_code ignored;
  out->close(ignored);
  // The waiting requests fail with what the child said as it stopped: its
  // standard error ends with it, a little after its output may have. A
  // child that lives on with its standard error open is not waited for
  // longer than kStoppedWordsWait.
  co_await parts->stderr_ended.wait_until([](bool ended) { return ended; }, kStoppedWordsWait);
  drop_pending(*parts);
}

Task<void> read_browser_child_stderr(std::shared_ptr<PlaywrightLinkParts> parts, std::shared_ptr<Descriptor> err) {
  std::string pending;
  std::vector<char> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const bool go = take_lines(pending, std::string_view(buf.data(), n), [&](std::string_view line) {
      if (!is_valid_utf8(line)) return false;
      std::lock_guard lock(parts->tail_mu);
      append_stderr_tail(parts->tail, line);
      return true;
    });
    // A line without its end keeps only what a tail could show of it.
    if (pending.size() > 2 * kBrowserStderrTail) pending.erase(0, pending.size() - 2 * kBrowserStderrTail);
    if (!go || ec) break;
  }
  boost::system::error_code ignored;
  err->close(ignored);
  parts->stderr_ended.set(true);
}

Task<void> wait_for_child_exit(std::shared_ptr<PlaywrightLinkParts> parts, std::shared_ptr<AsyncChild> child) {
  co_await child->wait_exit();
  parts->exited.set(true);
}

// The NUL-separated arguments of a /proc cmdline, each compared whole.
std::vector<std::string_view> command_arguments(std::string_view raw) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has_exact_argument(std::string_view raw, std::string_view wanted) {
  for (std::string_view arg : command_arguments(raw))
    if (arg == wanted) return true;
  return false;
}

// Whether `path` is <base>/<one name> for one of the bases.
bool is_profile_below(std::string_view path, const std::vector<std::string>& bases) {
  for (const std::string& base : bases) {
    if (path.size() <= base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') continue;
    if (path.find('/', base.size() + 1) == std::string_view::npos) return true;
  }
  return false;
}

bool names_profile_below(std::string_view raw, const std::vector<std::string>& bases) {
  constexpr std::string_view kOption = "--user-data-dir";
  const std::vector<std::string_view> args = command_arguments(raw);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kOption && i + 1 < args.size() && is_profile_below(args[i + 1], bases)) return true;
    if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=' &&
        is_profile_below(arg.substr(kOption.size() + 1), bases))
      return true;
  }
  return false;
}

}  // namespace

bool PlaywrightLink::alive() const { return parts && parts->alive.load(); }

std::string PlaywrightLink::stderr_tail() const {
  if (!parts) return {};
  std::lock_guard lock(parts->tail_mu);
  return parts->tail;
}

PlaywrightLink::~PlaywrightLink() {
  if (parts && !parts->stopped.load() && !parts->exited.get() && pid > 0) signal_group(pid, SIGKILL);
}

void append_stderr_tail(std::string& tail, std::string_view line) {
  tail.append(line);
  tail.push_back('\n');
  if (tail.size() - 1 < kBrowserStderrTail) return;
  std::size_t cut = tail.size() - kBrowserStderrTail;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

std::string browser_stopped_message(std::string_view tail) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_keeping_empty(tail, '\n'))
    if (!trim_unicode(line).empty()) lines.push_back(line);
  if (lines.empty()) return "Playwright MCP stopped.";
  std::string out = "Playwright MCP stopped: ";
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += " · ";
    out.append(lines[i]);
  }
  return out;
}

Task<std::expected<std::shared_ptr<PlaywrightLink>, std::string>> open_playwright_link(BrowserChildSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  SpawnSpec s;
  s.program = spec.program;
  s.args = spec.args;
  s.environment = spec.environment;
  s.folder = spec.folder;
  s.pipe_stdin = true;
  s.pipe_stdout = true;
  s.pipe_stderr = true;
  auto spawned = spawn_child(s);
  if (!spawned) co_return std::unexpected(spawned.error().message);
  auto child = std::make_shared<AsyncChild>(ex, *spawned);
  auto parts = std::make_shared<PlaywrightLinkParts>(ex);
  parts->stdin_pipe = std::move(child->in);
  auto out = std::make_shared<Descriptor>(std::move(*child->out));
  auto err = std::make_shared<Descriptor>(std::move(*child->err));
  child->out.reset();
  child->err.reset();
  auto link = std::make_shared<PlaywrightLink>();
  link->parts = parts;
  link->profile = spec.profile;
  link->pid = child->pid();
  asio::co_spawn(ex, read_browser_child_stdout(parts, out), asio::detached);
  asio::co_spawn(ex, read_browser_child_stderr(parts, err), asio::detached);
  asio::co_spawn(ex, wait_for_child_exit(parts, child), asio::detached);
  co_return link;
}

Task<std::expected<void, std::string>> write_browser_child_line(PlaywrightLink& link, Json message) {
  std::shared_ptr<PlaywrightLinkParts> parts = link.parts;
  std::string text = dump_compact(message) + "\n";
  auto guard = co_await parts->stdin_lock.lock();
  if (!parts->stdin_pipe) co_return std::unexpected(std::string("Playwright MCP has stopped."));
  boost::system::error_code ec;
  co_await write_line_locked(*parts, text, ec);
  if (ec) co_return std::unexpected("Playwright MCP has stopped (" + ec.message() + ").");
  co_return std::expected<void, std::string>();
}

Task<std::expected<Json, std::string>> browser_rpc_request(PlaywrightLink& link, std::string method, Json params,
                                                           std::uint64_t limit_ms) {
  std::shared_ptr<PlaywrightLinkParts> parts = link.parts;
  if (!parts->alive.load()) co_return std::unexpected(browser_stopped_message(link.stderr_tail()));
  const std::uint64_t id = ++link.next_id;
  auto [sender, receiver] = make_reply_slot<Json>(parts->executor);
  {
    std::lock_guard lock(parts->pending_mu);
    parts->pending.insert_or_assign(id, std::move(sender));
  }
  // The reader may have ended between the check and the entry.
  if (!parts->alive.load()) drop_pending(*parts);
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  auto written = co_await write_browser_child_line(link, std::move(request));
  if (!written) {
    std::lock_guard lock(parts->pending_mu);
    parts->pending.erase(id);
    co_return std::unexpected(written.error());
  }
  Reply<Json> reply = co_await receiver.wait(wait_limit_ms(limit_ms));
  if (reply.end == ReplyEnd::timed_out) {
    {
      std::lock_guard lock(parts->pending_mu);
      parts->pending.erase(id);
    }
    co_return std::unexpected("The browser didn't answer within " + std::to_string(limit_ms / 1000) + " s.");
  }
  if (reply.end == ReplyEnd::dropped) co_return std::unexpected(browser_stopped_message(link.stderr_tail()));
  const Json& answer = *reply.value;
  const Json& error = json_member_or_null(answer, "error");
  if (!error.is_null()) {
    const Json& text = json_member_or_null(error, "message");
    co_return std::unexpected(text.is_string() ? text.get<std::string>() : std::string());
  }
  co_return json_member_or_null(answer, "result");
}

namespace {

// The processes of this user (other than the host) whose command line
// `matches` (pid, NUL-separated cmdline) accepts, from one snapshot.
template <class F>
std::vector<pid_t> own_processes_where(const std::vector<ProcessEntry>& snapshot, F&& matches) {
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  for (const ProcessEntry& e : snapshot) {
    if (e.pid == self) continue;
    struct stat st{};
    const std::string dir = "/proc/" + std::to_string(e.pid);
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    auto raw = read_file_limited(dir + "/cmdline", 1 << 20);
    if (raw && matches(e.pid, std::string_view(*raw))) out.push_back(e.pid);
  }
  return out;
}

// The entries of those still running. Blocks (reads /proc).
std::vector<ProcessEntry> live_entries(const std::vector<pid_t>& pids) {
  std::vector<ProcessEntry> entries;
  for (pid_t pid : pids)
    if (auto e = read_process_entry(pid)) entries.push_back(*e);
  return entries;
}

}  // namespace

std::vector<pid_t> find_profile_browsers(const std::filesystem::path& profile) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  return own_processes_where(snapshot_processes(),
                             [&](pid_t, std::string_view raw) { return has_exact_argument(raw, wanted); });
}

std::vector<pid_t> find_leftover_browsers(const std::filesystem::path& data_dir) {
  std::vector<std::string> bases{(data_dir / "browser" / "sessions").lexically_normal().string()};
  std::error_code ec;
  if (auto real = std::filesystem::canonical(data_dir, ec); !ec) {
    std::string other = (real / "browser" / "sessions").string();
    if (other != bases.front()) bases.push_back(std::move(other));
  }
  for (std::string& base : bases)
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::vector<ProcessEntry> snapshot = snapshot_processes();
  std::map<pid_t, pid_t> parent;
  for (const ProcessEntry& e : snapshot) parent.emplace(e.pid, e.ppid);
  auto under_a_host = [&](pid_t pid) {
    for (int depth = 0; depth < 64; ++depth) {
      auto it = parent.find(pid);
      if (it == parent.end() || it->second <= 1) return false;
      pid = it->second;
      auto comm = read_file_limited("/proc/" + std::to_string(pid) + "/comm", 256);
      if (comm && comm->starts_with("ax-host")) return true;
    }
    return false;
  };
  return own_processes_where(snapshot, [&](pid_t pid, std::string_view raw) {
    return names_profile_below(raw, bases) && !under_a_host(pid);
  });
}

Task<std::size_t> sweep_leftover_browsers(std::filesystem::path data_dir) {
  auto find = [data_dir] { return live_entries(find_leftover_browsers(data_dir)); };
  std::vector<ProcessEntry> found = co_await run_blocking(find);
  if (!found.empty()) co_await end_process_trees(found, std::chrono::seconds(2));
  co_return found.size();
}

std::string browser_sweep_message(std::size_t count) {
  if (count == 0) return {};
  return "ended " + std::to_string(count) + (count == 1 ? " browser process" : " browser processes") +
         " left by the previous start";
}

Task<void> end_profile_browsers(std::filesystem::path profile, std::chrono::milliseconds grace) {
  auto find = [profile] { return live_entries(find_profile_browsers(profile)); };
  std::vector<ProcessEntry> found = co_await run_blocking(find);
  if (found.empty()) co_return;
  signal_processes(found, SIGTERM);
  co_await wait_until_gone(found, grace);
  signal_processes(found, SIGKILL);
}

void tidy_browser_profile(const std::filesystem::path& profile) {
  static const char* const kJournaled[] = {"Current Session", "Current Tabs", "Last Session", "Last Tabs",
                                           "History",         "Visited Links", "Top Sites",   "Shortcuts",
                                           "Network Action Predictor", "Favicons"};
  static const char* const kCaches[] = {"Cache", "Code Cache", "GPUCache", "DawnGraphiteCache", "DawnWebGPUCache"};
  const std::filesystem::path base = profile / "Default";
  for (const char* name : kJournaled) {
    (void)remove_all_below(base / name);
    (void)remove_all_below(base / (std::string(name) + "-journal"));
  }
  for (const char* name : kCaches) (void)remove_all_below(base / name);
}

void interrupt_playwright_link(PlaywrightLink& link) {
  if (!link.parts) return;
  link.parts->alive.store(false);
  drop_pending(*link.parts);
}

Task<void> stop_browser_child(std::shared_ptr<PlaywrightLink> link) {
  if (!link || !link->parts) co_return;
  std::shared_ptr<PlaywrightLinkParts> parts = link->parts;
  parts->stopped.store(true);
  {
    auto guard = co_await parts->stdin_lock.lock();
    if (parts->stdin_pipe) {
      boost::system::error_code ignored;
      parts->stdin_pipe->close(ignored);
      parts->stdin_pipe.reset();
    }
  }
  auto ended = [](bool e) { return e; };
  if (!co_await parts->exited.wait_until(ended, std::chrono::milliseconds(4000))) {
    if (link->pid > 0) signal_group(link->pid, SIGTERM);
    if (!co_await parts->exited.wait_until(ended, std::chrono::milliseconds(3000))) {
      if (link->pid > 0) signal_group(link->pid, SIGKILL);
      co_await parts->exited.wait_until(ended);
    }
  }
  co_await end_profile_browsers(link->profile, std::chrono::milliseconds(3000));
  auto tidy = [profile = link->profile] { tidy_browser_profile(profile); };
  co_await run_blocking(std::move(tidy));
}

}  // namespace ax
