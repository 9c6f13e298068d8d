/*
 * Builds the login service's status from two sources: what the service manager says of the unit,
 * and what the host says of itself in the data folder's files and over HTTP. service_status
 * gathers the first into ServiceFindings, asking whether systemd --user answers before it asks
 * about the unit, and fetches a diagnosis when the service is installed but not running.
 * finish_service_report adds the second and merges both into a ServiceReport, which is then
 * printed as JSON or as text. A command that could not run reads as status 1 and an unusable file
 * as nullopt, so the report simply holds less.
 */
#include "service/service_status.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/command.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "service/data_dir.hpp"
#include "service/host_log.hpp"
#include "service/service_plan.hpp"

namespace ax {

namespace {

struct Patterns {
  RE2 property{R"(^([A-Za-z]+)=(.*)$)"};
  RE2 launchd_running{R"(\bstate = running\b)"};
  RE2 launchd_pid{R"(\bpid = (\d+))"};
  RE2 task_running{R"((?i)Status:\s+Running)"};
};

// Compiled on the first call and kept for the life of the process: the object is not deleted, so
// code that runs during exit can still match with it.
const Patterns& pat() {
  static const Patterns* p = new Patterns;
  return *p;
}

// Takes one optional sign and then digits alone: "-12" gives -12, while "", "+" and "12a" give
// nullopt.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the loop needs no overflow
  // check. A longer text is refused even when it is all leading zeros.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}


}  // namespace

// Folds the ways a command can end into one status, so callers need only compare it with 0. A run
// that failed to start, timed out or has a negative code becomes 1, which looks the same as a
// program that exited with 1; `missing` tells the one case apart that callers word differently.
Task<CommandOutcome> run_service_command(std::string program, std::vector<std::string> args, std::uint64_t limit_ms) {
  CommandOptions opts;
  opts.time_limit = std::chrono::milliseconds(limit_ms);
  CommandOutput out = co_await run_command(std::move(program), std::move(args), opts);
  CommandOutcome outcome;
  outcome.output = out.stdout + out.stderr;
  outcome.status = (!out.error && !out.timed_out && out.code >= 0) ? out.code : 1;
  if (out.error) {
    const std::string& e = *out.error;
    // The error is known only as text, so a missing program is recognised by the wordings listed
    // here.
    outcome.missing = e.find("No such file") != std::string::npos || e.find("not found") != std::string::npos ||
                      e.find("cannot find") != std::string::npos;
  }
  co_return outcome;
}

// Suspends the coroutine on a timer of its own executor; the thread stays free for other work
// meanwhile.
Task<void> sleep_ms(std::uint64_t ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Gives the host's own record of itself, but only while the process it names can be signalled. A
// file left behind by a host that has ended therefore reads as nullopt, as does one without a
// usable pid or port; url and version may be absent.
std::optional<RuntimeInfo> read_runtime_info() {
  auto text = read_file_limited(resolve_data_dir() / "runtime.json", 1 << 20);
  if (!text) return std::nullopt;
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* pid = json_member(*j, "pid");
  auto pid_v = pid ? json_i64(*pid) : std::nullopt;
  // The range check comes before the cast and the kill: zero and negative pids address groups of
  // processes, and a value above INT32_MAX would not survive the cast to pid_t.
  if (!pid_v || *pid_v <= 0 || *pid_v > INT32_MAX) return std::nullopt;
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled. A
  // process of another user fails this test too.
  if (::kill(static_cast<pid_t>(*pid_v), 0) != 0) return std::nullopt;
  const Json* port = json_member(*j, "port");
  auto port_v = port ? json_u64(*port) : std::nullopt;
  if (!port_v) return std::nullopt;
  RuntimeInfo info;
  info.pid = *pid_v;
  info.port = static_cast<std::uint16_t>(*port_v & 0xFFFF);
  if (const Json* u = json_member(*j, "url"); u && u->is_string()) info.url = u->get<std::string>();
  if (const Json* v = json_member(*j, "version"); v && v->is_string()) info.version = v->get<std::string>();
  return info;
}

// Each failure on the way, from an unreadable host.json to a status outside 200-299 or a body
// without a version string, gives the same nullopt; the caller learns only that no usable version
// came back.
Task<std::optional<std::string>> ask_host_version(std::uint16_t port, std::uint64_t limit_ms) {
  auto text = read_file_limited(resolve_data_dir() / "host.json", 1 << 20);
  if (!text) co_return std::nullopt;
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) co_return std::nullopt;
  const Json* token = json_member(*j, "token");
  if (token == nullptr || !token->is_string()) co_return std::nullopt;
  // The token goes only to a listener of this user: another user's program
  // on a port named in a stale runtime.json must not receive it.
  auto owner = listener_uid(port);
  if (!owner || *owner != ::getuid()) co_return std::nullopt;
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/host", port);
  req.headers.emplace_back("Authorization", "Bearer " + token->get<std::string>());
  req.timeout = std::chrono::milliseconds(limit_ms);
  auto client = build_http_client();
  auto res = co_await client->fetch(std::move(req));
  if (!res || res->status < 200 || res->status > 299) co_return std::nullopt;
  auto body = parse_lenient(res->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  const Json* version = json_member(*body, "version");
  if (version == nullptr || !version->is_string()) co_return std::nullopt;
  co_return version->get<std::string>();
}

// The result is a reason for failure, so nullopt is the good case: systemd --user answered.
Task<std::optional<std::string>> probe_systemd_user() {
  auto out = co_await run_service_command("systemctl", arg_list("--user", "show-environment"), 10000);
  if (out.status == 0) co_return std::nullopt;
  if (out.missing) co_return std::string("systemctl is not installed");
  std::string first = first_text_line(out.output);
  co_return first.empty() ? std::string("systemd --user does not answer") : first;
}

// A key is letters only, so a line splits at its first equals sign: "LoadError=a=b" gives
// LoadError with the value "a=b". Lines of another shape are skipped, and a repeated key keeps its
// last value.
PropertyMap parse_property_lines(std::string_view text) {
  PropertyMap props;
  for (std::string_view line : split_lines(text)) {
    std::string key, value;
    if (RE2::FullMatch(line, pat().property, &key, &value)) props[key] = std::string(trim_unicode(value));
  }
  return props;
}

// An empty map means that the query failed. systemctl show also succeeds for a unit it does not
// know and then reports that in LoadState, so a filled map is no proof that the unit is installed.
Task<PropertyMap> systemd_unit_properties() {
  std::vector<std::string> args = {"--user", "show", std::string(kSystemdUnitName)};
  for (const char* p : {"LoadState", "LoadError", "ActiveState", "SubState", "Result", "MainPID", "ExecMainStatus", "NRestarts"}) {
    args.push_back("-p");
    args.push_back(p);
  }
  auto out = co_await run_service_command("systemctl", std::move(args), 10000);
  if (out.status != 0) co_return PropertyMap{};
  co_return parse_property_lines(out.output);
}

std::optional<std::int64_t> systemd_main_pid(const PropertyMap& props) {
  auto v = property(props, "MainPID");
  if (!v) return std::nullopt;
  auto n = parse_i64(*v);
  // systemd writes MainPID=0 for a unit without a main process.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Joins the states that are present, such as "active / running"; with one of them missing or
// empty, the other stands alone without the slash.
std::string systemd_state_text(const PropertyMap& props) {
  std::string out;
  for (const char* key : {"ActiveState", "SubState"}) {
    auto v = property(props, key);
    if (!v || v->empty()) continue;
    if (!out.empty()) out += " / ";
    out += *v;
  }
  return out;
}

bool launchd_is_running(const CommandOutcome& o) {
  return o.status == 0 && RE2::PartialMatch(o.output, pat().launchd_running);
}

// Unlike launchd_is_running this does not look at the exit status; the pid is taken from whatever
// output there is.
std::optional<std::int64_t> launchd_pid(const CommandOutcome& o) {
  std::string digits;
  if (!RE2::PartialMatch(o.output, pat().launchd_pid, &digits)) return std::nullopt;
  auto n = parse_i64(digits);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

bool task_is_running(const CommandOutcome& o) { return o.status == 0 && RE2::PartialMatch(o.output, pat().task_running); }

std::filesystem::path host_log_path() { return resolve_data_dir() / "logs" / "host.log"; }

Task<ServiceReport> service_status() {
  auto definition = service_definition_path();
  std::error_code ec;
  // With the error code passed in, a path that can't be examined reads as "does not exist" instead
  // of throwing.
  bool exists = std::filesystem::exists(definition, ec);
  ServiceFindings f;
  if (auto reason = co_await probe_systemd_user()) {
    f.detail = "no systemd --user";
    f.lines = {*reason};
    // A missing manager is a problem only when a definition exists that it should run. Otherwise
    // the reason stays in `lines`, which the JSON form shows and the text form leaves out.
    if (exists) f.problem = fmt::format("There is no systemd --user here ({}).", *reason);
    f.installed = exists;
    f.noManager = true;
    co_return co_await finish_service_report(std::move(f), definition);
  }
  PropertyMap props = co_await systemd_unit_properties();
  // Without an answer about the unit, the definition file alone decides `installed`, and `running`
  // stays false.
  if (props.empty()) {
    f.installed = exists;
  } else if (exists) {
    f.installed = true;
    f.running = property(props, "ActiveState") == "active";
  } else {
    // No file at the expected path, yet systemd may have loaded a unit of this name from another
    // place; that counts as installed.
    f.installed = property(props, "LoadState") == "loaded";
    f.running = property(props, "ActiveState") == "active";
  }
  if (f.installed && !f.running) {
    ServiceDiagnosis d = co_await systemd_failure_details(std::nullopt, definition, host_log_path());
    f.lines = std::move(d.lines);
    f.problem = std::move(d.summary);
  }
  f.pid = systemd_main_pid(props);
  f.detail = systemd_state_text(props);
  co_return co_await finish_service_report(std::move(f), definition);
}

// Joins the manager's findings with the host's record. The host is asked whenever a record exists,
// even if the service is not running, so `version` can be filled while `answering` is false.
Task<ServiceReport> finish_service_report(ServiceFindings f, const std::filesystem::path& definition) {
  auto runtime = read_runtime_info();
  std::optional<std::string> answered;
  bool pid_matches = false;
  if (runtime) {
    answered = co_await ask_host_version(runtime->port, 2500);
    // Guards against a host started by hand: if the unit's pid is 500 and the record says 700, the
    // answer came from another process. Without a pid from the manager there is nothing to
    // compare, and the record is accepted.
    pid_matches = !f.pid || *f.pid == runtime->pid;
  }
  ServiceReport r;
  r.pid = f.pid ? f.pid : (f.running && runtime ? std::optional<std::int64_t>(runtime->pid) : std::nullopt);
  if (runtime && f.running) r.url = fmt::format("http://127.0.0.1:{}/", runtime->port);
  // Must stay ahead of the move of `answered` into the report below. An unanswered request
  // compares unequal to kVersion, and so does a host of another version.
  r.answering = f.running && pid_matches && answered == kVersion;
  r.platform = "linux";
  r.definition = decode_utf8_lossy(definition.string());
  r.detail = std::move(f.detail);
  r.problem = std::move(f.problem);
  r.installed = f.installed;
  r.running = f.running;
  r.noManager = f.noManager;
  r.changed = f.changed;
  r.version = std::move(answered);
  // The lines can quote command output or the log, so tokens are blanked here, before either
  // output form sees them.
  for (const auto& l : f.lines) r.lines.push_back(redact_tokens_in_text(l));
  co_return r;
}

// Both forms end in a newline. In JSON an absent value is written as null, so the set of members
// stays the same for every report.
std::string format_service_report(bool json, const ServiceReport& r) {
  if (json) {
    Json j = Json::object();
    j["platform"] = r.platform;
    j["installed"] = r.installed;
    j["running"] = r.running;
    j["pid"] = json_or_null(r.pid);
    j["definition"] = r.definition;
    j["url"] = json_or_null(r.url);
    j["detail"] = r.detail;
    j["version"] = json_or_null(r.version);
    j["answering"] = r.answering;
    j["problem"] = json_or_null(r.problem);
    j["lines"] = r.lines;
    j["noManager"] = r.noManager;
    j["changed"] = r.changed;
    return dump_compact(j) + "\n";
  }
  std::string out;
  out += r.installed ? fmt::format("installed: yes  ({})\n", r.definition) : "installed: no\n";
  std::string running = r.running ? (r.pid ? fmt::format("yes, pid {}", *r.pid) : "yes") : "no";
  out += "running:   " + running + (r.detail.empty() ? "" : "  [" + r.detail + "]") + "\n";
  if (r.url) out += "url:       " + *r.url + (r.answering ? "" : "  (not answering)") + "\n";
  if (r.problem) {
    out += "problem:   " + *r.problem + "\n";
    for (const auto& l : r.lines) out += "  " + l + "\n";
  }
  return out;
}

void print_service_report(bool json, const ServiceReport& report) {
  std::string text = format_service_report(json, report);
  // Drops the one trailing newline, so that write_stdout_line gets the bare text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  write_stdout_line(text);
}

}  // namespace ax
