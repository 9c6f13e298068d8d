// The checks on a request for a new connection (the start of an OAuth
// connect, the addition of a token or header connection): the request body
// against the catalogue entry it names, turned into a fresh `Conn` or a
// refusal sentence for the person.
//
// Thread safety: works on its own copies and the read-only catalogue.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/conn_record.hpp"

namespace ax {

// The fresh record (id "cn_" + 16 hex digits, `updatedAt` now, `auth`
// empty for the caller to set), or code "bad_connection" with one of:
// "Choose a service.", the name sentence, "That isn't an address.", "An MCP
// server's address: https://… (http only to this machine).".
Result<Conn> check_new_connection(const std::string& space, std::string_view space_name, const std::string& owner,
                                  const Json& body);

}  // namespace ax
