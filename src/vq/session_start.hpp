// Starting sessions wherever they run: creating one (POST /api/vq/sessions),
// its first turn and its automatic title, and every later message (POST
// /api/vq/sessions/<id>/messages), with the repairs on the way: a session
// whose run has ended on its host is taken over again, one its host no
// longer knows starts anew, one the event service drives is taken back.
//
// None of this runs `claude` here: each step is a request to the host of
// the session's machine (this host over loopback, or a machine's host
// through its tunnel, machine_reach.hpp), which runs it. The stored session
// remembers the host's id for its conversation (`claudeSessionId`, none
// until a first turn started and again when it has to start anew).
//
// Thread safety: the operations are coroutines run in their request's task
// (or, for the title, a task of its own); store work goes to the pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "attachments/attachments.hpp"
#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "models/run_profile.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;
struct MachineAnswer;

// The session as the cross-machine list shows it; null when its row is
// gone or its record is not one the screens are shown (the list leaves it
// out too). Blocks.
Json vq_session_json(VqState& vq, std::string_view session_id);

// Each attachment as a blob of the session, all with one time, marked for
// the push. Blocks. The store's refusal of one of them ("not_saved"; the
// ones before it may be kept: a blob is kept once whatever its writes).
Status store_session_attachments(VqState& vq, std::string_view session_id, const std::vector<Attachment>& attachments);

// GET .../attachments: 200 {"attachments":[{sha, name, type, size, at}]}
// in the store's order (by `at`, then `sha`), 404 not_found when the
// session is not stored here. Blocks.
Answer list_session_attachments(VqState& vq, std::string_view session_id);

// The automatic title of a session: the source up to its first line feed,
// white space squeezed, at most 60 UTF-16 units (cut with "…"); "New
// session" when nothing is left.
std::string automatic_session_title(std::string_view source);

// What of a change was not kept once the session's record was (the
// space's default of its model): the answer says so, 500 "not_saved" with
// "<what> could not be saved: <reason>." and the session as it now is.
struct Unkept {
  std::string what;
  Error why;
};
Answer unkept_answer(const Unkept& unkept, Json shown);

// POST /api/vq/sessions with the request's body and context: 201
// {"session"}; the first turn's refusal with the session; 400 bad_cwd,
// no_prompt or the attachments' refusal; 404 no_machine; 409 former_team,
// not_in_space; once this host's stop has begun, 503 stopping "Pelorcast
// is stopping." (so are a message and a turn). Nothing is written before
// every check passed. A session
// started whose choice could not be kept as its space's default answers
// unkept_answer ("The session is started, but its model as the space's
// default"). The body and its room in the host's budget (`body_room`) go
// once what the session takes of it is read, before anything is waited
// on.
Task<Answer> create_vq_session(std::shared_ptr<VqState> vq, Json body, Json context, TreeBudget::Lease body_room = {});

// POST /api/sessions on the session's host with its folder, the prompt (a
// stored seed before it), the attachments and the run options. 201 {}
// once the host gave a session id (stored, with status "running"); else
// the session is "failed" with the host's reason and the answer the host's
// status (502 when below 400) with its error and message. With `read`, the
// run options take the profile from that read of models.json (the one the
// session's choice was made from).
Task<Answer> run_first_turn(std::shared_ptr<VqState> vq, Session session, std::string text, Json context,
                            std::vector<Attachment> attachments, std::optional<SpaceFiles> read = std::nullopt);

// Asks the session's host for a short title of the source with the fast
// model and stores it while the title is still automatic. Reports nothing.
Task<void> title_session_task(std::weak_ptr<VqState> vq, std::string session_id, std::string source);

// The next turn of a session: the message to its host, repaired on the way
// (take-over, a fresh start, the event service's hold), at most four
// attempts: 200 {"session"}, 404 not_found, 410 machine_removed (its
// machine was removed here: it can run nowhere), 502 start_failed or the
// host's refusal.
Task<Answer> start_vq_session_turn(std::shared_ptr<VqState> vq, std::string session_id, std::string text,
                                   Json context, std::vector<Attachment> attachments);

// POST /api/vq/sessions/<id>/messages: the text trimmed, the attachments
// (the body's value, null when absent) decoded and stored with the
// session, then start_vq_session_turn. 404 not_found, 400 empty, the
// attachments' refusal. The attachments' value and the room of the
// request's body in the host's budget (`body_room`, none for a message
// made here) go once they are decoded, before the message goes to the
// session's host.
Task<Answer> send_vq_message(std::shared_ptr<VqState> vq, std::string session_id, std::string text, Json context,
                             Json attachments, TreeBudget::Lease body_room = {});

// After the host refused a request because the event service drives the
// session (403 not_editor by device "lumenpost"): takes it over for the
// person, unless the request comes from the event service itself. True
// when the host took it (send the request again).
Task<bool> take_over_for_event_service(std::shared_ptr<VqState> vq, Session session, std::string host_session,
                                       const MachineAnswer& refused, Json context);

}  // namespace ax
