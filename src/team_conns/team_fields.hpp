// The fields of a team connection as a screen sends them for a new or a
// changed connection, checked and put into the record's stored form:
// `service`, `name`, `url`, `header`, `format`, `label`, `toolsets` and,
// for AWS, `aws`. What the body leaves out comes from the record being
// changed (when there is one), else from the service's catalogue row. The
// credential is not part of it: it travels on its own.
//
// Thread safety: pure functions over values (the catalogue is read-only).
#pragma once

#include <expected>
#include <string>

#include "common/json.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

inline constexpr const char* kMcpAddressRule = "An MCP server's address: https://… (http only to this machine).";

// The record's fields, or the sentence for the person (the callers answer
// it 400 "bad_connection"). `existing` is the stored record when changing,
// nullptr when adding.
std::expected<Json, std::string> check_team_connection_fields(const Json& body, const Json* existing,
                                                              const CatalogLookup& catalog);

// The AWS form of the above for a catalogue row of kind "aws".
std::expected<Json, std::string> check_aws_connection_fields(const std::string& service, const Json& body,
                                                             const Json* existing);

// AWS's global STS endpoint: the address a role connection stores.
inline constexpr const char* kGlobalStsUrl = "https://sts.amazonaws.com";

}  // namespace ax
