/*
 * Turns one chat message into a short title by running a single command and reading the JSON it
 * prints. The run gets its prompt on standard input, and its output then passes through a reader
 * that refuses anything but a successful result. A caller that brings its own system prompt gets
 * the result merely trimmed; otherwise it goes through a chain of patterns whose order matters,
 * because each step uncovers text for the next.
 */
#include "claude/title.hpp"

#include <re2/re2.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// Unicode white space inside a character class (RE2's \s is ASCII only).
#define AX_WS R"(\t\n\x0B\f\r\x{85}\p{Z})"

// The two ends differ on purpose: "#", ">" and "-" are stripped only at the start, so a title such
// as "Intro to C#" keeps its last character.
const RE2& marks_pattern() {
  static const RE2 re("^[#>*_`" AX_WS "-]+|[*_`" AX_WS "]+$");
  return re;
}
const RE2& end_punctuation_pattern() {
  static const RE2 re("[.。!！?？,，;；:：]+$");
  return re;
}
// The colon is required, so "Title: Fix login" loses its label while "Title case rules" stays
// whole.
const RE2& label_pattern() {
  static const RE2 re("(?i)^(title|标题)[" AX_WS "]*[:：][" AX_WS "]*");
  return re;
}
const RE2& quotes_pattern() {
  static const RE2 re("^[\"'“”‘’「」『』]+|[\"'“”‘’「」『』]+$");
  return re;
}
const RE2& spaces_pattern() {
  static const RE2 re("[" AX_WS "]+");
  return re;
}

#undef AX_WS

// Needed for patterns with one alternative per end, since both ends of the same text can match.
std::string remove_all(const RE2& re, std::string_view text) {
  return regex_replace_each(re, text, [](const RegexGroups&) { return std::optional<std::string>(""); });
}

// The match is a view into `text`, so subtracting the data pointers gives the offset of the
// matched part.
std::string remove_first(const RE2& re, std::string_view text) {
  auto match = regex_find(re, text);
  if (!match) return std::string(text);
  const std::size_t at = static_cast<std::size_t>((*match)[0].data() - text.data());
  std::string out(text.substr(0, at));
  out += text.substr(at + (*match)[0].size());
  return out;
}

std::string first_filled_line(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto trimmed = trim_unicode(line); !trimmed.empty()) return std::string(trimmed);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

}  // namespace

std::vector<std::string> title_arguments(std::string_view system_prompt) {
  return {"-p", "--output-format", "json", "--model", "haiku", "--no-session-persistence", "--tools", "",
          "--strict-mcp-config", "--setting-sources", "", "--system-prompt", std::string(system_prompt)};
}

std::string naming_prompt(std::string_view message) {
  std::string out = "Name the chat session that starts with this message:\n\n<message>\n";
  out += cut_utf16(trim_unicode(message), 2000);
  out += "\n</message>";
  return out;
}

// Traced on **Title: "Fix login."** with its asterisks: the marks go first, which brings the label
// to the start; without the label the quotes are outermost; without the quotes the full stop is
// last, and "Fix login" remains.
std::optional<std::string> clean_chat_title(const Json& result) {
  if (!result.is_string()) return std::nullopt;
  std::string text = first_filled_line(result.get_ref<const std::string&>());
  text = remove_all(marks_pattern(), text);
  text = remove_first(label_pattern(), text);
  text = remove_first(end_punctuation_pattern(), text);
  text = remove_all(quotes_pattern(), text);
  // Repeated because a closing quote hid this punctuation from the first pass.
  text = remove_first(end_punctuation_pattern(), text);
  text = regex_replace_each(spaces_pattern(), text, [](const RegexGroups&) { return std::optional<std::string>(" "); });
  std::string title(trim_unicode(text));
  if (title.empty()) return std::nullopt;
  if (utf16_length(title) <= 80) return title;
  // 79 units plus the ellipsis, itself one UTF-16 unit, make exactly 80.
  return std::string(cut_utf16(title, 79)) + "…";
}

std::optional<std::string> read_title_answer(std::string_view output, bool cleaned) {
  auto answer = parse_lenient(output);
  if (!answer || !answer->is_object()) return std::nullopt;
  if (const Json* e = json_member(*answer, "is_error"); e != nullptr && e->is_boolean() && e->get<bool>())
    return std::nullopt;
  const Json* subtype = json_member(*answer, "subtype");
  if (subtype == nullptr || !subtype->is_string() || subtype->get_ref<const std::string&>() != "success")
    return std::nullopt;
  const Json* result = json_member(*answer, "result");
  if (cleaned) return result == nullptr ? std::nullopt : clean_chat_title(*result);
  std::string text;
  // An uncleaned result may be any JSON: {"a":1} is returned as its compact text, while null or a
  // missing result ends as nullopt.
  if (result != nullptr && result->is_string()) text = result->get<std::string>();
  else if (result != nullptr && !result->is_null()) text = dump_compact(*result);
  std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Task<std::optional<std::string>> title_chat_session(TitleRequest request) {
  const bool cleaned = !request.system_prompt.has_value();
  auto args = title_arguments(request.system_prompt.value_or(std::string(kTitleSystemPrompt)));
  CommandOptions options;
  options.input = request.prompt ? *request.prompt : naming_prompt(request.message);
  options.folder = std::filesystem::path(read_env_nonempty("TMPDIR").value_or("/tmp"));
  options.time_limit = request.time_limit.value_or(std::chrono::milliseconds(30000));
  options.environment = std::move(request.environment);
  CommandOutput out = co_await run_command(std::move(request.program), std::move(args), std::move(options));
  // An error alone does not discard the run: if something was printed, its own `is_error` and
  // `subtype` decide.
  if (out.timed_out || (out.error && out.stdout.empty())) co_return std::nullopt;
  co_return read_title_answer(out.stdout, cleaned);
}

}  // namespace ax
