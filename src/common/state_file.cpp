/*
 * Reads state files so that a caller can tell a usable value, damage and a missing file from a
 * read that did not finish, which comes back as an error. Damage found by a read is noted, and set
 * aside before a write; both steps replace the path's entry in one locked map that
 * set_aside_notice reads. KeptFile builds on the same reading and setting aside, and its state_
 * decides whether the kept file may be written or removed. Its calls go in order: take, damaged if
 * the text is no good, keep while the main file cannot be written, joined once it has been.
 */
#include "common/state_file.hpp"

#include <map>
#include <mutex>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// One notice for each path: a later one replaces the earlier, so moving a file aside overwrites
// the note that it was unreadable.
struct Notices {
  std::mutex mu;
  std::map<std::string, std::string> by_path;
};

Notices& notices() {
  static Notices n;
  return n;
}

// The path is made absolute first, so that a relative and an absolute spelling of one file find
// the same notice.
std::string notice_key(const std::filesystem::path& path) {
  return normalize_path(std::filesystem::absolute(path).string());
}

void keep_notice(const std::filesystem::path& path, std::string notice) {
  std::lock_guard lock(notices().mu);
  notices().by_path[notice_key(path)] = std::move(notice);
}

}  // namespace

Error state_file_not_read(const std::filesystem::path& path, const Error& why) {
  std::string sentence = why.message;
  if (why.code == "too_large") sentence = "Could not read " + path.string() + ": it is too large";
  // A link on the way says itself what is kept.
  if (why.code != "linked") sentence = without_full_stops(sentence) + " (it is left as it is).";
  // The sentence is part of the key, so a different reason for the same file is logged as well.
  log_once("state-not-read:" + path.string() + ":" + sentence, sentence);
  return Error{"not_read", std::move(sentence)};
}

Result<std::optional<std::string>> read_state_file_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = read_file_limited(path, max_bytes);
  if (text) return std::optional<std::string>(std::move(*text));
  // A folder or pipe in its place holds nothing to keep: a write over it
  // fails on its own.
  if (!read_did_not_finish(path, text.error())) return std::optional<std::string>();
  return std::unexpected(state_file_not_read(path, text.error()));
}

Result<std::filesystem::file_type> look_at_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  // A missing path can come with ec set too, so the type is checked before the error counts as a
  // failed look.
  if (!ec || st.type() == std::filesystem::file_type::not_found) return st.type();
  return std::unexpected(
      state_file_not_read(path, Error{"read_failed", "Could not read " + path.string() + ": " + ec.message()}));
}

Result<StateFileRead> read_json_state_file(const std::filesystem::path& path, StateFileForm form) {
  StateFileRead out;
  auto read = read_state_file_text(path, form.max_bytes);
  if (!read) return std::unexpected(read.error());
  // No text means a missing file or something other than a file; only the special kinds become
  // damage, and a folder leaves both members empty, as a missing file does.
  if (!*read) {
    out.damage = special_file_damage(path);
    if (out.damage) note_unreadable_state_file(path, *out.damage);
    return out;
  }
  const std::string& text = **read;
  if (form.strict) {
    auto parsed = parse_strict(text, StrictJsonOptions{JsonRoot::object, kMaxJsonDepth});
    if (parsed) out.value = std::move(*parsed);
    else out.damage = parsed.error().message;
  } else if (auto parsed = parse_lenient(text); !parsed) {
    // The lenient parser accepts any root, so the root is checked apart: "[1]" parses and is still
    // damage, because readers take an object.
    out.damage = "it is not JSON, or nests too deep";
  } else if (!parsed->is_object()) {
    out.damage = "it is not a JSON object";
  } else {
    out.value = std::move(*parsed);
  }
  if (out.damage) note_unreadable_state_file(path, *out.damage);
  return out;
}

std::optional<std::string> special_file_damage(const std::filesystem::path& path) {
  std::error_code ec;
  const auto kind = special_file_kind(std::filesystem::symlink_status(path, ec).type());
  // A missing file ends here as well, whether the look reports it through ec or only through the
  // type.
  if (ec || !kind) return std::nullopt;
  return "it is a " + std::string(special_kind_text(*kind)) + ", not a file";
}

Status set_aside_if_damaged(const std::filesystem::path& path, const StateFileRead& read) {
  if (!read.damage) return {};
  auto aside = set_unreadable_aside(path, *read.damage);
  if (!aside) return std::unexpected(aside.error());
  return {};
}

void note_unreadable_state_file(const std::filesystem::path& path, std::string_view problem) {
  std::string notice = path.filename().string() + " could not be read (" + std::string(problem) +
                       "): what it holds is not used, and it is kept aside before the next change is saved.";
  log_once("state-unreadable:" + path.string() + ":" + std::string(problem), notice);
  keep_notice(path, std::move(notice));
}

// False covers a sound file, a missing one and a read that did not finish, so it does not prove
// that the file can be used.
bool note_if_unreadable(const std::filesystem::path& path, bool strict) {
  auto read = read_json_state_file(path, StateFileForm{strict});
  return read && read->damage.has_value();
}

Result<std::filesystem::path> set_unreadable_aside(const std::filesystem::path& path, std::string_view problem) {
  const std::string name = path.filename().string();
  auto aside = move_unreadable_aside(path);
  // On failure the notice already kept for the path stays, since the file has not moved; only a
  // finished move replaces it with the new name.
  if (!aside) {
    log_once("state-aside:" + path.string(), name + " could not be read (" + std::string(problem) +
                                                  ") and could not be kept aside (" + aside.error().message +
                                                  "): nothing is written over it.");
    return aside;
  }
  std::string notice =
      name + " could not be read: kept as " + aside->filename().string() + " (" + std::string(problem) + ").";
  log_line(notice);
  keep_notice(path, std::move(notice));
  return aside;
}

// path_ is built from file_, not from the parameter, which has been moved from by then; this needs
// file_ declared before path_ in the class.
KeptFile::KeptFile(std::filesystem::path file, std::string what, State state)
    : file_(std::move(file)), path_(path_beside(file_)), what_(std::move(what)), state_(state) {}

// "calls.json" gives "calls.kept.json"; only the last extension is split off, so "a.b.json" gives
// "a.b.kept.json".
std::filesystem::path KeptFile::path_beside(const std::filesystem::path& file) {
  return file.parent_path() / (file.stem().string() + ".kept" + file.extension().string());
}

std::optional<std::string> KeptFile::take() {
  auto text = read_state_file_text(path_);
  if (!text) {
    state_ = State::left;
    return std::nullopt;
  }
  // This tests whether there is a text, not whether it has content: an empty kept file still
  // counts as taken.
  state_ = *text ? State::taken : State::none;
  return std::move(*text);
}

// Once the file is moved aside its path is free and keep may write there; if the move fails, left
// makes keep refuse, so the unread content survives.
void KeptFile::damaged(std::string_view why) {
  state_ = set_unreadable_aside(path_, why) ? State::none : State::left;
}

Status KeptFile::keep(std::string_view text, std::string_view why) {
  // The parenthesis stays open here; each log line below adds its own ending and closes it.
  const std::string not_saved = what_ + " was not saved (" + std::string(why);
  if (state_ == State::left) {
    log_once("kept-not-saved:" + path_.string(), not_saved + ")");
    return std::unexpected(Error{"not_saved", path_.string() + " did not read: it is left as it is"});
  }
  // This replaces the whole kept file, so the text must include what take gave, or that is lost. A
  // failed write leaves state_ as it was.
  if (auto written = write_file_atomically(path_, text); !written) {
    log_once("kept-not-saved:" + path_.string(), not_saved + "; " + written.error().message + ")");
    return written;
  }
  state_ = State::taken;
  log_once("kept:" + path_.string() + ":" + std::string(why),
           what_ + " is kept in " + path_.filename().string() + " until " + file_.filename().string() +
               " reads again (" + std::string(why) + ")");
  return {};
}

// Call this only after the main file's write has succeeded: until then the kept file may be the
// only copy on disk.
void KeptFile::joined() {
  // With none there is nothing to remove, and with left the file holds content that was not read
  // and so cannot have been joined.
  if (state_ != State::taken) return;
  const std::string names = " kept in " + path_.filename().string() + " is in " + file_.filename().string() + " now";
  if (auto removed = remove_below(path_); !removed) {
    log_once("kept-removal:" + path_.string(),
             what_ + names + ", but the kept file could not be removed (" + removed.error().message + ")");
    return;
  }
  state_ = State::none;
  log_line(what_ + names);
}

std::optional<std::string> set_aside_notice(const std::filesystem::path& path) {
  std::lock_guard lock(notices().mu);
  auto it = notices().by_path.find(notice_key(path));
  if (it == notices().by_path.end()) return std::nullopt;
  // The text is copied while the lock is held, so a later notice for the path cannot change what
  // the caller got.
  return it->second;
}

}  // namespace ax
