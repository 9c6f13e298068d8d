#include "machines/machine_host.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>
#include <zlib.h>

#include "common/async_signal.hpp"
#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/helper_program.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "machines/ssh_command.hpp"
#include "service/data_dir.hpp"
#include "service/host_log.hpp"
#include "service/service_diagnosis.hpp"
#include "service/service_plan.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kShortStepMs = 30'000;
constexpr std::uint64_t kPutMs = 180'000;
constexpr std::uint64_t kStartMs = 90'000;
constexpr std::uint64_t kWaitStepMs = 20'000;
constexpr std::uint64_t kUninstallMs = 60'000;
constexpr auto kCopyLimit = std::chrono::seconds(600);
constexpr int kWaitAttempts = 40;
constexpr auto kWaitPause = std::chrono::milliseconds(500);

#if defined(__linux__) && defined(__x86_64__)
const MachineSystem kOwnSystem{"linux", "x64"};
#elif defined(__linux__) && defined(__aarch64__)
const MachineSystem kOwnSystem{"linux", "arm64"};
#elif defined(__APPLE__) && defined(__aarch64__)
const MachineSystem kOwnSystem{"darwin", "arm64"};
#elif defined(__APPLE__) && defined(__x86_64__)
const MachineSystem kOwnSystem{"darwin", "x64"};
#else
const MachineSystem kOwnSystem{"", ""};
#endif

// True in the shell when $P names a live process that is an ax-host (its
// command name ends in "ax-host"): a runtime.json left by a host that has
// gone may name a pid that another program has now.
constexpr std::string_view kLiveHost =
    R"~([ -n "$P" ] && kill -0 "$P" 2>/dev/null && ps -p "$P" -o comm= 2>/dev/null | tr -d ' ' | grep -q 'ax-host$')~";
constexpr std::string_view kReadPid = R"~(sed -n 's/.*"pid":\([0-9]*\).*/\1/p')~";

// Script lines joined by line feeds.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string version_needle(std::string_view version) { return fmt::format(R"~("version":"{}")~", version); }

std::string bin_path(std::string_view version) { return "$HOME/" + machine_host_dir(version) + "/ax-host"; }

Result<std::string> gzip_bytes(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip", "gzip could not start");
  std::string out;
  out.resize(deflateBound(&z, bytes.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip", "gzip failed");
  return out;
}

Result<std::string> gunzip_bytes(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return fail("gzip", "gzip could not start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : "not gzip data";
      inflateEnd(&z);
      return fail("gzip", why);
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail("gzip", "unexpected end of file");
    }
  }
  inflateEnd(&z);
  return out;
}

std::optional<std::uint64_t> marker_number(std::string_view text, std::uint64_t max) {
  auto n = parse_decimal<std::uint64_t>(text);
  if (!n || *n > max) return std::nullopt;
  return n;
}

PrepareOutcome failed(std::string message, std::vector<std::string> details = {}) {
  return std::unexpected(PrepareFailure{std::move(message), std::move(details)});
}

void debug_line(std::string_view what, const std::string& target, std::string_view output) {
  if (!read_env_nonempty("PELORCAST_DEBUG")) return;
  log_line(fmt::format("[bootstrap {}] {}{}", target, what, redact_tokens_in_text(output)));
}

struct StartOutput {
  std::optional<std::string> mode;
  std::optional<std::uint64_t> pid;
  std::optional<ServiceStatus> status;
};

StartOutput read_start_output(std::string_view out) {
  static const RE2 mode(R"~((?m)^__VQ_START__(service|running|background)\s*$)~");
  static const RE2 pid(R"~((?m)^__VQ_PID__(\S+)\s*$)~");
  static const RE2 svc(R"~((?m)^__VQ_SVC__(.*)$)~");
  StartOutput r;
  std::string word;
  if (RE2::PartialMatch(out, mode, &word)) r.mode = word;
  if (RE2::PartialMatch(out, pid, &word)) r.pid = marker_number(word, 4294967295ULL);
  if (RE2::PartialMatch(out, svc, &word)) {
    std::string_view text = trim_unicode(word);
    if (!text.empty()) r.status = read_service_status(text);
  }
  return r;
}

struct HostFiles {
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
};

HostFiles read_host_files(std::string_view out) {
  static const RE2 port(R"~("port":\s*(\+?\d+))~");
  static const RE2 token(R"~("token":\s*"([A-Za-z0-9_-]{32,})")~");
  HostFiles r;
  std::string word;
  if (RE2::PartialMatch(out, port, &word)) {
    if (auto n = marker_number(word, 65535)) r.port = static_cast<std::uint16_t>(*n);
  }
  if (RE2::PartialMatch(out, token, &word)) r.token = word;
  return r;
}

std::string stop_replaced_host_script(std::string_view version) {
  return fmt::format(R"~(RT="$HOME/.ambrodyn/pelorcast/runtime.json"; P=$({} "$RT" 2>/dev/null); if {} && grep -q '{}' "$RT" 2>/dev/null; then kill "$P" 2>/dev/null; sleep 1; fi; true)~",
                     kReadPid, kLiveHost, version_needle(version));
}

std::string put_script(std::string_view version, std::string_view name, std::string_view sha) {
  return fmt::format(
      R"~(umask 077; cd "$HOME/{0}" && gzip -dc {2}.gz.tmp > {2}.tmp; rm -f {2}.gz.tmp; S=$( (sha256sum {2}.tmp 2>/dev/null || shasum -a 256 {2}.tmp 2>/dev/null) | cut -d' ' -f1); if [ "$S" = "{1}" ]; then chmod 700 {2}.tmp && mv -f {2}.tmp {2} && echo "{1}" > {2}.sha256 && echo __VQ_PUT__ok; else rm -f {2}.tmp; echo "__VQ_PUT__bad $S"; fi)~",
      machine_host_dir(version), sha, name);
}

// Makes the version's folder under the home folder, it and every folder on
// the way there private to the user (an earlier install's made so too).
std::string private_folder_script(std::string_view version) {
  return fmt::format(
      R"~(umask 077; mkdir -p "$HOME/{0}" && chmod 700 "$HOME/.ambrodyn" "$HOME/.ambrodyn/pelorcast" "$HOME/.ambrodyn/pelorcast/host" "$HOME/{0}")~",
      machine_host_dir(version));
}

std::string wait_script(std::string_view gone, std::string_view debug) {
  return fmt::format(
      R"~({}{}R="$HOME/.ambrodyn/pelorcast/runtime.json"; P=$({} "$R" 2>/dev/null); if {}; then cat "$R"; echo; cat "$HOME/.ambrodyn/pelorcast/host.json" 2>/dev/null; fi)~",
      gone, debug, kReadPid, kLiveHost);
}

// The last start's lines of the machine's host.log (at most 5).
Task<std::vector<std::string>> machine_log_lines(const Machine& machine) {
  auto out = co_await run_ssh_command(machine, R"~(L="$HOME/.ambrodyn/pelorcast/logs/host.log"; [ -f "$L" ] && tail -n 40 "$L"; true)~",
                                      std::nullopt, kWaitStepMs);
  co_return recent_log_lines(out ? *out : std::string());
}

}  // namespace

std::optional<MachineSystem> parse_machine_system(std::string_view text) {
  auto words = split_unicode_white_space(text);
  if (words.size() < 2) return std::nullopt;
  std::string os = to_lower_ascii(words[0]);
  std::string arch = to_lower_ascii(words[1]);
  if (os != "linux" && os != "darwin") return std::nullopt;
  if (arch == "x86_64" || arch == "amd64") return MachineSystem{os, "x64"};
  if (arch == "arm64" || arch == "aarch64") return MachineSystem{os, "arm64"};
  return std::nullopt;
}

fs::path machine_cache_dir() {
  if (auto dir = read_env_nonempty("PELORCAST_CACHE_DIR")) return fs::path(*dir);
  return resolve_data_dir() / "cache";
}

namespace {

// The gzip file of the program `name` to copy to a machine of `system`:
// PELORCAST_REMOTE_DIR's "<name>-<os>-<arch>.gz" when it is readable there,
// else (a machine of this computer's system) `own`, compressed into the
// cache once. Without either: the refusal, or none when `remote_only`.
Result<std::optional<HostBuild>> machine_build(std::string_view name, const fs::path& own,
                                               const MachineSystem& system, bool remote_only) {
  if (auto dir = read_env_nonempty("PELORCAST_REMOTE_DIR")) {
    fs::path path = fs::path(*dir) / fmt::format("{}-{}-{}.gz", name, system.os, system.arch);
    if (::access(path.c_str(), R_OK) == 0) {
      auto bytes = read_file(path);
      if (!bytes) return fail("no_build", path.string() + ": " + bytes.error().message);
      auto program = gunzip_bytes(*bytes);
      if (!program) return fail("no_build", path.string() + ": " + program.error().message);
      return HostBuild{path, sha256_hex(*program), bytes->size(), true};
    }
  }
  if (remote_only) return std::nullopt;
  if (system != kOwnSystem) return fail("no_build", fmt::format("This Pelorcast has no ax-host for {}-{}.", system.os, system.arch));
  auto program = read_file(own);
  if (!program) return fail("no_build", own.string() + ": " + program.error().message);
  std::string sha = sha256_hex(*program);
  fs::path cache = machine_cache_dir() /
                   fmt::format("{}-{}-{}-{}-{}.gz", name, kVersion, system.os, system.arch, sha.substr(0, 12));
  std::error_code ec;
  if (auto size = fs::file_size(cache, ec); !ec) return HostBuild{cache, sha, size};
  if (auto made = make_private_dirs(cache.parent_path()); !made) return fail("no_build", made.error().message);
  auto packed = gzip_bytes(*program);
  if (!packed) return fail("no_build", packed.error().message);
  // A temporary file of its own, then the rename: a preparation running at
  // the same moment never takes a half-written copy.
  if (auto wrote = atomic_write(cache, *packed, 0600); !wrote) return fail("no_build", wrote.error().message);
  return HostBuild{cache, sha, packed->size()};
}

}  // namespace

Result<HostBuild> prepare_machine_blocking(const MachineSystem& system) {
  auto build = machine_build("ax-host", own_program_path_or_name(), system, false);
  if (!build) return std::unexpected(build.error());
  return **build;
}

std::optional<HostBuild> prepare_helper_blocking(const MachineSystem& system, bool host_from_remote_dir) {
  const fs::path own = fs::path(own_program_path_or_name()).parent_path() / kHelperProgramName;
  if (!host_from_remote_dir && ::access(own.c_str(), R_OK) != 0) return std::nullopt;
  auto build = machine_build(kHelperProgramName, own, system, host_from_remote_dir);
  if (!build) return std::nullopt;
  return *build;
}

std::optional<MachineInstall> machine_install_blocking(const MachineSystem& system) {
  try {
    auto host = prepare_machine_blocking(system);
    if (!host) return std::nullopt;
    MachineInstall out{{"ax-host"}, host->size};
    if (auto helper = prepare_helper_blocking(system, host->from_remote_dir)) {
      out.programs.emplace_back(kHelperProgramName);
      out.bytes += helper->size;
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ServiceStatus> read_service_status(std::string_view text) {
  auto parsed = parse_lenient(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto flag = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  ServiceStatus s;
  s.running = flag("running");
  s.answering = flag("answering");
  s.no_manager = flag("noManager");
  s.changed = flag("changed");
  if (auto it = j.find("problem"); it != j.end() && it->is_string()) s.problem = it->get<std::string>();
  if (auto it = j.find("lines"); it != j.end() && it->is_array()) {
    for (const Json& line : *it) s.lines.push_back(line.is_string() ? line.get<std::string>() : dump_compact(line));
  }
  return s;
}

std::optional<std::string> service_start_warning(const std::optional<ServiceStatus>& status) {
  if (!status || status->no_manager) return std::nullopt;
  std::string reason;
  if (status->problem) reason = *status->problem;
  else if (status->running && status->answering) return std::nullopt;
  else reason = "it does not run.";
  return "Pelorcast's service didn't start: " + collapse_unicode_white_space(reason);
}

std::string machine_host_dir(std::string_view version) { return ".ambrodyn/pelorcast/host/" + std::string(version); }

std::string machine_start_script(std::string_view version) {
  const std::string bin = bin_path(version);
  const std::string needle = version_needle(version);
  std::vector<std::string> lines = {
      R"~(D="$HOME/.ambrodyn/pelorcast"; L="$D/logs/host.log"; RT="$D/runtime.json")~",
      // Only the user may read what is there: the folders 0700, the files
      // 0600 (the programs 0700), those an earlier install made as well.
      // The host itself starts under the login's own umask.
      R"~((umask 077; mkdir -p "$D/logs" && : >> "$L"); chmod go-rwx "$HOME/.ambrodyn" 2>/dev/null; chmod -R go-rwx "$D" 2>/dev/null)~",
      R"~(cd "$HOME" 2>/dev/null || cd /)~",
      fmt::format(R"~(S=$(PORT=0 "{}" service install --port 0 --json 2>/dev/null </dev/null); C=$?)~", bin),
      R"~(printf '__VQ_SVC__%s\n' "$(printf '%s\n' "$S" | tail -n 1)")~",
      R"~(if [ "$C" = 0 ]; then echo __VQ_START__service; exit 0; fi)~",
      fmt::format(R"~(P=$({} "$RT" 2>/dev/null))~", kReadPid),
      fmt::format(R"~(if {} && grep -q '{}' "$RT"; then echo "__VQ_PID__$P"; echo __VQ_START__running; exit 0; fi)~",
                  kLiveHost, needle),
      fmt::format(R"~(if {}; then kill "$P" 2>/dev/null; sleep 1; fi)~", kLiveHost),
      R"~(W="")~",
      R"~(if [ "$(uname -s)" = Linux ] && command -v systemd-run >/dev/null 2>&1 && [ "$(loginctl show-user "$(id -un)" -p Linger --value 2>/dev/null)" = yes ] && systemd-run --user --scope --quiet true >/dev/null 2>&1 </dev/null; then W="systemd-run --user --scope --quiet --unit=ax-host-bg-$(date +%s)"; elif command -v setsid >/dev/null 2>&1; then W=setsid; fi)~",
      fmt::format(R"~(echo "--- $(date '+%Y-%m-%d %H:%M:%S') Pelorcast {} starts in the background${{W:+ ($W)}}" >> "$L")~",
                  version),
      fmt::format(R"~(PORT=0 nohup $W "{}" >> "$L" 2>&1 </dev/null &)~", bin),
      R"~(B=$!; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do grep -q "\"pid\":$B[,}]" "$RT" 2>/dev/null && break; kill -0 "$B" 2>/dev/null || break; sleep 0.2; done)~",
      R"~(echo "__VQ_PID__$B")~",
      R"~(echo __VQ_START__background)~",
  };
  return joined_lines(lines);
}

std::string machine_uninstall_script(std::string_view version) {
  return fmt::format(
      R"~([ -x "{0}" ] && "{0}" service uninstall >/dev/null 2>&1; RT="$HOME/.ambrodyn/pelorcast/runtime.json"; if [ -f "$RT" ]; then P=$({1} "$RT" 2>/dev/null); if {2}; then kill "$P" 2>/dev/null; fi; fi; rm -rf "$HOME/.ambrodyn/pelorcast/host"; echo ok)~",
      bin_path(version), kReadPid, kLiveHost);
}

Task<void> uninstall_machine_host(const Machine& machine) {
  (void)co_await run_ssh_command(machine, "sh -c " + shell_single_quote(machine_uninstall_script(kVersion)),
                                 std::nullopt, kUninstallMs);
}

std::string machine_tidy_script(std::string_view version) {
  const std::string plist = fmt::format(R"~("$HOME/Library/LaunchAgents/{}.plist")~", kLaunchdLabel);
  std::vector<std::string> lines = {
      R"~(H="$HOME/.ambrodyn/pelorcast/host")~",
      R"~(F="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/ax-host.service")~",
      R"~(if [ -f "$F" ] && grep -q '/node/bin/node' "$F" 2>/dev/null; then systemctl --user disable --now ax-host.service >/dev/null 2>&1; rm -f "$F"; systemctl --user daemon-reload >/dev/null 2>&1; echo __VQ_RM__unit; fi)~",
      "PL=" + plist,
      fmt::format(R"~(if [ -f "$PL" ] && grep -q '/node/bin/node' "$PL" 2>/dev/null; then launchctl bootout "gui/$(id -u)/{}" >/dev/null 2>&1; rm -f "$PL"; echo __VQ_RM__plist; fi)~",
                  kLaunchdLabel),
      R"~(cd "$H" 2>/dev/null || exit 0)~",
      fmt::format(R"~(V="{}")~", version),
      R"~(for d in */; do d=${d%/}; [ "$d" = "$V" ] && continue; [ -d "$d" ] || continue; if [ -d "$d/node" ] || [ -d "$d/app" ] || [ ! -x "$d/ax-host" ]; then rm -rf "$d" && echo "__VQ_RM__$d"; fi; done)~",
      R"~(R=$(for d in */; do d=${d%/}; [ "$d" != "$V" ] && [ -x "$d/ax-host" ] && echo "$d"; done | sort -t. -k1,1n -k2,2n -k3,3n))~",
      R"~(N=$(printf '%s\n' "$R" | grep -c .))~",
      R"~(if [ "$N" -gt 1 ]; then printf '%s\n' "$R" | head -n $((N-1)) | while read -r d; do rm -rf "$d" && echo "__VQ_RM__$d"; done; fi)~",
      "true",
  };
  return joined_lines(lines);
}

std::string machine_ssh_copy_script(std::string_view version, std::string_view name, std::uint64_t size) {
  return fmt::format(
      R"~(umask 077; cd "$HOME/{0}" || exit 1; P={1}.gz.part; if ! cat > "$P"; then rm -f "$P"; exit 1; fi; S=$(wc -c < "$P" | tr -d ' '); if [ "$S" = "{2}" ]; then mv -f "$P" {1}.gz.tmp && echo __VQ_COPY__ok; else rm -f "$P"; echo "__VQ_COPY__short $S"; fi)~",
      machine_host_dir(version), name, size);
}

namespace {

// "<program> exited <code>", or "... exited null" (a signal, the limit):
// the words for a run whose standard error told nothing.
std::string exited_words(std::string_view program, const SshRunOutcome& run) {
  return fmt::format("{} exited {}", program, run.exit_code ? std::to_string(*run.exit_code) : std::string("null"));
}

// Whether the machine's sshd refuses the SFTP subsystem, asked for it
// alone with nothing to read: a server that has it ends the session at
// once too.
Task<bool> sftp_refused(const Machine& machine) {
  auto line = ssh_child_command(machine, {"-s"}, std::string("sftp"));
  if (!line) co_return false;
  SshRunOptions options{std::nullopt, false, std::chrono::milliseconds(kShortStepMs)};
  SshRunOutcome run = co_await run_ssh_program(std::move(*line), std::move(options));
  co_return run.exit_code != 0 && sftp_subsystem_refused(run.err_tail);
}

// The build through the ssh connection itself: its bytes as the remote
// cat's input, into "<name>.gz.part", moved to "<name>.gz.tmp" only when
// all of them arrived. None when they did, else why not.
Task<std::optional<std::string>> copy_through_ssh(const Machine& machine, const HostBuild& build,
                                                  std::chrono::milliseconds limit, std::string_view name) {
  auto line = ssh_child_command(machine, {}, "sh -c " + shell_single_quote(machine_ssh_copy_script(kVersion, name, build.size)));
  if (!line) co_return line.error().message;
  SshRunOptions options{std::nullopt, true, limit};
  options.input_file = build.path;
  SshRunOutcome run = co_await run_ssh_program(std::move(*line), std::move(options));
  if (run.start_error) co_return "ssh could not start: " + *run.start_error;
  if (run.timed_out) co_return std::string("ssh took too long");
  if (run.exit_code == 0 && run.out.find("__VQ_COPY__ok") != std::string::npos) co_return std::nullopt;
  if (run.exit_code == 0) co_return fmt::format("not all of its {} bytes arrived", build.size);
  std::string message = last_ssh_line(run.err_tail);
  co_return message.empty() ? exited_words("ssh", run) : message;
}

}  // namespace

Task<std::optional<std::string>> copy_host_build(const Machine& machine, const HostBuild& build,
                                                 std::chrono::milliseconds limit, std::string_view name) {
  auto line = scp_child_command(machine, build.path.string(), machine_host_dir(kVersion) + "/" + std::string(name) + ".gz.tmp");
  if (!line) co_return line.error().message;
  SshRunOptions options{std::nullopt, false, limit};
  SshRunOutcome run = co_await run_ssh_program(std::move(*line), std::move(options));
  if (run.start_error) co_return "scp could not start: " + *run.start_error;
  if (run.timed_out) co_return std::string("scp took too long");
  if (run.exit_code == 0) co_return std::nullopt;
  // scp speaks SFTP, which many hardened servers leave out: the copy then
  // goes through the ssh connection every other step uses.
  if (co_await sftp_refused(machine)) {
    auto failed = co_await copy_through_ssh(machine, build, limit, name);
    if (!failed) co_return std::nullopt;
    const std::string why = without_full_stops(trim_unicode(*failed));
    co_return fmt::format("Pelorcast couldn't be copied there: its ssh server has no SFTP subsystem for scp, and the "
                          "copy through ssh failed too ({}).",
                          why);
  }
  std::string message = last_ssh_line(run.err_tail);
  co_return message.empty() ? exited_words("scp", run) : message;
}

namespace {

// The helper program on the machine: kept when it has this build of it,
// else the one there removed and this one copied, unpacked and checked. A
// failure leaves the machine without it (its runs then call ax-host
// itself, only slower) and is logged with PELORCAST_DEBUG alone.
Task<void> put_machine_helper(const Machine& machine, const HostBuild& build) {
  const std::string target = machine.target.value_or("");
  const std::string dir = machine_host_dir(kVersion);
  const std::string name(kHelperProgramName);
  auto check = co_await run_ssh_command(
      machine, fmt::format(R"~(test -x "$HOME/{0}/{1}" && cat "$HOME/{0}/{1}.sha256" 2>/dev/null; true)~", dir, name),
      std::nullopt, kShortStepMs);
  if (check && trim_unicode(*check) == build.sha256) co_return;
  auto made = co_await run_ssh_command(
      machine, fmt::format(R"~({2} && rm -f "$HOME/{0}/{1}" "$HOME/{0}/{1}.sha256")~", dir, name, private_folder_script(kVersion)),
      std::nullopt, kShortStepMs);
  std::optional<std::string> failure;
  if (!made) failure = made.error().message;
  if (!failure) failure = co_await copy_host_build(machine, build, kCopyLimit, name);
  if (!failure) {
    auto put = co_await run_ssh_command(machine, put_script(kVersion, name, build.sha256), std::nullopt, kPutMs);
    if (!put) failure = put.error().message;
    else if (put->find("__VQ_PUT__ok") == std::string::npos) failure = std::string(trim_unicode(*put));
  }
  if (failure) debug_line("the helper program was not put there: ", target, *failure);
}

}  // namespace

Task<PrepareOutcome> prepare_machine_host(Machine machine, PrepareProgress progress) {
  const std::string version = kVersion;
  const std::string target = machine.target.value_or("");
  auto say = [&progress](std::string_view text) {
    if (progress) progress(text);
  };

  // 1 and 2: the system and the home folder.
  say("Looking at the machine\u2026");
  auto looked = co_await run_ssh_command(machine, R"~(uname -sm; printf "%s\n" "$HOME")~", std::nullopt, kShortStepMs);
  if (!looked) co_return failed(looked.error().message);
  std::string_view seen = trim_unicode(*looked);
  std::size_t lf = seen.find('\n');
  std::string system_line(trim_unicode(seen.substr(0, lf)));
  std::string home(lf == std::string_view::npos ? std::string_view() : trim_unicode(seen.substr(lf + 1)));
  auto system = parse_machine_system(system_line);
  if (!system)
    co_return failed(fmt::format("Pelorcast runs on Linux and macOS (x64, arm64); this machine is {}.", system_line));

  // 3: the build, read, hashed and compressed away from the request threads.
  MachineSystem wanted = *system;
  auto job = [wanted]() -> Result<HostBuild> {
    try {
      return prepare_machine_blocking(wanted);
    } catch (const std::exception& e) {
      return fail("no_build", e.what());
    }
  };
  auto build = co_await run_blocking(std::move(job));
  if (!build) co_return failed(build.error().message);
  auto helper_job = [wanted, remote = build->from_remote_dir]() -> std::optional<HostBuild> {
    try {
      return prepare_helper_blocking(wanted, remote);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<HostBuild> helper = co_await run_blocking(std::move(helper_job));

  PreparedHost prepared;
  prepared.os = system->os;
  prepared.arch = system->arch;
  prepared.home = home;

  // 4: the machine may have this build already.
  const std::string dir = machine_host_dir(version);
  auto check = co_await run_ssh_command(
      machine, fmt::format(R"~(test -x "{}" && cat "$HOME/{}/ax-host.sha256" 2>/dev/null; true)~", bin_path(version), dir),
      std::nullopt, kShortStepMs);
  if (!check) co_return failed(check.error().message);
  if (trim_unicode(*check) != build->sha256) {
    // 5 to 7: copy, unpack and check.
    say(fmt::format("Copying Pelorcast {} ({}-{})\u2026", version, system->os, system->arch));
    auto made = co_await run_ssh_command(machine, private_folder_script(version), std::nullopt, kShortStepMs);
    if (!made) co_return failed(made.error().message);
    if (auto copy_failed = co_await copy_host_build(machine, *build, kCopyLimit)) co_return failed(std::move(*copy_failed));
    auto put = co_await run_ssh_command(machine, put_script(version, "ax-host", build->sha256), std::nullopt, kPutMs);
    if (!put) co_return failed(put.error().message);
    if (put->find("__VQ_PUT__ok") == std::string::npos) {
      std::vector<std::string> details;
      if (auto said = trim_unicode(*put); !said.empty()) details.emplace_back(said);
      co_return failed("The ax-host copied to the machine is damaged (its SHA-256 doesn't match): try again.",
                       std::move(details));
    }
    prepared.copied = build->size;
    // 8: a host of this version still runs the program just replaced.
    (void)co_await run_ssh_command(machine, stop_replaced_host_script(version), std::nullopt, kShortStepMs);
  }

  // 4 to 7 again for the helper program, before the host starts: its runs
  // name the helper when it is beside it.
  if (helper) co_await put_machine_helper(machine, *helper);

  // 9 to 11: start.
  say("Starting Pelorcast on the machine\u2026");
  auto started = co_await run_ssh_command(machine, "sh -c " + shell_single_quote(machine_start_script(version)),
                                          std::nullopt, kStartMs);
  if (!started) co_return failed(started.error().message);
  debug_line("start script said:\n", target, *started);
  StartOutput start = read_start_output(*started);
  std::optional<std::string> warning;
  if (start.mode && *start.mode != "service") warning = service_start_warning(start.status);

  // 12 and 13: wait for runtime.json and host.json.
  std::string gone;
  if (start.mode == "background" && start.pid) gone = fmt::format("kill -0 {} 2>/dev/null || echo __VQ_GONE__; ", *start.pid);
  std::string debug;
  if (read_env_nonempty("PELORCAST_DEBUG"))
    debug = R"~(tail -n 4 "$HOME/.ambrodyn/pelorcast/logs/host.log" | sed 's/t=[^ ]*/t=…/'; )~";
  const std::string wait = wait_script(gone, debug);
  const std::string needle = version_needle(version);
  std::optional<HostFiles> up;
  for (int attempt = 1; attempt <= kWaitAttempts; ++attempt) {
    auto seen_now = co_await run_ssh_command(machine, wait, std::nullopt, kWaitStepMs);
    std::string out = seen_now ? *seen_now : std::string();
    HostFiles files = read_host_files(out);
    if (files.port && files.token && out.find(needle) != std::string::npos) {
      up = std::move(files);
      break;
    }
    if (out.find("__VQ_GONE__") != std::string::npos) {
      debug_line("the background host is gone: ", target, out);
      break;
    }
    if (attempt < kWaitAttempts) co_await sleep_for(kWaitPause);
  }

  if (up) {
    // 14: tidy, then the answer.
    (void)co_await run_ssh_command(machine, "sh -c " + shell_single_quote(machine_tidy_script(version)), std::nullopt,
                                   kShortStepMs);
    prepared.port = *up->port;
    prepared.token = std::move(*up->token);
    prepared.start = start.mode.value_or("background");
    prepared.warning = std::move(warning);
    co_return prepared;
  }

  // 15: what the machine's log says.
  std::vector<std::string> log = co_await machine_log_lines(machine);
  std::optional<std::string> start_warning = service_start_warning(start.status);
  std::vector<std::string> details = start.status ? start.status->lines : std::vector<std::string>();
  for (const auto& l : log) details.push_back("host.log: " + l);
  std::string message;
  if (log.empty()) message = start_warning.value_or("Pelorcast didn't start on the machine, and printed nothing.");
  else message = start_warning.value_or("Pelorcast didn't start on the machine: " + last_error_line(log).value_or(""));
  co_return failed(std::move(message), std::move(details));
}

}  // namespace ax
