/*
 * Finds the `claude` program, works out the PATH its child gets and turns failure text into
 * messages for the user. A search first tries known locations and PATH and takes the newest
 * version found; only when these give no candidate are login shells asked, one after another. Both
 * that search and the PATH question run shells through run_shell_capture, which registers each
 * child so that end_login_shell_probes can kill it. The login shell's PATH is asked for once per
 * process and shared by later callers.
 */
#include "claude/claude_finder.hpp"

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "common/async_child.hpp"
#include "common/async_signal.hpp"
#include "common/command.hpp"
#include "common/first_of.hpp"
#include "common/gather.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace ax {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string home_of(const std::map<std::string, std::string>& env) {
  auto it = env.find("HOME");
  if (it != env.end() && !it->second.empty()) return it->second;
  return home_dir_or_root();
}

std::string join_home(const std::string& home, std::string_view rel) {
  if (!home.empty() && home.back() == '/') return home + std::string(rel);
  return home + "/" + std::string(rel);
}

// A missing name and an empty value both give an empty view. The view points into the map, so the
// map must outlive it and keep the entry unchanged.
std::string_view env_value(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string_view() : std::string_view(it->second);
}

bool search_home_only(const std::map<std::string, std::string>& env) {
  return env_value(env, "PELORCAST_CLAUDE_SEARCH") == "home";
}

// Only the caller's own home is expanded: "~/bin" becomes home + "/bin", while "~name/bin" stays
// as it is.
std::string expand_tilde(std::string_view path, const std::string& home) {
  if (path == "~") return home;
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) return home + std::string(path.substr(1));
  return std::string(path);
}

// Resolves symbolic links, so two paths to one file get the same key. A path that cannot be
// resolved is its own key.
std::string canonical_key(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c.string();
}

struct Candidate {
  std::string path;
  std::string how;
  // Stays empty until the program has answered --version successfully with a readable number.
  std::optional<std::vector<std::uint64_t>> version;
};


}  // namespace

// The order matters: among equal versions, or when none could be read, search_claude_command keeps
// the earliest. With home_only the system-wide folders are left out.
std::vector<std::string> claude_install_locations(const std::string& home, bool home_only) {
  if (home_only)
    return {join_home(home, ".local/bin/claude"), join_home(home, ".claude/local/claude"),
            join_home(home, ".npm-global/bin/claude"), join_home(home, ".bun/bin/claude"),
            join_home(home, ".volta/bin/claude")};
  return {join_home(home, ".local/bin/claude"),  "/opt/homebrew/bin/claude",
          "/usr/local/bin/claude",                join_home(home, ".claude/local/claude"),
          join_home(home, ".npm-global/bin/claude"), join_home(home, ".bun/bin/claude"),
          join_home(home, ".volta/bin/claude"),   "/usr/bin/claude",
          "/snap/bin/claude"};
}

// The shells are asked in this order and the first usable answer ends the search. The interactive
// form also reads the startup files of interactive shells, where aliases are usually set. SHELL is
// compared as text, so "/bin/bash" is asked as a third shell.
std::vector<ShellCommand> claude_login_shells(const std::map<std::string, std::string>& env) {
  std::vector<ShellCommand> shells{{"bash", {"-lc", "command -v claude"}}, {"bash", {"-lic", "command -v claude"}}};
  auto shell = env_value(env, "SHELL");
  if (!shell.empty() && shell != "bash") shells.push_back({std::string(shell), {"-lic", "command -v claude"}});
  return shells;
}

ClaudeSearch ClaudeSearch::for_host() {
  ClaudeSearch s;
  s.env = read_host_env();
  bool home_only = search_home_only(s.env);
  s.locations = claude_install_locations(home_of(s.env), home_only);
  // With a home-only search the shell list stays empty, since a shell could answer with a path
  // outside the home folder.
  if (!home_only) s.shells = claude_login_shells(s.env);
  return s;
}

bool is_executable_file(const std::string& path) {
  // stat follows symbolic links, so a link to a program counts and a folder does not. One execute
  // bit of owner, group or others is enough, which does not prove that this user may run it.
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::map<std::string, std::string> read_host_env() { return process_env_map(); }

// Reads the first run of digits that has at least one dot: "2.1.30 (x)" gives {2, 1, 30}, and "7"
// alone gives nothing.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text) {
  static const RE2 pattern(R"((\d+(?:\.\d+)+))");
  std::string found_text;
  if (!RE2::PartialMatch(text, pattern, &found_text)) return std::nullopt;
  std::string_view found(found_text);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (start <= found.size()) {
    auto dot = found.find('.', start);
    auto piece = found.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    bool fits = !piece.empty();
    for (char c : piece) {
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. With a limit
      // of 255, n = 25 and d = 6 gives (255 - 6) / 10 = 24, so 256 is refused, while d = 5 gives
      // 25 and 255 passes.
      if (n > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + d;
    }
    if (fits) numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

Task<RunOutcome> run_with_timeout(std::chrono::milliseconds limit, std::string program, std::vector<std::string> args,
                                  std::map<std::string, std::string> env) {
  CommandOptions options;
  options.time_limit = limit;
  options.environment = std::move(env);
  CommandOutput out = co_await run_command(std::move(program), std::move(args), std::move(options));
  RunOutcome r;
  r.stdout = std::move(out.stdout);
  // A start error comes before a timeout, and a timeout before the program's own stderr. On
  // success the message holds whatever was written to stderr, so callers must look at `ok`.
  if (out.error)
    r.message = *out.error;
  else if (out.timed_out)
    r.message = "timed out";
  else
    r.message = std::move(out.stderr);
  r.ok = !out.error && !out.timed_out && out.code == 0;
  co_return r;
}

namespace {
// The login shells asked right now. An interactive shell ignores SIGTERM,
// so a stop that sent it one would wait out its grace for each: the stop
// kills them at once and no new one starts after it.
struct ShellProbes {
  std::mutex mutex;
  bool ended = false;
  // Weak, so the list does not keep finished probes alive.
  std::vector<std::weak_ptr<AsyncChild>> running;
};
ShellProbes& shell_probes() {
  static ShellProbes probes;
  return probes;
}
}  // namespace

// Takes the same mutex as the start of a probe: a probe is either listed already and killed here,
// or sees `ended` and does not start. The flag is never reset. A reaped child is skipped because
// the system may have given its process id to another process.
void end_login_shell_probes() {
  auto& probes = shell_probes();
  std::lock_guard lock(probes.mutex);
  probes.ended = true;
  for (const auto& weak : probes.running)
    if (auto child = weak.lock(); child && !child->reaped()) signal_group(child->pid(), SIGKILL);
}

// Returns the shell's output, or nothing when it could not start, probes have ended, or the limit
// passed without output. The exit status is not looked at, so a failed command can still give
// text.
Task<std::optional<std::string>> run_shell_capture(ShellCommand command, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  SpawnSpec spec{command.program, command.args, std::nullopt, std::nullopt, false, true, false};
  std::shared_ptr<AsyncChild> child;
  {
    auto& probes = shell_probes();
    // Held from the check of `ended` until the child is listed; a stop falling between the two
    // would otherwise miss the child. Nothing is awaited inside this block, so the mutex is not
    // held across a suspension.
    std::lock_guard lock(probes.mutex);
    if (probes.ended) co_return std::nullopt;
    auto spawned = spawn_child(spec);
    if (!spawned) co_return std::nullopt;
    child = std::make_shared<AsyncChild>(ex, *spawned);
    std::erase_if(probes.running, [](const std::weak_ptr<AsyncChild>& w) { return w.expired(); });
    probes.running.push_back(child);
  }
  if (!child->out) co_return std::nullopt;
  // Shared and locked, so that what was read before a timeout can still be used once the reader
  // has lost the race.
  auto buffer = std::make_shared<std::string>();
  auto buffer_mutex = std::make_shared<std::mutex>();

  auto read_all = [](std::shared_ptr<AsyncChild> c, std::shared_ptr<std::string> buf,
                     std::shared_ptr<std::mutex> m) -> Task<void> {
    char piece[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await c->out->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      // Bytes are appended before the error is looked at, so data arriving together with an error
      // is kept. End of file also comes as an error code and ends the loop.
      if (n > 0) {
        std::lock_guard lock(*m);
        buf->append(piece, n);
      }
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) co_return;
    }
  };
  auto both = [](std::shared_ptr<AsyncChild> c, Task<void> reader) -> Task<void> {
    // Waits for both the end of the output and the exit. A background process started by a startup
    // file can keep the pipe open after the shell exits, and then the time limit ends the wait.
    co_await (std::move(reader) && c->wait_exit());
  };

  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  boost::system::error_code ec;
  auto raced = co_await first_of(both(child, read_all(child, buffer, buffer_mutex)),
                                timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  std::string text;
  {
    std::lock_guard lock(*buffer_mutex);
    text = decode_utf8_lossy(*buffer);
  }
  // Index 1 means the timer won. The whole group is killed, so helpers the shell started in it go
  // too, and then the shell itself if it is not yet reaped. Text that arrived in time still
  // counts: a shell that printed its answer and then hung is not a failure.
  if (raced.index() == 1) {
    signal_group(child->pid(), SIGKILL);
    if (!child->reaped()) ::kill(child->pid(), SIGKILL);
    if (text.empty()) co_return std::nullopt;
  }
  co_return text;
}

// Startup files may print lines of their own, so each line is tried and the first that names an
// absolute, executable file wins. For alias claude='/x/claude --flag' the prefix and quotes are
// removed and the word up to the first space, /x/claude, is the candidate. Another line is taken
// whole, so a path with spaces survives.
std::optional<std::string> claude_path_from_shell_output(std::string_view output, const std::string& home) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    std::string_view line =
        trim_unicode(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    std::string_view text = line;
    if (text.starts_with("alias ")) text = trim_unicode_start(text.substr(6));
    std::string candidate;
    if (text.starts_with("claude=")) {
      std::string_view value = trim_unicode(text.substr(7));
      if (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
      if (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
      std::size_t p = 0;
      // Steps over white space inside the quotes. next_scalar moves q past one character, and p
      // follows only when that character was white space; the loop below uses the same scheme to
      // find the end of the word.
      while (p < value.size()) {
        std::size_t q = p;
        char32_t c = next_scalar(value, q);
        if (!is_unicode_white_space(c)) break;
        p = q;
      }
      std::size_t e = p;
      while (e < value.size()) {
        std::size_t q = e;
        char32_t c = next_scalar(value, q);
        if (is_unicode_white_space(c)) break;
        e = q;
      }
      candidate = std::string(value.substr(p, e - p));
    } else {
      candidate = std::string(line);
    }
    candidate = expand_tilde(candidate, home);
    if (!candidate.empty() && candidate.front() == '/' && is_executable_file(candidate)) return candidate;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

Task<std::optional<ClaudeLocation>> search_claude_command(const ClaudeSearch& search) {
  const auto& env = search.env;
  std::vector<Candidate> candidates;
  std::vector<std::string> keys;
  auto add = [&](const std::string& path, const char* how) {
    // Compared by resolved file, but the path first found is kept, so a link and its target are
    // not both started.
    auto key = canonical_key(path);
    for (const auto& k : keys)
      if (k == key) return;
    keys.push_back(key);
    candidates.push_back(Candidate{path, how, std::nullopt});
  };
  for (const auto& loc : search.locations)
    if (is_executable_file(loc)) add(loc, "probe");

  std::string_view path_value = env_value(env, "PATH");
  // "Path" is used only when there is no PATH at all; an empty PATH is not replaced.
  if (env.find("PATH") == env.end()) path_value = env_value(env, "Path");
  for (const auto& dir : split_path_list(path_value)) {
    if (dir.empty()) continue;
    std::string file = dir.back() == '/' ? dir + "claude" : dir + "/claude";
    if (is_executable_file(file)) {
      add(file, "path");
      // Later folders are not looked at, just as a shell runs the first match on its PATH.
      break;
    }
  }

  if (!candidates.empty()) {
    std::vector<Task<RunOutcome>> runs;
    for (const auto& c : candidates) runs.push_back(run_with_timeout(search.version_limit, c.path, {"--version"}, env));
    // The outcomes are matched to the candidates by index below, so nothing may be added to or
    // removed from `candidates` in between.
    auto outcomes = co_await gather(std::move(runs));
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (outcomes[i].ok) candidates[i].version = parse_version_numbers(outcomes[i].stdout);
    // Versions compare number by number, so {2, 10} beats {2, 9}, and {2, 1, 0} beats {2, 1}. The
    // strict comparison leaves the earlier candidate in place on a tie. If no version could be
    // read, the first candidate is still returned, as its file exists and is executable.
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& v = candidates[i].version;
      if (!v) continue;
      if (!candidates[best].version || *candidates[best].version < *v) best = i;
    }
    co_return ClaudeLocation{candidates[best].path, candidates[best].how};
  }

  const std::string home = home_of(env);
  for (const auto& shell : search.shells) {
    auto out = co_await run_shell_capture(shell, search.shell_limit);
    if (!out) continue;
    if (auto path = claude_path_from_shell_output(*out, home)) co_return ClaudeLocation{*path, "shell"};
  }
  co_return std::nullopt;
}

// A given path is final: when it is not an executable file the answer is nothing, without falling
// back to a search. The configured path comes before PELORCAST_CLAUDE.
Task<std::optional<ClaudeLocation>> find_claude_command(std::optional<std::string> configured) {
  std::optional<std::string> explicit_path = configured;
  if (!explicit_path) explicit_path = read_env_nonempty("PELORCAST_CLAUDE");
  if (explicit_path) {
    std::string expanded = expand_home_path(*explicit_path);
    if (is_executable_file(expanded)) co_return ClaudeLocation{expanded, "setting"};
    co_return std::nullopt;
  }
  co_return co_await search_claude_command(ClaudeSearch::for_host());
}

Task<std::optional<std::string>> ask_login_shell_path(std::string shell) {
  ShellCommand command;
  command.program = std::move(shell);
  command.args.push_back("-lic");
  // The markers separate the value from anything the startup files print. It is printed without a
  // newline, and the shell, not this process, expands $PATH.
  command.args.push_back(R"(printf "__VQ_PATH__%s__VQ_END__" "$PATH")");
  auto out = co_await run_shell_capture(std::move(command));
  if (!out) co_return std::nullopt;
  auto begin = out->find("__VQ_PATH__");
  if (begin == std::string::npos) co_return std::nullopt;
  // Skips the 11 characters of the start marker. For "hi__VQ_PATH__/bin__VQ_END__" the marker is
  // found at 2, so the value begins at 13 and "/bin" is returned.
  begin += 11;
  auto end = out->find("__VQ_END__", begin);
  // Without the end marker the output was cut off, for instance by the time limit, and a shortened
  // PATH is refused rather than used.
  if (end == std::string::npos) co_return std::nullopt;
  co_return out->substr(begin, end - begin);
}

namespace {
struct LoginPathCache {
  std::mutex mutex;
  bool started = false;
  Watch<bool> done{false};
  std::optional<std::string> value;
};
LoginPathCache& login_path_cache() {
  static LoginPathCache cache;
  return cache;
}
}  // namespace

// The first caller asks the shell and callers arriving meanwhile wait for its answer. A missing
// answer is kept too, so a failing shell is not asked again. The home-only case returns before the
// cache is touched.
Task<std::optional<std::string>> login_shell_path() {
  if (read_env("PELORCAST_CLAUDE_SEARCH") == std::optional<std::string>("home")) co_return std::nullopt;
  auto& cache = login_path_cache();
  bool first = false;
  {
    std::lock_guard lock(cache.mutex);
    // Checked and set under one lock, so exactly one caller becomes the first.
    if (!cache.started) cache.started = first = true;
  }
  if (first) {
    std::string shell = read_env_nonempty("SHELL").value_or("/bin/bash");
    auto value = co_await ask_login_shell_path(shell);
    {
      std::lock_guard lock(cache.mutex);
      cache.value = std::move(value);
    }
    // Set only after the value is stored, so a woken waiter reads the finished answer.
    cache.done.set(true);
  } else {
    co_await cache.done.wait_until([](bool d) { return d; });
  }
  std::lock_guard lock(cache.mutex);
  co_return cache.value;
}

std::vector<std::string> split_path_list(std::string_view value) {
  auto pieces = split_keeping_empty(value, ':');
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

// Earlier entries win when a program is looked up, so the folder of `claude` comes first, then the
// login shell's PATH, then the host's, with the fixed folders as a last resort.
std::string claude_child_path(std::string_view program, const std::optional<std::string>& login_path,
                              std::string_view base_path, const std::string& home) {
  std::vector<std::string> entries;
  auto slash = program.rfind('/');
  // "/opt/x/claude" gives "/opt/x" and "/claude" gives "/". A bare "claude" gives an empty entry,
  // which is skipped below.
  entries.emplace_back(slash == std::string_view::npos ? std::string() : std::string(program.substr(0, slash == 0 ? 1 : slash)));
  if (login_path)
    for (auto& p : split_path_list(*login_path)) entries.push_back(std::move(p));
  for (auto& p : split_path_list(base_path)) entries.push_back(std::move(p));
  entries.push_back(join_home(home, ".local/bin"));
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    entries.emplace_back(fixed);
  std::string out;
  // Holds views into `entries`, which must not change from here on.
  std::vector<std::string_view> seen;
  for (const auto& e : entries) {
    // An empty PATH entry would mean the current folder to a POSIX program lookup, so none is
    // passed on.
    if (e.empty()) continue;
    bool dup = false;
    for (auto s : seen)
      if (s == e) dup = true;
    // The first occurrence keeps its place. Entries are compared as text, so "/bin" and "/bin/"
    // both stay.
    if (dup) continue;
    seen.push_back(e);
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

ClaudeFailure claude_not_found_failure() {
  return {"claude_not_found",
          "Claude Code wasn't found on this computer. Install it, or set its path in Settings → Models."};
}

// The checks run from specific to general, and the first match decides. A text with only "401"
// means a refused key for a profile with an endpoint and a signed-out account for one with a
// configuration folder; with neither it is not classified. A profile whose own patterns do not
// match still reaches the general sign-in check: "not logged in" with an endpoint gives
// not_signed_in.
std::optional<ClaudeFailure> classify_claude_failure(std::string_view text, const ClaudeProfile& profile,
                                                     std::optional<std::string_view> code) {
  // Both words must stand on one line in this order, since the dot does not match a newline.
  static const RE2 spawn_enoent(R"(\bspawn\b.*\bENOENT\b)");
  static const RE2 unknown_option(R"((?i)\bunknown option '(--[\w-]+)')");
  static const RE2 status_401_403(R"(\b(401|403)\b)");
  static const RE2 key_words(R"((?i)authentication_failed|invalid[ _-]?(x-)?api[ _-]?key|unauthori[sz]ed|forbidden)");
  static const RE2 account_words(
      R"((?i)Invalid API key|Please run /login|authentication_failed|not logged in|OAuth token (has )?(expired|been revoked)|\b401\b)");
  static const RE2 login_words(R"((?i)Invalid API key|Please run /login|authentication_failed|not logged in|OAuth token (has )?expired)");

  if (code == std::optional<std::string_view>("ENOENT") || RE2::PartialMatch(text, spawn_enoent))
    return claude_not_found_failure();
  std::string option;
  // The captured option, such as --foo, is put into the message.
  if (RE2::PartialMatch(text, unknown_option, &option))
    return ClaudeFailure{"claude_outdated", "This Claude Code is too old for Pelorcast (it doesn't know " + option +
                                                "). Update it — run `claude update` in Terminal — or set the path of "
                                                "a newer one in Settings → Models."};
  if (!profile.base_url.empty()) {
    if (RE2::PartialMatch(text, status_401_403) || RE2::PartialMatch(text, key_words))
      return ClaudeFailure{"key_refused", profile.label + " refused the key — check it in Settings → Models."};
  } else if (!profile.config_dir.empty()) {
    if (RE2::PartialMatch(text, account_words))
      return ClaudeFailure{"account_signed_out", "The " + profile.label +
                                                     " account isn't signed in on this machine — Sign in in "
                                                     "Settings → Models."};
  }
  if (RE2::PartialMatch(text, login_words))
    return ClaudeFailure{"not_signed_in",
                         "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick another "
                         "model."};
  return std::nullopt;
}

}  // namespace ax
