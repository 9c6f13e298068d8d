/*
 * Turns what systemd, launchd or Task Scheduler says about the service into a diagnosis: a summary
 * of why it is not running, and the lines that support it. The three diagnose functions work on
 * text already collected; for systemd, systemd_failure_details runs the commands and passes their
 * output on. Each goes from the most specific explanation to the most general and adds the host's
 * own log where a failure is explained. A service found loaded and running gets no summary, and
 * therefore no host-log lines.
 */
#include "service/service_diagnosis.hpp"

#include <set>

#include "common/command.hpp"

#include <re2/re2.h>

#include "common/text.hpp"
#include "service/host_log.hpp"
#include "service/service_plan.hpp"
#include "service/service_status.hpp"

namespace ax {

namespace {

struct Patterns {
  // Matches "TypeError: x" and "Error [CODE]: x", also after a space or an opening parenthesis,
  // but not a lowercase "error:".
  RE2 error_line{R"((^|[\s(])([A-Z]\w*)?Error\b( \[\w+\])?:)"};
  RE2 complaint{R"(\.(service|conf):\d+: )"};
  RE2 refusal{R"(Refusing\.?$)"};
  // Reduces "/home/u/units/a.service:12: text" to "a.service:12: text". The folder part may hold
  // no spaces; with one, the line stays whole.
  RE2 folder_prefix{R"(^\S*/([^/\s]+:\d+: ))"};
  RE2 failure{
      R"(Main process exited|Failed at step|Failed to (set up|spawn|execute|determine)|Start request repeated too quickly|Failed with result|Changing to the requested working directory failed)"};
  RE2 quoted{R"re("([^"]+)")re"};
  // Matched against trimmed lines, so how deeply the output indents a key does not matter.
  RE2 launchd_keys{
      R"(^(state|last exit code|last terminating signal|job state|runs|pid|program|immediate reason) = )"};
  RE2 task_running{R"((?i)^running$)"};
  // Both accepted results are listed in decimal and in hex: 0x41303 is 267011.
  RE2 task_ok{R"((?i)^(0|267011|0x0|0x41303)$)"};
};

const Patterns& pat() {
  static const Patterns* p = new Patterns;
  return *p;
}


std::string without_trailing_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::vector<std::string> redacted(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(redact_tokens_in_text(l));
  return out;
}

// Searches from the end, so the latest of several matching lines is the one reported.
std::optional<std::string> last_matching(const std::vector<std::string>& lines, const RE2& re) {
  for (std::size_t i = lines.size(); i-- > 0;)
    if (RE2::PartialMatch(lines[i], re)) return lines[i];
  return std::nullopt;
}

// The launchd / Task Scheduler shape: summary with the log suffix, lines
// followed by the host-log lines.
void add_log(ServiceDiagnosis& d, std::string message, const std::vector<std::string>& log) {
  if (log.empty()) {
    d.summary = std::move(message);
    return;
  }
  // The log is not empty here, so last_error_line has an answer. "It exited (last exit code = 1)."
  // loses its dot and continues with " — its log: " and that line.
  d.summary = without_trailing_dot(std::move(message)) + " \u2014 its log: " + last_error_line(log).value_or("");
  for (const auto& l : log) d.lines.push_back("host.log: " + l);
}

// For a service its manager does not know. The first line of the manager's output becomes the
// reason in parentheses and is left out when there is none; the log goes into the lines but not
// into the summary.
ServiceDiagnosis not_known(std::string_view output, const std::vector<std::string>& log, std::string_view what) {
  ServiceDiagnosis d;
  std::string first = redact_tokens_in_text(first_text_line(output));
  if (!first.empty()) d.lines.push_back(first);
  for (const auto& l : log) d.lines.push_back("host.log: " + l);
  d.summary = std::string(what) + (first.empty() ? "" : " (" + first + ")") + ".";
  return d;
}

// `pattern` needs one capture group, whose first match is returned trimmed. It is compiled at each
// call because the key is part of it.
std::optional<std::string> field(std::string_view text, const std::string& pattern) {
  RE2 re(pattern);
  if (!re.ok()) return std::nullopt;
  std::string value;
  if (!RE2::PartialMatch(text, re, &value)) return std::nullopt;
  return std::string(trim_unicode(value));
}

}  // namespace

std::optional<std::string> last_error_line(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  if (auto l = last_matching(lines, pat().error_line)) return l;
  // Without a recognisable error the last line has to do, so only an empty list gives none.
  return lines.back();
}

std::string first_text_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_unicode(line);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::optional<std::string> launchctl_field(std::string_view text, std::string_view key) {
  // The key must be the first thing on its line after the indentation, so "state" does not pick up
  // "job state = ...". Where several blocks repeat a key, the first one counts.
  return field(text, "(?m)^\\s*" + RE2::QuoteMeta(key) + " = (.+)$");
}

std::optional<std::string> task_field(std::string_view text, std::string_view label) {
  return field(text, "(?im)^" + RE2::QuoteMeta(label) + ":\\s+([^\\r\\n]+)");
}

// Needs no system calls of its own: empty `props` means that systemd told nothing and is treated
// like a unit that is not loaded. The summary is chosen first, because whether it is set decides
// if the host-log lines are added at the end.
ServiceDiagnosis diagnose_systemd(const PropertyMap& props, std::string_view unit_check, std::string_view journal,
                                  const std::vector<std::string>& host_log_lines) {
  std::vector<std::string> a = journal_lines(unit_check), b = journal_lines(journal);
  std::vector<std::string> log = redacted(host_log_lines);
  ServiceDiagnosis d;
  bool loaded = !props.empty() && property(props, "LoadState") == "loaded";
  if (loaded) {
    if (property(props, "ActiveState") != "active") {
      std::string summary;
      // The manager's own sentence about the failure comes first, then the Result property, then
      // the bare state.
      if (auto phrase = last_matching(b, pat().failure)) {
        summary = *phrase;
      } else if (auto result = property(props, "Result"); result && !result->empty() && *result != "success") {
        auto status = property(props, "ExecMainStatus");
        // Result "exit-code" with ExecMainStatus "1" reads "It ended: exit-code (exit status 1).";
        // a status of 0 is left out.
        summary = "It ended: " + *result + (status && !status->empty() && *status != "0" ? " (exit status " + *status + ")" : "") + ".";
      } else {
        std::string state = systemd_state_text(props);
        summary = "It is " + (state.empty() ? std::string("not running") : state) + ".";
      }
      if (!log.empty()) summary = without_trailing_dot(summary) + " \u2014 its log: " + last_error_line(log).value_or("");
      d.summary = summary;
    }
  } else {
    // A complaint that names a file and line outranks a refusal, which only says that the unit was
    // turned down. For the complaint the unit check is searched before the journal, for the
    // refusal the other way round.
    auto complaint = last_matching(a, pat().complaint);
    if (!complaint) complaint = last_matching(b, pat().complaint);
    auto refusal = last_matching(b, pat().refusal);
    if (!refusal) refusal = last_matching(a, pat().refusal);
    if (complaint) {
      std::string s = *complaint;
      RE2::Replace(&s, pat().folder_prefix, "\\1");
      d.summary = s;
    } else if (refusal) {
      d.summary = *refusal;
    } else if (auto ls = property(props, "LoadState"); !props.empty() && ls && !ls->empty()) {
      std::string quoted;
      // Only the text between the first pair of quotes in LoadError is shown; without one, the
      // sentence names the load state.
      if (RE2::PartialMatch(property(props, "LoadError").value_or(""), pat().quoted, &quoted))
        d.summary = quoted;
      else
        d.summary = "The unit is " + *ls + ".";
    } else if (!a.empty()) {
      // The last resort. If the unit check said nothing either, the summary stays unset.
      d.summary = a.back();
    }
  }
  std::set<std::string> seen;
  std::vector<std::string> manager;
  // The unit check's lines go before the journal's, and a repeated line keeps its first place. The
  // cut to 20 takes from the front: with 5 check lines and 18 journal lines, all different, the
  // first 3 check lines go.
  for (const auto* list : {&a, &b})
    for (const auto& l : *list)
      if (seen.insert(l).second) manager.push_back(l);
  if (manager.size() > 20) manager.erase(manager.begin(), manager.end() - 20);
  d.lines = std::move(manager);
  // Only a failure that is being explained carries the host-log lines.
  if (d.summary)
    for (const auto& l : log) d.lines.push_back("host.log: " + l);
  return d;
}

ServiceDiagnosis diagnose_launchd(bool not_loaded, std::string_view output, const std::vector<std::string>& host_log_lines) {
  std::vector<std::string> log = redacted(host_log_lines);
  if (not_loaded) return not_known(output, log, "launchd doesn't have it loaded");
  ServiceDiagnosis d;
  for (std::string_view raw : split_lines(output)) {
    std::string line(trim_unicode(raw));
    // The match is made on the line as it came, and masking is applied to what is kept.
    if (RE2::PartialMatch(line, pat().launchd_keys)) d.lines.push_back(redact_tokens_in_text(line));
  }
  auto state = launchctl_field(output, "state");
  if (state == "running") return d;
  auto last_exit = launchctl_field(output, "last exit code");
  auto signal = launchctl_field(output, "last terminating signal");
  std::string message;
  // A non-zero exit code outranks a signal. With exit code 0 and a signal "Terminated: 15" the
  // sentence is "It was stopped (Terminated: 15)."; with neither it falls back to the state.
  if (last_exit && *last_exit != "0" && *last_exit != "(never exited)")
    message = "It exited (last exit code = " + *last_exit + ").";
  else if (!signal)
    message = "It is " + state.value_or("not running") + ".";
  else
    message = "It was stopped (" + *signal + ").";
  add_log(d, std::move(message), log);
  return d;
}

ServiceDiagnosis diagnose_task(bool not_found, std::string_view output, const std::vector<std::string>& host_log_lines) {
  std::vector<std::string> log = redacted(host_log_lines);
  if (not_found) return not_known(output, log, "Task Scheduler doesn't have it");
  ServiceDiagnosis d;
  auto status = task_field(output, "Status");
  auto result = task_field(output, "Last Result");
  auto run_time = task_field(output, "Last Run Time");
  if (status) d.lines.push_back("Status: " + *status);
  if (result) d.lines.push_back("Last Result: " + *result);
  if (run_time) d.lines.push_back("Last Run Time: " + *run_time);
  if (status && RE2::PartialMatch(*status, pat().task_running)) return d;
  std::string message;
  // A result outside the accepted ones outranks the status: result 1 gives "The task ended (Last
  // Result: 1).", while result 0 with status "Ready" gives "The task is Ready."
  if (result && !RE2::PartialMatch(*result, pat().task_ok))
    message = "The task ended (Last Result: " + *result + ").";
  else
    message = "The task is " + status.value_or("not running") + ".";
  add_log(d, std::move(message), log);
  return d;
}

Task<ServiceDiagnosis> systemd_failure_details(std::optional<std::uint64_t> since_ms, const std::filesystem::path& unit_path,
                                               const std::filesystem::path& log_path) {
  PropertyMap props = co_await systemd_unit_properties();
  bool loaded = !props.empty() && property(props, "LoadState") == "loaded";
  std::string unit_check;
  std::error_code ec;
  // Verified only when the unit is not loaded and its file exists. The output is used whatever the
  // command's exit status, since verify can fail precisely because it has complaints to print.
  if (!loaded && std::filesystem::exists(unit_path, ec)) {
    auto out = co_await run_service_command("systemd-analyze", arg_list("--user", "verify", decode_utf8_lossy(unit_path.string())), 30000);
    unit_check = out.output;
  }
  // "-o cat" prints the bare messages without time or host name, which the patterns anchored at
  // the line's start rely on.
  std::vector<std::string> args = {"--user", "-u", std::string(kSystemdUnitName), "-n", "20", "--no-pager", "-o", "cat"};
  // Milliseconds become whole seconds less one: 5900 gives "--since=@4", so entries from just
  // before the start are included.
  if (since_ms) args.push_back("--since=@" + std::to_string(static_cast<std::int64_t>(*since_ms / 1000) - 1));
  auto journal = co_await run_service_command("journalctl", args, 10000);
  std::vector<std::string> log;
  bool active = !props.empty() && property(props, "ActiveState") == "active";
  // An active unit has no failure to explain, so its log is not read.
  if (!active) log = tail_host_log(log_path, since_ms);
  // If journalctl failed, its output is an error message and not the journal, so it is passed on
  // as empty.
  co_return diagnose_systemd(props, unit_check, journal.status == 0 ? journal.output : std::string(), log);
}

}  // namespace ax
