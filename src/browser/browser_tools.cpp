/*
 * Answers the tool calls a session makes to its Playwright browser and supplies the tool list that
 * offers them. A call first passes checks that need no browser: known name, places where a
 * placeholder may stand, file names, addresses. Then the child is started or reused, and the call
 * is typed by the host, answered from a snapshot, or forwarded over JSON-RPC. The flags and typed
 * values in the browser's state link the calls: earlier typing changes how waits, screenshots and
 * network lists are handled, and script marks last until browser_close. File reading and profile
 * work go through run_blocking.
 */
#include "browser/browser_tools.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "account/secret_page_check.hpp"
#include "browser/browser_setup.hpp"
#include "browser/secret_typing.hpp"
#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "files/find_matcher.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace fs = std::filesystem;

// The tool list as the pinned server answered tools/list
// (playwright_tools.json, built into playwright_tools.cpp).
extern const char* const kRecordedPlaywrightTools;

namespace {

// Read in two places that must agree: the tool list loses the filename property of these tools,
// and call_browser_tool refuses a filename given anyway.
const std::vector<std::string_view>& file_free_tools() {
  static const std::vector<std::string_view> names = {"browser_console_messages", "browser_evaluate",
                                                      "browser_find",             "browser_network_request",
                                                      "browser_network_requests", "browser_snapshot"};
  return names;
}

// After one of these succeeds, call_browser_tool adds a fresh snapshot to its answer. A tool
// missing here still works, but its answer is sent back without the page's new state.
const std::vector<std::string_view>& page_changing_tools() {
  static const std::vector<std::string_view> names = {
      "browser_navigate", "browser_navigate_back", "browser_click",        "browser_type",
      "browser_fill_form", "browser_press_key",    "browser_select_option", "browser_hover",
      "browser_drag",      "browser_drop",         "browser_handle_dialog", "browser_tabs",
      "browser_file_upload", "browser_wait_for"};
  return names;
}

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Looks for the opening alone, anywhere in the text and with spaces allowed, so "a {{ totp :X"
// counts although it has no closing braces. An unfinished placeholder is thus refused and not
// passed on as plain text.
bool holds_placeholder(std::string_view text) {
  static const RE2 pattern(R"(\{\{\s*(secret|totp)\s*:)");
  return RE2::PartialMatch(text, pattern);
}

// Gives "" both for a missing member and for one that isn't a string, so a caller that must tell
// these apart has to look at the member itself.
std::string text_of(const Json& args, std::string_view key) {
  const Json& value = json_member_or_null(args, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Shared by the two checks that can find a misplaced placeholder: the one on the names of form
// fields and the one on the rest of the arguments.
constexpr std::string_view kPlaceholderElsewhere =
    "{{secret:…}} and {{totp:…}} go only into a field: browser_type's text, or a textbox value of browser_fill_form. "
    "For an API request with a secret, use secret_http (pcst). Nothing was done.";

// The fields of a typing call, read for placeholders; a refusal text when
// they break the rules.
struct TypingCall {
  std::vector<TypingField> fields;
  // One secret field is enough to send the whole call, plain fields included, to the host's own
  // typing.
  bool any_secret = false;
};

// `rest` comes in as the caller's copy of `args` and goes out without the part read here. The
// caller then scans `rest` for placeholders, so what is erased here must have been checked here.
// For tools other than the two typing ones, nothing is read and `rest` stays whole.
std::expected<TypingCall, std::string> read_typing_fields(const std::string& name, const Json& args, Json& rest) {
  TypingCall out;
  auto add = [&](std::string target, std::string kind, std::string value) -> std::expected<void, std::string> {
    // The strings are moved into the parser, which decides whether the value is a secret. Its
    // first error ends the reading, so a call with one bad field types none of them.
    auto field = parse_typing_field(std::move(target), std::move(kind), std::move(value));
    if (!field) return std::unexpected(field.error());
    if (field->is_secret()) out.any_secret = true;
    out.fields.push_back(std::move(*field));
    return {};
  };
  if (name == "browser_type") {
    auto added = add(text_of(args, "target"), "textbox", text_of(args, "text"));
    if (!added) return std::unexpected(added.error());
    rest.erase("text");
  } else if (name == "browser_fill_form") {
    const Json& fields = json_member_or_null(args, "fields");
    if (fields.is_array()) {
      for (const Json& f : fields) {
        const std::string kind = text_of(f, "type");
        const std::string value = text_of(f, "value");
        // The whole "fields" member is erased from `rest` below, so the caller's scan can't see
        // these three texts. They have to be checked here.
        for (const char* key : {"name", "element", "target"})
          if (holds_placeholder(text_of(f, key))) return std::unexpected(std::string(kPlaceholderElsewhere));
        // A field {type: "combobox", value: "{{secret:PIN}}"} is refused here by its type, before
        // it is parsed. A field without a type is refused too, because its kind reads as "".
        if (holds_placeholder(value) && kind != "textbox")
          return std::unexpected("A secret goes into a textbox, not a " + kind + " (" + text_of(f, "name") + ").");
        auto added = add(text_of(f, "target"), kind, value);
        if (!added) return std::unexpected(added.error());
      }
    }
    rest.erase("fields");
  }
  return out;
}

// Works on a copy, so the recorded list keeps the server's own wording. A recording without a
// tools array gives an empty list.
Json tools_with_changes(const Json& recorded) {
  Json tools = json_member_or_null(recorded, "tools");
  if (!tools.is_array()) return Json::array();
  const std::string typing_more =
      " Secrets: write {{secret:NAME}} (or {{totp:NAME}} for a two-step code of a TOTP seed) and Pelorcast types the "
      "value itself — only on pages whose every frame is on the secret's allowed domains (https; http only on this "
      "machine); you never see it, and the field is masked on screen. secret_list (pcst) names them.";
  for (Json& tool : tools) {
    const std::string name = text_of(tool, "name");
    // Both pointers lead into the copied tool and are null when the member is missing. Edits
    // through them change the copy in place, and each use tests them first.
    Json* schema = tool.contains("inputSchema") ? &tool["inputSchema"] : nullptr;
    Json* props = schema && schema->is_object() && schema->contains("properties") ? &(*schema)["properties"] : nullptr;
    if (listed(file_free_tools(), name) && props && props->is_object()) props->erase("filename");
    if (name == "browser_evaluate" || name == "browser_run_code_unsafe")
      tool["description"] = text_of(tool, "description") + ". Its output comes back with the secrets typed in this "
                                                            "browser taken out.";
    if (name == "browser_type" || name == "browser_fill_form")
      tool["description"] = text_of(tool, "description") + "." + typing_more;
    if (name == "browser_type" && props && props->contains("text"))
      (*props)["text"]["description"] =
          "Text to type into the element. {{secret:NAME}} / {{totp:NAME}}: a saved secret, typed by Pelorcast (you "
          "never see it).";
    if (name == "browser_fill_form" && props && props->contains("fields")) {
      Json& item = (*props)["fields"]["items"];
      if (item.is_object() && item.contains("properties") && item["properties"].contains("value")) {
        Json& value = item["properties"]["value"];
        value["description"] = text_of(value, "description") +
                               " A textbox may be {{secret:NAME}} / {{totp:NAME}}: a saved secret, typed by Pelorcast.";
      }
    }
  }
  return tools;
}

// The text of every text item, joined with line feeds.
std::string result_text(const Json& result) {
  std::string out;
  const Json& content = json_member_or_null(result, "content");
  if (!content.is_array()) return out;
  for (const Json& item : content) {
    if (!item.is_object() || text_of(item, "type") != "text") continue;
    if (!out.empty()) out += "\n";
    out += text_of(item, "text");
  }
  return out;
}

// Only a boolean true counts as an error; a missing flag or one of another type reads as success.
bool result_is_error(const Json& result) {
  const Json& flag = json_member_or_null(result, "isError");
  return flag.is_boolean() && flag.get<bool>();
}

// The path a line names, when its canonical form lies inside the folder.
std::optional<fs::path> inside_folder(const fs::path& base, const fs::path& folder, std::string_view named) {
  fs::path path(std::string(trim_unicode(named)));
  // A relative name is resolved against the session's folder, while the result must lie in its
  // output folder: "out/a.yml" is found, "a.yml" is not.
  if (path.is_relative()) path = base / path;
  std::error_code ec;
  // The canonical form follows links and resolves "..", so the comparison below is between real
  // places. It fails for a file that doesn't exist, which then counts as not inside.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // With the root /d/s/out, the file /d/s/out/a.yml gives "a.yml" and is taken, while /d/s/b.log
  // gives "../b.log" and is refused for its first part.
  auto rel = real.lexically_relative(root);
  if (rel.empty() || rel.begin()->string() == ".." || rel.is_absolute()) return std::nullopt;
  return real;
}

std::string read_lines(const fs::path& file, std::size_t first, std::size_t last, std::size_t max_chars) {
  auto text = read_file_limited(file, 16 << 20);
  if (!text) return {};
  std::string out;
  std::size_t number = 0;
  for (std::string_view line : split_keeping_empty(*text, '\n')) {
    ++number;
    if (number < first) continue;
    if (number > last) break;
    if (!out.empty()) out += "\n";
    out.append(line);
  }
  return std::string(cut_chars(decode_utf8_lossy(out), max_chars));
}

// The session's own limit can only shorten a wait: 180000 wanted with a call limit of 60000 gives
// 60000, and with 300000 it stays 180000.
std::uint64_t limit_of(const BrowserToolServices& services, std::uint64_t wanted) {
  return std::min(wanted, services.call_limit_ms);
}

// Failures of the link, the request and the answer's form all come back as tool error results.
// Callers need to test only isError and can treat the return value as an object.
Task<Json> forward_tool(SessionBrowser& browser, const BrowserToolServices& services, const std::string& name,
                        Json args) {
  if (!browser.state.link) co_return tool_error_result("The browser isn't running.");
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(args);
  auto answer = co_await browser_rpc_request(*browser.state.link, "tools/call", std::move(params),
                                             limit_of(services, 180000));
  if (!answer) co_return tool_error_result(answer.error());
  if (!answer->is_object()) co_return tool_error_result("The browser gave no answer.");
  co_return std::move(*answer);
}

// The shaped answer text of a fresh browser_snapshot, or nothing.
Task<std::optional<std::string>> take_snapshot(SessionBrowser& browser, const BrowserToolServices& services) {
  Json snapshot = co_await forward_tool(browser, services, "browser_snapshot", Json::object());
  if (result_is_error(snapshot)) co_return std::nullopt;
  std::string text = result_text(snapshot);
  // Shaping reads files, hence run_blocking. The lambda may hold `text` by reference because this
  // coroutine's frame keeps it until the await is over.
  auto shape = [&browser, &text] { return shape_browser_answer(browser, text); };
  co_return co_await run_blocking(shape);
}

// Runs on the host's order just before a screenshot. In each frame it looks for the typed values
// in form fields, editable elements, placeholders and text nodes, and shows the matching elements
// as discs. Field and node texts are searched in their first 20000 characters, and text nodes
// shorter than 3 characters after trimming are skipped. Nothing here takes the style off again.
constexpr std::string_view kMaskScript = R"JS(async (page) => {
  const values = __VALUES__;
  let masked = 0;
  for (const frame of page.frames()) {
    masked += await frame.evaluate((values) => {
      let n = 0;
      const holds = (t) => typeof t === 'string' && values.some((v) => t.slice(0, 20000).includes(v));
      for (const el of document.querySelectorAll('input, textarea, select, [contenteditable]')) {
        const texts = [el.value, el.isContentEditable ? el.textContent : '', el.placeholder];
        if (texts.some(holds)) { el.style.setProperty('-webkit-text-security', 'disc', 'important'); el.removeAttribute('data-pcst-m'); n++; }
      }
      const walker = document.createTreeWalker(document.body || document, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const t = node.textContent || '';
        if (t.trim().length >= 3 && holds(t) && node.parentElement) { node.parentElement.style.setProperty('-webkit-text-security', 'disc', 'important'); n++; }
      }
      return n;
    }, values).catch(() => 0);
  }
  return { masked };
})JS";

// Replaces the first place only and doesn't search the inserted text, so a typed value that itself
// contains the marker stays as it is. Without a match the text comes back unchanged.
std::string replace_once(std::string_view text, std::string_view what, std::string_view with) {
  std::string out(text);
  auto at = out.find(what);
  if (at != std::string::npos) out.replace(at, what.size(), with);
  return out;
}

// A new line-by-line filter of a network list: blank lines, lines that do
// not begin with a digit, and lines the filter matches stay.
std::string filter_network_lines(std::string_view text, const RE2& filter) {
  std::string out;
  // A flag is used because `out` is still empty after a leading blank line; testing out.empty()
  // would lose that line's line feed.
  bool first = true;
  for (std::string_view line : split_keeping_empty(text, '\n')) {
    std::string_view lead = trim_unicode_start(line);
    const bool keep = lead.empty() || !(lead[0] >= '0' && lead[0] <= '9') || RE2::PartialMatch(line, filter);
    if (!keep) continue;
    if (!first) out += "\n";
    out.append(line);
    first = false;
  }
  return out;
}

// The host's wait for text on the page, on shaped snapshots: the browser's
// own wait compares what the page shows before the typed secrets are taken
// out, so it would tell a session whether a guess is a typed value.
Task<Json> wait_on_shaped_snapshots(SessionBrowser& browser, const BrowserToolServices& services, const Json& args) {
  const Json& given = json_member_or_null(args, "time");
  // A missing or non-numeric time means 10 seconds; a time of 60 becomes 30 and a time of 0
  // becomes 0.5.
  const double seconds = std::clamp(given.is_number() ? given.get<double>() : 10.0, 0.5, 30.0);
  const std::optional<std::string> appear = json_string(json_member_or_null(args, "text"));
  const std::optional<std::string> go = json_string(json_member_or_null(args, "textGone"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  // The page is looked at before the clock, so even the shortest wait takes one snapshot. When
  // both texts are given, the first condition met ends the wait.
  for (;;) {
    // A failed snapshot isn't the end while the child lives: the loop tries again until the
    // deadline. Only a missing or dead link stops it early.
    if (auto snapshot = co_await take_snapshot(browser, services)) {
      if (appear && snapshot->find(*appear) != std::string::npos)
        co_return tool_success("### Result\nWaited for “" + *appear + "”\n" + *snapshot);
      // A text that was never on the page counts as gone at the first snapshot.
      if (go && snapshot->find(*go) == std::string::npos)
        co_return tool_success("### Result\nWaited for “" + *go + "” to go\n" + *snapshot);
    } else if (!browser.state.link || !browser.state.link->alive())
      co_return tool_error_result(browser_stopped_message(browser.state.link ? browser.state.link->stderr_tail() : ""));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // With 200 ms left it sleeps 200 ms and not 500, then takes one last snapshot before giving
    // up.
    co_await sleep_for(std::min(left, std::chrono::milliseconds(500)));
  }
  // Relies on the caller having found at least one of the two texts; without `appear`, `go` is
  // read unchecked.
  const std::string what = appear ? "“" + *appear + "” appearing" : "“" + *go + "” going";
  co_return tool_error_result(fmt::format("Waited {} s: {} didn't happen.", seconds, what));
}

}  // namespace

// Parsed once, on first use, and kept for the life of the process, so references into it stay
// valid. If the text doesn't parse to an object this is {}, the tool list is empty and
// is_browser_tool refuses all names.
const Json& recorded_playwright_tools() {
  static const Json tools = [] {
    auto parsed = parse_lenient(kRecordedPlaywrightTools);
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }();
  return tools;
}

const Json& list_playwright_tools() {
  static const Json tools = tools_with_changes(recorded_playwright_tools());
  return tools;
}

bool is_browser_tool(std::string_view name) {
  for (const Json& tool : list_playwright_tools())
    if (text_of(tool, "name") == name) return true;
  return false;
}

// A heading decides for all lines up to the next one: "### Page", "- URL: x", "### Result", "ok"
// leaves "### Result", "ok". Lines before the first heading stay.
std::string drop_page_sections(std::string_view text) {
  std::string out;
  bool dropping = false;
  bool first = true;
  for (std::string_view line : split_keeping_empty(text, '\n')) {
    if (line.starts_with("### ")) dropping = line == "### Page" || line == "### Open tabs";
    if (dropping) continue;
    if (!first) out += "\n";
    out.append(line);
    first = false;
  }
  return out;
}

// Turns the lines by which the server points at files in the output folder into the content of
// those files, then masks typed values. Blocks, since it reads and removes files, so coroutines
// call it through run_blocking.
std::string shape_browser_answer(const SessionBrowser& browser, std::string_view text) {
  static const RE2 console_line(R"(^- New console entries: (.+?)#L(\d+)(?:-L(\d+))?\s*$)");
  static const RE2 file_line(R"(^- \[(Snapshot|Console|Network|Evaluation result|Result)[^\]]*\]\((.+?)\)\s*$)");
  const fs::path base = session_browser_dir(browser.data_dir, browser.choice.session);
  const fs::path out_dir = session_browser_output_dir(browser.data_dir, browser.choice.session);
  std::string shaped;
  bool first = true;
  for (std::string_view line : split_keeping_empty(text, '\n')) {
    std::string file, from, to, kind;
    std::string piece(line);
    if (RE2::FullMatch(line, console_line, &file, &from, &to)) {
      auto path = inside_folder(base, out_dir, file);
      if (!path) {
        piece = "- New console entries (not shown)";
      } else {
        // Nine digits at most are read, so std::stoul can't run out of range however long the
        // number in the line is.
        std::size_t start = from.empty() ? 1 : std::stoul(from.substr(0, 9));
        std::size_t end = to.empty() ? start : std::stoul(to.substr(0, 9));
        piece = "- New console entries:\n```\n" + read_lines(*path, start, end, 6000) + "\n```";
      }
    } else if (RE2::FullMatch(line, file_line, &kind, &file)) {
      // A named file outside the output folder is neither read nor removed, and its line stays as
      // the server wrote it. A file that is shown is removed afterwards, unlike the console log
      // above, which stays.
      if (auto path = inside_folder(base, out_dir, file)) {
        auto content = read_file_limited(*path, 16 << 20);
        std::string body = content ? std::string(cut_chars(decode_utf8_lossy(*content), 24000)) : std::string();
        piece = "```\n" + body + "\n```";
        (void)remove_below(*path);
      }
    }
    if (!first) shaped += "\n";
    shaped += piece;
    first = false;
  }
  // Masking comes last because the files' contents have only now been put into the text; done on
  // the incoming text, it would miss them.
  return mask_secret_values(browser.state.masker, shaped);
}

// Expects the shaped text of take_snapshot, so the search runs on what the session may see. Each
// match is shown with its ancestors in the page tree and the lines after it.
Json find_in_snapshot(std::string_view snapshot_answer, const Json& args) {
  // The snapshot section's lines without its code fences.
  std::vector<std::string_view> lines;
  bool in_snapshot = false;
  for (std::string_view line : split_keeping_empty(snapshot_answer, '\n')) {
    if (line.starts_with("### ")) {
      in_snapshot = line == "### Snapshot";
      continue;
    }
    if (in_snapshot && !line.starts_with("```")) lines.push_back(line);
  }
  if (lines.empty()) return tool_error_result("No page to search.");
  if (!args.contains("regex") && !args.contains("text")) return tool_error_result("Give text or regex.");
  auto built = files::build_find_matcher(args);
  if (auto* error = std::get_if<std::string>(&built)) return tool_error_result(*error);
  const files::FindMatcher& matcher = std::get<files::FindMatcher>(built);
  std::optional<std::int64_t> max_results;
  if (auto n = json_number_trunc_i64(json_member_or_null(args, "maxResults"))) max_results = *n;
  auto indent = [](std::string_view line) { return line.size() - trim_unicode_start(line).size(); };
  std::size_t count = 0;
  std::string snippets;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!matcher.matches(lines[i])) continue;
    ++count;
    // Matches past the limit are still counted: with maxResults 2 and five matches, the answer
    // says "5 matches" and shows two.
    if (max_results && static_cast<std::int64_t>(count) > *max_results) continue;
    std::vector<std::string_view> path;
    std::size_t level = indent(lines[i]);
    // Walks up from the match and takes a line only when it is indented less than the last one
    // taken. For a match at indent 4 below lines at 0, 2, 2 and 4, that is the nearer line at 2,
    // then the one at 0. The path is nearest first, so it is written out backwards.
    for (std::size_t j = i; j-- > 0;) {
      if (indent(lines[j]) < level) {
        path.push_back(trim_unicode(lines[j]));
        level = indent(lines[j]);
      }
    }
    std::string snippet;
    for (std::size_t k = path.size(); k-- > 0;) {
      snippet.append(path[k]);
      if (k) snippet += " > ";
    }
    snippet += "\n";
    // The matching line and up to three after it, whatever their indentation, so neighbouring
    // matches can repeat lines.
    for (std::size_t k = i; k < lines.size() && k <= i + 3; ++k) {
      snippet.append(lines[k]);
      snippet += "\n";
    }
    if (!snippets.empty()) snippets += "\n";
    snippets += snippet;
  }
  if (count == 0) return tool_success("### Result\nNo matches.");
  return tool_success("### Result\n" + std::to_string(count) + (count == 1 ? " match" : " matches") + ":\n\n" +
                      std::string(cut_chars(snippets, 12000)));
}

// Called at the start of each tool call that passed the checks; costs nothing while the child is
// alive. Otherwise it checks the setup, prepares the profile, starts the child and does the MCP
// handshake, in that order.
Task<std::expected<void, std::string>> start_session_browser(SessionBrowser& browser,
                                                             const BrowserToolServices& services) {
  BrowserState& state = browser.state;
  if (state.link && state.link->alive()) co_return std::expected<void, std::string>();
  // The link is taken out of the state before the wait, so the state doesn't hold a child that is
  // being stopped.
  if (state.link) co_await stop_browser_child(std::exchange(state.link, nullptr));
  const std::string device = services.device_name ? services.device_name() : std::string("this computer");
  BrowserSetup setup = co_await check_browser_setup(browser.environment, device);
  if (setup.problem)
    co_return std::unexpected("Pelorcast's browser can't start: " + *setup.problem + " " + setup.fix.value_or(""));
  const std::string program = setup.npx.value_or("npx");
  const fs::path profile = session_browser_dir(browser.data_dir, browser.choice.session);
  const fs::path output = session_browser_output_dir(browser.data_dir, browser.choice.session);
  auto prepare = [&browser, profile, output] {
    // Parents come before children. The preferences are written while no child of this session
    // runs, so Chromium finds them when it starts.
    for (const fs::path& dir : {browser.data_dir / "browser", browser_sessions_dir(browser.data_dir), profile, output})
      (void)make_private_dirs(dir);
    write_browser_preferences(profile);
    tidy_browser_profile(profile);
    std::error_code ec;
    return fs::is_directory(browser.folder, ec);
  };
  const bool folder_there = co_await run_blocking(prepare);
  BrowserChildSpec spec;
  spec.program = program;
  spec.args = browser_child_arguments(browser.headless.load(), profile, output);
  spec.environment = browser.environment;
  // npx takes npm_config_ variables as settings. The child's input carries the protocol, so nobody
  // could answer an install question there.
  spec.environment["npm_config_yes"] = "true";
  spec.environment["npm_config_update_notifier"] = "false";
  // If the session's folder no longer exists, the child starts in the home folder instead of
  // failing.
  spec.folder = folder_there ? fs::path(browser.folder) : fs::path(home_dir_or_root());
  spec.profile = profile;
  auto link = co_await open_playwright_link(std::move(spec));
  if (!link) co_return std::unexpected("Pelorcast's browser couldn't start npx (" + program + "): " + link.error());
  state.link = *link;
  {
    // `running` is a second reference to the link, guarded by its own mutex; state.link is used
    // here without that lock.
    std::lock_guard lock(browser.running_mu);
    browser.running = state.link;
  }
  Json params = Json::object();
  params["protocolVersion"] = "2025-06-18";
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", "Pelorcast"}, {"version", services.host_version}};
  // MCP wants this request answered and the initialized notification sent before other requests.
  // The start has its own limit, separate from that of tool calls.
  auto started = co_await browser_rpc_request(*state.link, "initialize", std::move(params), services.start_limit_ms);
  if (!started) {
    // A child that didn't complete the handshake is stopped and its link cleared, so the next call
    // starts afresh.
    co_await stop_browser_child(std::exchange(state.link, nullptr));
    co_return std::unexpected("Pelorcast's browser didn't start (" + std::string(kPlaywrightPackage) +
                              " through npx): " + started.error());
  }
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  (void)co_await write_browser_child_line(*state.link, std::move(initialized));
  if (!state.typed_json_read) {
    // Set before the await and not reset here, so a later restart of the child with the same state
    // doesn't load the typed secrets again.
    state.typed_json_read = true;
    co_await reload_typed_secrets(browser, services);
  }
  co_return std::expected<void, std::string>();
}

// Nothing means the call may go on. The rule applies only between a browser_evaluate and the next
// browser_close, and only to the two tools that take an address; an empty address and about:blank
// pass.
std::optional<std::string> check_call_addresses(const BrowserState& state, std::string_view name, const Json& args) {
  if (!state.script_hook_installed || (name != "browser_navigate" && name != "browser_tabs")) return std::nullopt;
  const std::string address(trim_unicode(text_of(args, "url")));
  if (address.empty() || address == "about:blank" || check_secret_page_address(address)) return std::nullopt;
  return "JavaScript you ran in this browser (browser_evaluate) may still be at work in it: until browser_close, "
         "pages open only at https addresses (http only on this machine), not at “" +
         std::string(cut_chars(address, 60)) + "”. Nothing was done.";
}

Task<Json> call_browser_tool(SessionBrowser& browser, const BrowserToolServices& services, std::string name,
                             Json args) {
  if (!args.is_object()) args = Json::object();
  if (!is_browser_tool(name)) co_return tool_error_result("pcst_browser has no tool called " + name + ".");
  // `args` stays whole for forwarding, while `rest` loses the parts where a placeholder may stand
  // and serves only for the scan below.
  Json rest = args;
  auto typing = read_typing_fields(name, args, rest);
  if (!typing) co_return tool_error_result(typing.error());
  // Scanning the whole document as text also finds placeholders in nested members and in member
  // names.
  if (holds_placeholder(dump_compact(rest))) {
    if (name == "browser_handle_dialog")
      co_return tool_error_result(
          "A secret can't be typed into a browser dialog: Pelorcast can't tell which page asked for it. Nothing was "
          "typed.");
    co_return tool_error_result(std::string(kPlaceholderElsewhere));
  }
  if (listed(file_free_tools(), name) && args.contains("filename"))
    co_return tool_error_result(
        "pcst_browser answers here, with secrets taken out; it doesn't write this to a file (leave out filename).");
  // This and the checks above come before the start, so a refused call doesn't launch a browser.
  if (auto refused = check_call_addresses(browser.state, name, args)) co_return tool_error_result(std::move(*refused));
  if (name == "browser_tabs" || name == "browser_navigate") {
    // Trimmed and lowered first, so " JavaScript:f()" is caught as well.
    if (to_lower_ascii(trim_unicode(text_of(args, "url"))).starts_with("javascript:"))
      co_return tool_error_result("A javascript: address runs a script on the page: use browser_evaluate.");
  }
  auto started = co_await start_session_browser(browser, services);
  if (!started) co_return tool_error_result(started.error());
  BrowserState& state = browser.state;

  // A call with a secret ends here and its arguments don't reach forward_tool. A typing call
  // without one goes on to the browser's own tool.
  if (typing->any_secret) {
    const bool submit = json_member_or_null(args, "submit").is_boolean() && args["submit"].get<bool>();
    const bool slowly = json_member_or_null(args, "slowly").is_boolean() && args["slowly"].get<bool>();
    co_return co_await type_secret_into_browser(browser, services, std::move(typing->fields), submit, slowly);
  }
  // Answered on the host from a shaped snapshot; the server's own browser_find isn't called.
  if (name == "browser_find") {
    auto snapshot = co_await take_snapshot(browser, services);
    if (!snapshot) co_return tool_error_result("No page to search.");
    co_return find_in_snapshot(*snapshot, args);
  }
  // A wait by time alone, or one before anything was typed, goes to the browser's own tool.
  if (name == "browser_wait_for" && !state.typed.empty() &&
      (json_string(json_member_or_null(args, "text")) || json_string(json_member_or_null(args, "textGone"))))
    co_return co_await wait_on_shaped_snapshots(browser, services, args);
  // Set before the code is sent, so it holds even if the call fails; browser_close then stops the
  // whole child.
  if (name == "browser_run_code_unsafe") state.unsafe_code_ran = true;
  if (name == "browser_evaluate") {
    // The tab is marked on the host before the code runs: whatever the code
    // does to the page, the tab takes no secret until browser_close.
    auto marked = co_await run_page_script(browser, services, tab_mark_script());
    if (!marked) co_return tool_error_result("The script didn't run: " + marked.error());
    std::vector<std::string> tabs;
    for (const Json& tab : marked->is_array() ? *marked : Json::array())
      if (tab.is_string() && !tab.get_ref<const std::string&>().empty()) tabs.push_back(tab.get<std::string>());
    // Without at least one non-empty mark the host couldn't recognise the tab later, so the code
    // isn't sent.
    if (tabs.empty()) co_return tool_error_result("The script didn't run: its tab couldn't be marked.");
    state.scripted_tabs.insert(tabs.begin(), tabs.end());
    state.script_hook_installed = true;
  }
  // The order matters: the values are masked on the page first, and if that script fails no
  // picture is taken. The JSON array of values is also a valid JavaScript literal, so it can stand
  // in the script directly.
  if (name == "browser_take_screenshot" && state.secrets_typed) {
    Json values = Json::array();
    for (const std::string& v : secret_values_to_mask(state.typed)) values.push_back(v);
    auto masked = co_await run_page_script(browser, services, replace_once(kMaskScript, "__VALUES__", dump_compact(values)));
    if (!masked)
      co_return tool_error_result("No screenshot: the fields holding a secret couldn't be masked first (" +
                                  masked.error() + ").");
  }
  std::optional<std::string> network_filter;
  // The filter is kept from the browser, which would match it against addresses that still hold
  // typed values; the lines returned would then show whether a guess was right. It is applied here
  // to the shaped text. A filter that isn't a string reads as "" and keeps all lines.
  if (name == "browser_network_requests" && state.secrets_typed && args.contains("filter")) {
    network_filter = text_of(args, "filter");
    args.erase("filter");
  }
  std::shared_ptr<RE2> filter;
  if (network_filter) {
    RE2::Options options;
    // The pattern comes from the session, so its memory is held to 1 MiB and a bad pattern is
    // reported in the answer, not in RE2's log.
    options.set_max_mem(1 << 20);
    options.set_log_errors(false);
    filter = std::make_shared<RE2>(*network_filter, options);
    if (!filter->ok()) co_return tool_error_result("That filter isn't a valid regular expression.");
  }

  Json answer = co_await forward_tool(browser, services, name, args);
  if (filter) {
    std::string text = result_text(answer);
    auto shape = [&browser, &text] { return shape_browser_answer(browser, text); };
    std::string shaped = co_await run_blocking(shape);
    co_return tool_text_result(filter_network_lines(shaped, *filter), result_is_error(answer));
  }
  if (name == "browser_close") {
    // After browser_run_code_unsafe the process itself is ended, so nothing that code left in it
    // lives on; the next call starts a new child. Otherwise the child stays for reuse and only the
    // profile is tidied.
    if (state.unsafe_code_ran) {
      co_await stop_browser_child(std::exchange(state.link, nullptr));
    } else {
      co_await sleep_for(std::chrono::milliseconds(300));
      auto tidy = [profile = session_browser_dir(browser.data_dir, browser.choice.session)] {
        tidy_browser_profile(profile);
      };
      co_await run_blocking(std::move(tidy));
    }
    // Only the marks of scripts are cleared. The typed values and secrets_typed aren't touched
    // here, so masking goes on after a close.
    state.unsafe_code_ran = false;
    state.script_hook_installed = false;
    state.scripted_tabs.clear();
    co_return answer;
  }
  const std::string text = result_text(answer);
  // While the answer reports a modal state, no snapshot is asked for and the answer goes back
  // without one. The same holds for a failed call.
  if (listed(page_changing_tools(), name) && !result_is_error(answer) && text.find("### Modal state") == std::string::npos) {
    if (auto snapshot = co_await take_snapshot(browser, services)) {
      // The answer's own page and tab sections are dropped because the newer snapshot follows. If
      // nothing else remains, the snapshot stands alone, without an empty first line.
      std::string kept(trim_unicode(drop_page_sections(text)));
      Json content = Json::array();
      content.push_back(Json{{"type", "text"}, {"text", kept.empty() ? *snapshot : kept + "\n" + *snapshot}});
      // Items other than text, such as images, follow the joined text in their old order. If the
      // snapshot fails, this block is skipped and the answer keeps its content.
      for (const Json& item : json_member_or_null(answer, "content"))
        if (!item.is_object() || text_of(item, "type") != "text") content.push_back(item);
      answer["content"] = std::move(content);
    }
  }
  co_return answer;
}

}  // namespace ax
