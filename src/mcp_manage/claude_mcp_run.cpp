/*
 * Runs the `claude` program once and turns a bad outcome into one sentence. A run ends either in
 * an error text, when the child could not start or ran out of time, or in an output with its exit
 * code; claude_mcp_run_failure folds both into "none or a sentence". For a non-zero exit the
 * printed text is cleaned, filtered line by line, and the most telling line is masked and
 * returned.
 */
#include "mcp_manage/claude_mcp_run.hpp"

#include <system_error>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "mcp_manage/entry_checks.hpp"
#include "mcp_manage/server_masking.hpp"

namespace ax {

Task<std::expected<ClaudeMcpOutput, std::string>> run_claude_mcp(ClaudeMcpRun run) {
  std::filesystem::path folder = home_dir_or_root();
  if (run.folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(*run.folder, ec)) folder = *run.folder;
  }
  CommandOptions options;
  options.folder = folder;
  options.environment = std::move(run.env);
  options.time_limit = std::chrono::milliseconds(run.time_limit_ms);
  options.capture_limit = run.capture_limit;
  CommandOutput out = co_await run_command(std::move(run.claude), std::move(run.args), std::move(options));
  // Asked before the other outcomes, so a killed child is reported as too slow. The seconds are
  // rounded up: 1500 ms reads as 2, 60000 ms as 60.
  if (out.timed_out)
    co_return std::unexpected("Claude Code did not finish within " + std::to_string((run.time_limit_ms + 999) / 1000) +
                              " seconds.");
  if (out.error) co_return std::unexpected("Claude Code could not be started: " + *out.error);
  ClaudeMcpOutput result;
  result.stdout = std::move(out.stdout);
  result.stderr = std::move(out.stderr);
  result.stdout_cut = out.stdout_cut;
  result.stderr_cut = out.stderr_cut;
  // A negative code means no normal exit; `code` then stays empty, which later reads as "by a
  // signal".
  if (out.code >= 0) result.code = out.code;
  result.ok = out.code == 0;
  co_return result;
}

std::string output_larger_than(std::string_view what) {
  return file_larger_than(std::string(what), kToolFileBound).message;
}

std::optional<std::string> unread_output(const ClaudeMcpOutput& output) {
  if (!output.stdout_cut && !output.stderr_cut) return std::nullopt;
  return output_larger_than("What Claude Code printed");
}

std::optional<std::string> claude_mcp_run_failure(const std::expected<ClaudeMcpOutput, std::string>& out) {
  if (!out) return out.error();
  if (!out->ok) return claude_run_failure_text(*out);
  return std::nullopt;
}

std::string claude_run_failure_text(const ClaudeMcpOutput& output) {
  // The sentence that says why is as likely past what is kept as in it.
  if (auto unread = unread_output(output)) return *unread;
  // Notices about the configuration file, header dumps and lines of JSON
  // (a brace, or a quoted member name and its colon). A sentence that
  // starts with a quoted server name is kept: it is often the message.
  static const RE2 noise(R"(^File modified|^Headers:|^\s*[{}]|^\s*"[^"]*"\s*:)");
  static const RE2 failure_words(R"((?i)error|invalid|already exists|not found|no mcp server|cannot|can't|failed)");
  static const RE2 error_prefix(R"((?i)^error:\s*)");
  // Standard error goes first so its lines win a tie, and the added newline keeps its last line
  // apart from the first one of standard output.
  std::string text = strip_terminal_escapes(output.stderr + "\n" + output.stdout);
  // These are views into `text`, which has to stay alive and unchanged until the sentence is
  // copied out.
  std::vector<std::string_view> lines;
  for (std::string_view piece : split_keeping_empty(text, '\n')) {
    piece = trim_unicode(piece);
    if (piece.empty() || regex_search(noise, piece)) continue;
    lines.push_back(piece);
  }
  if (lines.empty())
    return "Claude Code exited " + (output.code ? std::to_string(*output.code) : std::string("by a signal")) + ".";
  // The first line is the fallback. For "Reading settings" followed by "Error: docs already
  // exists", the second matches the failure words and the result is "docs already exists".
  std::string_view chosen = lines.front();
  for (std::string_view line : lines) {
    if (regex_search(failure_words, line)) {
      chosen = line;
      break;
    }
  }
  if (auto m = regex_find(error_prefix, chosen)) chosen.remove_prefix((*m)[0].size());
  // Masked last, because claude may echo a header or key it was given.
  return mask_secrets_in_text(chosen);
}

}  // namespace ax
