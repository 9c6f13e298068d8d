// The built-in catalogue of the outside services a person connects in a
// space (seven hosted MCP servers signed in by OAuth, two AWS kinds, a
// token API, any MCP server, any API), as data: a JSON text fixed in the
// program, parsed once on first use. Also the pre-registered OAuth apps of
// services without dynamic client registration, found in the environment
// (PELORCAST_<SERVICE>_CLIENT_ID / _CLIENT_SECRET) or in
// `connections/apps.json`.
//
// Thread safety: the parsed catalogue is read-only once made (under a
// one-time initialisation); the app look-up reads the environment and one
// file on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/conn_record.hpp"

namespace ax {

// The parsed catalogue: {about, verified, services}.
const Json& load_team_connection_catalog();
// Its `services` (an empty list when missing).
const Json& catalog_services();
// The first entry whose `id` is exactly `id`, or nullptr.
const Json* find_catalog_service(std::string_view id);

// A JSON object's member as owned text; "" when the value is not an
// object, the key is missing or the member is not a text.
std::string json_get_string_or_empty(const Json& value, std::string_view key);

// The service's pre-registered app: the environment wins over the file
// (also with only the client id set there); a secret gives
// "client_secret_post", none "none". "not_read" (common/state_file.hpp)
// when the file's read did not finish: the app may well be set up there.
Result<std::optional<Client>> find_preregistered_app(const std::filesystem::path& connections_folder,
                                                     std::string_view service);

// The catalogue for the screens: {verified, services: [{id, name, kind,
// what, server, docs, notes, readOnly, toolsets, token, domains,
// selfManaged, teamOnly, defaultRegion, oauth, oauthNote?}]}; `oauthNote`
// is the read's sentence while apps.json does not read.
Json catalog_answer(const std::filesystem::path& connections_folder);

}  // namespace ax
