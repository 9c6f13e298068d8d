/*
 * Turns the record of interrupted sessions into JSON text and back, and words the note such a
 * session gets. Reading goes from the text to a strict parse, then to the outer record, whose
 * sessions member comes back here to be read element by element. The first fault ends the reading,
 * and nothing partial is handed out.
 */
#include "vq/working_sessions.hpp"

namespace ax {

namespace {

// A missing midTurn with an empty `within` gives "missing midTurn"; with `within` set to "a" it
// gives "missing a.midTurn".
Error refused(const JsonRecordFault& fault) {
  std::string what = fault.within.empty() ? fault.member : fault.within + "." + fault.member;
  return Error{"bad_resume", fault.missing ? "missing " + what : what + " should be " + std::string(fault.expected)};
}

}  // namespace

std::filesystem::path resume_file_path(const std::filesystem::path& data_dir) { return data_dir / "resume.json"; }

std::string quit_note_text(bool mid_turn, bool had_tasks) {
  if (mid_turn && had_tasks)
    return "Pelorcast quit while this session was working: its turn was interrupted and its background tasks "
           "stopped. Send a message to carry on.";
  if (mid_turn) return "Pelorcast quit while this session was working: its turn was interrupted. Send a message to carry on.";
  return "Pelorcast quit while this session's background tasks were running: they were stopped. Send a message to "
         "carry on.";
}

Result<std::vector<Working>> read_working_list_json(const Json& value) {
  if (!value.is_array()) return std::unexpected(Error{"bad_resume", "the sessions should be a list"});
  std::vector<Working> out;
  for (const Json& element : value) {
    auto one = read_json_record<Working>(element);
    if (!one) return std::unexpected(refused(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// Nothing returned means success. On a fault the text says what was expected, the element's own
// error is dropped, and `out` keeps its old value.
std::optional<std::string_view> read_working_list_member(const Json& value, std::vector<Working>& out) {
  auto list = read_working_list_json(value);
  if (!list) return "a list of working sessions";
  out = std::move(*list);
  return std::nullopt;
}

Result<Remembered> read_remembered_json(std::string_view text) {
  auto parsed = parse_strict(text, StrictJsonOptions{JsonRoot::object});
  if (!parsed) return std::unexpected(parsed.error());
  auto remembered = read_json_record<Remembered>(*parsed);
  if (!remembered) return std::unexpected(refused(remembered.error()));
  return std::move(*remembered);
}

std::string write_remembered_json(const Remembered& remembered) { return dump_pretty(write_json_record(remembered)); }

}  // namespace ax
