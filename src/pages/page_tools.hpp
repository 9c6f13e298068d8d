// The page tools of sessions as this host answers them from its own pages:
// page_list, page_get, page_guide and page_publish. Each call ends with the
// tool's answer (a JSON object) or a sentence for the model; the host's
// tool layer words the answer.
//
// Thread safety: each call is a task of its own; store work goes through
// the blocking pool, publishing through its lock.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "pages/publish.hpp"

namespace ax {

class PagesService;

// The calling session: its id, title and space (none: personal).
using PageToolSession = PublishSession;

Task<std::expected<Json, std::string>> run_page_tool(std::shared_ptr<PagesService> pages, std::string name,
                                                     Json arguments, PageToolSession session);

// page_publish's arguments as a publish of the session's (none: a session
// this host does not know); the author is the session's agent.
PublishRequest page_publish_request(const Json& args, std::optional<PublishSession> session);

// A number argument: a JSON number as a 64-bit whole number (a fraction
// cut toward zero, NaN 0, clamped to the range); none otherwise.
std::optional<std::int64_t> page_number_arg(const Json& args, std::string_view key);

}  // namespace ax
