/*
 * Answers the JSON-RPC messages a session sends to its browser. serve_browser_mcp_request turns
 * the bearer token into a SessionBrowser, checks the HTTP method and hands the body to
 * answer_mcp_body, which calls back into answer_message. There, only "tools/call" goes on to the
 * browser; the other methods are answered from constants, the request's params and the tool list.
 * call_tool takes the browser's lock, makes the call, then scrubs first the result and then the
 * output folder, using the masker and the typed secrets in the browser's shared state.
 */
#include "browser/browser_mcp.hpp"

#include "browser/browser_setup.hpp"
#include "common/files.hpp"
#include "tools/host_mcp.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {


// The initialize answer and browser_mcp_instructions both give this one text, so they can't drift
// apart.
constexpr std::string_view kInstructions =
    "pcst_browser is Pelorcast's browser for this session: Microsoft's Playwright MCP behind Pelorcast, a real "
    "Chromium with a profile of this session's own (cookies stay for its next runs). Use it like Playwright MCP — "
    "browser_navigate, browser_snapshot, then act on refs (e12). To sign in with a secret the person saved, write "
    "{{secret:NAME}} (or {{totp:NAME}} for a two-step code) as browser_type's text or a textbox value of "
    "browser_fill_form: Pelorcast types it only on pages whose every frame is on that secret's allowed domains, "
    "masks the field, and you never see a value — everything the browser answers comes back with them taken out "
    "([secret NAME]). Never ask the person to paste a password. After a secret is typed, elements are named by their "
    "ref only; a tab where you ran a script takes no secret (open a new tab), and after browser_run_code_unsafe none "
    "does until browser_close.";

// The protocol version is worked out from the client's own params, while listChanged false tells
// the client not to expect notices of a changed tool list.
Json initialize_result(const Json& params) {
  Json out = Json::object();
  out["protocolVersion"] = mcp_protocol_version(params);
  out["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  Json info = Json::object();
  info["name"] = "pcst_browser";
  info["title"] = "Pelorcast's browser";
  info["version"] = std::string(kPlaywrightPackage);
  out["serverInfo"] = std::move(info);
  out["instructions"] = std::string(kInstructions);
  return out;
}

// The result as the session may see it.
void scrub_result(const SessionBrowser& browser, Json& result) {
  if (!result.is_object()) return;
  if (result.contains("content") && result["content"].is_array()) {
    for (Json& item : result["content"]) {
      if (!item.is_object()) continue;
      const Json& type = json_member_or_null(item, "type");
      // A text item whose text is missing or not a string is shaped as if it were empty, so every
      // text item leaves here with a string.
      if (type == "text") {
        const Json& text = json_member_or_null(item, "text");
        item["text"] = shape_browser_answer(browser, text.is_string() ? text.get<std::string>() : std::string());
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        // Text inside an embedded resource is masked but not shaped as an answer, so apart from
        // the masked values it stays as the browser gave it.
        Json& resource = item["resource"];
        if (resource.contains("text") && resource["text"].is_string())
          resource["text"] = mask_secret_values(browser.state.masker, resource["text"].get<std::string>());
      }
    }
  }
  if (result.contains("structuredContent"))
    result["structuredContent"] = mask_answer_value(browser.state.masker, result["structuredContent"]);
}

// Malformed params don't fail here: a name that isn't a string becomes "" and arguments that
// aren't an object become {}, and call_browser_tool decides what to make of them.
Task<Json> call_tool(const BrowserMcpServer& server, const std::shared_ptr<SessionBrowser>& browser, const Json& params) {
  const Json& name_value = json_member_or_null(params, "name");
  std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  const Json& args_value = json_member_or_null(params, "arguments");
  Json args = args_value.is_object() ? args_value : Json::object();
  // Held until this coroutine ends, so the scrubbing is covered too: no other call of this browser
  // can change the typed secrets or write new output between the call and its scrub.
  auto guard = co_await browser->lock.lock();
  Json result = co_await call_browser_tool(*browser, server.tools, std::move(name), std::move(args));
  auto scrub = [&browser, &result] {
    scrub_result(*browser, result);
    scrub_browser_output(session_browser_output_dir(browser->data_dir, browser->choice.session),
                         browser->state.masker, !browser->state.typed.empty());
  };
  // Scrubbing reads and rewrites files, so it goes through run_blocking. The references the lambda
  // captures stay valid because it is awaited here.
  co_await run_blocking(scrub);
  co_return result;
}

// Gives nullopt for what gets no reply: a message that isn't an object, or a notification, whose
// id is missing or null. A "tools/call" without an id is therefore never run.
Task<std::optional<Json>> answer_message(const BrowserMcpServer& server, const std::shared_ptr<SessionBrowser>& browser,
                                         const Json& message) {
  if (!message.is_object()) co_return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) co_return std::nullopt;
  const Json id = *id_it;
  const Json& method_value = json_member_or_null(message, "method");
  const std::string method = method_value.is_string() ? method_value.get<std::string>() : std::string();
  const Json params = message.contains("params") ? message["params"] : Json::object();
  if (method == "initialize") co_return jsonrpc_result_message(id, initialize_result(params));
  if (method == "ping") co_return jsonrpc_result_message(id, Json::object());
  if (method == "tools/list") co_return jsonrpc_result_message(id, Json{{"tools", list_playwright_tools()}});
  // There are no resources or prompts to offer, so a client that asks gets an empty list instead
  // of the unknown-method error.
  if (method == "resources/list") co_return jsonrpc_result_message(id, Json{{"resources", Json::array()}});
  if (method == "prompts/list") co_return jsonrpc_result_message(id, Json{{"prompts", Json::array()}});
  if (method == "tools/call") co_return jsonrpc_result_message(id, co_await call_tool(server, browser, params));
  // -32601 is JSON-RPC's code for a method that isn't found. A method that isn't a string was read
  // as "" and ends here too.
  co_return jsonrpc_error_message(id, -32601, "Unknown method " + method);
}

}  // namespace

std::string_view browser_mcp_instructions() { return kInstructions; }

// Snapshots are deleted whether or not `masking` is set; the other text files are touched only
// when it is. A folder that can't be opened ends the scrub quietly.
void scrub_browser_output(const fs::path& folder, const SecretMasker& masker, bool masking) {
  auto output = open_swept_folder(folder);
  if (!output) return;
  for (const EntryBelow& entry : entries_below(*output)) {
    const std::string ext = fs::path(entry.name).extension().string();
    if (ext == ".yml" || ext == ".yaml") {
      (void)remove_entry_below(*output, entry.name);
    } else if (masking && (ext == ".json" || ext == ".log" || ext == ".txt" || ext == ".md")) {
      auto text = read_file_below(*output, entry.name, 64 << 20);
      if (!text) continue;
      std::string masked = mask_secret_values(masker, *text);
      // A file is rewritten only if masking changed it, so files without a secret keep their
      // contents and times.
      if (masked != *text) (void)write_file_below(*output, entry.name, masked, 0600);
    }
  }
}

// The token is checked before the method, so a request without a known browser gets the
// session-gone reply even for a method that would be refused. The shared_ptr keeps the browser's
// record in memory until the answer is done.
Task<McpAnswer> serve_browser_mcp_request(const BrowserMcpServer& server, std::string method,
                                          std::optional<std::string> authorization, std::string body) {
  auto token = mcp_bearer_token(authorization);
  std::shared_ptr<SessionBrowser> browser;
  if (token && !token->empty() && server.browsers) browser = server.browsers->find(*token);
  if (!browser) co_return mcp_session_gone_reply();
  // DELETE is acknowledged without touching the browser, which stays as it is.
  if (method == "DELETE") co_return McpAnswer{200, Json::object()};
  if (method != "POST") co_return McpAnswer{405, std::nullopt};
  // Captures by reference, which holds because the body's answer is awaited before this
  // coroutine's locals go away.
  McpMessageAnswer answer = [&server, &browser](const Json& message) { return answer_message(server, browser, message); };
  co_return co_await answer_mcp_body(body, answer);
}

}  // namespace ax
