/*
 * Turns the port, program path and chosen environment variables into one plan, and renders that
 * plan as a systemd unit with its secrets file, a launchd plist or a Task Scheduler XML. The plan
 * is built once and the renderers only read it, so data folder, log path and variables agree
 * across formats. Each format has its own quoting rules, and the small helpers here apply them.
 * For systemd, one test decides which pairs leave the unit for the secrets file, and both
 * renderers must use it or a variable would be lost or written twice. The UTF-16 pair at the end
 * converts task XML to and from bytes.
 */
#include "service/service_plan.hpp"

#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// A service manager doesn't pass on the shell's environment, so these are copied from the
// environment at install time. Names outside the list are not carried over.
constexpr const char* kCarried[] = {
    "PATH",          "CLAUDE_CONFIG_DIR",  "PELORCAST_DATA_DIR", "PELORCAST_CLAUDE",
    "PELORCAST_UI_DIR", "PELORCAST_RELAY", "AMBRODYN_SITE",      "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL", "HTTPS_PROXY",   "HTTP_PROXY",         "NO_PROXY",
};

// systemd reads "%" as the start of a specifier, so a literal one is doubled: "50%" becomes
// "50%%".
std::string double_percent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Bytes are compared unsigned, so those of multi-byte UTF-8 characters, 0x80 and up, don't count
// as control characters.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The last scalar of valid text, or 0 for the empty text.
char32_t last_scalar(std::string_view s) {
  std::size_t pos = 0;
  char32_t last = 0;
  while (pos < s.size()) last = next_scalar(s, pos);
  return last;
}

// Only a whole path part counts: "/a/../b" and "/a/.." match, "/a/..b" doesn't.
bool has_dotdot_part(std::string_view s) {
  std::size_t start = 0;
  // Equality is allowed so that the empty part after a trailing slash ends the loop in the normal
  // way.
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::string_view part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Gives one quoted assignment for the unit. Backslash, quote and control characters are escaped
// first, so a newline in a value can't begin a new directive, and percent signs are doubled last.
// Name A with value x"5% gives Environment="A=x\"5%%".
std::string env_line(std::string_view name, std::string_view value) {
  std::string raw = std::string(name) + "=" + std::string(value);
  std::string esc;
  for (unsigned char c : raw) {
    switch (c) {
      case '\\': esc += "\\\\"; break;
      case '"': esc += "\\\""; break;
      case '\t': esc += "\\t"; break;
      case '\n': esc += "\\n"; break;
      case '\r': esc += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          esc += fmt::format("\\x{:02x}", c);
        else
          esc += static_cast<char>(c);
    }
  }
  return "Environment=\"" + double_percent(esc) + "\"";
}

}  // namespace

// Puts exactly one slash at each joint: "/a/", "/b" and "c" give "/a/b/c". An empty middle part
// vanishes, because the slash it leaves is stripped on the next round: "/d", "" and "f" give
// "/d/f". An empty or "/" first part gives a path from the root.
std::string join_with_slash(std::string_view a, std::string_view b, std::string_view c) {
  std::string out(a);
  for (std::string_view part : {b, c}) {
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += '/';
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    out += part;
  }
  return out;
}

// Carried variables come from the map handed in, while the home folder is looked up from the
// process. The order of plan.env is the order in which the renderers write the variables.
ServicePlan build_service_plan(std::uint16_t port, bool insecure_lan, std::string program,
                               const std::map<std::string, std::string>& env) {
  ServicePlan plan;
  std::string home = decode_utf8_lossy(home_dir_or_root());
  auto dd = env.find("PELORCAST_DATA_DIR");
  // An empty PELORCAST_DATA_DIR counts as unset.
  plan.data_dir = (dd != env.end() && !dd->second.empty()) ? dd->second : join_with_slash(home, ".ambrodyn", "pelorcast");
  plan.log_file = join_with_slash(plan.data_dir, "logs", "host.log");
  for (const char* name : kCarried) {
    // The host the service starts keeps its files (runtime.json above all,
    // which the install reads for the port it took) where the install looks
    // for them, whatever home the service manager gives it.
    if (std::string_view(name) == "PELORCAST_DATA_DIR") {
      plan.env.emplace_back(name, plan.data_dir);
      continue;
    }
    auto it = env.find(name);
    // Empty values are dropped, so the service sees such a variable as unset.
    if (it != env.end() && !it->second.empty()) plan.env.emplace_back(name, it->second);
  }
  plan.env.emplace_back("PORT", std::to_string(port));
  if (insecure_lan) plan.env.emplace_back("PELORCAST_INSECURE_LAN", "1");
  plan.env.emplace_back("PELORCAST_SERVICE", "1");
  plan.program = std::move(program);
  return plan;
}

// Follows systemd's search path for user units: a set, non-empty XDG_CONFIG_HOME replaces
// ~/.config.
std::filesystem::path service_definition_path() {
  std::filesystem::path config;
  if (auto x = read_env_nonempty("XDG_CONFIG_HOME"))
    config = *x;
  else
    config = std::filesystem::path(home_dir_or_root()) / ".config";
  return config / "systemd" / "user" / std::string(kSystemdUnitName);
}

std::filesystem::path launchd_plist_path() {
  return std::filesystem::path(home_dir_or_root()) / "Library" / "LaunchAgents" / (std::string(kLaunchdLabel) + ".plist");
}

// Names the job in the user's graphical login domain, in the form launchctl takes: uid 501 gives
// "gui/501/" and the label.
std::string launchd_target() { return fmt::format("gui/{}/{}", ::getuid(), kLaunchdLabel); }

// Tries USER, then USERNAME, then the password database for the real uid, and falls back to
// "user", so the result is never empty for want of a source.
std::string current_user_name() {
  if (auto u = read_env_nonempty("USER")) return *u;
  if (auto u = read_env_nonempty("USERNAME")) return *u;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit, hence the fixed size. The strings in pw point
  // into this buffer, so the name is copied out before it goes away.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return decode_utf8_lossy(found->pw_name);
  return "user";
}

std::string xml_escape(std::string_view text) { return escape_markup(text, true); }

// Quotes a word for cmd.exe only when it holds white space or one of the listed operators, and
// doubles quotes inside: a"b becomes "a""b". Other words come back unchanged, and an empty word
// stays empty.
std::string cmd_quote(std::string_view word) {
  if (word.empty()) return {};
  bool needs = false;
  std::size_t pos = 0;
  while (pos < word.size()) {
    char32_t c = next_scalar(word, pos);
    if (is_unicode_white_space(c) || c == '"' || c == '&' || c == '|' || c == '<' || c == '>' || c == '^') needs = true;
  }
  if (!needs) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Used for paths in error messages: JSON escapes turn control characters into visible text, so the
// message stays on one line.
std::string json_quote(std::string_view text) { return dump_compact(Json(std::string(text))); }

// Checks a path that is written into the unit without quotes, and returns it with percent signs
// doubled. Callers must write the returned value, not the one they passed in. Inner spaces are
// allowed.
Result<std::string> check_unit_path_value(std::string_view path) {
  if (path.empty() || path[0] != '/')
    return fail("bad_unit", fmt::format("systemd needs an absolute path, not {}.", json_quote(path)));
  char32_t last = last_scalar(path);
  // Without quotes, systemd would strip trailing white space, and a trailing backslash would join
  // the next line to this one. A control character such as a newline would end the directive
  // early.
  if (has_control(path) || is_unicode_white_space(last) || last == '\\' || has_dotdot_part(path))
    return fail("bad_unit", fmt::format("A systemd unit can't hold the path {}.", json_quote(path)));
  return double_percent(path);
}

bool is_secret_env_pair(std::string_view name, std::string_view value) {
  if (name == "ANTHROPIC_API_KEY") return true;
  if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") {
    // A user name or password sits before "@" in the authority.
    std::size_t start = value.find("://");
    // A proxy written without a scheme is searched from its first character, so "me:pw@proxy:80"
    // is recognised too.
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = value.find_first_of("/?#", start);
    std::string_view authority = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return authority.find('@') != std::string_view::npos;
  }
  return false;
}

std::string service_env_file_path(const ServicePlan& plan) { return join_with_slash(plan.data_dir, "", "service.env"); }

// Gives one NAME="value" line for each secret pair. Empty text means there are none, which the
// install takes as the sign to remove the file.
std::string render_service_env_file(const ServicePlan& plan) {
  std::string out;
  for (const auto& [name, value] : plan.env) {
    if (!is_secret_env_pair(name, value)) continue;
    // systemd reads double-quoted values with backslash escapes.
    std::string v;
    for (char c : value) {
      // These four characters keep a special meaning inside double quotes, so a$b is written as
      // a\$b. Percent signs stay single, since systemd expands no specifiers in an environment
      // file.
      if (c == '\\' || c == '"' || c == '$' || c == '`') v += '\\';
      v += c;
    }
    out += name + "=\"" + v + "\"\n";
  }
  return out;
}

// Returns an error rather than a unit that systemd would refuse or misread. Program, data folder
// and log path are checked before any text is built.
Result<std::string> render_systemd_unit(const ServicePlan& plan) {
  const std::string& p = plan.program;
  if (p.empty() || p[0] != '/')
    return fail("bad_unit", fmt::format("systemd runs a program by its absolute path, not {}.", json_quote(p)));
  // The program stands between double quotes in ExecStart, so a quote or backslash in it would
  // change how the line is split.
  if (p.find_first_of("\"'\\") != std::string::npos || has_control(p))
    return fail("bad_unit",
                fmt::format("systemd can't run a program whose path has quotes, backslashes or control characters: {}.",
                            json_quote(p)));
  // ExecStart expands "$NAME" and "%x": write both signs doubled.
  std::string exec;
  // "/opt/a%b$c" becomes "/opt/a%%b$$c".
  for (char c : p) {
    exec += c;
    if (c == '%' || c == '$') exec += c;
  }
  auto dir = check_unit_path_value(plan.data_dir);
  if (!dir) return std::unexpected(dir.error());
  auto log = check_unit_path_value(plan.log_file);
  if (!log) return std::unexpected(log.error());

  std::string out;
  out += "[Unit]\n";
  out += "Description=Pelorcast host (ax-host): your Claude Code sessions, watched and steered from your other screens\n";
  out += "\n[Service]\nType=simple\n";
  // The quotes keep a path with spaces together as one word.
  out += "ExecStart=\"" + exec + "\"\n";
  out += "WorkingDirectory=" + *dir + "\n";
  bool secrets = false;
  for (const auto& [name, value] : plan.env) {
    // The value is left out here, and the flag makes the unit name the secrets file instead.
    if (is_secret_env_pair(name, value)) {
      secrets = true;
      continue;
    }
    out += env_line(name, value) + "\n";
  }
  if (secrets) {
    auto env_file = check_unit_path_value(service_env_file_path(plan));
    if (!env_file) return std::unexpected(env_file.error());
    // The "-" tells systemd to start the service even if the file is missing, so its absence shows
    // up as unset variables and not as a failed start.
    out += "EnvironmentFile=-" + *env_file + "\n";
  }
  // A clean exit stays stopped; a crash or error status is retried after 5 seconds. During that
  // pause the unit's SubState is "auto-restart", which the install's polling looks for.
  out += "Restart=on-failure\nRestartSec=5\n";
  // Each screen's connection takes a descriptor; the usual 1024 is too few.
  out += "LimitNOFILE=65536\n";
  // What it writes, the log above all (session titles, folders, machine
  // names), is the person's alone, whatever umask the manager has.
  out += "UMask=0077\n";
  // Append keeps the output of earlier runs. systemd opens the file before the program starts, so
  // the log folder must already exist; the install creates it first.
  out += "StandardOutput=append:" + *log + "\n";
  out += "StandardError=append:" + *log + "\n";
  // This is the target that `systemctl --user enable` links the unit to. Without it, enabling
  // would have nothing to attach and the service wouldn't start by itself.
  out += "\n[Install]\nWantedBy=default.target\n";
  return out;
}

// No path checks are needed as for the unit: values are XML text, so escaping them is enough and
// this can't fail.
std::string render_launchd_plist(const ServicePlan& plan) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n  <dict>\n";
  out += fmt::format("    <key>Label</key>\n    <string>{}</string>\n", kLaunchdLabel);
  out += "    <key>ProgramArguments</key>\n    <array>\n";
  out += "      <string>" + xml_escape(plan.program) + "</string>\n    </array>\n";
  out += "    <key>EnvironmentVariables</key>\n    <dict>\n";
  for (const auto& [name, value] : plan.env)
    out += "      <key>" + xml_escape(name) + "</key>\n      <string>" + xml_escape(value) + "</string>\n";
  out += "    </dict>\n";
  out += "    <key>WorkingDirectory</key>\n    <string>" + xml_escape(plan.data_dir) + "</string>\n";
  out += "    <key>RunAtLoad</key>\n    <true/>\n";
  // SuccessfulExit set to false restarts the host only after an unsuccessful exit, the counterpart
  // of Restart=on-failure in the unit.
  out += "    <key>KeepAlive</key>\n    <dict>\n      <key>SuccessfulExit</key>\n      <false/>\n    </dict>\n";
  // launchd leaves at least 10 seconds between two starts, which slows down a crash loop.
  out += "    <key>ThrottleInterval</key>\n    <integer>10</integer>\n";
  out += "    <key>ProcessType</key>\n    <string>Interactive</string>\n";
  out += "    <key>StandardOutPath</key>\n    <string>" + xml_escape(plan.log_file) + "</string>\n";
  out += "    <key>StandardErrorPath</key>\n    <string>" + xml_escape(plan.log_file) + "</string>\n";
  out += "  </dict>\n</plist>\n";
  return out;
}

// A task's Exec action has no field for environment variables or output files, so the task runs
// cmd.exe with one line that sets the variables, starts the program and sends its output to the
// log. The result is UTF-8 text.
std::string render_task_xml(const ServicePlan& plan, std::string_view user_id) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : plan.env) {
    std::string v;
    for (char c : value)
      if (c != '"') v += c;
    parts.push_back("set \"" + name + "=" + v + "\"");
  }
  // The program comes last, so the variables set before it are in its environment. "2>&1" must
  // follow ">>" for errors to reach the log as well.
  parts.push_back(cmd_quote(plan.program) + " >> " + cmd_quote(plan.log_file) + " 2>&1");
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? " && " : "") + parts[i];
  // With /s, cmd.exe strips just the outermost pair of quotes and keeps the inner ones, so quoted
  // paths survive. /d skips AutoRun commands from the registry.
  std::string args = "/d /s /c \"" + line + "\"";
  std::string uid = xml_escape(user_id);

  std::string o;
  // The header declares UTF-16, so this text must pass through the UTF-16 encoder before it is
  // written as a file.
  o += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  o += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  o += "  <RegistrationInfo>\n    <Author>Ambrodyn</Author>\n";
  o += "    <Description>Pelorcast host (ax-host): your Claude Code sessions, watched and steered from your other "
       "screens.</Description>\n  </RegistrationInfo>\n";
  o += "  <Triggers>\n    <LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>" + uid +
       "</UserId>\n    </LogonTrigger>\n  </Triggers>\n";
  o += "  <Principals>\n    <Principal id=\"Author\">\n      <UserId>" + uid +
       "</UserId>\n      <LogonType>InteractiveToken</LogonType>\n      <RunLevel>LeastPrivilege</RunLevel>\n"
       "    </Principal>\n  </Principals>\n";
  // PT0S lifts the run time limit, which would otherwise end a long-running host. IgnoreNew drops
  // a second start while one instance runs. After a failure the scheduler retries each minute, up
  // to 999 times.
  o += "  <Settings>\n    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
       "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
       "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n    <AllowHardTerminate>true</AllowHardTerminate>\n"
       "    <StartWhenAvailable>true</StartWhenAvailable>\n"
       "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n    <IdleSettings>\n"
       "      <StopOnIdleEnd>false</StopOnIdleEnd>\n      <RestartOnIdle>false</RestartOnIdle>\n    </IdleSettings>\n"
       "    <AllowStartOnDemand>true</AllowStartOnDemand>\n    <Enabled>true</Enabled>\n    <Hidden>true</Hidden>\n"
       "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n    <WakeToRun>false</WakeToRun>\n"
       "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n    <Priority>7</Priority>\n    <RestartOnFailure>\n"
       "      <Interval>PT1M</Interval>\n      <Count>999</Count>\n    </RestartOnFailure>\n  </Settings>\n";
  o += "  <Actions Context=\"Author\">\n    <Exec>\n      <Command>cmd.exe</Command>\n      <Arguments>" + xml_escape(args) +
       "</Arguments>\n      <WorkingDirectory>" + xml_escape(plan.data_dir) +
       "</WorkingDirectory>\n    </Exec>\n  </Actions>\n</Task>\n";
  return o;
}

// Writes the mark FF FE, then each unit with its low byte first.
std::string encode_utf16le_with_bom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = next_scalar(utf8, pos);
    // Scalars past 0xFFFF take two units. For U+1F600, subtracting 0x10000 leaves 0xF600; its
    // upper bits give 0xD83D and its lower ten bits 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Drops the two-byte mark and returns UTF-8. Input shorter than the mark or with an unpaired
// surrogate gives nullopt; the mark alone gives empty text.
std::optional<std::string> decode_utf16le_with_bom(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  bytes.remove_prefix(2);
  std::string out;
  // Integer division leaves an odd last byte out of the count, so the unit reader never goes past
  // the end.
  std::size_t n = bytes.size() / 2;
  auto at = [&](std::size_t i) {
    // Going through unsigned char prevents sign extension: a low byte of 0xE9 would otherwise fill
    // the high byte with ones.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    char16_t u = at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= n) return std::nullopt;
      // Advances the loop's index, so the low half isn't read again as a unit of its own.
      char16_t l = at(++i);
      if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace ax
