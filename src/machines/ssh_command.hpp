// How the host calls the system's OpenSSH programs: which program runs, the
// options in their order, the check on a machine's target, the reduction of
// ssh's standard error to the line that tells why it failed, and running
// one command on a machine.
//
// There is no shell on this side: every call is an argument list, and the
// command for the remote side is one argument. The target is checked again
// each time a command line is built (machine rows also arrive from other
// devices), so a target that ssh would read as an option never reaches it.
//
// Environment (read at each call; set means set, valid and not empty):
//   PELORCAST_SSH         the ssh program (default "ssh")
//   PELORCAST_SCP         the scp program (default "scp")
//   PELORCAST_SSH_CONFIG  a configuration file: "-F <value>" after the
//                         other options of every ssh and scp call
//   PELORCAST_TUNNEL_RUNS_PER_SECOND
//                         how many ssh and scp programs the host starts a
//                         second (1 to 1000, read once; 50 unless set)
//
// Every start of ssh or scp, whatever road it is on (a tunnel and its
// retries, readying a machine, a machine test and its probes, a removal, a
// machine's log), waits its turn at one pace for the whole host: thousands
// of machines whose ssh fails at once, tested or tried again, never start
// ssh faster than the setting says.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "store/machine_rows.hpp"

namespace ax {

inline constexpr unsigned kSshStartsPerSecond = 50;
// Its value out of this range stops the host's start.
inline constexpr NumberSetting kSshStartsSetting{"PELORCAST_TUNNEL_RUNS_PER_SECOND", 1, 1000};

// Waits for this start's turn: the host's ssh and scp starts are at least
// a second divided by the setting apart, each given the next free moment
// in the order asked (one after a quiet spell goes at once). Every start
// of ssh or scp goes through here first.
Task<void> wait_ssh_start_turn();

// The refusal of a target that is not user@host or a Host of the person's
// ssh configuration.
inline constexpr std::string_view kSshTargetMessage = "Use user@host or a Host from ~/.ssh/config.";

std::string ssh_program();
std::string scp_program();

// Accepts a non-empty text that does not begin with "-" and holds only
// ASCII letters, digits and . _ @ : [ ] % -. Refusal: code "bad_request"
// with kSshTargetMessage.
Status check_ssh_target(std::string_view target);

// The options before the target (ssh) or the files (scp): the five fixed
// "-o" options, the port ("-p", or "-P" for scp) unless absent or 0, the
// identity file with "IdentitiesOnly=yes" (a leading "~" or "~/" expanded
// to the home folder), then "-F" and PELORCAST_SSH_CONFIG when set.
std::vector<std::string> ssh_base_args(const Machine& machine, bool for_scp);
// The machine's part of those: the port, the identity file with
// IdentitiesOnly=yes, and the -F of PELORCAST_SSH_CONFIG.
std::vector<std::string> ssh_machine_options(std::optional<int> port, const std::optional<std::string>& identity_file,
                                             bool for_scp);

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;  // after the program name
};

// ssh <base options> <extra options> <target> [<remote command>]. The
// tunnel passes its forwarding options as `extra_options`. Fails with the
// target refusal.
Result<ChildCommand> ssh_child_command(const Machine& machine, const std::vector<std::string>& extra_options,
                                       std::optional<std::string> remote_command);
// ssh -t [-p <port>] [-i <identity file>] <target> <remote command>: the
// line a terminal window runs for the person (no batch options: ssh may ask
// for a password there; the person's own ssh, whatever PELORCAST_SSH says).
// Fails with the target refusal, like every other ssh line.
Result<ChildCommand> ssh_terminal_command(const Machine& machine, std::string remote_command);
// scp <base options for scp> -q <local file> <target>:<remote path>.
Result<ChildCommand> scp_child_command(const Machine& machine, const std::string& local_file,
                                       std::string_view remote_path);

// Whether ssh's standard error says that the server refused the SFTP
// subsystem (OpenSSH's "subsystem request failed", from an sshd without a
// "Subsystem sftp" line). scp speaks SFTP by default and then says only
// "scp: Connection closed".
bool sftp_subsystem_refused(std::string_view ssh_stderr);

// The last line that is not empty (trimmed) and does not begin with
// "Warning: Permanently added"; "" when there is none.
std::string last_ssh_line(std::string_view text);

// The lines of what ssh wrote without its chatter: split at line feeds,
// trimmed (Unicode white space, so a CR goes), empty lines and lines that
// begin with debug<digit>, "OpenSSH_", "Warning: Permanently added",
// "Pseudo-terminal will not be allocated", "Transferred: ",
// "Authenticated to " or "Bytes per second" dropped (case-sensitive).
std::vector<std::string> ssh_lines_without_noise(std::string_view text);

// One run of an ssh or scp child, with nothing judged yet.
struct SshRunOutcome {
  std::optional<std::string> start_error;  // the system's sentence: it did not start
  int start_errno = 0;                     // and its error number, when the system gave one
  bool timed_out = false;                  // killed at the time limit
  std::optional<int> exit_code;            // none: killed, by a signal or the limit
  std::string out;                         // all of standard output, lossy UTF-8
  std::string err_tail;                    // the last err_kept bytes of standard error, lossy UTF-8
};

struct SshRunOptions {
  std::optional<std::string> input;  // written, then closed; none: input_file or the null device
  bool pipe_stdout = true;           // else the null device
  std::chrono::milliseconds time_limit{30'000};
  std::size_t out_kept = SIZE_MAX;  // the newest bytes of standard output kept
  std::size_t err_kept = 4000;      // and of standard error
  // Without `input`: the child reads this file as its standard input (a
  // file that does not open: start_error).
  std::optional<std::filesystem::path> input_file;
};

// Starts the child at its turn (wait_ssh_start_turn), serves its pipes beside the wait, kills its process
// group at the time limit (and when the caller's task is dropped) and reaps
// it. After the child has ended its pipes are read for at most 5 s more
// (a background process it left, such as a persisting ssh master, may keep
// them open).
Task<SshRunOutcome> run_ssh_program(ChildCommand command, SshRunOptions options);

// Runs `command` on the machine (one argument to ssh; the remote login
// shell runs it) with the given standard input (empty when none: the
// remote side always sees the end of its input). Gives the whole standard
// output, untrimmed, on exit code 0; otherwise an Error with code
// "ssh_failed" and the message: last_ssh_line of standard error, else
// "ssh exited <code>" or "ssh exited null" (a signal, the time limit);
// "ssh could not start: <reason>" when it did not start; the target
// refusal (code "bad_request") when the machine's target does not pass.
Task<Result<std::string>> run_ssh_command(const Machine& machine, std::string command,
                                          std::optional<std::string> input, std::uint64_t time_limit_ms);

}  // namespace ax
