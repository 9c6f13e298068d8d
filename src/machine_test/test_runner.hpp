// The machine test's run: its first three steps here (what ssh will use,
// whether the machine answers on its SSH port, whether its host key is
// known), then the remote probe over ssh (sign-in, the machine's system,
// Claude Code, Pelorcast and Pelorcast's service there).
//
// The runner never runs two steps at once and checks before each step and
// after every wait that the test is still open; a cancel or the whole-test
// limit (test_registry.hpp) ends the running wait at once through the
// test's cancel flag. Every failure becomes a step verdict with a sentence
// for the person; a failing step skips the later ones with the reason.
//
// New host keys: the host key step captures the key ssh shows into a
// temporary known_hosts file in the work folder (removed right after), and
// writes the captured lines to a pinned file "vq-pinned-<12 hex>" there,
// which the probe's ssh calls use, so the sign-in checks against exactly
// the key the person is shown.
//
// Where the install would copy Pelorcast there, the "pelorcast" step looks
// at the road that copy takes: whether the server offers the SFTP
// subsystem scp speaks (else the copy goes through the ssh connection) and
// whether the install's folder can be written; a road that cannot work
// fails the step with why.
//
// Thread safety: one run per test, in its own task; it touches the test
// only through its locked members.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "machines/machine_host.hpp"
#include "machine_test/machine_test.hpp"
#include "machine_test/service_verdict.hpp"

namespace ax {

// A network failure: the POSIX-style code ("ENOTFOUND", "ETIMEOUT",
// "ETIMEDOUT", "EINVAL", "ECONNREFUSED", ...; empty when the test was
// cancelled) and the message.
struct NetFailure {
  std::string code;
  std::string message;
};

struct LookedUp {
  std::string address;  // the first address as text
  std::int64_t ms = 0;
};

struct Connected {
  std::int64_t ms = 0;   // until the TCP connection stood
  std::string greeting;  // the server's first line, at most 120 characters; "" when it sent nothing
};

struct TestSshRun {
  std::string out;  // the last 64000 bytes of standard output
  std::string err;  // and of standard error
  std::optional<int> exit_code;  // none: ended by a signal, the limit or a cancel
  bool timed_out = false;
  bool cancelled = false;
  std::optional<std::string> start_failure;  // "ENOENT", "EACCES", ... or the system's text
};

// What the run reaches the world through; tests give stand-ins.
struct MachineTestEnv {
  std::function<Task<std::expected<LookedUp, NetFailure>>(std::string host, std::shared_ptr<MachineTest> test)> look_up;
  std::function<Task<std::expected<Connected, NetFailure>>(std::string address, std::uint16_t port,
                                                           std::shared_ptr<MachineTest> test)>
      connect;
  std::function<Task<TestSshRun>(std::vector<std::string> args, std::chrono::milliseconds limit,
                                 std::shared_ptr<MachineTest> test)>
      run_ssh;
  // Where the temporary and pinned known_hosts files go (made 0700).
  std::filesystem::path work_folder;
  // The state of a machine already added, asked of its host through its
  // tunnel; empty for a machine being added.
  std::function<Task<HostAnswer>()> ask_host;
  std::string own_version;  // this host's version
  // What installing this host on a machine of that system copies there;
  // empty or none: the words say only where it goes.
  std::function<Task<std::optional<MachineInstall>>(MachineSystem system)> install;
};

// The real look-up, connection and ssh (net_steps.hpp), with the work
// folder and this host's version.
MachineTestEnv system_machine_test_env(std::filesystem::path work_folder);

// The ssh options every call of the test starts with: -T, BatchMode=yes,
// ConnectTimeout=10, the port, the identity file with IdentitiesOnly=yes,
// and -F with PELORCAST_SSH_CONFIG when set.
std::vector<std::string> test_ssh_base_options(const MachineTestInput& input);

// The remote scripts of the probe.
std::string probe_sign_in_script();
std::string probe_claude_script();
std::string probe_service_script();
// Whether the install could write below the version's folder: the nearest
// folder of its path that is there gets an empty file, removed at once.
// "__VQ_WRITE__ok", else "__VQ_WRITE__<that folder>" and "__VQ_WHY__<the
// shell's reason>".
std::string probe_copy_script(std::string_view version);

Task<void> run_machine_test(std::shared_ptr<MachineTest> test, std::shared_ptr<const MachineTestEnv> env);

}  // namespace ax
