#include "mcp_manage/mcp_list.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"
#include "mcp_manage/claude_mcp_run.hpp"
#include "mcp_manage/entry_checks.hpp"

namespace ax {

std::vector<ListedMcpServer> parse_mcp_list_output(std::string_view raw) {
  std::vector<ListedMcpServer> out;
  std::string text = strip_terminal_escapes(raw);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // A name never starts with white space; the target may hold ": ", so
    // the name ends at the first and the status starts after the last " - ".
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    std::size_t colon = line.find(": ");
    std::size_t dash = line.rfind(" - ");
    if (colon == std::string_view::npos || colon == 0 || dash == std::string_view::npos || dash < colon) continue;
    McpListStatus status = parse_mcp_list_status(line.substr(dash + 3));
    ListedMcpServer s;
    s.name = std::string(line.substr(0, colon));
    s.target = std::string(trim_unicode(line.substr(colon + 2, dash - colon - 2)));
    s.status = std::move(status.status);
    s.detail = std::move(status.detail);
    out.push_back(std::move(s));
  }
  return out;
}

Task<Result<std::vector<ListedMcpServer>>> list_claude_mcp_servers(const McpAccountContext& context,
                                                                   std::string folder, int time_limit_ms) {
  ClaudeMcpRun run;
  run.claude = context.claude;
  run.args = {"mcp", "list"};
  run.env = context.env;
  run.time_limit_ms = time_limit_ms;
  run.folder = std::move(folder);
  auto out = co_await run_claude_mcp(std::move(run));
  if (!out) co_return fail("failed", out.error());
  if (!out->ok) co_return fail("failed", claude_run_failure_text(*out));
  if (out->stdout_cut) co_return fail("too_large", output_larger_than(kMcpListName));
  co_return parse_mcp_list_output(out->stdout);
}

bool is_site_connector_name(std::string_view name) {
  // The site's name taken literally (its "." is no wildcard), then a word
  // boundary written with Unicode's classes: RE2's \b knows ASCII only.
  static const RE2 site("(?i)^" + RE2::QuoteMeta(std::string(kAssistantSiteName)) + R"((?:$|[^\pL\pN\pM_]))");
  return regex_search(site, name);
}

std::optional<std::string> reported_server_source(std::string_view name) {
  if (name.starts_with("plugin:")) return "plugin";
  if (is_site_connector_name(name)) return std::string(kAssistantSiteName);
  return std::nullopt;
}

}  // namespace ax
