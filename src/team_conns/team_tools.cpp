/*
 * Refreshes a team connection's tool list: it asks the connection's MCP server which tools it has,
 * shortens each one and stores the result with the team service. A refresh first settles whether
 * the person may use the record, whether it has tools at all, and whether a credential is here and
 * may be sent; the server is contacted only after that. One peer value carries the address,
 * headers and session id through the whole conversation, which must begin with initialize. Parsing
 * and shortening keep no state, and the team's cached answer is dropped once the store has been
 * tried.
 */
#include "team_conns/team_tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_fields.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

// Applies to each POST by itself, not to the refresh: initialize, the notification and five pages
// are up to seven messages, so a slow server can take about 7 × 20 = 140 seconds.
constexpr std::chrono::seconds kMcpMessageLimit{20};

// Printable ASCII and tabs only; anything else counts as no value.
std::optional<std::string> plain_header(const HttpResponse& response, std::string_view name) {
  const std::string* value = response.header(name);
  if (value == nullptr) return std::nullopt;
  // Bytes of 0x80 and up fail on every platform: where char is signed they are negative and so
  // below 0x20, where it is unsigned they are above 0x7e.
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return *value;
}

// Ids only have to differ within one conversation: initialize takes 1, the tool pages 10 to 14. A
// notification must not carry an id, so it is not built here.
Json mcp_message(int id, std::string method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::move(method);
  m["params"] = std::move(params);
  return m;
}

Json initialize_message() {
  Json client = Json::object();
  client["name"] = "Pelorcast";
  client["version"] = "0.8.4";
  Json params = Json::object();
  params["protocolVersion"] = "2025-06-18";
  // Empty capabilities offer the server none of the optional client features, such as sampling or
  // roots; nothing here could answer a request for them.
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client);
  return mcp_message(1, "initialize", std::move(params));
}

// What the messages of one refresh share. `session` is empty until the reply to initialize has
// been read, so that first message goes out without a session header.
struct McpPeer {
  std::string url;
  Json headers;  // the connection's, name to value
  std::optional<std::string> session;
};

// A header value that isn't a string is skipped, since reading it as one would throw. The HTTP
// status is left for the caller to judge.
Task<Result<HttpResponse>> post_mcp_message(const McpPeer& peer, const Json& message) {
  HttpRequest request;
  request.method = "POST";
  request.url = peer.url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  for (auto it = peer.headers.begin(); it != peer.headers.end(); ++it)
    if (it.value().is_string()) request.headers.emplace_back(it.key(), it.value().get<std::string>());
  if (peer.session) request.headers.emplace_back("Mcp-Session-Id", *peer.session);
  request.body = dump_compact(message);
  request.timeout = kMcpMessageLimit;
  co_return co_await shared_http_client().fetch(std::move(request));
}

// Only the host goes into the sentences, which keeps the URL's path and query out of error
// answers.
std::string host_label(const std::string& url) {
  auto address = parse_web_address(url);
  return address && !address->host.empty() ? address->host : std::string("The server");
}

// The server's tools, or the sentence of what went wrong.
Task<std::expected<Json, std::string>> list_server_tools(McpPeer peer) {
  const std::string label = host_label(peer.url);
  const std::string unreachable = label + " can't be reached.";
  auto init = co_await post_mcp_message(peer, initialize_message());
  if (!init) co_return std::unexpected(unreachable);
  if (init->status < 200 || init->status > 299)
    co_return std::unexpected(label + " refused the credential (" + std::to_string(init->status) + ").");
  // The value goes back to the server as a request header, so one with line breaks or other
  // control characters is dropped and the later messages go without a session id.
  peer.session = plain_header(*init, "mcp-session-id");

  // Without an `id` the server owes no JSON-RPC answer, so even a failed send is ignored here; a
  // server that is gone shows at the first tools/list.
  Json notice = Json::object();
  notice["jsonrpc"] = "2.0";
  notice["method"] = "notifications/initialized";
  (void)co_await post_mcp_message(peer, notice);

  Json tools = Json::array();
  std::optional<std::string> cursor;
  for (int page = 0; page < kToolPages; ++page) {
    Json params = Json::object();
    // The loop gets past page 0 only when the page before left a cursor, so `*cursor` is set here.
    if (page > 0) params["cursor"] = *cursor;
    auto reply = co_await post_mcp_message(peer, mcp_message(10 + page, "tools/list", std::move(params)));
    if (!reply) co_return std::unexpected(unreachable);
    auto message = mcp_reply_message(plain_header(*reply, "content-type").value_or(""), reply->body);
    const Json* result = message ? json_member(*message, "result") : nullptr;
    // A JSON-RPC error has no `result` and an unreadable body gives no message, so both end here.
    // Tools of earlier pages are dropped too: a failure gives no partial list.
    if (result == nullptr) co_return std::unexpected(label + " didn't list its tools.");
    if (const Json* listed = json_member(*result, "tools"); listed && listed->is_array())
      for (const Json& tool : *listed) tools.push_back(tool);
    // Cleared first, so that a page without a string `nextCursor` ends the loop instead of asking
    // for the same page again.
    cursor.reset();
    if (const Json* next = json_member(*result, "nextCursor"); next && next->is_string())
      cursor = next->get<std::string>();
    // Checked between pages, and nothing is cut: 250 tools after two pages and 100 more on the
    // third make 350, and the loop stops there.
    if (!cursor || tools.size() >= kToolsEnough) break;
  }
  co_return tools;
}

std::vector<std::string> read_patterns_of(const Json* row) {
  std::vector<std::string> out;
  const Json* list = row ? json_member(*row, "readTools") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A star counts only at the end: "get_*" matches "get_issue", "*_get" matches just that literal
// name, and "*" alone leaves an empty prefix, which matches every name.
bool matches_a_pattern(std::string_view name, const std::vector<std::string>& patterns) {
  for (std::string_view p : patterns) {
    if (p.ends_with('*') ? name.starts_with(p.substr(0, p.size() - 1)) : name == p) return true;
  }
  return false;
}

}  // namespace

std::optional<Json> mcp_reply_message(std::string_view content_type, std::string_view body) {
  if (content_type.find("event-stream") == std::string_view::npos) {
    auto whole = parse_lenient(body);
    if (!whole) return std::nullopt;
    return whole;
  }
  for (std::string_view line : split_keeping_empty(body, '\n')) {
    if (!line.starts_with("data:")) continue;
    auto value = parse_lenient(trim_unicode(line.substr(5)));
    // A stream may bring notifications before the answer; they have no `id` and are passed over.
    if (value && value->is_object() && value->contains("id")) return value;
  }
  return std::nullopt;
}

std::optional<Json> summarise_mcp_tool(const Json& tool, const std::vector<std::string>& read_patterns) {
  const std::string name = json_string_field(tool, "name");
  if (name.empty() || name.size() > 128) return std::nullopt;
  const Json::json_pointer hint_at("/annotations/readOnlyHint");
  const Json::json_pointer title_at("/annotations/title");
  bool read = false;
  // A boolean hint wins over the patterns even when it is false: a "get_x" hinted false stays not
  // read although "get_*" matches it.
  if (tool.is_object() && tool.contains(hint_at) && tool.at(hint_at).is_boolean()) read = tool.at(hint_at).get<bool>();
  else read = matches_a_pattern(name, read_patterns);
  Json title = nullptr;
  // A `title` that is there but is, say, a number still keeps the annotation's title from being
  // used; the result is then null.
  if (const Json* own = json_member(tool, "title")) {
    if (own->is_string()) title = std::string(cut_chars(own->get<std::string>(), 120));
  } else if (tool.is_object() && tool.contains(title_at) && tool.at(title_at).is_string()) {
    title = std::string(cut_chars(tool.at(title_at).get<std::string>(), 120));
  }
  Json description = nullptr;
  if (const Json* d = json_member(tool, "description"); d && d->is_string()) {
    std::string_view text = d->get_ref<const std::string&>();
    // Without a newline find gives npos, and substr then takes the whole text.
    description = std::string(cut_chars(text.substr(0, text.find('\n')), 300));
  }
  Json out = Json::object();
  out["name"] = name;
  out["title"] = std::move(title);
  out["description"] = std::move(description);
  out["read"] = read;
  return out;
}

Task<Answer> refresh_team_connection_tools(std::shared_ptr<TeamConnections> teams, std::string team,
                                           std::string connection) {
  auto answer = co_await fetch_team_connections(teams, team, 0);
  if (!answer) co_return json_error_answer(404, "not_found");
  std::optional<Json> record;
  // A record the person may not use ends in the same 404 as one that doesn't exist. A `mayUse`
  // that is missing or not a boolean counts as no.
  for (const Json& c : connections_of(*answer)) {
    const Json* may = json_member(c, "mayUse");
    if (json_string_field(c, "id") == connection && may && may->is_boolean() && may->get<bool>()) {
      record = c;
      break;
    }
  }
  if (!record) co_return json_error_answer(404, "not_found");
  if (is_aws_team_connection(*record))
    co_return json_error_message_answer(409, "no_tools",
                                        "An AWS connection has no tool list: its role's permissions are the limit.");
  const AccountSnapshot person = co_await team_person(*teams);
  const std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  auto credential = team_connection_credential(rows, person.user_id, team, *record);
  if (!credential)
    co_return json_error_message_answer(409, "not_here", "Its credential isn't on this computer yet.");
  // The team service may have changed the record since it was checked:
  // the credential goes only to an address and in a header that pass now.
  if (!team_credential_may_be_sent(*record)) co_return json_error_message_answer(502, "tools", kMcpAddressRule);

  const std::string service = json_string_field(*record, "service");
  const Json* row = teams->deps().catalog ? teams->deps().catalog(service) : nullptr;
  const std::vector<std::string> patterns = read_patterns_of(row);
  McpPeer peer{json_string_field(*record, "url"), team_connection_headers(*record, *credential, row), std::nullopt};
  auto listed = co_await list_server_tools(std::move(peer));
  if (!listed) co_return json_error_message_answer(502, "tools", listed.error());

  // A tool without a usable name is left out and doesn't fail the refresh.
  Json tools = Json::array();
  for (const Json& tool : *listed)
    if (auto short_form = summarise_mcp_tool(tool, patterns)) tools.push_back(std::move(*short_form));
  Json body = Json::object();
  body["tools"] = std::move(tools);
  auto stored = co_await call_team_service(teams, "PUT", team_conns_path(team) + "/" + connection + "/tools",
                                           std::move(body));
  // Done before the outcome is looked at: a PUT that failed on its way back may still have been
  // stored, and the cached answer would then be out of date.
  forget_cached_team_connections(*teams, team);
  if (!stored) co_return json_error_message_answer(502, "relay", stored.error());
  co_return json_answer(stored->status, std::move(stored->json));
}

void refresh_tools_task(std::weak_ptr<TeamConnections> weak, std::string team, std::string connection) {
  auto teams = weak.lock();
  if (!teams) return;
  // Holds only the weak reference until it starts, so a refresh still waiting to run doesn't keep
  // the state alive.
  auto refresh = [weak, team = std::move(team), connection = std::move(connection)]() -> Task<void> {
    auto alive = weak.lock();
    if (!alive) co_return;
    (void)co_await refresh_team_connection_tools(std::move(alive), team, connection);
  };
  // The captures live in the lambda, not in the coroutine's frame. Passing the lambda itself lets
  // co_spawn keep it until the coroutine ends; a Task made by calling it here would outlive its
  // captures.
  boost::asio::co_spawn(teams->executor(), std::move(refresh), boost::asio::detached);
}

}  // namespace ax
