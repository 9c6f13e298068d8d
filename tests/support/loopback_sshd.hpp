// A real OpenSSH server on 127.0.0.1 for the tests that reach "another
// machine": Debian's sshd with a host key of its own, a free port and its
// own pid file, run as `sshd -D -e -f <config>`.
//
// Run as root, it signs in a user made for the test by `useradd` with a
// fresh home (removed again, with every process of that user, at the end).
// Otherwise it signs in the test's own user, whom a non-root sshd can
// authenticate, with HOME set to a temporary folder for the sessions.
//
// The client side: an ed25519 key in the user's authorized_keys and an ssh
// configuration file (port, key, a temporary known_hosts) for
// PELORCAST_SSH_CONFIG; `target()` is user@127.0.0.1.
//
// With `far_env`, every signed-in session there gets those variables too
// (sshd's SetEnv), and so does a host started through it: the far host of
// a two-host test learns its `claude`, its knobs and the like this way.
//
// With `claude`, the signed-in user gets the real `claude` of this build's
// npm peers as ~/.local/bin/claude of its home (a hard link, or a copy
// where none can be made): a user made by useradd cannot enter a checkout
// in a private folder, so a link into the checkout would not run for it.
// The far host learns it as PELORCAST_CLAUDE, and the set-up checks over
// ssh that `claude --version` runs there; `claude_problem()` says what
// went wrong when it does not (a failure of the test, not a skip).
//
// With `Sftp::none` the server has no SFTP subsystem (no "Subsystem sftp"
// line), as many hardened servers are set up: scp's default protocol is
// refused there.
//
// When sshd cannot run here, `skip_reason()` says why (tests GTEST_SKIP
// with it).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace ax::test {

class LoopbackSshd {
 public:
  enum class Claude { none, give };
  enum class Sftp { offered, none };
  explicit LoopbackSshd(std::map<std::string, std::string> far_env = {}, Claude claude = Claude::none,
                        Sftp sftp = Sftp::offered);
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // Empty when the server runs.
  const std::string& skip_reason() const { return skip_; }
  // Empty when the user's `claude` was asked for and runs there.
  const std::string& claude_problem() const { return claude_problem_; }
  // ~/.local/bin/claude of the user's home.
  std::filesystem::path claude_program() const { return home_ / ".local" / "bin" / "claude"; }

  const std::string& user() const { return user_; }
  std::string target() const { return user_ + "@127.0.0.1"; }
  int port() const { return port_; }
  // The user's home on the server side (where remote commands run).
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& client_config() const { return client_config_; }
  const std::filesystem::path& client_key() const { return client_key_; }
  // The server's host key as a line of known_hosts has it:
  // "[127.0.0.1]:<port> ssh-ed25519 AAAA…".
  std::string known_hosts_line() const;
  uid_t uid() const { return uid_; }

  // Runs a shell command as the signed-in user on the server side (through
  // the real ssh client); gives its standard output.
  ProcessResult run_as_user(const std::string& command) const;

  // Makes the folder (and its parents under the home) and hands it, with
  // everything in it, to the signed-in user.
  void give_to_user(const std::filesystem::path& folder) const;

  // Kills (SIGKILL) every process of the test user except sshd's own; a
  // no-op when the test runs as its own user.
  void kill_user_processes() const;

  // The server stops listening, as a stopped ssh service does: who is
  // signed in stays. Back on the same port: false when it did not come up.
  void stop_listening();
  bool listen_again();

 private:
  bool make_user();
  // `port_` kept when `same_port`, else a free one.
  bool start_server(bool same_port = false);
  bool give_claude();
  void check_claude();

  TempDir dir_;
  std::map<std::string, std::string> far_env_;
  Sftp sftp_ = Sftp::offered;
  std::string skip_;
  std::string claude_problem_;
  std::string user_;
  bool own_user_ = false;  // made by useradd, removed at the end
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path home_;
  std::filesystem::path client_key_;
  std::filesystem::path client_config_;
  int port_ = 0;
  pid_t sshd_pid_ = -1;
};

// The paths from `folder` down (in the user's home there) that others than
// its user may read: each as "<path> <mode in octal>" for a folder that is
// not 0700 and anything else neither 0600 nor 0700 (a program); links are
// passed over.
std::vector<std::string> paths_not_private(const std::filesystem::path& folder);

}  // namespace ax::test
