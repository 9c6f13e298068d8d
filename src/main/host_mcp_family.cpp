/*
 * Puts three MCP routes into the front door behind one shared gate that checks the caller's run
 * token. The main route answers from a server object built once at installation, which looks up
 * the caller's run by token and carries the services its tools call. The held route hands only the
 * body on, and the browser route looks its service up again on each request. The host state is
 * captured weakly throughout, since that state holds the view these handlers are installed in.
 */
#include "main/host_mcp_family.hpp"

#include <charconv>

#include "claude/claude_probe.hpp"
#include "common/env.hpp"
#include "aws_run/aws_run_tool.hpp"
#include "main/host_hooks.hpp"
#include "procs/listening_ports.hpp"
#include "runner/session_run.hpp"
#include "secret_tools/secret_tool_calls.hpp"
#include "server/mcp_endpoint.hpp"
#include "server/shared_state.hpp"
#include "sessions/run_preparation.hpp"
#include "tools/host_mcp.hpp"

namespace ax {

namespace {

// VQ_TOOL_ASK_MS: the longest any host tool's ask waits (tests).
std::optional<std::uint64_t> ask_limit_cap() {
  auto text = read_env_nonempty("VQ_TOOL_ASK_MS");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  // The whole text has to be a number: "250" gives 250, while "250ms" stops at the m and "-5" does
  // not parse, and both leave no cap, as when the variable is unset.
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

HostToolServices host_tool_services(std::weak_ptr<SharedState> state, const SessionsContext& sessions) {
  HostToolServices services;
  services.data_dir = sessions.data_dir;
  services.host_port = host_port_hook(state);
  std::weak_ptr<ClaudeProbeState> probe = sessions.models.probe;
  services.claude_code_text = [probe]() -> Task<std::optional<std::string>> {
    auto version = co_await claude_version(probe);
    if (!version) co_return std::nullopt;
    co_return "Claude Code " + *version;
  };
  services.listening_ports = [state]() -> Task<Json> {
    std::vector<std::uint16_t> excluded;
    // The host's own port is left out of the list; once the state is gone there is no port to
    // exclude and the listing still runs.
    if (auto s = state.lock()) excluded.push_back(s->bound_port());
    Json listed = co_await collect_listening_ports(std::move(excluded));
    Json out = Json::array();
    if (!listed.is_array()) co_return out;
    for (const Json& entry : listed) {
      Json one = Json::object();
      // A missing port becomes null, but a missing, empty or non-string command leaves "process"
      // out altogether.
      one["port"] = entry.contains("port") ? entry["port"] : Json(nullptr);
      if (entry.contains("command") && entry["command"].is_string() && !entry["command"].get<std::string>().empty())
        one["process"] = entry["command"];
      out.push_back(std::move(one));
    }
    co_return out;
  };
  services.ask_limit_cap_ms = ask_limit_cap();
  services.secret_calls = secret_tool_hook(state);
  services.secret_tools = call_secret_tool;
  services.page_calls = page_tool_hook(state);
  services.aws_run = run_aws_tool_call;
  return services;
}

// The method and authorization are unused; they are there to fit the handler signature, and the
// gate has already checked the token.
Task<McpAnswer> held_endpoint(std::string, std::optional<std::string>, std::string body) {
  co_return serve_held_mcp_request(body);
}

// Only a caller with the token of one of this host's runs gets as far as
// sending a body.
McpGate run_token_gate(std::shared_ptr<RunTokenTable> tokens) {
  // An empty result lets the request through. A missing, empty or unknown token gets the same
  // "session gone" reply.
  return [tokens = std::move(tokens)](const std::optional<std::string>& authorization) -> std::optional<McpAnswer> {
    auto token = mcp_bearer_token(authorization);
    if (token && !token->empty() && tokens->find(*token)) return std::nullopt;
    return mcp_session_gone_reply();
  };
}

}  // namespace

void install_host_mcp_routes(HostView& view, std::weak_ptr<SharedState> state, const SessionsContext& sessions) {
  auto server = std::make_shared<HostMcpServer>();
  // Two kinds of absence: nullopt for an unknown token, an empty finder for a known token without
  // a run handle.
  server->find_token = [tokens = sessions.tokens](const std::string& token) -> std::optional<SessionRunFinder> {
    auto entry = tokens->find(token);
    if (!entry) return std::nullopt;
    if (!entry->run_handle) return SessionRunFinder();
    // The cast is unchecked, so whatever fills run_handle must store a SessionRunFinder.
    return *std::static_pointer_cast<SessionRunFinder>(entry->run_handle);
  };
  server->tools = host_tool_services(state, sessions);
  const McpGate gate = run_token_gate(sessions.tokens);
  view.plain_handlers().install(
      PlainRoute::mcp,
      mcp_plain_handler(
          [server](std::string method, std::optional<std::string> authorization, std::string body) -> Task<McpAnswer> {
            co_return co_await serve_host_mcp_request(*server, std::move(method), std::move(authorization),
                                                      std::move(body));
          },
          gate));
  view.plain_handlers().install(PlainRoute::mcp_held, mcp_plain_handler(held_endpoint, gate));
  view.plain_handlers().install(
      PlainRoute::mcp_browser,
      mcp_plain_handler(
          [state](std::string method, std::optional<std::string> authorization, std::string body) -> Task<McpAnswer> {
            auto s = state.lock();
            auto browser = s ? s->browser_mcp.get() : nullptr;
            // Released before the await, so a long browser request does not keep the host state
            // alive.
            s.reset();
            if (!browser || !browser->serve) co_return McpAnswer{503, Json{{"error", "starting"}}};
            co_return co_await browser->serve(std::move(method), std::move(authorization), std::move(body));
          },
          gate));
}

}  // namespace ax
