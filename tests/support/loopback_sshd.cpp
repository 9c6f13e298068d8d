/*
 * Sets up a signed-in account, its keys and an sshd for it, then takes all of it down again. The
 * steps build on each other: the account gives the home and ids, the program placed there adds a
 * variable to far_env_, and start_server writes that map into the server's configuration, so later
 * changes to the map reach no session until a restart. A set-up step that cannot be done leaves
 * its reason in skip_ and ends the set-up, while trouble with the program goes to claude_problem_.
 * Commands run as the user go through the ssh client with the configuration written last.
 */
#include "support/loopback_sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace ax::test {

namespace fs = std::filesystem;

namespace {

// An absolute path, as sshd refuses to start when called by a bare name.
constexpr const char* kSshd = "/usr/sbin/sshd";

// Gives a port that was free a moment ago, or 0 on failure. The socket is closed before sshd
// binds, so another program can take the port in between; start_server tries again for that
// reason.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The line is "Uid:" with four numbers, real id first; stoul skips the tab and stops after that
// one. A process that ended meanwhile has no file to read and gives nullopt.
std::optional<uid_t> process_uid(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      try {
        return static_cast<uid_t>(std::stoul(line.substr(4)));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

void stop_child(pid_t pid) {
  // To kill, 0 means the caller's own group and -1 every process it may signal, so an unset pid
  // must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // SIGTERM went to the one process; only when it has not ended after 10 s does SIGKILL follow, to
  // its group.
  if (!wait_child_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10))) signal_group(pid, SIGKILL);
}

}  // namespace

LoopbackSshd::LoopbackSshd(std::map<std::string, std::string> far_env, Claude claude, Sftp sftp)
    : far_env_(std::move(far_env)), sftp_(sftp) {
  if (!fs::exists(kSshd)) {
    skip_ = "sshd is not installed here (openssh-server; scripts/install-deps adds it)";
    return;
  }
  if (!make_user()) return;
  // Must come before start_server, which writes far_env_ into the configuration. The check needs a
  // running server and so comes last.
  const bool gave = claude == Claude::give && give_claude();
  if (!start_server()) return;
  if (gave) check_claude();
}

bool LoopbackSshd::give_claude() {
  std::error_code ec;
  // Links are followed first, so that the hard link is made to the program's file and not to a
  // link leading into the checkout.
  const fs::path program = fs::canonical(npm_bin() / "claude", ec);
  if (ec) {
    claude_problem_ = "the real claude is missing (" + (npm_bin() / "claude").string() + "): " + ec.message();
    return false;
  }
  const fs::path to = claude_program();
  fs::create_directories(to.parent_path());
  fs::create_hard_link(program, to, ec);
  if (ec) {
    // A hard link cannot cross file systems, for one; a copy then does the same work.
    ec.clear();
    fs::copy_file(program, to, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    claude_problem_ = "could not put " + program.string() + " at " + to.string() + ": " + ec.message();
    return false;
  }
  if (own_user_) {
    const std::string owner = std::to_string(uid_) + ":" + std::to_string(gid_);
    // The folders only: a hard link shares the owner of the program.
    run_program({"chown", owner, (home_ / ".local").string(), to.parent_path().string()});
  }
  // A PELORCAST_CLAUDE the test gave itself is kept.
  far_env_.try_emplace("PELORCAST_CLAUDE", to.string());
  return true;
}

void LoopbackSshd::check_claude() {
  auto ran = run_as_user("'" + claude_program().string() + "' --version");
  // Exit code 0 is not enough: the output must also name the program, so another one at that path
  // does not pass.
  if (ran.code != 0 || ran.out.find("Claude Code") == std::string::npos)
    claude_problem_ = "claude does not run as " + user_ + " (exit " + std::to_string(ran.code) + "): " + ran.out + ran.err;
}

// Fills user_, home_, uid_ and gid_ for either kind of account, then makes the keys. own_user_ is
// set only after useradd succeeded, and the destructor deletes an account only when it is set.
bool LoopbackSshd::make_user() {
  if (::geteuid() == 0) {
    // The pid and random part keep test runs at the same time from choosing the same name.
    user_ = "axssh" + std::to_string(::getpid()) + random_hex(4);
    // No password matches "*", yet it does not mark the account as locked, as a leading "!" would;
    // sshd without PAM refuses locked accounts even with a key.
    auto made = run_program({"useradd", "--create-home", "--shell", "/bin/sh", "--password", "*", user_});
    if (made.code == 0) {
      own_user_ = true;
    } else {
      user_.clear();  // fall back to the test's own user below
    }
  }
  if (!own_user_) {
    struct passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) {
      skip_ = "the test's own user is not in the user database";
      return false;
    }
    user_ = pw->pw_name;
    // A folder inside the temporary one, so sessions do not write into the real home of whoever
    // runs the tests.
    home_ = dir_ / "home";
    fs::create_directories(home_);
    uid_ = ::geteuid();
    gid_ = ::getegid();
  } else {
    struct passwd* pw = ::getpwnam(user_.c_str());
    if (pw == nullptr) {
      skip_ = "useradd made " + user_ + ", yet it is not in the user database";
      return false;
    }
    home_ = pw->pw_dir;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }

  client_key_ = dir_ / "id_ed25519";
  // The empty passphrase lets the client use the key without a prompt.
  auto key = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ax-test", "-f", client_key_.string()});
  auto host_key = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_ed25519").string()});
  if (key.code != 0 || host_key.code != 0) {
    skip_ = "ssh-keygen failed: " + key.err + host_key.err;
    return false;
  }
  // In the fallback the file lies in the temporary folder, which leaves the real user's own
  // authorized_keys alone.
  fs::path keys = own_user_ ? home_ / ".ssh" / "authorized_keys" : dir_ / "authorized_keys";
  fs::create_directories(keys.parent_path());
  write_text(keys, read_text(fs::path(client_key_.string() + ".pub")));
  if (own_user_) {
    fs::permissions(keys.parent_path(), fs::perms::owner_all);
    // Root made both, and sshd reads the file with the user's rights: a 0700 folder still owned by
    // root would shut it out.
    if (::chown(keys.parent_path().c_str(), uid_, gid_) != 0 || ::chown(keys.c_str(), uid_, gid_) != 0) {
      skip_ = "could not hand the authorized_keys file to " + user_;
      return false;
    }
  }
  return true;
}

// Used for the first start and for a restart. It tries up to three times, each with a new port
// unless the old one must be kept, and does nothing to a server while sshd_pid_ is set.
bool LoopbackSshd::start_server(bool same_port) {
  if (::geteuid() == 0) {
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // sshd's privilege separation folder
  }
  fs::path config = dir_ / "sshd_config";
  fs::path log = dir_ / "sshd.log";
  const fs::path pid_file = dir_ / "sshd.pid";
  for (int attempt = 0; attempt < 3 && sshd_pid_ < 0; ++attempt) {
    if (!same_port) port_ = free_loopback_port();
    // StrictModes is off because the key file may lie below a temporary folder that others can
    // write to, which sshd would otherwise refuse. AllowUsers limits sign-in to the one account.
    std::string text = "Port " + std::to_string(port_) +
                       "\n"
                       "ListenAddress 127.0.0.1\n"
                       "HostKey " + (dir_ / "host_ed25519").string() +
                       "\n"
                       "PidFile " + pid_file.string() +
                       "\n"
                       "AuthorizedKeysFile " +
                       (own_user_ ? std::string(".ssh/authorized_keys") : (dir_ / "authorized_keys").string()) +
                       "\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "UsePAM no\n"
                       "StrictModes no\n"
                       "PermitRootLogin no\n"
                       "AllowUsers " + user_ +
                       "\n" +
                       (sftp_ == Sftp::offered ? "Subsystem sftp /usr/lib/openssh/sftp-server\n" : std::string()) +
                       "MaxStartups 100:30:200\n"
                       "MaxSessions 50\n"
                       "LogLevel VERBOSE\n";
    // A copy, so that HOME goes into the configuration but not into far_env_.
    std::map<std::string, std::string> env = far_env_;
    if (!own_user_) env["HOME"] = home_.string();
    if (!env.empty()) {
      // All variables go on one line, as sshd keeps only the first SetEnv it reads. A=1 and B=2
      // become: SetEnv "A=1" "B=2".
      text += "SetEnv";
      for (const auto& [name, value] : env) text += " \"" + name + "=" + value + "\"";
      text += "\n";
    }
    write_text(config, text);
    std::error_code gone;
    fs::remove(pid_file, gone);  // an earlier sshd's
    // With `exec` the shell becomes sshd, and -D keeps sshd from forking into the background, so
    // the child's pid is the one in the pid file. The log is appended to, so it holds the output
    // of each attempt.
    SpawnSpec spec{"/bin/sh",
                   {"-c", std::string("exec ") + kSshd + " -D -e -f '" + config.string() + "' 2>>'" + log.string() + "'"},
                   std::nullopt,
                   std::nullopt,
                   false,
                   false,
                   false};
    auto child = spawn_child(spec);
    if (!child) {
      skip_ = "sshd could not start: " + child.error().message;
      return false;
    }
    pid_t pid = child->pid;
    // Up once the pid file names this sshd: it writes it only when it
    // listens on its port. Something answering on the port is no sign, as
    // another program may have taken the free port before sshd bound it
    // (sshd then ends, and the port answers for that program).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (std::chrono::steady_clock::now() < until) {
      const std::string written = read_text(pid_file);
      if (trim_unicode(written) == std::to_string(pid)) {
        up = true;
        break;
      }
      int status = 0;
      // Reaps an sshd that ended early, on a taken port for example, and goes to the next attempt
      // without using up the 30 s.
      if (wait_own_child(pid, &status, WNOHANG) == pid) break;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One that is alive but not up in time is stopped, so the next attempt does not leave two
    // behind.
    if (up) sshd_pid_ = pid;
    else if (!process_gone(pid)) stop_child(pid);
  }
  if (sshd_pid_ < 0) {
    skip_ = "sshd does not run here: " + read_text(log);
    return false;
  }
  // Written after the server is up, since only then is the port settled.
  client_config_ = dir_ / "ssh_config";
  write_text(client_config_, "Host *\n"
                             "  Port " + std::to_string(port_) +
                                 "\n"
                                 "  IdentityFile " + client_key_.string() +
                                 "\n"
                                 "  IdentitiesOnly yes\n"
                                 "  UserKnownHostsFile " + (dir_ / "known_hosts").string() +
                                 "\n"
                                 "  GlobalKnownHostsFile /dev/null\n");
  return true;
}

void LoopbackSshd::stop_listening() {
  stop_child(sshd_pid_);
  // start_server's loop runs only while this is negative, so listen_again depends on it; it also
  // keeps the destructor from signalling a pid that is no longer ours.
  sshd_pid_ = -1;
}

// A server still running counts as success and is not started anew.
bool LoopbackSshd::listen_again() { return sshd_pid_ > 0 || start_server(true); }

std::string LoopbackSshd::known_hosts_line() const {
  // The public key file is "<type> <base64> <comment>".
  const std::string text = read_text(dir_ / "host_ed25519.pub");
  const auto words = split_unicode_white_space(text);
  if (words.size() < 2) return {};
  // known_hosts puts the address in brackets when the port is not 22. The key file's comment is
  // left out.
  return fmt::format("[127.0.0.1]:{} {} {}", port_, words[0], words[1]);
}

ProcessResult LoopbackSshd::run_as_user(const std::string& command) const {
  // BatchMode makes ssh fail where it would otherwise ask and hang the test. accept-new stores the
  // host key at first contact but still refuses a changed one.
  return run_program({"ssh", "-F", client_config_.string(), "-o", "BatchMode=yes", "-o",
                      "StrictHostKeyChecking=accept-new", target(), command});
}

void LoopbackSshd::give_to_user(const fs::path& folder) const {
  fs::create_directories(folder);
  if (!own_user_) return;
  // From the home down, so each new parent is the user's too.
  std::error_code ec;
  fs::path rel = fs::relative(folder, home_, ec);
  // For home /home/u and folder /home/u/a/b, `rel` is a/b and `top` is /home/u/a, so the new
  // parent changes hands as well. A folder outside the home gives a `rel` starting with "..", and
  // only the folder itself is handed over.
  fs::path top = !ec && !rel.empty() && *rel.begin() != ".." ? home_ / *rel.begin() : folder;
  run_program({"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_), top.string()});
}

// Goes through /proc again until a round finds none, because a process can start another while the
// list is read. It gives up after 50 rounds, about 5 s of pauses.
void LoopbackSshd::kill_user_processes() const {
  if (!own_user_) return;
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Only the all-digit names in /proc are processes.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto uid = process_uid(entry.path());
      if (!uid || *uid != uid_) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      // One that has ended needs no signal and must not cause another round.
      if (process_gone(pid)) continue;
      any = true;
      ::kill(pid, SIGKILL);
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

LoopbackSshd::~LoopbackSshd() {
  // The listener goes first so that no new session can start, then the user's processes, as
  // userdel refuses an account still in use. The loop repeats the killing for any that were left.
  stop_child(sshd_pid_);
  kill_user_processes();
  if (own_user_) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (run_program({"userdel", "--remove", user_}).code == 0) break;
      kill_user_processes();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

std::vector<std::string> paths_not_private(const fs::path& folder) {
  std::vector<std::string> out;
  auto check = [&out](const fs::path& p) {
    struct stat st {};
    // lstat looks at the link itself, so what it points to is not judged. A path that vanished is
    // passed over too.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // The mask keeps the setuid, setgid and sticky bits, so a folder with 01700 is listed as well.
    // A file with 0644 is listed as its path and "644".
    const unsigned mode = st.st_mode & 07777;
    const bool ok = S_ISDIR(st.st_mode) ? mode == 0700 : mode == 0600 || mode == 0700;
    if (!ok) out.push_back(fmt::format("{} {:o}", p.string(), mode));
  };
  check(folder);
  std::error_code ec;
  // An error ends the walk, and the paths found up to then are given.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) check(it->path());
  return out;
}

}  // namespace ax::test
