// A session's connection switches: the connections its space offers, each
// with its default (`defaultOn`), and the session's own switches that
// differ from those defaults, kept in the record's `connections` field as
// {"on": [...], "off": [...]} (each id in one list at most, both sorted).
//
// The listing comes from the connections provider in the shared state's
// `connections_provider` slot, filled by the connections subsystem once it
// has started; while it is empty a session lists no connections.
//
// Thread safety: the operations block (the store) apart from the
// provider's call, which is awaited.
#pragma once

#include <memory>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// What the connections subsystem gives for a session: {"connections":
// [{"id","defaultOn",...}, ...]} for its space and its switches.
class ConnectionsProvider {
 public:
  virtual ~ConnectionsProvider() = default;
  virtual Task<Json> list_session_connections(Session session) = 0;
};

// The provider's listing for the session; {"connections": []} without a
// provider or for an answer that is not an object.
Task<Json> session_connection_listing(std::shared_ptr<VqState> vq, Session session);

// GET .../connections: 200 with the listing, 404 not_found.
Task<Answer> list_session_connections(std::shared_ptr<VqState> vq, std::string session_id);

// PUT .../connections with {"id","on"}: 404 not_found, then 404
// no_connection, then 400 bad_request "On or off."; else the switch is
// written (removed when it equals the default) and the fresh listing is
// the answer. The body and its room in the host's budget (`body_room`)
// go once its two members are read, before anything is waited on.
Task<Answer> set_session_connection_switch(std::shared_ptr<VqState> vq, std::string session_id, Json body,
                                           TreeBudget::Lease body_room = {});

// The record's switches after one change: `id` out of both lists, then
// into "on" or "off" when `on` differs from `default_on`; sorted.
Json switched_connections(const std::optional<Json>& stored, const std::string& id, bool on, bool default_on);

}  // namespace ax
