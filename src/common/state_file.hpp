// State files of the data folder: read to be used or changed, and those
// that are there but do not read.
//
// Only a file that was read whole and is not what its readers take is
// damaged. A read that did not finish (a disk error, no descriptor left,
// a link on the way, something other than a file in its place) is no
// damage: the file is left as it is, a change that needed it is refused,
// and the next read tries again.
//
// A damaged file is never written over unread. Found (at start or by a
// reader), it is noted: logged once with its name and why it did not read,
// and that sentence kept as the file's notice, for the status the person
// sees (the models' problems, the browser's, connectors' and event link's
// status). Before anything replaces it, it is set aside under
// "<stem>.unreadable-<ms><extension>" beside it (common/files.hpp
// move_unreadable_aside), the move logged and the notice changed to say
// where it is. When it cannot be moved, the failure is logged and handed
// back: the caller then writes nothing over it.
//
// Thread safety: free functions; the notices are kept under a lock of
// their own. The file functions block (call them on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

// How a JSON state file is read: `strict` refuses a member given twice;
// `max_bytes` bounds the read.
struct StateFileForm {
  bool strict = false;
  std::uint64_t max_bytes = UINT64_MAX;
};

// One read of a JSON state file: what it holds (an object), or why a file
// read whole is damaged (text that is not JSON or nests past the readers'
// limit, a member twice when strict, a root of another kind; a named pipe
// or another special file in its place, special_file_damage), or neither:
// the file is missing.
struct StateFileRead {
  std::optional<Json> value;
  std::optional<std::string> damage;
};

// Reads the file at `path`; a damaged one is noted (below). A read that
// did not finish fails with "not_read" and "Could not read <path>: <reason>
// (it is left as it is)." (a link on the way: its own sentence, see
// common/files.hpp), logged once: the caller changes nothing and writes
// nothing over the file.
Result<StateFileRead> read_json_state_file(const std::filesystem::path& path, StateFileForm form = {});

// The "not_read" refusal of a read of the state file at `path` that did
// not finish with `why` (read_file's error), logged once. For the state
// files that follow a rule of their own for damage.
Error state_file_not_read(const std::filesystem::path& path, const Error& why);

// The text of the state file at `path`, at most `max_bytes`: none when it
// is missing or something other than a file is in its place, "not_read"
// (state_file_not_read) when the read did not finish. For the state files
// that follow a rule of their own for what they hold.
Result<std::optional<std::string>> read_state_file_text(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = UINT64_MAX);

// What is at the state file's (or folder's) `path`, looked at without
// following a link there (a link is fs::file_type::symlink):
// fs::file_type::not_found only when nothing is (ENOENT, or ENOTDIR: a file
// where a folder on the way goes). Any other failure of the look (a disk
// error, no memory, no permission) says nothing of what is there: it is a
// read that did not finish, "not_read" (state_file_not_read), and nothing
// is written over the path.
Result<std::filesystem::file_type> look_at_state_file(const std::filesystem::path& path);

// "it is a named pipe, not a file" (a socket, a device, a special file)
// when one of those stands at the state file's `path` (looked at without
// following a link): it holds nothing to read, and a write in its place
// would replace it without a word, so it is damage, noted and set aside
// as a file that does not read is. None for anything else: a missing
// file, a file, a link, and a folder (a write over one fails on its own).
std::optional<std::string> special_file_damage(const std::filesystem::path& path);

// Before a change replaces the file `read` came from: a damaged one is
// set aside (set_unreadable_aside). Fails only when it could not be.
Status set_aside_if_damaged(const std::filesystem::path& path, const StateFileRead& read);

// Logs (once per file and problem) "<name> could not be read (<problem>):
// what it holds is not used, and it is kept aside before the next change is
// saved." and keeps that as its notice.
void note_unreadable_state_file(const std::filesystem::path& path, std::string_view problem);
// Reads the file: one that is damaged is noted (true), one whose read
// did not finish is logged and left as it is.
bool note_if_unreadable(const std::filesystem::path& path, bool strict = false);

// Moves the file aside, logs "<name> could not be read: kept as <aside
// name> (<problem>)." and keeps that as its notice. Fails with
// move_unreadable_aside's error (logged): the file stays where it was.
Result<std::filesystem::path> set_unreadable_aside(const std::filesystem::path& path, std::string_view problem);

// The newest notice of the file at `path`; none when this process found
// nothing wrong with it.
std::optional<std::string> set_aside_notice(const std::filesystem::path& path);

// A state file's stand-in while the file does not read (calls.json's, the
// screens' log's): what a run would write over the file goes whole to
// "<stem>.kept<extension>" beside it instead, so a stop loses none of it.
// The next start takes what the kept file holds as its own from the start,
// joins it to the file once that reads and writes it there; then the kept
// file goes. A kept file whose read did not finish is left as it is
// (neither written nor removed this run); a damaged one is set aside
// (set_unreadable_aside). A join of the same content twice (a stop between
// the file's write and the kept file's removal) takes each item once: the
// joins drop what the file holds already (common/stored_lists.hpp).
//
// Thread safety: none of its own; its owner calls it under the lock of the
// file. Its calls block.
class KeptFile {
 public:
  enum class State {
    none,   // nothing to keep: missing, or set aside
    taken,  // what it holds is the owner's, and not yet in the file
    left,   // there but not read: neither written nor removed this run
  };
  // `file`: the state file it stands in for; `what`: what is kept, as the
  // log names it ("connections: the call log").
  KeptFile(std::filesystem::path file, std::string what, State state = State::none);

  // "<stem>.kept<extension>" beside `file`.
  static std::filesystem::path path_beside(const std::filesystem::path& file);
  const std::filesystem::path& path() const { return path_; }
  State state() const { return state_; }

  // At the start: the kept file's text, to be taken as the owner's own
  // (taken); none when there is none (none) or its read did not finish
  // (left; logged by state_file_not_read).
  std::optional<std::string> take();
  // The text take() gave does not hold what it should (`why`): set aside,
  // or left when it cannot be.
  void damaged(std::string_view why);
  // While the file cannot be written (`why`): `text` goes whole to the kept
  // file, which is then taken. Fails (logged once) while it is left or when
  // the write fails.
  Status keep(std::string_view text, std::string_view why);
  // The file has just been written with what was taken: the kept file goes
  // (one that could not be removed stays taken, removed after the next
  // write, and is logged once).
  void joined();

 private:
  std::filesystem::path file_;
  std::filesystem::path path_;
  std::string what_;
  State state_;
};

// What this process last read whole (or saved) of state files, as its
// readers take them: what a screen is shown while a file does not read.
// One value per file (paths compared lexically normal). Thread safety: one
// lock of its own.
template <class T>
class LastReadWhole {
 public:
  void keep(const std::filesystem::path& path, const T& value) {
    std::lock_guard lock(mu_);
    by_path_[path.lexically_normal().string()] = value;
  }
  std::optional<T> last(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path.lexically_normal().string());
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, T> by_path_;
};

}  // namespace ax
