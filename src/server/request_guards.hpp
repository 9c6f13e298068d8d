// How a request proves it holds the host's access token, the token link that
// turns the token into the web client's cookie, and the browser guards the
// front door applies (origin, content type, loopback peer).
//
// Thread safety: free functions without state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.hpp"
#include "common/query_string.hpp"
#include "models/space_team.hpp"
#include "server/http_types.hpp"

namespace ax {

// The Bearer header decides when it is there ("Bearer " and the token; the
// word with nothing after it fails); else the first vq_ui cookie with a
// value; else the query key t.
bool check_access_token(const IncomingRequest& request, const QueryMap& query, std::string_view expected);

// The token link on "/": 401 bad_token for a wrong token, else the vq_ui
// cookie and a redirect (a refreshing page when a window name is kept).
HttpAnswer redeem_token_link(std::string_view expected, std::string_view given, const std::string* window,
                             const std::string* space);

// "main", or "w" and 1-4 ASCII digits.
bool is_window_name(std::string_view text);
// 1-80 letters, digits, "-" or "_": a space as the desktop app's windows
// name it.
bool is_window_space_id(std::string_view text);
// is_space_id (models/space_team.hpp): a space as routes and records name it.

// An Origin header, when present, must be "http://" and the Host header.
// An Origin or Host value that is not visible ASCII, or a Host value that is
// not of the host form, cannot match.
bool passes_origin_rule(const IncomingRequest& request);
// The content type cut at ";" and trimmed must be exactly application/json.
bool passes_content_type_rule(const IncomingRequest& request);
// 127.0.0.0/8, ::1, or ::ffff:127.x.y.z. An empty address fails.
bool is_loopback_peer(std::string_view peer_address);

}  // namespace ax
