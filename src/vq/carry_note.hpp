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

#include "common/error.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// How a conversation carried to the run of `label` goes on: "Now on
// <label>: this conversation continues on that account (its history was
// copied to it)." in its forms (history moved and copied, already there,
// or nothing said), with the sentence on left-out thinking blocks when
// `carried` ({"copied","moved","stripped"}) says some were. The agent
// change shows it as it is.
std::string carry_success_note(const std::string& label, bool account_run, const Json& carried);

// The take-over's note for a carry result ({"error"} or {"copied","moved",
// "stripped"}), the new run's profile label and whether it runs on a
// Claude account: the failure's text, or carry_success_note beginning
// "On" instead of "Now on" when the history was moved and copied or
// stripped; none when nothing is worth saying.
std::optional<std::string> carry_note_text(const Json& carried, bool failed, const std::string& label,
                                           bool account_run);

// The run a conversation is carried to: its profile's label (else
// `fallback`, else the profile name) and whether it runs on a Claude
// account (no such profile in the space, or one without a base URL).
// Blocks (models.json).
struct CarryRun {
  std::string label;
  bool account_run = true;
};
CarryRun carry_run_of(const VqState& vq, const std::string& profile, const std::optional<SpaceRef>& space,
                      const std::optional<std::string>& fallback);

// The note entry ("vq-note-<uuid>", kind "note", at now, {text, account})
// appended to the session's entries and sent to the screens of its hub;
// "not_found" when the session is gone, the store's refusal ("not_saved")
// when it could not be stored. Blocks.
Result<Json> append_note_entry(VqState& vq, const std::string& session_id, const std::string& text,
                               const std::string& account);
// The same with the note's content as given ({"text"} for a note without
// an account).
Result<Json> append_note_content(VqState& vq, const std::string& session_id, Json content);

// Appends the note ("vq-note-<uuid>", kind "note", {text, account}) to the
// session's entries and sends it to the session's screens. Blocks.
void write_carry_note(VqState& vq, const Session& session, const Json& carried, bool failed);

}  // namespace ax
