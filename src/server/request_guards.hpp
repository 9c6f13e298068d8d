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

// The credentials of an Authorization value of the Bearer scheme: its name
// in any case (HTTP's schemes are case-insensitive), one blank and the rest
// as sent; empty for the name alone. None for another scheme.
std::optional<std::string_view> bearer_credentials(std::string_view value);
// Whether the request's first Authorization header (of visible ASCII) is
// of the Bearer scheme: then it alone decides check_access_token, and a
// request it admits carries its own token, which no page of another site
// can send (the browser guards are not applied to it).
bool has_bearer_header(const IncomingRequest& request);

// The Bearer header decides when it is there (bearer_credentials: the
// scheme with no token or a wrong one fails); else the first vq_ui cookie
// with a value; else the query key t. A header of another scheme is
// passed over.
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
// The front door applies this rule and the next to requests admitted by
// anything but their own Bearer header (has_bearer_header).
// An Origin or Host value that is not visible ASCII, or a Host value that is
// not of the host form, cannot match.
bool passes_origin_rule(const IncomingRequest& request);
// The content type cut at ";" and trimmed must be exactly application/json.
bool passes_content_type_rule(const IncomingRequest& request);
// 127.0.0.0/8, ::1, or ::ffff:127.x.y.z. An empty address fails.
bool is_loopback_peer(std::string_view peer_address);

}  // namespace ax
