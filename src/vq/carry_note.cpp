/*
 * Words the note on how a conversation was carried to another run, then stores it and shows it.
 * write_carry_note runs the whole path: it finds the run's label and kind, builds the text, and
 * appends an entry if there is one. Storing comes before broadcasting, so screens get only entries
 * the store accepted.
 */
#include "vq/carry_note.hpp"

#include <fmt/format.h>

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "hubs/session_hubs.hpp"
#include "models/run_profile.hpp"
#include "store/checked_writes.hpp"
#include "store/session_entries.hpp"
#include "vq/run_options.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// A count that is a whole number above zero.
bool positive_count(const Json& value) {
  // Counts come from JSON and may be of any type: 3 and 3.0 pass, while 0, -1, 2.5, true and "3"
  // do not.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>() > 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The cast cuts the fraction off, so 2.5 becomes 2 and no longer equals itself.
    return d > 0 && d == static_cast<double>(static_cast<long long>(d));
  }
  return false;
}

}  // namespace

std::string carry_success_note(const std::string& label, bool account_run, const Json& carried) {
  // Only a JSON true counts; a 1 or a text is taken as not moved.
  const bool moved = json_member_or_null(carried, "moved") == true;
  const bool copied = positive_count(json_member_or_null(carried, "copied"));
  const bool stripped = positive_count(json_member_or_null(carried, "stripped"));
  const char* way = account_run ? "on that account" : "with that model";
  const char* place = account_run ? "to it" : "to the Claude Code folder it runs with";
  std::string text;
  // `moved` is asked first: without it nothing is said of the history, even when `copied` is above
  // zero.
  if (!moved)
    text = fmt::format("Now on {}: this conversation continues {}.", label, way);
  else if (!copied)
    text = fmt::format("Now on {}: this conversation continues {} (its history was already there).", label, way);
  else
    text = fmt::format("Now on {}: this conversation continues {} (its history was copied {}).", label, way, place);
  // Added to whichever form was chosen, as blocks can be left out in each of them.
  if (stripped)
    text += fmt::format(
        " The thinking blocks another vendor wrote were left out of the copy {} continues from (it can't take them).",
        label);
  return text;
}

std::optional<std::string> carry_note_text(const Json& carried, bool failed, const std::string& label,
                                           bool account_run) {
  // Handled before the result's shape is checked, so a failure gives a text even without a
  // readable error.
  if (failed) {
    const Json& error = json_member_or_null(carried, "error");
    std::string reason = error.is_string() ? error.get<std::string>() : "Claude Code wouldn't continue it there";
    while (reason.ends_with('.')) reason.pop_back();
    const char* kind = account_run ? "Claude session in this folder on that account" : "session in this folder";
    return fmt::format("This message starts a new {} ({}): this conversation couldn't move to it: {}.", kind, label,
                       reason);
  }
  if (!carried.is_object()) return std::nullopt;
  const bool moved = json_member_or_null(carried, "moved") == true;
  const bool copied = positive_count(json_member_or_null(carried, "copied"));
  const bool stripped = positive_count(json_member_or_null(carried, "stripped"));
  // Moved with 0 copied and 0 stripped gives no note. Stripped 2 is enough by itself, even when
  // nothing was moved.
  if (!(copied && moved) && !stripped) return std::nullopt;
  return replace_all(carry_success_note(label, account_run, carried), "Now on", "On");
}

// Without a model list or a matching profile the run counts as an account run, labelled with the
// fallback or else the profile's name. A custom profile that is found gives `account_run` false.
CarryRun carry_run_of(const VqState& vq, const std::string& profile, const std::optional<SpaceRef>& space,
                      const std::optional<std::string>& fallback) {
  std::optional<ModelProfile> found;
  if (vq.models()) found = shown_profile(*vq.models(), profile, space_team_of(space));
  if (found) return CarryRun{found->label, !found->is_custom()};
  return CarryRun{fallback.value_or(profile), true};
}

Result<Json> append_note_entry(VqState& vq, const std::string& session_id, const std::string& text,
                               const std::string& account) {
  return append_note_content(vq, session_id, Json{{"text", text}, {"account", account}});
}

// A refusal by the store is passed on as it is, and nothing is sent to screens then.
Result<Json> append_note_content(VqState& vq, const std::string& session_id, Json content) {
  std::vector<Json> notes{Json{{"uuid", "vq-note-" + uuid_v4()},
                               {"kind", "note"},
                               {"at", format_ms_as_utc_datetime(vq.now_ms())},
                               {"content", std::move(content)}}};
  auto added = append_session_entries_checked(vq.store(), session_id, notes, true);
  if (!added) return std::unexpected(added.error());
  // The store took the call but added nothing, which is reported as a missing session; it also
  // keeps front() below from reading an empty list.
  if (added->empty()) return fail("not_found");
  // Screens get the entries as the store gave them back, not the note built above. Without hubs
  // the note is stored all the same.
  if (auto hubs = vq.hubs()) hubs->broadcast_to_session_screens(session_id, Json{{"t", "entries"}, {"entries", *added}});
  return added->front();
}

void write_carry_note(VqState& vq, const Session& session, const Json& carried, bool failed) {
  CarryRun run = carry_run_of(vq, session.choice.profile, session.space, session.profile_label);
  auto text = carry_note_text(carried, failed, run.label, run.account_run);
  // The result is dropped on purpose: a note that can't be stored doesn't fail the caller, who
  // isn't told either.
  if (text) (void)append_note_entry(vq, session.id, *text, run.label);
}

}  // namespace ax
