/*
 * Replaces, reads, sweeps and removes whole files, with extra care for paths below one registered
 * data folder. A path is first compared lexically with that folder. One that lies in a subfolder
 * of it is reached by a walk that opens the folders on the way and refuses links, while other
 * paths are used as named. Replacements go through a hidden temporary file that is flushed and
 * then renamed over the target. The state shared between threads is the data folder slot and the
 * table of per-file locks, each behind its own mutex. set_data_folder has to run before the link
 * checks can apply, since without it no path counts as below.
 */
#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <fmt/format.h>

#include "common/event_loop_thread.hpp"
#include "common/folder_below.hpp"
#include "common/folder_open.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "common/random.hpp"
#include "common/regex.hpp"
#include "common/regular_file.hpp"

namespace ax {

namespace {

std::string os_reason(int err) { return std::strerror(err); }

// Takes the errno value as an argument because cleanup calls such as close or unlink can overwrite
// errno before the message is built.
Error write_error(const fs::path& path, int err) {
  return Error{"write_failed", fmt::format("Could not write {}: {}", path.string(), os_reason(err))};
}

// Loops because write may take fewer bytes than it was given, dropping what was written from the
// front each time. On false, errno still holds the reason, and the callers read it at once.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the folder entry itself, so that a finished rename survives a power loss. Failures are
// ignored: by then the new file is already in place. An empty `dir` is the parent of a bare file
// name and means the current folder.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// With AT_FDCWD both paths resolve as ordinary ones, and `path` also serves as the name shown in
// errors.
Status write_through_temp(const fs::path& path, const fs::path& temp, std::string_view bytes, unsigned mode) {
  return write_through_temp_at(AT_FDCWD, path, temp, path, bytes, mode);
}

// ---- the data folder -------------------------------------------------------

struct DataFolderSlot {
  // Guards the pointer `dir`, not the path behind it: that path is const, so a reader copies the
  // pointer under the lock and uses it afterwards without one.
  std::mutex mu;
  std::shared_ptr<const fs::path> dir;  // absolute and lexically clean
};

// A function-local static is built on first use, so callers running during static initialisation
// find it ready.
DataFolderSlot& data_folder_slot() {
  static DataFolderSlot slot;
  return slot;
}

// A path in a subfolder of the data folder: the data folder, the folders
// below it on the way, and the file's name.
struct BelowDataFolder {
  std::shared_ptr<const fs::path> base;
  fs::path folders;
  std::string name;
};

// The data folder and `path` relative to it, when `path` is below it.
std::optional<std::pair<std::shared_ptr<const fs::path>, fs::path>> relative_to_data_folder(const fs::path& path) {
  std::shared_ptr<const fs::path> base;
  {
    std::lock_guard lock(data_folder_slot().mu);
    // The copied pointer keeps this path alive even if set_data_folder swaps in another one
    // meanwhile.
    base = data_folder_slot().dir;
  }
  if (!base) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Both sides went through normalize_path, so the comparison is purely by components. With base
  // /data, /data/chats/a.json gives chats/a.json, while /data2/x gives ../data2/x and is turned
  // away by its first component. The data folder itself gives "." and does not count as below
  // either.
  fs::path relative = fs::path(normalize_path(absolute.string())).lexically_relative(*base);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
  return std::pair{std::move(base), std::move(relative)};
}

// Splits chats/old/a.json into the folders chats/old and the name a.json. On nullopt the callers
// fall back to the plain path.
std::optional<BelowDataFolder> below_data_folder(const fs::path& path) {
  auto below = relative_to_data_folder(path);
  if (!below) return std::nullopt;
  fs::path folders = below->second.parent_path();
  // A file of the data folder itself has no folder of its own on the way.
  if (folders.empty()) return std::nullopt;
  return BelowDataFolder{std::move(below->first), std::move(folders), below->second.filename().string()};
}

Result<FolderBelow> open_below_folders(const BelowDataFolder& below, bool create) {
  return open_folder_below(*below.base, below.folders, create, LinkPlace::data_folder);
}

}  // namespace

// The path is made absolute and clean before the lock is taken, so the lock covers just the
// pointer swap. If the current folder cannot be read, the name is kept as given and only cleaned.
void set_data_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  auto clean = std::make_shared<const fs::path>(normalize_path(absolute.string()));
  std::lock_guard lock(data_folder_slot().mu);
  data_folder_slot().dir = std::move(clean);
}

std::optional<fs::path> named_data_folder() {
  std::lock_guard lock(data_folder_slot().mu);
  if (!data_folder_slot().dir) return std::nullopt;
  return *data_folder_slot().dir;
}

// `path` and `temp` are resolved against `dir_fd`, and `shown` appears only in errors. Both must
// lie in the same folder, since the single folder flush at the end has to cover the rename. The
// order is fixed: the bytes are flushed before the rename, or a crash could leave the new name on
// an incomplete file.
Status write_through_temp_at(int dir_fd, const fs::path& path, const fs::path& temp, const fs::path& shown,
                             std::string_view bytes, unsigned mode) {
  note_blocking_call();
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // Returns before the unlink below: if the open failed because the name exists, that file belongs
  // to someone else and must stay.
  if (fd < 0) return std::unexpected(write_error(shown, errno));
  // The umask may have taken bits away; the mode is the one asked for.
  int err = 0;
  // The chain stops at the first call that fails, so errno is that call's reason.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  // Closes in every case, but a close error counts only when nothing failed earlier, so the first
  // reason is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(write_error(shown, err));
  }
  // With a real `dir_fd` the folder is already open and is flushed directly, otherwise it has to
  // be opened by its path.
  if (dir_fd == AT_FDCWD) sync_dir(path.parent_path());
  else ::fsync(dir_fd);
  return {};
}

// For trust.json written by process 4242 with random number 77 this gives .trust.json.4242.77.tmp.
// Staying in the target's folder keeps the rename within one file system, which rename requires.
fs::path atomic_temp_path(const fs::path& path) {
  return path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), random_u32());
}

namespace {

// A write below the data folder, through its folders opened one at a time.
Status write_below_data_folder(const BelowDataFolder& below, const fs::path& path, std::string_view bytes,
                               unsigned mode, bool create) {
  auto folder = open_below_folders(below, create);
  if (!folder) {
    // Phrased as a plain ENOENT write error, so a missing folder reads the same here as for a path
    // outside the data folder. Other failures, a link included, keep their message but take the
    // code "write_failed".
    if (folder.error().code == "not_found") return std::unexpected(write_error(path, ENOENT));
    return fail("write_failed", folder.error().message);
  }
  return write_file_below(*folder, below.name, bytes, mode);
}

}  // namespace

Status atomic_write(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (auto below = below_data_folder(path)) return write_below_data_folder(*below, path, bytes, mode, false);
  return write_through_temp(path, atomic_temp_path(path), bytes, mode);
}

namespace {

// The writer's process id of a temporary file's name, nullopt for a name of
// no temporary form.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  // The first branch captures the process id in group 1, the second in group 2. In
  // .trust.json.4242.77.tmp group 1 is 4242, and in relay.tmp4242 group 2 is 4242.
  static const RE2 re(R"(^(?:.+\.([0-9]{1,10})\.[0-9]{1,10}\.tmp|.+\.tmp([0-9]{1,10}))$)");
  auto groups = regex_find(re, name);
  if (!groups) return std::nullopt;
  // A group that took no part in the match has a null data pointer, which tells the two forms
  // apart.
  std::string_view digits = (*groups)[1].data() != nullptr ? (*groups)[1] : (*groups)[2];
  auto pid = parse_decimal<pid_t>(digits);
  // Zero has to be refused: kill with process id 0 addresses the caller's whole process group, so
  // process_runs would answer for the wrong thing.
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
// belongs to another user, so it still counts as running.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Adds to the caller's `removed` through the whole recursion. Entries that are neither folders nor
// regular files are skipped, and a subfolder that does not open is passed over without ending the
// sweep.
void remove_temp_files_below(const FolderBelow& dir, int depth_left, fs::file_time_type own_before,
                             std::size_t& removed) {
  const pid_t self = ::getpid();
  for (const EntryBelow& entry : entries_below(dir)) {
    if (entry.type == fs::file_type::directory) {
      // With `depth_left` at 0 the files of this folder are still looked at, but no subfolder is
      // entered.
      if (depth_left <= 0) continue;
      if (auto below = open_subfolder_below(dir, entry.name, false))
        remove_temp_files_below(*below, depth_left - 1, own_before, removed);
      continue;
    }
    if (entry.type != fs::file_type::regular) continue;
    auto writer = temp_file_writer(entry.name);
    if (!writer) continue;
    // Process ids are reused, so a file with our own id may come from an earlier process. Its time
    // decides: changed at or after `own_before` it may be a write of ours still going on, and it
    // stays.
    if (*writer == self) {
      if (fs::file_time_type::clock::from_sys(entry.modified) >= own_before) continue;
    } else if (process_runs(*writer)) {
      continue;
    }
    if (remove_entry_below(dir, entry.name)) ++removed;
  }
}

}  // namespace

std::size_t remove_dead_writers_temp_files(const fs::path& dir, int max_depth, fs::file_time_type own_before) {
  std::size_t removed = 0;
  if (auto folder = open_swept_folder(dir)) remove_temp_files_below(*folder, max_depth, own_before, removed);
  return removed;
}

std::unique_lock<std::mutex> lock_state_file(const fs::path& path) {
  static std::mutex table_lock;
  // Nodes of a std::map never move, and the table only grows: one entry per
  // state file the host ever touched, a handful.
  static std::map<std::string, std::mutex> locks;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::mutex* m = nullptr;
  {
    std::lock_guard guard(table_lock);
    // Creates the mutex on first use of a key. The table lock is released before the wait on the
    // file's own mutex, so waiting for one file does not hold up callers of another. The mutex is
    // not recursive: a thread that already holds it must not ask for the same file again.
    m = &locks[key.lexically_normal().string()];
  }
  return std::unique_lock<std::mutex>(*m);
}

// Works upwards to the first folder that exists, then creates downwards: with only /d there,
// /d/a/b makes /d/a first and then /d/a/b. An empty path, the parent of a bare file name, is a
// success with nothing to do.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  // The root is its own parent, so without the second test the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (auto st = make_private_dirs(parent); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Something stands there: a folder made meanwhile will do; a file or
    // a link to nothing cannot hold what goes in it.
    if (err == EEXIST) {
      if (fs::is_directory(dir, ec)) return {};
      // A clear code means a file stands there and ENOENT means a link to nothing, so both are
      // reported as ENOTDIR. Another failure to look, such as EACCES, keeps its own reason.
      err = ec && ec.value() != ENOENT ? ec.value() : ENOTDIR;
    }
    return fail("write_failed", fmt::format("Could not create {}: {}", dir.string(), os_reason(err)));
  }
  return {};
}

namespace {

// rename(2), unless something is at `to` already (-1 with EEXIST then).
int rename_unless_there(const char* from, const char* to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the kernel or the file system does not know the flag, and the check
  // below takes over. Anything else, EEXIST included, is the real answer.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  struct stat st {};
  // lstat does not follow links, so a link to nothing at `to` also counts as taken.
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

Result<fs::path> move_unreadable_aside(const fs::path& path) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A copy set aside within the same millisecond is never written over:
  // this one takes the next free one.
  constexpr int kTries = 1000;
  for (int i = 0;; ++i) {
    // The counter is added to the time: at 5000 ms with two names taken, the suffixes 5000 and
    // 5001 fail and 5002 is used.
    const fs::path aside = path.parent_path() / fmt::format("{}.unreadable-{}{}", path.stem().string(), ms + i,
                                                            path.extension().string());
    if (rename_unless_there(path.c_str(), aside.c_str()) == 0) return aside;
    // Only a taken name is worth another try. After 1000 taken names the last EEXIST is reported
    // as the failure.
    if (errno == EEXIST && i + 1 < kTries) continue;
    return std::unexpected(Error{"write_failed", fmt::format("Could not move {} aside: {}", path.string(),
                                                              os_reason(errno))});
  }
}

Status remove_all_below(const fs::path& path) {
  if (auto below = below_data_folder(path)) {
    auto folder = open_below_folders(*below, false);
    // When a folder on the way is missing, `path` cannot exist, so the removal counts as done.
    // Other errors go back unchanged, with their own code.
    if (!folder && folder.error().code == "not_found") return {};
    if (!folder) return std::unexpected(folder.error());
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail("write_failed", fmt::format("Could not remove {}: {}", path.string(), ec.message()));
  return {};
}

Status remove_below(const fs::path& path) {
  // A bare file name has an empty parent, which stands for the current folder.
  auto folder = open_data_subfolder(path.parent_path().empty() ? fs::path(".") : path.parent_path(), false);
  if (!folder && folder.error().code == "not_found") return {};
  if (!folder && folder.error().code == "linked") return std::unexpected(folder.error());
  if (!folder) return fail("write_failed", fmt::format("Could not remove {}: {}", path.string(), folder.error().message));
  // Removes by name within the folder just opened, so the folders on the way are not looked up a
  // second time.
  return remove_entry_below(*folder, path.filename().native());
}

Result<FolderBelow> open_data_subfolder(const fs::path& dir, bool create) {
  if (auto below = relative_to_data_folder(dir)) {
    // The walk creates folders below the data folder, so the data folder itself has to be there
    // first.
    if (create)
      if (auto made = make_private_dirs(*below->first); !made) return std::unexpected(made.error());
    return open_folder_below(*below->first, below->second, create, LinkPlace::data_folder);
  }
  if (create)
    if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  // Reached for folders elsewhere and for the data folder itself, which is not below itself.
  // Missing folders were made just above when asked for, so this call need not create any.
  return open_folder_below(dir, fs::path(), false, LinkPlace::data_folder);
}

std::optional<FolderBelow> open_swept_folder(const fs::path& dir, bool create) {
  auto folder = open_data_subfolder(dir, create);
  if (folder) return std::move(*folder);
  // Only a link on the way is logged. Other failures give nullopt without a word.
  if (folder.error().code == "linked") log_once(folder.error().message, folder.error().message);
  return std::nullopt;
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (auto below = below_data_folder(path)) {
    // The folders below the data folder are made by the walk, never
    // through a link.
    if (auto st = make_private_dirs(*below->base); !st) return st;
    return write_below_data_folder(*below, path, bytes, 0600, true);
  }
  // Also serves a file lying directly in the data folder, since below_data_folder gives nullopt
  // for it.
  if (auto st = make_private_dirs(path.parent_path()); !st) return st;
  return atomic_write(path, bytes, 0600);
}

Status rewrite_file_keep_mode(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  unsigned mode = 0600;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A file
  // that cannot be looked at gets 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // This name has neither of the forms temp_file_writer knows, so remove_dead_writers_temp_files
  // passes it by.
  fs::path temp = path.parent_path() /
                  fmt::format(".{}.vq-carry-{}.{}", path.filename().string(), ::getpid(), random_u32());
  return write_through_temp(path, temp, bytes, mode);
}

// Keeps one sticky `err` across all steps: after the first failure `put` accepts nothing more, and
// the rename is skipped even if `make` reports success. `put` refers to locals of this call, so
// `make` must not keep it beyond its return.
Status rewrite_file_keep_mode_with(const fs::path& path, const std::function<Status(const PutBytes& put)>& make) {
  note_blocking_call();
  struct stat st {};
  unsigned mode = 0600;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fs::path temp = path.parent_path() /
                  fmt::format(".{}.vq-carry-{}.{}", path.filename().string(), ::getpid(), random_u32());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(write_error(path, errno));
  // Pieces are gathered into writes of about 1 MiB.
  constexpr std::size_t kGathered = 1u << 20;
  std::string gathered;
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  auto put = [&](std::string_view bytes) {
    if (err != 0) return false;
    gathered += bytes;
    // Two pieces of 600 KiB make 1200 KiB, past the 1024 KiB limit, and go out in one write, while
    // the first alone just waits in `gathered`.
    if (gathered.size() >= kGathered) {
      if (!write_all(fd, gathered)) err = errno;
      gathered.clear();
    }
    return err == 0;
  };
  // If the mode could not be set, `make` is not run at all. The success put in its place lets
  // `err` decide the outcome below.
  Status made = err == 0 ? make(put) : Status{};
  // Writes what is left under the limit, then flushes before the rename.
  if (made && err == 0 && (!write_all(fd, gathered) || ::fsync(fd) != 0)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (made && err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (!made || err != 0) {
    ::unlink(temp.c_str());
    // A failure from `make` takes precedence over a write error, so a `make` that turns a false
    // from `put` into its own error decides what the caller sees.
    if (!made) return made;
    return std::unexpected(write_error(path, err));
  }
  sync_dir(path.parent_path());
  return {};
}

Status write_service_definition(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (auto st = make_private_dirs(path.parent_path()); !st) return st;
  return atomic_write(path, bytes, mode);
}

// Takes over `fd` and closes it whatever the outcome. read_open_regular_file leaves it open for
// the caller.
Result<std::string> read_open_file(int fd, const fs::path& shown, std::uint64_t max_bytes) {
  auto out = read_open_regular_file(fd, shown, max_bytes);
  ::close(fd);
  return out;
}

Result<std::string> read_open_regular_file(int fd, const fs::path& shown, std::uint64_t max_bytes) {
  RegularFileRead got = read_regular_fd(fd, max_bytes);
  using Outcome = RegularFileRead::Outcome;
  if (got.outcome == Outcome::read) return std::move(got.text);
  if (got.outcome == Outcome::not_regular) return fail("not_regular", fmt::format("{} is not a regular file.", shown.string()));
  if (got.outcome == Outcome::too_large) return fail("too_large", fmt::format("{} is too large", shown.string()));
  return fail("read_failed", fmt::format("Could not read {}: {}", shown.string(), os_reason(got.err)));
}

Result<std::string> read_file_limited(const fs::path& path, std::uint64_t max_bytes) {
  // Without waiting at the open: a named pipe in its place would hold the
  // reading thread until some writer came.
  RegularFileRead got;
  if (auto below = below_data_folder(path)) {
    auto folder = open_below_folders(*below, false);
    if (!folder && folder.error().code == "not_found")
      return fail("not_found", fmt::format("{} does not exist", path.string()));
    if (!folder && folder.error().code == "linked") return std::unexpected(folder.error());
    if (!folder) return fail("read_failed", folder.error().message);
    // Opened relative to the folder the walk reached, so the folders are not resolved again by
    // path.
    const int fd = ::openat(folder->fd(), below->name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      got.err = errno;
      if (got.err == ENOENT || got.err == ENOTDIR) got.outcome = RegularFileRead::Outcome::missing;
    } else {
      got = read_regular_fd(fd, max_bytes);
      ::close(fd);
    }
  } else {
    got = read_regular_file(path, max_bytes);
  }
  using Outcome = RegularFileRead::Outcome;
  if (got.outcome == Outcome::read) return std::move(got.text);
  if (got.outcome == Outcome::missing) return fail("not_found", fmt::format("{} does not exist", path.string()));
  // Unlike read_open_regular_file, this gives "read_failed" for a folder or pipe.
  // read_did_not_finish therefore looks at the path again to tell it from a real read error.
  if (got.outcome == Outcome::not_regular)
    return fail("read_failed", fmt::format("Could not read {}: it is not a regular file", path.string()));
  if (got.outcome == Outcome::too_large) return fail("too_large", fmt::format("{} is too large", path.string()));
  return fail("read_failed", fmt::format("Could not read {}: {}", path.string(), os_reason(got.err)));
}

// A write that takes nothing counts as a failure, so the loop cannot spin without progress.
bool write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> read_file(const fs::path& path) { return read_file_limited(path, UINT64_MAX); }

bool read_did_not_finish(const fs::path& path, const Error& why) {
  if (why.code == "linked" || why.code == "too_large") return true;
  if (why.code != "read_failed") return false;
  // A folder, pipe or socket in the file's place holds nothing to keep; a
  // file whose own entry cannot be looked at may hold anything.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Has to come before the test of `ec`, which may also be set for a missing path. A file gone
  // since the read has nothing left to keep.
  if (st.type() == fs::file_type::not_found) return false;
  return ec || fs::is_regular_file(st);
}

std::optional<ModifiedTime> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModifiedTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::string> write_failure_text(const Status& outcome, std::string_view path) {
  if (outcome) return std::nullopt;
  const std::string& m = outcome.error().message;
  // Our own write errors already carry the sentence.
  if (m.rfind("Could not write ", 0) == 0) return m;
  // Wraps other sentences, such as the "Could not create" of make_private_dirs, so the caller
  // still learns which file was not written.
  return fmt::format("Could not write {}: {}", path, m);
}

bool can_name_a_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// Keeps the components as a stack of views into `path`, so /a/./b/../c//d becomes /a/c/d. A ".."
// with nothing before it is dropped in relative paths too: ../x gives x. Both data folder callers
// therefore try to make the path absolute first.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // Must end the loop here: npos + 1 wraps to 0, and removing nothing would repeat the last
    // component forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace ax
