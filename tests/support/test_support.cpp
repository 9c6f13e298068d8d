/*
 * Gives the tests folders and environment variables that are undone at the end of a scope,
 * programs run to their end, probes of other processes and sockets through Linux's /proc, and
 * files and JSON texts of a wanted size. The probes keep no state: each call reads the kernel's
 * tables afresh, so an answer holds for that moment and a test that waits for a change has to ask
 * again. read_text gives an empty text for a file it cannot open, and the probes built on it take
 * that as a process that has ended or is to be passed over.
 */
#include "support/test_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/random.hpp"
#include "common/write_behind.hpp"

namespace ax::test {

namespace {
// The host ignores SIGPIPE at entry (a reader that went away is an error,
// not a reason to die); the tests run the same code, so they do too.
const bool kIgnoreSigpipe = [] {
  // Runs while this file's statics are initialized, so no test has to call it; a write to a closed
  // pipe or socket then fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("ax-test-" + random_hex(8));
  std::filesystem::create_directories(path_);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv, which may overwrite or free what getenv points at. old_
  // stays empty for a variable that was not set, so the destructor unsets it again rather than
  // leaving it as an empty text.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDir::~TempDir() {
  // A save written behind a change of the test's (a vault, a relay state)
  // would make its folder again inside this one after it is gone.
  (void)wait_for_owed_writes(std::chrono::seconds(30));
  // The error code overloads keep the destructor from throwing. Owner rights are added first
  // because a test may have taken them from the folder, and its entries could not be removed
  // without them.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path host_binary() {
  const char* p = std::getenv("AX_HOST_BIN");
  return p ? p : AX_HOST_BIN_DEFAULT;
}

std::filesystem::path source_dir() {
  const char* p = std::getenv("AX_SOURCE_DIR");
  return p ? p : AX_SOURCE_DIR_DEFAULT;
}

std::filesystem::path npm_bin() {
  const char* p = std::getenv("AX_NPM_BIN");
  return p ? p : AX_NPM_BIN_DEFAULT;
}

// argv[0] is the program and must be there; the rest are its arguments.
ProcessResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                          std::optional<std::string> input) {
  CommandOptions opts;
  opts.input = std::move(input);
  if (!extra_env.empty()) {
    // Starts from this process's own variables, so the extra ones add to them or override them by
    // name.
    auto env = process_env_map();
    for (const auto& [k, v] : extra_env) env[k] = v;
    opts.environment = env;
  }
  opts.time_limit = std::chrono::seconds(120);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  CommandOutput out = run_task(run_command(argv[0], args, opts));
  return ProcessResult{out.code, out.stdout, out.stderr};
}

// A zombie still counts as alive here; process_gone tells the two apart.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t dead_pid() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers the child inherited from the test. The
  // waitpid that follows reaps it; until then its id would still name a zombie.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::size_t memory_mib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a field that is only the beginning of a longer
    // name does not match.
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    // The kernel gives kB: "VmRSS:   2048 kB" yields 2048 / 1024 = 2, rounded down.
    return static_cast<std::size_t>(std::stoull(line.substr(field.size() + 1))) / 1024;
  }
  return 0;
}

void reset_memory_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void signal_if_marked(pid_t pid, std::string_view mark, int sig) {
  // kill takes 0 and negative ids as process groups, and an empty mark would be found in any
  // environment.
  if (pid <= 0 || mark.empty()) return;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (environ.find(mark) != std::string::npos) ::kill(pid, sig);
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one that ends it: in "7 (a) b) Z 1" the state is two characters after it.
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X'));
}

std::vector<pid_t> processes_below(pid_t root, std::string_view name) {
  struct Entry {
    pid_t pid = 0, ppid = 0;
  };
  std::vector<Entry> all;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(it->path() / "stat");
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (state == 'Z' || state == 'X') continue;
    all.push_back(Entry{static_cast<pid_t>(std::stol(id)), static_cast<pid_t>(ppid)});
  }
  // `below` is both the queue and the result: with 11 a child of 10 and 12 a child of 11, root 10
  // grows it to 10, 11, 12. It is walked by index because push_back may move its storage, and the
  // second loop starts at 1 to leave out the root.
  std::vector<pid_t> below{root}, out;
  for (std::size_t at = 0; at < below.size(); ++at)
    for (const Entry& e : all)
      if (e.ppid == below[at]) below.push_back(e.pid);
  for (std::size_t at = 1; at < below.size(); ++at) {
    const std::string cmdline = read_text("/proc/" + std::to_string(below[at]) + "/cmdline");
    const std::string program = std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
    if (program.starts_with(name)) out.push_back(below[at]);
  }
  return out;
}

bool sent_all_read(int fd) {
  int unsent = 0;
  // Bytes still in this side's queue have not been acknowledged by the peer, so its receive queue
  // alone would not tell.
  if (::ioctl(fd, TIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  // The peer's end in /proc/net/tcp: local and remote as the kernel
  // prints them (each address's bytes as one number of this machine).
  auto entry = [](const sockaddr_in& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(text);
  };
  sockaddr_in own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || own.sin_family != AF_INET)
    return false;
  // In the peer's own row its address is the local one, so it comes first here.
  const std::string peer_end = entry(peer) + " " + entry(own);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    char l[64], r[64], st[8];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s %lx:%lx", l, r, st, &tx, &rx) != 5) continue;
    if (std::string(l) + " " + r == peer_end) return rx == 0;
  }
  return false;
}

bool input_waits_unread(pid_t pid) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer. FIONREAD then counts the
  // waiting bytes without taking them from the process.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int unread = 0;
  const bool waits = ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  ::close(fd);
  return waits;
}

bool connection_holds_unread(pid_t pid, std::uint16_t port) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so 14 - 9 = 5 are
    // kept. That inode number is what the tables below list.
    if (target.starts_with("socket:[") && target.ends_with("]")) sockets.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      // sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
      char remote[64], inode[32];
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), " %*[^:]: %*s %63s %*s %lx:%lx %*s %*s %*s %*s %31s", remote, &tx, &rx,
                      inode) != 4)
        continue;
      const char* colon = std::strrchr(remote, ':');
      if (colon == nullptr || std::strtoul(colon + 1, nullptr, 16) != port) continue;
      if (rx > 0 && sockets.contains(inode)) return true;
    }
  }
  return false;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // Reads until the end rather than by file size, as /proc files report a size of 0.
  ss << f.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

void put_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_text(p, text);
}

std::string not_read_sentence(const std::filesystem::path& file, int err) {
  return "Could not read " + file.string() + ": " + std::strerror(err) + " (it is left as it is).";
}

std::string wide_json_object(std::size_t count, std::string_view first) {
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text = "{";
  text += first;
  text.reserve(text.size() + count * 8 + 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (text.size() > 1) text += ',';
    text += "\"_";
    std::size_t at = text.size();
    // Digits come lowest first and each is inserted before the last one: 62 gives "0", then "1" in
    // front of it, so "10".
    for (std::size_t n = i;; n /= kDigits.size()) {
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kDigits[n % kDigits.size()]);
      if (n < kDigits.size()) break;
    }
    text += "\":0";
  }
  return text + "}";
}

std::string padded_json_object(std::size_t bytes, std::string_view first) {
  std::string text = "{";
  text += first;
  text += first.empty() ? "\"x\":[" : ",\"x\":[";
  // One item is 41 bytes, and the loop leaves 2 for the closing "]}". With 100 bytes and no
  // `first`, 6 grow to 47 and 88; without the last comma and with the end that makes 89.
  const std::string item = '"' + std::string(38, 'x') + "\",";
  text.reserve(bytes + item.size());
  while (text.size() + item.size() + 2 <= bytes) text += item;
  if (text.back() == ',') text.pop_back();
  return text + "]}";
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

}  // namespace ax::test
