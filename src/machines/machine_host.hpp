// Readying another machine's own host over ssh: the machine gets this
// host's version of `ax-host` (copied gzip-compressed only when its SHA-256
// differs), is started there (as the person's login service when that
// works, else in the background), and hands back the loopback port and
// access token its host wrote. Nothing but OpenSSH, a POSIX shell, gzip
// and sha256sum or shasum is needed on the machine beforehand.
//
// Every remote step is one run_ssh_command (ssh_command.hpp) of a shell
// script whose results come back as `__VQ_<WORD>__` marker lines. Where the
// scripts act on the pid of the machine's runtime.json (stopping the old
// host, keeping a running one, waiting for the new one) they first check
// that the process is an ax-host: a stale file's reused pid is never
// killed nor taken for the host.
//
// On the machine: the host's data folder is $HOME/.ambrodyn/pelorcast, the
// program $HOME/.ambrodyn/pelorcast/host/<version>/ax-host beside its
// ax-host.sha256, and beside them the helper program ax-host-helper and its
// ax-host-helper.sha256 when this build has one (the machine's runs name
// it; without it they call ax-host itself).
//
// Environment: PELORCAST_REMOTE_DIR (builds "ax-host-<os>-<arch>.gz" and
// "ax-host-helper-<os>-<arch>.gz" for other systems), PELORCAST_CACHE_DIR (where the gzip copy of this program
// is kept; else "cache" in the data folder), PELORCAST_DEBUG (the start
// script's output, tokens masked, on standard error).
//
// The machine host's token is never logged, shown or put in a message.
//
// Thread safety: free functions; the patterns are compiled once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "store/machine_rows.hpp"

namespace ax {

struct MachineSystem {
  std::string os;    // "linux" or "darwin"
  std::string arch;  // "x64" or "arm64"
  bool operator==(const MachineSystem&) const = default;
};

// The first two words of `uname -sm`: Linux or Darwin, then x86_64/amd64
// or arm64/aarch64 (any case). None for anything else.
std::optional<MachineSystem> parse_machine_system(std::string_view text);

struct HostBuild {
  std::filesystem::path path;  // the gzip file to copy
  std::string sha256;          // of the program inside it, lower-case hex
  std::uint64_t size = 0;      // of the gzip file
  bool from_remote_dir = false;  // PELORCAST_REMOTE_DIR's
};

// PELORCAST_CACHE_DIR, else the data folder's "cache".
std::filesystem::path machine_cache_dir();

// The build for the system: "ax-host-<os>-<arch>.gz" of PELORCAST_REMOTE_DIR
// when that opens (unpacked to hash it); else, for the system this program
// is built for, this program itself, gzip-compressed once into the cache
// as "ax-host-<version>-<os>-<arch>-<12 hex>.gz" (written whole under a
// temporary name, then renamed); else "This Pelorcast has no ax-host for
// <os>-<arch>.". Blocks: run it on the blocking pool.
Result<HostBuild> prepare_machine_blocking(const MachineSystem& system);
// The same for the helper program (kHelperProgramName, common/process.hpp)
// that goes beside it: from PELORCAST_REMOTE_DIR when the host's build
// came from there (and none when it has no helper), else the helper beside
// this program; none without one. Blocks.
std::optional<HostBuild> prepare_helper_blocking(const MachineSystem& system, bool host_from_remote_dir);

// What an install copies to a machine of that system: the programs' names
// ("ax-host", then the helper program when there is one) and the bytes of
// their compressed files. None when this host has no build for it. Blocks
// (the programs may be compressed into the cache first, as the install
// itself would).
struct MachineInstall {
  std::vector<std::string> programs;
  std::uint64_t bytes = 0;
};
std::optional<MachineInstall> machine_install_blocking(const MachineSystem& system);

// The last line of the machine's `ax-host service install --port 0 --json`.
struct ServiceStatus {
  bool running = false;
  bool answering = false;
  std::optional<std::string> problem;
  std::vector<std::string> lines;  // strings kept, other values as their JSON text
  bool no_manager = false;
  bool changed = false;
};
// Only a JSON object is a status; wrongly typed fields count as absent.
std::optional<ServiceStatus> read_service_status(std::string_view text);

// "Pelorcast's service didn't start: <reason>" (white space collapsed),
// none without a status, with noManager, or when it runs and answers.
std::optional<std::string> service_start_warning(const std::optional<ServiceStatus>& status);

struct PreparedHost {
  std::uint16_t port = 0;  // the machine host's loopback port
  std::string token;       // the machine host's access token
  std::string os, arch;
  std::string home;   // the machine's home folder, as its shell printed it
  std::string start;  // "service", "running" or "background"
  std::optional<std::string> warning;
  std::optional<std::uint64_t> copied;  // the size of the copied build; none: it was there
};

struct PrepareFailure {
  std::string message;  // one sentence for the person
  std::vector<std::string> details;
};

using PrepareProgress = std::function<void(std::string_view)>;
using PrepareOutcome = std::expected<PreparedHost, PrepareFailure>;

// Looks at the machine, copies and checks the build when it lacks it,
// stops a host of this version that ran the replaced program, starts the
// host, waits (40 attempts, 500 ms apart) for its runtime.json and
// host.json, tidies old versions (keeping this one and the newest other),
// and gives the port and token. Abandoning the task ends the ssh or scp
// child that runs.
Task<PrepareOutcome> prepare_machine_host(Machine machine, PrepareProgress progress);

// Step 6 alone: scp of the build to "<dir>/<name>.gz.tmp" under the
// machine's home (600 s in prepare_machine_host). When scp fails and the
// machine's sshd refuses the SFTP subsystem that scp speaks (asked with
// ssh -s), the build goes through the ssh connection instead: the remote
// cat of machine_ssh_copy_script reads it, within the same limit. None
// when it was copied, else the message: "scp could not start: ...", "scp
// took too long", scp's last line, or "scp exited <code>|null"; without
// SFTP, "Pelorcast couldn't be copied there: its ssh server has no SFTP
// subsystem for scp, and the copy through ssh failed too (<why>)."
Task<std::optional<std::string>> copy_host_build(const Machine& machine, const HostBuild& build,
                                                 std::chrono::milliseconds limit, std::string_view name = "ax-host");

// Takes the host off the machine: `ax-host service uninstall` of this
// version, the host of the machine's runtime.json stopped when it is an
// ax-host, the host folder removed (one ssh run of 60 s). What the run
// gives is not judged: an unreachable machine keeps what it has.
Task<void> uninstall_machine_host(const Machine& machine);

// The scripts, for tests and the machine test's probe.
std::string machine_host_dir(std::string_view version);  // ".ambrodyn/pelorcast/host/<version>"
std::string machine_start_script(std::string_view version);
std::string machine_tidy_script(std::string_view version);
std::string machine_uninstall_script(std::string_view version);
// Reads the build of `name` from standard input into "<name>.gz.part" in
// the version's folder and moves it to "<name>.gz.tmp" with
// __VQ_COPY__ok when it holds `size` bytes, else removes it
// (__VQ_COPY__short <bytes>, or exit 1 when it could not be written).
std::string machine_ssh_copy_script(std::string_view version, std::string_view name, std::uint64_t size);

}  // namespace ax
