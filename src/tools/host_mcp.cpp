/*
 * Serves the host's own tools to a session's agent as an MCP server over HTTP. The bearer token is
 * turned into a finder for the session's run, the body is read within the tree budget, and each
 * JSON-RPC message passes through a callback whose answers are gathered into one reply. That
 * callback is the only link between reading bodies and knowing sessions or tools. The finder is
 * asked anew for each message, so a run that ends in the middle of a batch is noticed by the next
 * one. A separate synchronous path stands in for servers left out of a session: it completes the
 * handshake and offers no tools.
 */
#include "tools/host_mcp.hpp"

#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "runner/live_mcp.hpp"
#include "server/request_guards.hpp"
#include "tools/host_tool_catalogue.hpp"
#include "tools/tool_result.hpp"

namespace ax {

namespace {

// Used for two cases: a token that finds no session (HTTP 401), and a token that still does while
// its run is gone (a tool result marked as an error).
constexpr std::string_view kSessionGone = "This session has ended.";

// Read by the model, not by the person. It calls tools by their exact names, so a renamed tool
// must be renamed here too; {{secret:NAME}} is literal text that the model is to copy.
constexpr std::string_view kInstructions =
    "Pelorcast runs this session for a person who watches and steers it from another screen: a computer, a phone or "
    "an iPad, often not at this machine. These tools reach that person. Write what the person must review that is "
    "longer than a screen — a plan, an analysis, a report, a proposal — as a page with page_publish (a Markdown or "
    "self-contained HTML file), not as chat text or a file in the repository, and update it in place as new "
    "versions: page_get writes the latest into this folder, edit that file, then page_publish it with the base "
    "page_get gave you. Before you write a page, call page_guide once: pages have a design system (Pelorcast's "
    "built-in one, or the Vellichord one the person chose for this space); Markdown pages get it automatically, and "
    "an HTML page declares <meta name=\"pelorcast-ds\" content=\"auto\"> and uses its classes, never its own colours "
    "or fonts. They read pages beside the conversation, keep every version and can share them. Secrets the person "
    "saved (API keys, tokens) are for you to use, never to read: secret_list shows their names; secret_http makes a "
    "request with {{secret:NAME}} filled in (only to the secret's allowed domains); secret_run runs a command with "
    "them in its environment. Never ask the person to paste a secret into the conversation. An AWS connection that "
    "is on in this session is an AWS profile (connections_list names it): the AWS CLI and SDKs get short-lived "
    "credentials of its role by themselves; a change that needs its write role goes through aws_run, which the "
    "person approves each time. When you start a web server they should look at, open it on their screen with "
    "preview_port. Show them a screenshot, a report or any result file with show_file. Tell them something worth an "
    "interruption with notify (a long task finished, or you need them). list_sessions and read_session give "
    "read-only context from their other sessions in the same space. machine_info describes this machine.";

// Begins with a space because it is appended directly after the last full stop of kInstructions.
constexpr std::string_view kEventParagraph =
    " To be woken by something that happens elsewhere (a CI run of the commit you pushed finishing, a review, a "
    "deployment, an alert), use event_wait (once) or event_subscribe (every time) on this space's event sources "
    "(event_sources; LumenPost brings them), then end your turn — or go on working: a wake that comes while your "
    "turn runs is read at your next step. Event names differ by platform (GitHub push = Bitbucket repo:push = GitLab "
    "push): use kinds (push, ci.finished, pr.merged, pr.review, comment, issue.moved, alert …) unless you need one "
    "platform's own event, and look names and fields up with event_types — a name the space's platforms don't have "
    "is refused with the right one. Pelorcast puts the event's typed lines into this session — into the running "
    "turn, as a new turn, or by resuming it — and never acts on outside text it marks as untrusted. To be woken at a "
    "time, give event_wait a time (at, inMinutes), alone or with events.";

constexpr std::string_view kHeldInstructions =
    "Left out by Pelorcast: this session uses its space's connection instead.";

McpReply mcp_reply(std::uint16_t status, std::optional<Json> body) {
  McpReply out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

Json initialize_result(const Json& params, bool events_on) {
  Json out = Json::object();
  out["protocolVersion"] = mcp_protocol_version(params);
  // `listChanged` false tells the client that no notice of a changed tool list will come, so it
  // has to ask again to see a new one.
  out["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  Json info = Json::object();
  info["name"] = "pcst";
  info["title"] = "Pelorcast";
  info["version"] = "1";
  out["serverInfo"] = std::move(info);
  out["instructions"] = host_mcp_instructions(events_on);
  return out;
}

Task<std::optional<Json>> answer_message(const HostMcpServer& server, const SessionRunFinder& finder,
                                         const Json& message) {
  if (!message.is_object()) co_return std::nullopt;
  auto id_it = message.find("id");
  // A message without an id, or with a null one, is taken as a notification: it gets no answer and
  // isn't acted on, so even a "tools/call" sent that way runs nothing.
  if (id_it == message.end() || id_it->is_null()) co_return std::nullopt;
  const Json id = *id_it;
  std::string method = tool_text_arg(message, "method").value_or("");
  const Json* params_value = json_member(message, "params");
  const Json params = params_value && !params_value->is_null() ? *params_value : Json::object();
  // Holding the pointer keeps the run's object alive across the wait for a tool, even when the
  // session ends meanwhile. It may be null: only tools/call needs a run, the other methods answer
  // without one.
  std::shared_ptr<SessionRun> run = finder();
  if (method == "ping") co_return jsonrpc_result_message(id, Json::object());
  if (method == "initialize")
    co_return jsonrpc_result_message(id, initialize_result(params, run && session_events_on(*run)));
  if (method == "tools/list") co_return jsonrpc_result_message(id, Json{{"tools", host_tools_for_session(run.get())}});
  // Resources and prompts aren't among the announced capabilities; a client that asks anyway gets
  // an empty list instead of an unknown-method error.
  if (method == "resources/list") co_return jsonrpc_result_message(id, Json{{"resources", Json::array()}});
  if (method == "prompts/list") co_return jsonrpc_result_message(id, Json{{"prompts", Json::array()}});
  if (method == "tools/call") {
    // Told as a tool result with the error mark, not as a JSON-RPC error, so the sentence reaches
    // the model as the tool's output. A tool's own failure takes the same way below.
    if (!run) co_return jsonrpc_result_message(id, tool_text_result(std::string(kSessionGone), true));
    std::string name = tool_text_arg(params, "name").value_or("");
    const Json* arguments = json_member(params, "arguments");
    Json args = arguments && !arguments->is_null() ? *arguments : Json::object();
    ToolOutcome outcome = co_await call_host_tool(server.tools, std::move(name), std::move(args), run);
    Json result = outcome ? std::move(*outcome) : tool_text_result(outcome.error(), true);
    co_return jsonrpc_result_message(id, std::move(result));
  }
  // -32601 is JSON-RPC's code for a method that isn't found.
  co_return jsonrpc_error_message(id, -32601, "Unknown method " + method);
}

}  // namespace

Json jsonrpc_error_message(const Json& id, int code, std::string message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  out["error"] = std::move(error);
  return out;
}

// For failures that belong to no single message, such as a body that doesn't parse: no id is known
// then, and JSON-RPC wants null in its place.
Json jsonrpc_transport_error(int code, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["error"] = Json{{"code", code}, {"message", std::string(message)}};
  out["id"] = nullptr;
  return out;
}

// An empty token counts as none, so it isn't looked up.
std::optional<std::string> mcp_bearer_token(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  auto token = bearer_credentials(*authorization);
  if (!token || token->empty()) return std::nullopt;
  return std::string(*token);
}

McpReply mcp_session_gone_reply() { return mcp_reply(401, jsonrpc_transport_error(-32001, kSessionGone)); }

// A listed version is echoed, anything else gets the newest one: "2025-03-26" comes back as it is,
// while "1.0" or a missing version gives "2025-06-18". The client then decides whether it can go
// on with that.
std::string mcp_protocol_version(const Json& params) {
  auto version = tool_text_arg(params, "protocolVersion");
  if (version && (*version == "2025-06-18" || *version == "2025-03-26" || *version == "2024-11-05")) return *version;
  return "2025-06-18";
}

Task<McpReply> answer_mcp_body(std::string_view body, const McpMessageAnswer& answer) {
  // Read within the host's budget for trees, as every body is; its room is
  // held while its messages are answered.
  auto read = co_await read_json_in_budget(body);
  // No message has been answered at this point, so after a 503 the client can send the same body
  // again without a tool running twice.
  if (!read) {
    if (read.error().code == "too_large") co_return mcp_reply(413, Json{{"error", "too_large"}});
    if (read.error().code == "busy") co_return mcp_reply(503, jsonrpc_transport_error(-32000, kTreeBusyText));
    co_return mcp_reply(400, jsonrpc_transport_error(-32700, "Parse error"));
  }
  const Json& parsed = read->value;
  const bool batch = parsed.is_array();
  Json answers = Json::array();
  if (batch) {
    // One after another: the answers keep the order of the messages, and a long tool call holds
    // back those behind it.
    for (const Json& message : parsed)
      if (auto one = co_await answer(message)) answers.push_back(std::move(*one));
  } else if (auto one = co_await answer(parsed)) {
    answers.push_back(std::move(*one));
  }
  // Reached when every message was a notification, and for an empty array as well.
  if (answers.empty()) co_return mcp_reply(202, std::nullopt);
  // The shape follows the request, not the number of answers: a ping and a notification sent as a
  // batch give an array with one answer in it.
  if (batch) co_return mcp_reply(200, std::move(answers));
  co_return mcp_reply(200, std::move(answers[0]));
}

Json jsonrpc_result_message(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

std::string host_mcp_instructions(bool events_on) {
  std::string text(kInstructions);
  if (events_on) text += kEventParagraph;
  return text;
}

Task<McpReply> serve_host_mcp_request(const HostMcpServer& server, std::string method,
                                      std::optional<std::string> authorization, std::string body) {
  auto token = mcp_bearer_token(authorization);
  std::optional<SessionRunFinder> finder;
  // A server without a lookup function ends like an unknown token, in the 401 below. This comes
  // before the method and size checks, so a caller without a session learns nothing from them.
  if (token && !token->empty() && server.find_token) finder = server.find_token(*token);
  if (!finder) co_return mcp_session_gone_reply();
  // No MCP session is kept here that could be closed, so this is only acknowledged; the run goes
  // on and its token still works.
  if (method == "DELETE") co_return mcp_reply(200, Json::object());
  // A GET ends here too: in MCP's HTTP transport that is how a client asks for a stream of server
  // messages, and 405 says none is offered.
  if (method != "POST") co_return mcp_reply(405, std::nullopt);
  if (body.size() > kMcpBodyLimit) co_return mcp_reply(413, Json{{"error", "too_large"}});
  const SessionRunFinder& found = *finder;
  // The references hold because this coroutine waits for the answers, which keeps `finder` and
  // `body` in its frame. `server` belongs to the caller and must live until the Task has finished.
  McpMessageAnswer answer = [&server, &found](const Json& message) { return answer_message(server, found, message); };
  co_return co_await answer_mcp_body(body, answer);
}

// Needs neither token nor run, since what it answers is fixed apart from the echoed id and
// version. The client sees a working server without tools, not a failed connection.
McpReply serve_held_mcp_request(std::string_view body) {
  auto parsed = parse_lenient(body);
  if (!parsed) return McpReply{400, jsonrpc_transport_error(-32700, "Parse error")};
  // Only a single object is answered; an array is accepted with 202 and its messages are not
  // looked at.
  if (!parsed->is_object()) return McpReply{202, std::nullopt};
  auto id_it = parsed->find("id");
  if (id_it == parsed->end() || id_it->is_null()) return McpReply{202, std::nullopt};
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = *id_it;
  std::string method = tool_text_arg(*parsed, "method").value_or("");
  if (method == "ping") {
    out["result"] = Json::object();
  } else if (method == "initialize") {
    Json result = Json::object();
    const Json* params = json_member(*parsed, "params");
    const Json* version = params && params->is_object() ? json_member(*params, "protocolVersion") : nullptr;
    // Unlike mcp_protocol_version, this echoes whatever the client sent, known or not, so the
    // handshake doesn't break off over the version.
    result["protocolVersion"] = version ? *version : Json("2025-06-18");
    result["capabilities"] = Json{{"tools", Json::object()}};
    result["serverInfo"] = Json{{"name", "held"}, {"version", "1"}};
    result["instructions"] = std::string(kHeldInstructions);
    out["result"] = std::move(result);
  } else if (method == "tools/list") {
    out["result"] = Json{{"tools", Json::array()}};
  } else {
    // A tools/call lands here as well, so a client that still remembers a tool's name gets an
    // error and nothing runs.
    out["error"] = Json{{"code", -32601}, {"message", "Left out by Pelorcast in this session."}};
  }
  return McpReply{200, std::move(out)};
}

}  // namespace ax
