/*
 * Lists the connections a session can use and switches one of them on or off. The listing comes
 * from the provider, and a switch is checked against that listing before it is written to the
 * session's record. The record holds only departures from the defaults, so the provider is asked
 * again after the write to show the result.
 */
#include "vq/session_connections.hpp"

#include <set>

#include "common/not_saved.hpp"
#include "server/shared_state.hpp"
#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

std::set<std::string> id_set(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

Json sorted_list(const std::set<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

Json switched_connections(const std::optional<Json>& stored, const std::string& id, bool on, bool default_on) {
  const Json none = Json::object();
  const Json& now = stored && stored->is_object() ? *stored : none;
  std::set<std::string> ons = id_set(json_member_or_null(now, "on"));
  std::set<std::string> offs = id_set(json_member_or_null(now, "off"));
  ons.erase(id);
  offs.erase(id);
  // Only a departure from the default is kept. With a default of on, switching off puts the id in
  // "off"; switching on again leaves it in neither list.
  if (on != default_on) (on ? ons : offs).insert(id);
  return Json{{"on", sorted_list(ons)}, {"off", sorted_list(offs)}};
}

Task<Json> session_connection_listing(std::shared_ptr<VqState> vq, Session session) {
  auto shared = vq->shared();
  auto provider = shared ? shared->connections_provider.get() : nullptr;
  if (!provider) co_return Json{{"connections", Json::array()}};
  Json listing = co_await provider->list_session_connections(std::move(session));
  if (!listing.is_object()) co_return Json{{"connections", Json::array()}};
  co_return listing;
}

Task<Answer> list_session_connections(std::shared_ptr<VqState> vq, std::string session_id) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  co_return json_answer(200, co_await session_connection_listing(vq, std::move(*session)));
}

Task<Answer> set_session_connection_switch(std::shared_ptr<VqState> vq, std::string session_id, Json body,
                                           TreeBudget::Lease body_room) {
  const Json& wanted = json_member_or_null(body, "id");
  const std::string id = wanted.is_string() ? wanted.get<std::string>() : std::string();
  const Json& on_value = json_member_or_null(body, "on");
  const std::optional<bool> on = on_value.is_boolean() ? std::optional<bool>(on_value.get<bool>()) : std::nullopt;
  // The id and the switch value were copied out above; wanted and on_value may refer into the body
  // and must not be used after this.
  let_tree_go(body, body_room);
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  const Json listing = co_await session_connection_listing(vq, *session);
  const Json* connection = find_json_by_id(json_member_or_null(listing, "connections"), id);
  if (connection == nullptr)
    co_return json_error_message_answer(404, "no_connection", "There is no such connection in this session's space.");
  if (!on) co_return json_error_message_answer(400, "bad_request", "On or off.");
  const bool default_on = json_member_or_null(*connection, "defaultOn") == true;
  Json switches = switched_connections(session->connections, id, *on, default_on);
  auto write = [&vq, &session_id, &switches]() -> Result<std::optional<Session>> {
    auto patched = patch_session_record_checked(vq->store(), session_id, Json{{"connections", switches}});
    // Only a failed write ends the request. Any other patch error goes on to the read below, which
    // may find no session.
    if (!patched && is_write_failure(patched.error())) return std::unexpected(patched.error());
    return get_session(vq->store(), session_id);
  };
  auto kept = co_await run_blocking(write);
  if (!kept) co_return not_saved_answer("The session's connection switch", kept.error());
  std::optional<Session> written = std::move(*kept);
  // If the session was not found after the write, the copy read at the start is listed. It is
  // still whole because the first listing was given a copy of it.
  co_return json_answer(200, co_await session_connection_listing(vq, written ? std::move(*written) : std::move(*session)));
}

}  // namespace ax
