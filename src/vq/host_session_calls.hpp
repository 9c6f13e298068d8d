// What the operations that steer a session share about its host's own
// session API: the path of a host session, the body of a take-over, the
// reason a refusal gives, the stored record read and changed, and the
// hub's link to the host's event stream.
//
// Thread safety: free functions; the coroutines do their store work on the
// blocking pool; host_session_path and host_answer_reason are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// "/api/sessions/<host session>" and the tail ("/messages"), the id as one
// percent-encoded path segment.
std::string host_session_path(const std::string& host_session, std::string_view tail);

// The reason a host's answer gives: its `message`, else its `error` (a
// value that is not a text as its JSON text); none when it has neither.
std::optional<std::string> host_answer_reason(const Json& reply);

// A member present and not null: a text as it is, another value as its
// JSON text; none otherwise.
std::optional<std::string> shown_member_text(const Json& object, std::string_view key);

// The text member of an object; "" for anything else.
std::string text_member_of(const Json& object, std::string_view key);

// The take-over's body: the context, {"mode":"resume","carry":true} and
// the session's run options; fails as build_run_options does.
Task<Result<Json>> takeover_body(std::shared_ptr<VqState> vq, const Session& session, const Json& context);

// The session's hub follows its host's event stream (made when missing);
// `anew` drops the present link first (the host session id changed).
void follow_host_stream(VqState& vq, const std::string& session_id, bool anew);

// The session's live run ({state, editor, approvals, ...}): its hub's as
// the host's stream reported it, else asked of the host that runs it (a
// hub nobody watches is let go, the run goes on). None when that host
// runs nothing for it or cannot be asked.
Task<std::optional<Json>> session_live_run(std::shared_ptr<VqState> vq, Session session);

Task<std::optional<Session>> read_session_on_pool(std::shared_ptr<VqState> vq, std::string id);
Task<void> patch_session_on_pool(std::shared_ptr<VqState> vq, std::string id, Json patch);
// The same, with the store's answer (patch_session_record).
Task<Result<Json>> patch_session_checked(std::shared_ptr<VqState> vq, std::string id, Json patch);
// vq_session_json on the pool.
Task<Json> session_json_on_pool(std::shared_ptr<VqState> vq, std::string id);

}  // namespace ax
