/*
 * Turns sign-in requests into calls on the host's shared table and answers with the sign-in under
 * "login", or with the status and code that the table or the start reported. Starting is awaited
 * in start_mcp_sign_in; reading, cancelling and pasting are direct calls on the table.
 */
#include "mcp_manage/mcp_sign_in_routes.hpp"

#include "mcp_manage/mcp_sign_in.hpp"
#include "mcp_manage/mcp_sign_in_start.hpp"

namespace ax {

namespace {

Answer login_answer(Json login) {
  Json out = Json::object();
  out["login"] = std::move(login);
  return json_answer(200, std::move(out));
}

}  // namespace

Task<Answer> answer_mcp_login_route(const ApiRequest& request, const McpRouteDeps& deps,
                                    const McpAccountContext& context, std::string name) {
  if (!deps.sign_ins) co_return json_error_answer(503, "starting");
  Json folder = mcp_request_folder_value(request);
  auto started = co_await start_mcp_sign_in(deps.sign_ins, std::move(name), std::move(folder), context);
  if (!started) co_return json_error_message_answer(started.error().status, started.error().code, started.error().message);
  // The started value already has its "login" member, so it does not go through login_answer,
  // which would nest it twice.
  co_return json_answer(200, std::move(*started));
}

Task<Answer> answer_mcp_logins_route(const ApiRequest& request, const McpRouteDeps& deps, std::string id,
                                     bool paste) {
  if (!deps.sign_ins) co_return json_error_answer(503, "starting");
  McpSignInTable& table = *deps.sign_ins;
  // The flag is tested before the method; whatever is neither a paste nor a DELETE falls through
  // to the read.
  if (paste) {
    auto pasted = table.paste(id, json_member(request.body, "address"));
    if (!pasted) co_return json_error_message_answer(pasted.error().status, pasted.error().code, pasted.error().message);
    co_return login_answer(std::move(*pasted));
  }
  if (request.method == "DELETE") co_return login_answer(table.cancel_by_id(id).value_or(Json(nullptr)));
  auto found = table.find(id);
  if (!found) co_return json_error_message_answer(404, "not_found", "That sign-in is gone: start it again.");
  co_return login_answer(std::move(*found));
}

}  // namespace ax
