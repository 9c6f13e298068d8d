/*
 * Installs the login service on systemd in two phases: checks that change nothing on disk, then a
 * write and restart that the host itself has to confirm. Missing user manager, lingering that
 * stays off and a plan that can't be rendered each end the run before the unit or the secrets file
 * is touched. Unit text, secrets file, unit properties and the answering host are then compared to
 * tell whether there is anything to do. If there is, secrets go first, then the unit,
 * daemon-reload, enable and restart, and polling lasts until the unit's main process answers on
 * its port. Exits go through one report step.
 */
#include "service/service_install.hpp"

#include <fmt/format.h>

#include "common/command.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/version.hpp"

namespace ax {

namespace {


// Despite the name this also builds the findings for a running service, with no problem given.
// Pid, running, changed and lines keep their defaults, so callers set those that apply.
ServiceFindings stopped(std::string detail, std::optional<std::string> problem, bool installed) {
  ServiceFindings f;
  f.detail = std::move(detail);
  f.problem = std::move(problem);
  f.installed = installed;
  return f;
}

// Writes or removes the file of secret variables so that it matches the
// plan. Returns whether its content changed, or the write error.
Result<bool> sync_env_file(const ServicePlan& plan) {
  std::filesystem::path path = service_env_file_path(plan);
  std::string text = render_service_env_file(plan);
  auto old = read_file(path);
  // Empty text means the plan holds no secret pair, so a file left from an earlier install is
  // removed and its old key doesn't linger.
  if (text.empty()) {
    if (!old) return false;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return true;
  }
  if (old && *old == text) return false;
  if (auto st = write_file_atomically(path, text); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace

// Looks at the link itself, so a dangling symlink counts as present. A lookup error counts as
// absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

// Nullopt covers both a failed read and text that isn't valid UTF-8. The install then treats the
// old definition as different and writes it anew.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_limited(path, 16 << 20);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Nullopt means unknown: loginctl failed or printed something other than yes or no.
Task<std::optional<std::string>> linger_state() {
  auto out = co_await run_service_command("loginctl", arg_list("show-user", current_user_name(), "-p", "Linger", "--value"), 10000);
  std::string word(trim_unicode(out.output));
  if (out.status == 0 && (word == "yes" || word == "no")) co_return word;
  co_return std::nullopt;
}

Task<RunningHost> probe_running_host() {
  RunningHost h;
  h.runtime = read_runtime_info();
  // The port is asked only when the recorded version is this program's, so a host of another
  // version counts as not answering without a network wait.
  if (h.runtime && h.runtime->version == kVersion) h.answers = co_await ask_host_version(h.runtime->port, 2500) == kVersion;
  co_return h;
}

Task<ServiceReport> install_service(ServicePlan plan, std::uint64_t wait_limit_ms) {
  const std::filesystem::path definition = service_definition_path();
  const std::string def_text = decode_utf8_lossy(definition.string());
  (void)make_private_dirs(std::filesystem::path(plan.log_file).parent_path());
  // The captured path lives in the coroutine's frame, so the reference holds across every
  // co_await.
  auto finish = [&](ServiceFindings f) { return finish_service_report(std::move(f), definition); };

  if (auto reason = co_await probe_systemd_user()) {
    ServiceFindings f = stopped("no systemd --user", fmt::format("There is no systemd --user here ({}).", *reason),
                                path_exists(definition));
    f.lines = {*reason};
    f.noManager = true;
    co_return co_await finish(std::move(f));
  }

  // Only a definite "no" is acted on; an unknown state lets the install go on.
  if (co_await linger_state() == "no") {
    auto sw = co_await run_service_command("loginctl", arg_list("enable-linger"), 15000);
    // The state is read again because exit status 0 doesn't prove the switch took. Here unknown
    // counts as failure too.
    if (co_await linger_state() != "yes") {
      std::string first = first_text_line(sw.output);
      std::string why = sw.status == 0 ? "didn't turn it on" : "was refused" + (first.empty() ? "" : " (" + first + ")");
      ServiceFindings f = stopped(
          "lingering off",
          "systemd --user would stop it when you log out: lingering is off for you, and `loginctl enable-linger` " + why + ".",
          path_exists(definition));
      if (!first.empty()) f.lines = {first};
      co_return co_await finish(std::move(f));
    }
  }

  // Rendered before any write, so a path the unit can't hold leaves the old definition and the
  // running service as they were.
  auto text = render_systemd_unit(plan);
  if (!text) co_return co_await finish(stopped("not written", text.error().message, path_exists(definition)));

  auto old = read_text_file(definition);
  PropertyMap props = co_await systemd_unit_properties();
  auto main = systemd_main_pid(props);
  RunningHost host = co_await probe_running_host();
  std::string env_now = render_service_env_file(plan);
  auto env_old = read_file(service_env_file_path(plan));
  // Without secrets, the state matches only if there is no file; with them, the bytes must be
  // equal.
  bool env_same = env_now.empty() ? !env_old : (env_old && *env_old == env_now);
  bool same = old && *old == *text && env_same;

  // The pid comparison shows that the host that answers is the unit's own process and not one
  // started by hand. Nothing is written or restarted.
  if (same && property(props, "LoadState") == "loaded" && property(props, "ActiveState") == "active" && host.answers && main &&
      host.runtime && *main == host.runtime->pid) {
    ServiceFindings f = stopped("active", std::nullopt, true);
    f.pid = main;
    f.running = true;
    co_return co_await finish(std::move(f));
  }
  // A host of this version answers while the unit isn't active, so the unit's trouble is reported
  // and no restart is tried.
  if (same && host.answers && property(props, "ActiveState") != "active") {
    ServiceDiagnosis d = co_await systemd_failure_details(std::nullopt, definition, plan.log_file);
    ServiceFindings f = stopped(systemd_state_text(props), d.summary ? d.summary : "The service is not running.", true);
    f.lines = std::move(d.lines);
    co_return co_await finish(std::move(f));
  }

  // Taken before the first write, so the diagnosis can be tied to this attempt.
  const std::uint64_t start = static_cast<std::uint64_t>(now_ms());
  // Secrets first, so the unit never starts without the values it names.
  if (auto env = sync_env_file(plan); !env)
    co_return co_await finish(stopped("not written", env.error().message, path_exists(definition)));
  if (auto st = write_service_definition(definition, *text, 0600); !st) {
    std::string reason = st.error().message;
    // Keeps what follows the first ": ", since the message below names the path itself: "open:
    // denied" becomes "denied".
    auto colon = reason.find(": ");
    if (colon != std::string::npos) reason = reason.substr(colon + 2);
    co_return co_await finish(
        stopped("not written", "Couldn't write " + def_text + ": " + reason, path_exists(definition)));
  }

  // The reload must come first, or systemd would go on using the unit it had loaded before the
  // write.
  for (std::vector<std::string> args : {std::vector<std::string>{"--user", "daemon-reload"},
                                        std::vector<std::string>{"--user", "enable", std::string(kSystemdUnitName)}}) {
    auto out = co_await run_service_command("systemctl", args, 30000);
    if (out.status == 0) continue;
    ServiceDiagnosis d = co_await systemd_failure_details(start, definition, plan.log_file);
    std::string first = first_text_line(out.output);
    std::string own = args[1] + (args.size() > 2 ? " " + args[2] : "");
    ServiceFindings f = stopped("not started", d.summary ? *d.summary : "systemctl --user " + own + ": " + first, true);
    f.lines = std::move(d.lines);
    if (!first.empty()) f.lines.push_back(first);
    f.changed = true;
    co_return co_await finish(std::move(f));
  }

  (void)co_await run_service_command("systemctl", arg_list("--user", "restart", kSystemdUnitName), 30000);
  // The clock starts after the restart command returns, so a slow restart doesn't use up the wait.
  // That command's own result is ignored; the polling decides.
  const std::uint64_t deadline = static_cast<std::uint64_t>(now_ms()) + wait_limit_ms;
  for (;;) {
    props = co_await systemd_unit_properties();
    auto load = property(props, "LoadState");
    // A missing or empty LoadState is no verdict yet; only another definite value ends the wait.
    if (load && !load->empty() && *load != "loaded") break;
    auto active = property(props, "ActiveState");
    main = systemd_main_pid(props);
    if (active == "active" && main) {
      auto runtime = read_runtime_info();
      // A runtime file left by an earlier host fails the pid test, so its port is never asked.
      if (runtime && runtime->pid == *main && runtime->version == kVersion &&
          co_await ask_host_version(runtime->port, 2500) == kVersion) {
        ServiceFindings f = stopped("active", std::nullopt, true);
        f.pid = main;
        f.running = true;
        f.changed = true;
        co_return co_await finish(std::move(f));
      }
    }
    // In auto-restart the process has already ended and systemd is waiting to retry, so more
    // polling would only delay the diagnosis.
    if (active == "failed" || property(props, "SubState") == "auto-restart") break;
    // Tested after the probe, so even a limit of 0 gets one full check.
    if (static_cast<std::uint64_t>(now_ms()) > deadline) break;
    co_await sleep_ms(250);
  }

  ServiceDiagnosis d = co_await systemd_failure_details(start, definition, plan.log_file);
  bool running = property(props, "ActiveState") == "active";
  std::string problem = d.summary ? *d.summary
                        : running ? "It runs (pid " + property(props, "MainPID").value_or("") +
                                        ") but Pelorcast doesn't answer on its port."
                                  : "It did not start.";
  ServiceFindings f = stopped(systemd_state_text(props), problem, true);
  f.pid = systemd_main_pid(props);
  f.lines = std::move(d.lines);
  f.running = running;
  f.changed = true;
  co_return co_await finish(std::move(f));
}

}  // namespace ax
