// The carry note: the entry that tells the person how a conversation went
// on when its run started again under another account, model or machine
// (its history moved, copied, stripped of thinking blocks, or started
// anew), written into the session's entries and shown at once on its
// screens.
//
// Thread safety: write_carry_note blocks (the store, models.json); the
// text builder is pure.
#pragma once

#include <string>

#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// The note's text for a carry result ({"error"} or {"copied","moved",
// "stripped"}), the new run's profile label and whether it runs on a
// Claude account; none when nothing is worth saying.
std::optional<std::string> carry_note_text(const Json& carried, bool failed, const std::string& label,
                                           bool account_run);

// Appends the note ("vq-note-<uuid>", kind "note", {text, account}) to the
// session's entries and sends it to the session's screens. Blocks.
void write_carry_note(VqState& vq, const Session& session, const Json& carried, bool failed);

}  // namespace ax
