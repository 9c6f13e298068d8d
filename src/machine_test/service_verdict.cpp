/*
 * Judges whether Pelorcast's background service is set up and running on the tested machine.
 * read_service_output sorts the script's marker lines into ServiceFacts; check_machine_service
 * weighs them together with the host's answer and returns a state, a sentence and optional
 * details. Its cases are tried from top to bottom and the first that fits returns, so each one
 * relies on those above having been ruled out. The answer may be missing, good or an error, and
 * most cases split on that.
 */
#include "machine_test/service_verdict.hpp"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"
#include "service/host_log.hpp"
#include "service/service_status.hpp"

namespace ax {

namespace {

std::string joined_lines(const std::vector<std::string>& lines) { return join_texts(lines, "\n"); }

// Accepts the text only if all of it is a number: "12x", an empty text and an overflow give none.
std::optional<long long> whole_number(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ServiceFacts> read_service_output(std::string_view output) {
  auto sys = marker_value(output, "SYS");
  // The SYS line is the sign that the script ran; without it the other missing markers would read
  // as "not set up".
  if (!sys) return std::nullopt;
  static const RE2 version(R"re("version":\s*"([^"]+)")re");
  ServiceFacts f;
  f.darwin = *sys == "darwin";
  // Only the presence of the line counts, not its value. NOSD keeps its value, which the verdict
  // quotes as the reason.
  f.definition = marker_value(output, "DEF").has_value();
  f.no_systemd = marker_value(output, "NOSD");
  f.linger = marker_value(output, "LINGER");
  f.props = parse_property_lines(joined_lines(marker_line_values("SD", output)));
  f.unit_check = joined_lines(marker_line_values("V", output));
  f.journal = joined_lines(marker_line_values("J", output));
  // A code that is not a number leaves launchctl_code unset, and check_machine_service then treats
  // it as 0, the same as success.
  if (auto code = marker_value(output, "LPC"))
    if (auto n = whole_number(*code)) f.launchctl_code = static_cast<int>(*n);
  f.launchctl_output = joined_lines(marker_line_values("LP", output));
  f.host_log = marker_line_values("LOG", output);
  if (auto rt = marker_value(output, "RT"); rt && !rt->empty()) {
    std::string v;
    if (RE2::PartialMatch(*rt, version, &v)) f.running_version = v;
  }
  return f;
}

// known_machine and own_version only shape the wording; the state follows from the facts and the
// answer.
ServiceVerdict check_machine_service(const ServiceFacts& f, const std::optional<HostAnswer>& answer, bool known_machine,
                                     std::string_view own_version) {
  static const RE2 running(R"(\bstate = running\b)");
  static const RE2 pid_re(R"(\bpid = (\d+))");
  const std::string kind = f.darwin ? "LaunchAgent" : "systemd --user service";
  const std::string context = known_machine ? "when Pelorcast connects" : "when you add it";

  const auto load_state = property(f.props, "LoadState");
  // A missing linger value is not equal to "no", so unknown lingering does not count as off.
  const bool lingering_off = !f.darwin && f.linger == "no";
  // Any one sign is enough: a definition file, a unit systemd knows, or lingering switched off.
  // The last means a machine without a unit but with lingering off goes to case 3 or 5 and is not
  // reported as "Not set up yet".
  const bool set_up = f.definition || (!f.darwin && load_state && *load_state != "not-found") || lingering_off;
  bool active = false;
  // 0 stands for "no pid known" and keeps the pid out of the text; a missing or unreadable value
  // ends here too.
  long long main_pid = 0;
  if (f.darwin) {
    active = RE2::PartialMatch(f.launchctl_output, running);
    std::string digits;
    if (RE2::PartialMatch(f.launchctl_output, pid_re, &digits)) main_pid = whole_number(digits).value_or(0);
  } else {
    // Only the exact state "active" counts, so a unit that is still "activating" is treated as not
    // running.
    active = property(f.props, "ActiveState") == "active";
    main_pid = whole_number(property(f.props, "MainPID").value_or("")).value_or(0);
  }
  const bool answer_error = answer && !answer->ok;
  const std::string error = answer_error ? without_full_stops(answer->text) : "";
  // Not the opposite of answer_error: when no answer was given both are false, and the cases below
  // treat that as a third situation.
  const bool answers = answer && answer->ok;

  // The service diagnosis: the reason a set-up service does not run and
  // the lines behind it.
  ServiceDiagnosis diagnosis =
      f.darwin ? diagnose_launchd(f.launchctl_code.value_or(0) != 0, f.launchctl_output, f.host_log)
               : diagnose_systemd(f.props, f.unit_check, f.journal, f.host_log);
  std::vector<std::string> lines = diagnosis.lines;
  // The diagnosis may quote host.log already; its lines are added only if it does not, so they do
  // not appear twice. Tokens are masked on the way because these lines end up in the step's
  // details.
  bool has_log = false;
  for (const auto& l : lines) has_log = has_log || l.starts_with("host.log: ");
  if (!has_log)
    for (const auto& l : f.host_log) lines.push_back("host.log: " + redact_tokens_in_text(l));
  auto details_of = [](const std::vector<std::string>& ls) -> std::optional<std::string> {
    if (ls.empty()) return std::nullopt;
    return joined_lines(ls);
  };
  const auto details = details_of(lines);
  const std::string runs_as = fmt::format("\nRuns as a {}{}", kind, main_pid > 0 ? fmt::format(" (pid {})", main_pid) : "");

  // 1. No usable systemd user manager.
  if (!f.darwin && f.no_systemd) {
    // Without a user manager the unit's state cannot say whether Pelorcast runs, so the answer
    // alone decides here: an error fails, and a good or missing answer is "ok". This must stay
    // ahead of the cases that read set_up and active.
    const std::string head = fmt::format("No systemd --user there ({})", *f.no_systemd);
    if (answer_error) return {"fail", fmt::format("{}, and Pelorcast doesn't answer: {}.", head, error), details};
    if (answers)
      return {"ok",
              fmt::format("{}: Pelorcast runs in the background (started again each time Pelorcast connects, not when the "
                          "machine restarts). {}",
                          head, answer->text),
              std::nullopt};
    return {"ok", head + ": Pelorcast will run in the background.", std::nullopt};
  }
  // 2. The host answers with a warning.
  if (answers && answer->warning)
    return {"warn",
            fmt::format("{}. {}", without_full_stops(*answer->warning),
                        active ? "Pelorcast answers through the tunnel for now."
                               : "Pelorcast runs in the background for now, so it won't start again after the machine "
                                 "restarts."),
            details};
  // 3. Runs, but systemd ends it at log-out.
  if (set_up && active && lingering_off) {
    // With lingering off, systemd ends the user's services after the last log-out, so a service
    // that is active now still earns a warning. It becomes a failure only when the host also
    // answers with an error.
    const std::string head = runs_as + ", but lingering is off: systemd stops it when you log out.";
    if (!answer_error)
      return {"warn",
              fmt::format("{} {} (loginctl enable-linger).", head,
                          known_machine ? "Retry turns lingering on" : "Pelorcast turns lingering on when you add it"),
              std::nullopt};
    return {"fail", fmt::format("{} Pelorcast doesn't answer through the tunnel: {}.", head, error), details};
  }
  // 4. Set up and running.
  if (set_up && active) {
    if (answer_error)
      return {"fail", fmt::format("{}, but Pelorcast doesn't answer through the tunnel: {}.", runs_as, error), details};
    if (answers) return {"ok", fmt::format("{}. {}", runs_as, answer->text), std::nullopt};
    // Reached only when no answer was given. The versions are compared as text, so any difference
    // counts, a newer running version included.
    if (f.running_version && *f.running_version != own_version)
      return {"ok", fmt::format("{} (Pelorcast {}); {} takes its place {}.", runs_as, *f.running_version, own_version, context),
              std::nullopt};
    return {"ok", runs_as + ".", std::nullopt};
  }
  // 5. Set up, not running.
  if (set_up) {
    std::string reason;
    // Lingering comes before the diagnosis as the reason, because the service could not outlast a
    // log-out whatever else is found.
    if (lingering_off)
      reason = "systemd --user would stop it when you log out (lingering is off for you; Pelorcast turns it on with "
               "loginctl enable-linger when it connects)";
    else if (diagnosis.summary && !diagnosis.summary->empty())
      reason = *diagnosis.summary;
    else
      reason = "it does not run.";
    // Full stops are taken off the reason and one is added here, so "it does not run." does not
    // end in two.
    const std::string head = fmt::format("Pelorcast's service didn't start: {}.", without_full_stops(reason));
    // The headline names only the service's own reason, so the host's error goes last in the
    // details. It works on a copy because `details` was already built from the plain lines.
    std::vector<std::string> with_error = lines;
    if (answer_error) with_error.push_back(error);
    if (answer_error) return {"fail", head, details_of(with_error)};
    // Without an answer the text can only say what the next connection will do; with a good one,
    // the line below says that Pelorcast is running now without the service.
    if (!answer)
      return {"warn", fmt::format("{} Pelorcast {} rewrites and restarts it {}.", head, own_version, context), details};
    return {"warn", head + " Pelorcast runs in the background for now, so it won't start again after the machine restarts.",
            details};
  }
  // 6. Not set up.
  if (answer_error)
    return {"fail", fmt::format("Pelorcast's {} isn't set up there, and Pelorcast doesn't answer: {}.", kind, error), details};
  // Pelorcast answers although nothing would start it again, so this is a warning and not "ok".
  if (answers)
    return {"warn",
            fmt::format("{} But its {} isn't set up there, so it won't start again after the machine restarts: Retry sets "
                        "it up.",
                        answer->text, kind),
            std::nullopt};
  // Nothing set up and no answer is the normal state before the first connection, hence "ok". For
  // a Mac not yet added it reads "Not set up yet: Pelorcast sets up its LaunchAgent when you add
  // it."
  return {"ok", fmt::format("Not set up yet: Pelorcast sets up its {} {}.", kind, context), std::nullopt};
}

}  // namespace ax
