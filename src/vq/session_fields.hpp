// The routes that read or change a session in this host's store without
// asking the host that runs it: its detail as a screen opens it, the older
// pages of its entries, a change of its name, pin and archive state, and
// one change applied to many sessions in turn.
//
// Thread safety: coroutines run in their request's task; the store work
// goes to the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "account/account_provider.hpp"
#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace ax {

class VqState;

inline constexpr std::int64_t kDetailEntries = 2000;
inline constexpr std::size_t kTitleMaxUnits = 120;

// GET /api/vq/sessions/<id>: {session, entries (the newest 2000), earlier,
// run (the hub's, or null), mcp (the status record, or null), tasks};
// 404 not_found, also for a record the list leaves out (store/
// session_rows.hpp get_shown_session_json). Blocks.
Answer session_detail_answer(VqState& vq, const std::string& session_id);

// GET .../entries?before=<uuid>&limit=<n>: {entries, earlier}; 400
// before_required without `before`; a limit that is not a number is 2000.
// Blocks.
Answer session_entry_page(VqState& vq, const std::string& session_id, const std::optional<std::string>& before,
                          const std::optional<std::string>& limit);

// PATCH /api/vq/sessions/<id> with a body of `title`, `pinned`,
// `archived` (and, in test mode, `_testLastActivityAt`,
// `_testCreatedAt`): 200 {"session": its list item}, 404 not_found, 400
// empty "A session needs a name.". A body that is not an object changes
// nothing. Blocks.
Answer update_vq_session_fields(VqState& vq, const std::string& session_id, const Json& body);

// POST /api/vq/sessions/bulk {ids, action}: each id in turn, after its
// access check ("delete" for a deletion, else "change"), pinned,
// unpinned, archived, unarchived or deleted; 200 {"done": the ids whose
// change answered 200}. Never fails as a whole. The body and its room in
// the host's budget (`body_room`) go once its ids and action are read.
Task<Answer> bulk_change_sessions(std::shared_ptr<VqState> vq, AccountSnapshot account, Json body, Json context,
                                  TreeBudget::Lease body_room = {});

}  // namespace ax
