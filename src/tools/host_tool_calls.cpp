/*
 * Turns one tool call of a running session into text for the model: call_host_tool picks a
 * function by exact name, that function checks what it needs of the arguments, gets its data and
 * words the outcome. Data about the person's side comes through ask_for_tool, while port probes
 * and file checks run on this machine through run_blocking. Hooks in HostToolServices may be
 * empty, and the code tests a hook before calling it, falling back to an ask, a default or an
 * error text. Nothing is kept between calls; the run's live server list is shared with others and
 * is read under the run's mutex. The small argument readers treat a missing member and one of the
 * wrong type alike, so the tools need no type checks of their own for text.
 */
#include "tools/host_tool_calls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/first_of.hpp"
#include "common/host_name.hpp"
#include "common/mime.hpp"
#include "common/text.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"
#include "runner/session_run.hpp"
#include "secrets/secret_placeholders.hpp"
#include "tools/tool_helpers.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEventsOff =
    "LumenPost isn't connected in this session's space: the person connects it in Settings → Connectors.";
constexpr std::string_view kEventsUnreachable = "The person's Pelorcast isn't connected right now: events can't be used.";
constexpr std::string_view kConnectionsUnreachable =
    "The person's Pelorcast isn't connected right now, so the list of connections can't be read. The MCP servers you "
    "have are the connections on in this session.";


// Names listed here are sent to the screens unchanged as the ask's operation. An event tool
// missing from the list would fall through call_host_tool to "There is no tool called".
bool is_event_tool(std::string_view name) {
  for (std::string_view e : {"event_sources", "event_types", "event_events", "event_wait", "event_subscribe",
                             "event_list", "event_cancel"}) {
    if (name == e) return true;
  }
  return false;
}

// A JSON number that is a whole number.
std::optional<double> whole_number(const Json* v) {
  // The value stays a double so that callers can check or clamp its range before casting; casting
  // an out-of-range double to an integer type is undefined. 3000 and 3000.0 both pass, while 3.5
  // and the text "3000" count as not given.
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  return d;
}

// The answer's member as text, "" when missing or not a text.
std::string answer_text(const Json& answer, std::string_view key) { return tool_text_arg(answer, key).value_or(""); }

// Follows JavaScript's idea of truth with one difference: an empty array or object is false here.
// So an answer with "error" set to "", 0, false or {} is read as having no error.
bool is_json_truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return false;
}

std::string folder_of(const SessionRun& run) { return run.config().cwd; }

// args and s are references held across the wait. They stay valid because call_host_tool keeps its
// own args and awaits this task directly; starting it detached would leave them dangling.
Task<ToolOutcome> notify_tool(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  std::string title = trimmed_arg(args, "title", 120);
  std::string body = trimmed_arg(args, "body", 500);
  // Tested after trimming, so a title of spaces alone is refused before the person is disturbed.
  // An empty body is allowed.
  if (title.empty()) co_return tool_error_result("A notification needs a title.");
  Json ask = Json::object();
  ask["title"] = title;
  ask["body"] = body;
  auto answer = co_await ask_for_tool(s, run, "notify", std::move(ask), kNotifyAskMs);
  if (!answer) co_return tool_error_result(answer.error());
  co_return tool_success("Sent to the person's devices.");
}

Task<ToolOutcome> preview_tool(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  auto number = whole_number(tool_arg(args, "port"));
  // The range is checked on the double, before the cast to 16 bits below; 70000 is refused here
  // instead of turning into another port number.
  if (!number || *number < 1 || *number > 65535)
    co_return tool_error_result("Give the port as a whole number from 1 to 65535.");
  auto port = static_cast<std::uint16_t>(*number);
  // Without a host_port hook this comparison is skipped. It comes before the probe, since the
  // host's own port would normally be found listening.
  if (s.host_port && port == s.host_port()) co_return tool_error_result("That port is Pelorcast's own.");
  auto probe = [port] { return probe_local_port(port); };
  // The probe can take up to 3 seconds, 1.5 for each loopback address, so it must not run directly
  // on the coroutine's thread.
  bool listening = co_await run_blocking(std::move(probe));
  if (!listening) {
    co_return tool_error_result(
        fmt::format("Nothing is listening on port {} on this machine yet: start the server first, then "
                    "call preview_port again.",
                    port));
  }
  std::string path(trim_unicode(tool_text_arg(args, "path").value_or("")));
  if (path.empty()) path = "/";
  // The path is joined straight onto the port in the texts below, so it needs its leading slash:
  // "docs" becomes "/docs".
  if (!path.starts_with("/")) path = "/" + path;
  std::string label = trimmed_arg(args, "label", 80);
  Json ask = Json::object();
  ask["port"] = port;
  ask["path"] = path;
  // An absent label is sent as JSON null, which keeps "no label" distinct from an empty text.
  ask["label"] = label.empty() ? Json(nullptr) : Json(label);
  auto answer = co_await ask_for_tool(s, run, "preview", std::move(ask), kNotifyAskMs);
  if (!answer) co_return tool_error_result(answer.error());
  const Json* screens_value = tool_arg(*answer, "screens");
  // Clamped before the cast, so a negative or huge count from a screen cannot overflow. A missing
  // or non-numeric count becomes 0.
  std::int64_t screens = screens_value && screens_value->is_number()
                             ? static_cast<std::int64_t>(std::clamp(screens_value->get<double>(), 0.0, 1e9))
                             : 0;
  // Zero screens is a success, not an error: the ask was answered, but nobody has the page open
  // yet.
  if (screens == 0) {
    co_return tool_success(fmt::format("Port {} is ready for them: Pelorcast shows it the next time they look at this session.",
                             port));
  }
  // The root path is left out of the sentence. Port 3000 with "/" and one screen reads "Opened
  // port 3000 on the person's screen."; with "/docs" and two screens it reads "Opened port
  // 3000/docs on the person's screen (2 screens)."
  std::string shown = path == "/" ? std::string() : path;
  std::string count = screens >= 2 ? fmt::format(" ({} screens)", screens) : std::string();
  co_return tool_success(fmt::format("Opened port {}{} on the person's screen{}.", port, shown, count));
}

// Asks the screens nothing, which is why it takes no services: the file is checked on this machine
// and the result text itself carries the name, size, kind and full path.
Task<ToolOutcome> show_file_tool(const Json& args, std::shared_ptr<SessionRun> run) {
  std::string path(trim_unicode(tool_text_arg(args, "path").value_or("")));
  if (path.empty()) co_return tool_error_result("Give the file path.");
  fs::path file = resolve_session_path(path, folder_of(*run));
  // Both file system steps share one blocking job. The size is read only when the file was not
  // refused, and a failed size read gives 0 in place of the error value file_size returns.
  auto check = [file]() -> std::pair<std::optional<std::string>, std::uint64_t> {
    auto refused = check_file_to_show(file);
    std::error_code ec;
    auto size = refused ? 0 : fs::file_size(file, ec);
    return {refused, ec ? 0 : size};
  };
  auto [refused, size] = co_await run_blocking(std::move(check));
  if (refused) co_return tool_error_result(*refused);
  std::string mime = guess_mime_by_extension(file);
  std::string kind = mime.starts_with("image/") ? "an image, inline" : "a download";
  co_return tool_success("Shown to the person in the conversation: " + decode_utf8_lossy(file.filename().string()) + " (" +
               format_byte_size(size) + ", " + kind + "). Path: " + file.string());
}

Task<ToolOutcome> list_sessions_tool(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  // Cut to 200 UTF-16 units but not trimmed; an absent query is sent as "".
  std::string query(cut_utf16(tool_text_arg(args, "query").value_or(""), 200));
  Json ask = Json::object();
  ask["query"] = query;
  auto answer = co_await ask_for_tool(s, run, "list_sessions", std::move(ask), kNotifyAskMs);
  if (!answer) co_return tool_error_result(answer.error());
  const Json* sessions = tool_arg(*answer, "sessions");
  co_return tool_success(pretty_json_text(sessions && !sessions->is_null() ? *sessions : Json::array()));
}

Task<ToolOutcome> read_session_tool(const HostToolServices& s, const Json& args, std::shared_ptr<SessionRun> run) {
  std::string id(trim_unicode(tool_text_arg(args, "id").value_or("")));
  if (id.empty()) co_return tool_error_result("Give a session id (from list_sessions).");
  // The default of 20 stands when "last" is missing or not whole. Other values are pulled into
  // range: 0 becomes 1, 500 becomes 200, and 2.5 leaves 20.
  std::int64_t last = 20;
  if (auto n = whole_number(tool_arg(args, "last"))) last = static_cast<std::int64_t>(std::clamp(*n, 1.0, 200.0));
  Json ask = Json::object();
  ask["id"] = id;
  ask["last"] = last;
  auto answer = co_await ask_for_tool(s, run, "read_session", std::move(ask), kNotifyAskMs);
  if (!answer) co_return tool_error_result(answer.error());
  const Json* error = tool_arg(*answer, "error");
  // An answered ask can still carry a failure of its own, so this is tested before "session". An
  // error that is not a text is shown as compact JSON.
  if (is_json_truthy(error)) co_return tool_error_result(error->is_string() ? error->get<std::string>() : dump_compact(*error));
  if (const Json* session = tool_arg(*answer, "session")) co_return tool_success(pretty_json_text(*session));
  co_return tool_success("The person's Pelorcast had nothing to show of that session.");
}

// These two stand in for absent hooks, so that machine_info_tool can hand three tasks to together
// whichever hooks are set.
Task<std::optional<std::string>> no_claude_text() { co_return std::nullopt; }
Task<Json> no_ports() { co_return Json::array(); }

// Joins what this machine knows with what the screens know. The three sources are awaited
// together, so the slowest one sets the delay instead of their sum.
Task<ToolOutcome> machine_info_tool(const HostToolServices& s, std::shared_ptr<SessionRun> run) {
  auto claude = s.claude_code_text ? s.claude_code_text() : no_claude_text();
  auto ports = s.listening_ports ? s.listening_ports() : no_ports();
  auto asked = ask_for_tool(s, run, "machine_info", Json::object(), kMachineInfoAskMs);
  auto [claude_text, listening, answer] = co_await together(std::move(claude), std::move(ports), std::move(asked));
  // A failed ask is no failure of the tool: the empty object makes the readers below fall back to
  // this computer's own name and an empty list of forwards.
  Json screen = answer ? *answer : Json::object();
  Json info = Json::object();
  auto machine_name = tool_text_arg(screen, "machineName");
  info["name"] = machine_name ? *machine_name : computer_name();
  info["os"] = machine_os_text();
  info["folder"] = folder_of(*run);
  info["claudeCode"] = claude_text ? Json(*claude_text) : Json(nullptr);
  Json listed = Json::array();
  if (listening.is_array()) {
    for (const Json& p : listening) {
      // Each entry is rebuilt with just port and process, so other members of the hook's answer do
      // not reach the model. A missing port shows as null, a missing or empty process is left out.
      Json one = Json::object();
      const Json* port = tool_arg(p, "port");
      one["port"] = port ? *port : Json(nullptr);
      const Json* process = tool_arg(p, "process");
      if (is_json_truthy(process)) one["process"] = *process;
      listed.push_back(std::move(one));
    }
  }
  info["portsListening"] = std::move(listed);
  const Json* forwards = tool_arg(screen, "forwards");
  info["forwardedToTheirScreen"] = forwards && !forwards->is_null() ? *forwards : Json::array();
  co_return tool_success(pretty_json_text(info));
}

Task<ToolOutcome> connections_tool(const HostToolServices& s, std::shared_ptr<SessionRun> run) {
  auto answer = co_await ask_for_tool(s, run, "connections_list", Json::object(), kPageAskMs);
  // The ask's own error text is replaced, because this sentence also tells the model how to carry
  // on without the list.
  if (!answer) co_return tool_error_result(std::string(kConnectionsUnreachable));
  std::vector<std::string> in_run;
  bool cannot_add = false;
  {
    // The names are copied out and the lock is released before the text is built. It is taken
    // after the ask has finished, so the mutex is not held across a co_await and the snapshot is
    // as recent as the answer.
    std::lock_guard lock(run->mcp_mutex);
    for (auto it = run->mcp.applied_servers.begin(); it != run->mcp.applied_servers.end(); ++it)
      in_run.push_back(it.key());
    cannot_add = run->mcp.cannot_change_live;
  }
  std::string space = tool_text_arg(*answer, "space").value_or("this space");
  const Json* connections = tool_arg(*answer, "connections");
  if (!connections || !connections->is_array() || connections->empty()) {
    co_return tool_success("No connections in " + space + ". The person connects services (GitHub, Jira, GitLab, …) in "
                 "Settings → This team · " + space + " → Connections.");
  }
  std::string text = "Connections in " + space + " (yours — you use them, you never see their tokens):\n";
  for (const Json& c : *connections) {
    std::string name = answer_text(c, "name");
    std::string service = answer_text(c, "service");
    std::string use = answer_text(c, "use");
    auto account = tool_text_arg(c, "account");
    const Json* read_only = tool_arg(c, "readOnly");
    const Json* available = tool_arg(c, "available");
    const Json* on_value = tool_arg(c, "on");
    const Json* aws_value = tool_arg(c, "aws");
    bool on = on_value && on_value->is_boolean() && on_value->get<bool>();
    bool aws_flag = aws_value && aws_value->is_boolean() && aws_value->get<bool>();
    std::string auth = answer_text(c, "auth");
    bool here = std::find(in_run.begin(), in_run.end(), name) != in_run.end();
    std::string state;
    // The order of these tests matters. A server already in the run counts as on even if the
    // answer says off; a connection with auth "api" needs no server in the run, so being on is
    // enough. Of the rest, off comes first, then those that must wait for the next start, and only
    // what remains is described as being added now. For example, on, auth "aws-sso" and not in the
    // run gives "comes with the session's next start".
    if (here || (on && auth == "api")) {
      state = "on — in this run";
    } else if (!on) {
      state = "off — ask the person to turn it on in Connections…";
    } else if (aws_flag || auth == "aws-sso") {
      state = "on — comes with the session's next start";
    } else if (cannot_add) {
      state = "on — comes with the session's next start (this Claude Code can't add a server while it runs)";
    } else {
      state = "on — being added to this run now (call connections_list again in a moment)";
    }
    text += "\n- " + name + " — " + service + (account ? ", signed in as " + *account : std::string()) +
            (read_only && read_only->is_boolean() && read_only->get<bool>() ? ", read-only" : "") + ": " + state +
            (available && available->is_boolean() && !available->get<bool>()
                 ? " (needs connecting again on the person's computer)"
                 : "") +
            "\n  " + use;
  }
  co_return tool_success(std::move(text));
}

Task<ToolOutcome> event_tool(const HostToolServices& s, const std::string& name, const Json& args,
                             std::shared_ptr<SessionRun> run) {
  // Checked before asking, so a session without events gets its answer at once instead of waiting
  // up to 30 seconds.
  if (!session_events_on(*run)) co_return tool_error_result(std::string(kEventsOff));
  auto answer = co_await ask_for_tool(s, run, name, args, kEventAskMs);
  // An empty error means the ask gave no reason, so the general sentence takes its place; a given
  // reason is passed on.
  if (!answer) co_return tool_error_result(answer.error().empty() ? std::string(kEventsUnreachable) : answer.error());
  co_return tool_success(tool_text_arg(*answer, "text").value_or("Done."));
}

Task<ToolOutcome> secret_list_tool(const HostToolServices& s, std::shared_ptr<SessionRun> run) {
  // (No co_await inside ?: here: g++ 12 miscompiles it.)
  std::expected<Json, std::string> answer;
  // The vault hook is preferred and gets the run itself; the screens are asked only when there is
  // no hook. Both give the same type, so the wording below serves either source.
  if (s.secret_calls) {
    answer = co_await s.secret_calls("secret_list", Json::object(), run);
  } else {
    answer = co_await ask_for_tool(s, run, "secret_list", Json::object(), kSecretListAskMs);
  }
  if (!answer) co_return tool_error_result(answer.error());
  std::string text;
  const Json* secrets = tool_arg(*answer, "secrets");
  if (secrets && secrets->is_array() && !secrets->empty()) {
    text = "Secrets this session can use (values are never shown — refer to them):\n";
    for (const Json& secret : *secrets) {
      std::string name = answer_text(secret, "name");
      std::string description = answer_text(secret, "description");
      std::string domains;
      if (const Json* list = tool_arg(secret, "allowedDomains"); list && list->is_array()) {
        for (const Json& d : *list) {
          if (!d.is_string()) continue;
          if (!domains.empty()) domains += ", ";
          domains += d.get<std::string>();
        }
      }
      // Entries that are not texts were skipped above, so a list with no usable domain reads the
      // same as a missing list.
      if (domains.empty()) domains = "none (secret_run only)";
      text += "\n- " + name + " — " + answer_text(secret, "scope") + (description.empty() ? "" : ": " + description);
      text += "\n  allowed domains: " + domains;
      text += "\n  use: " + answer_text(secret, "use") + " (secret_http), or secret_run with \"" + name + "\"";
    }
  } else {
    text = "No secrets this session can use. The person adds them in Settings → Secrets.";
  }
  // Outside the branch above, so the reasons for hidden secrets are given even when the session
  // can use none.
  if (const Json* hidden = tool_arg(*answer, "hidden"); hidden && hidden->is_array()) {
    for (const Json& h : *hidden) text += "\n\nNot here: " + answer_text(h, "name") + " (" + answer_text(h, "why") + ").";
  }
  if (auto from = tool_text_arg(*answer, "handedOverFrom"))
    text += "\n\nThis session was handed over by " + *from + ": " + *from + "'s own secrets don't come with it.";
  co_return tool_success(std::move(text));
}

Task<ToolOutcome> secret_or_aws_tool(const HostToolServices& s, std::string name, Json args,
                                     std::shared_ptr<SessionRun> run) {
  // The dedicated hook comes first; without it aws_run goes on to secret_tools under its own name.
  if (name == "aws_run" && s.aws_run) co_return co_await s.aws_run(std::move(args), std::move(run), computer_name());
  if (name == "secret_http") {
    // Only the error is used here: secret_tools receives the original arguments, not the parsed
    // call. Checking before the hook is tested means a malformed call gets its precise error even
    // on a computer without secret tools.
    if (auto checked = read_secret_http_call(args); !checked) co_return tool_error_result(checked.error());
  }
  if (!s.secret_tools) co_return tool_error_result(name + " can't run on this computer yet: this Pelorcast has no secret tools.");
  co_return co_await s.secret_tools(s, std::move(name), std::move(args), std::move(run), computer_name());
}

}  // namespace

// Later checks rely on earlier ones: placeholders are collected from the URL first, then headers,
// then body, and the host and path rule needs to know which came from the URL. The URL is parsed
// last, once its placeholders are known to be well placed.
std::expected<SecretHttpCall, std::string> read_secret_http_call(const Json& args) {
  SecretHttpCall call;
  call.method = to_upper_unicode(tool_text_arg(args, "method").value_or(""));
  if (call.method.empty()) call.method = "GET";
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  if (std::find(std::begin(kMethods), std::end(kMethods), call.method) == std::end(kMethods))
    return std::unexpected(std::string("The method is GET, POST, PUT, PATCH, DELETE or HEAD."));
  call.url = std::string(trim_unicode(tool_text_arg(args, "url").value_or("")));
  const std::string& url = call.url;
  if (const Json* b = tool_arg(args, "body")) call.body = b->is_string() ? b->get<std::string>() : dump_compact(*b);
  // Counted in bytes after a JSON body has been written out as text, with placeholders still in
  // place of their values.
  if (call.body && call.body->size() > 1048576) return std::unexpected(std::string("The body is at most 1 MB."));
  if (const Json* h = tool_arg(args, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return std::unexpected(std::string("headers is an object of names and values."));
    for (auto it = h->begin(); it != h->end(); ++it)
      call.headers.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : dump_compact(*it));
  }
  // A timeout of 0 becomes 1 and 500 becomes 120, while a negative or fractional one is ignored
  // and leaves the default of 30.
  if (auto n = whole_number(tool_arg(args, "timeout")); n && *n >= 0) call.timeout_s = static_cast<int>(std::clamp(*n, 1.0, 120.0));
  std::vector<std::string>& names = call.names;
  // Adds a text's placeholder names to the call without duplicates, keeping the order of first
  // appearance. Returns the message when a placeholder is malformed, otherwise nothing.
  auto collect = [&names](std::string_view text) -> std::optional<std::string> {
    auto found = find_secret_placeholders(text);
    if (!found) return found.error().message;
    for (std::string& n : *found)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    return std::nullopt;
  };
  if (auto bad = collect(url)) return std::unexpected(*bad);
  // Must be read before the headers and body are collected, while names holds the URL's
  // placeholders alone.
  const bool url_has_secret = !names.empty();
  for (const auto& [name, value] : call.headers) {
    if (auto bad = collect(name)) return std::unexpected(*bad);
    if (auto bad = collect(value)) return std::unexpected(*bad);
  }
  if (call.body) {
    if (auto bad = collect(*call.body)) return std::unexpected(*bad);
  }
  if (names.empty()) {
    return std::unexpected(std::string(
        "Name a secret where its value goes, as {{secret:NAME}} (secret_list shows them). For a request without "
        "secrets, use your usual tools."));
  }
  // With no "?" the whole URL is searched. "/items?k={{secret:KEY}}" passes, while
  // "/{{secret:KEY}}/items" is refused.
  if (url_has_secret && url.substr(0, url.find('?')).find("{{") != std::string::npos)
    return std::unexpected(std::string("A secret can go in the URL's query, a header or the body — not in its host or path."));
  // Braces are not legal in a URL, so the parser would reject the placeholders. Each double brace
  // becomes one "x" in this copy: "?k={{secret:KEY}}" turns into "?k=xsecret:KEYx". call.url keeps
  // the original.
  std::string plain;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (i + 1 < url.size() && ((url[i] == '{' && url[i + 1] == '{') || (url[i] == '}' && url[i + 1] == '}'))) {
      plain += 'x';
      ++i;
    } else {
      plain += url[i];
    }
  }
  // An absolute URI has a scheme and no fragment, so a relative address or one with "#" fails
  // here.
  auto parsed = boost::urls::parse_absolute_uri(plain);
  if (!parsed) return std::unexpected(std::string("Give a full URL (https://…)."));
  call.host = url_host_text(plain).value_or("");
  // The query is left out, so neither placeholders nor other query values appear in this summary.
  call.detail = call.method + " " + call.host + std::string(parsed->encoded_path());
  return call;
}

std::optional<std::string> tool_text_arg(const Json& args, std::string_view key) {
  const Json* v = tool_arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The pointer refers into args and is valid only while args lives unchanged. A member that is JSON
// null gives a non-null pointer, so callers for whom null means absent must test is_null as well.
const Json* tool_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string trimmed_arg(const Json& args, std::string_view key, std::size_t units) {
  auto text = tool_text_arg(args, key);
  if (!text) return std::string();
  // Trimmed first, so leading spaces do not use up the allowed length.
  return std::string(cut_utf16(trim_unicode(*text), units));
}

std::string machine_os_text() {
  struct utsname u {};
  // If uname fails, the release stays empty and the architecture stays "x64". A machine name not
  // mapped below, such as "riscv64", is reported as it is.
  std::string release, arch = "x64";
  if (::uname(&u) == 0) {
    release = u.release;
    std::string machine = u.machine;
    if (machine == "x86_64" || machine == "amd64") arch = "x64";
    else if (machine == "aarch64" || machine == "arm64") arch = "arm64";
    else if (!machine.empty()) arch = machine;
  }
  return "Linux computer (linux " + release + ", " + arch + ")";
}

namespace {

// The socket is non-blocking so that limit_ms, not the system's much longer connect timeout,
// bounds the wait. Once opened, it is closed on every outcome; no data is sent.
bool connects_within(int family, const sockaddr* address, socklen_t length, int limit_ms) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  int r = ::connect(fd, address, length);
  if (r == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, limit_ms) == 1) {
      // poll also wakes when the connection was refused, so readiness alone proves nothing;
      // SO_ERROR tells whether the connect succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool probe_local_port(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // IPv4 is tried first and success ends the probe. The IPv6 attempt is needed for servers bound
  // to [::1] alone.
  if (connects_within(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, 1500)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return connects_within(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, 1500);
}

Task<std::expected<Json, std::string>> ask_for_tool(const HostToolServices& services, std::shared_ptr<SessionRun> run,
                                                    std::string op, Json args, std::uint64_t limit_ms) {
  // The cap can only shorten a wait: a cap of 2000 turns 45000 into 2000, while a cap of 60000
  // leaves it at 45000.
  if (services.ask_limit_cap_ms) limit_ms = std::min(limit_ms, *services.ask_limit_cap_ms);
  co_return co_await ask_person_and_wait(std::move(run), std::move(op), std::move(args), limit_ms);
}

// Awaiting each tool inside this coroutine keeps name, args and run alive for the functions that
// take them by reference. services is itself a reference, so the caller must keep it alive until
// the task ends.
Task<ToolOutcome> call_host_tool(const HostToolServices& services, std::string name, Json args,
                                 std::shared_ptr<SessionRun> run) {
  if (name == "notify") co_return co_await notify_tool(services, args, run);
  if (name == "preview_port") co_return co_await preview_tool(services, args, run);
  if (name == "show_file") co_return co_await show_file_tool(args, run);
  if (name == "list_sessions") co_return co_await list_sessions_tool(services, args, run);
  if (name == "read_session") co_return co_await read_session_tool(services, args, run);
  if (name == "machine_info") co_return co_await machine_info_tool(services, run);
  if (name == "connections_list") co_return co_await connections_tool(services, run);
  if (is_event_tool(name)) co_return co_await event_tool(services, name, args, run);
  if (name == "secret_list") co_return co_await secret_list_tool(services, run);
  // Moving the parameters is fine here because this branch returns and nothing below reads them
  // again.
  if (name == "secret_http" || name == "secret_run" || name == "aws_run")
    co_return co_await secret_or_aws_tool(services, std::move(name), std::move(args), std::move(run));
  // Page tools are tried after all the names above. An empty optional means the name is not a page
  // tool either, which leads to the unknown-tool error; a page tool's own failure comes back
  // inside the optional.
  if (auto page = co_await call_page_tool(services, name, args, run)) co_return std::move(*page);
  co_return tool_error_result("There is no tool called " + name + ".");
}

}  // namespace ax
