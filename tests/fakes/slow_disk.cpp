// A slow or failing disk for the program it is preloaded into (LD_PRELOAD).
//
// Slow: every fsync and fdatasync sleeps SLOW_DISK_MS milliseconds (200
// when unset) before it flushes, as a busy or network disk would. Each
// slowed flush appends one line to the file named by SLOW_DISK_LOG, when
// set, so a test can tell the flushes happened.
//
// Held: when SLOW_DISK_HOLD names a file, every flush waits while that
// file exists, as a disk that stopped answering would; when the file lists
// file names (their last components, one a line), only the flushes of a
// descriptor open under one of them wait, as a disk that stalls under that
// file. Each one that waits appends "held <name>" to the SLOW_DISK_LOG
// first, so a test knows that a flush is under way (that of the file it
// named) while it asks the program what it asks.
//
// Held removals: when DISK_HOLD_REMOVALS names a file, each line of it is
// a file name (as DISK_REFUSE's): a removal (unlink, unlinkat, remove) of
// a path of that name waits while the list holds it, as a disk that
// stopped answering right after the write before it, and appends "held
// <name>" to the SLOW_DISK_LOG first, so a test can end the program
// (SIGKILL) between the two steps, or ask it something meanwhile.
//
// Held ends: when DISK_HOLD_SIGTERM names a file that holds the program's
// pid (its children, which inherit the preload, are not held), each
// SIGTERM the program sends (kill) waits while that file exists, and
// appends "held SIGTERM <pid>" to the SLOW_DISK_LOG first, so a test can act between the moment
// the program decides to end a child and the child's end (a child that
// ends by itself meanwhile is then gone before it is signalled).
//
// Failing: when DISK_REFUSE names a file, each line of it is a file name
// (its last component; "<start>*" names every one that starts so) that the
// disk refuses to take: a rename() (renameat, renameat2) onto a path of
// that name fails with EIO, as the last step of a whole-file write, or a
// file's move aside, on a disk that went bad or read-only. The list is
// read at every rename, so a test changes it while the program runs; a
// missing list refuses nothing.
//
// Failing reads: when DISK_FAIL_READS names a file, each line of it is
// "<path end>" or "<path end> <errno name>" (EIO when none is given; also
// EMFILE, ENFILE, EACCES, ENOMEM): an open for reading only (open, openat,
// a folder's open excepted) of a path that ends with "/<path end>" fails
// with that errno, as a flaky disk or a process out of descriptors would.
// "connectors/settings.json" names that file alone, "settings.json" every
// file of that name; the folder a relative name is opened in counts. A
// line "<path end> <errno name> stat" fails the path's stat and lstat with
// it too, as a bad block under the file's own entry would. The list is
// read at every such open or stat; a missing list fails nothing.
//
// Failing reads of open files: when DISK_FAIL_PREADS names a file, each
// line of it is a file name (its last component) whose reads at an offset
// (pread, pread64: how SQLite reads its database and log) fail with EIO,
// as a disk that went bad under a file in use. The list is read at every
// such read, so a test changes it while the program runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

void log_flush(std::string_view line) {
  if (const char* log = std::getenv("SLOW_DISK_LOG"); log && *log) {
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// The whole of a small file, read with the real open; empty when missing.
std::string whole_file(const char* path) {
  static auto real_open = real<OpenFn>("open");
  std::string text;
  int fd = real_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Whether the list the variable `list_variable` names holds the last
// component of `path`.
bool listed(const char* list_variable, const char* path) {
  const char* list = std::getenv(list_variable);
  if (list == nullptr || *list == '\0' || path == nullptr) return false;
  const std::string names = whole_file(list);
  std::string_view target(path);
  if (auto slash = target.rfind('/'); slash != std::string_view::npos) target.remove_prefix(slash + 1);
  std::string_view rest(names);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line == target) return true;
    if (line.size() > 1 && line.back() == '*' && target.starts_with(line.substr(0, line.size() - 1))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The path of the file open as `fd`; empty when it cannot be told.
std::string path_of(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Whether reads of the file open as `fd` are to fail.
bool read_fails(int fd) {
  if (std::getenv("DISK_FAIL_PREADS") == nullptr) return false;
  const std::string path = path_of(fd);
  return !path.empty() && listed("DISK_FAIL_PREADS", path.c_str());
}

// Whether a flush of the file at `path` waits: the hold file is there and
// names no file, or names that one.
bool flush_held(const char* hold, const std::string& path) {
  if (::access(hold, F_OK) != 0) return false;
  if (whole_file(hold).find_first_not_of(" \t\r\n") == std::string::npos) return true;
  return listed("SLOW_DISK_HOLD", path.c_str());
}

void slow_down(int fd) {
  const char* ms = std::getenv("SLOW_DISK_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 200));
  if (const char* hold = std::getenv("SLOW_DISK_HOLD"); hold && *hold) {
    const std::string path = path_of(fd);
    if (flush_held(hold, path)) {
      log_flush("held " + path.substr(path.rfind('/') + 1) + "\n");
      while (flush_held(hold, path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  log_flush("flush\n");
}

int errno_named(std::string_view name) {
  if (name == "EMFILE") return EMFILE;
  if (name == "ENFILE") return ENFILE;
  if (name == "EACCES") return EACCES;
  if (name == "ENOMEM") return ENOMEM;
  return EIO;
}

// The path an open of `path` in the folder `dir` reaches, as far as the
// names go.
std::string opened_path(int dir, const char* path) {
  if (path[0] == '/') return path;
  char folder[4096];
  ssize_t n = -1;
  if (dir == AT_FDCWD) {
    if (::getcwd(folder, sizeof folder) != nullptr) n = static_cast<ssize_t>(std::strlen(folder));
  } else {
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    n = ::readlink(link.c_str(), folder, sizeof folder - 1);
  }
  if (n < 0) return path;
  return std::string(folder, static_cast<std::size_t>(n)) + "/" + path;
}

// The errno the list gives `full` (a stat's when `stat_call`, which only
// lines ending in "stat" fail); 0: none.
int listed_errno(const std::string& full, bool stat_call) {
  const char* list = std::getenv("DISK_FAIL_READS");
  if (list == nullptr || *list == '\0') return 0;
  const std::string lines = whole_file(list);
  std::string_view rest(lines);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view name = line, err;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      name = line.substr(0, space);
      err = line.substr(space + 1);
    }
    bool fails_stat = false;
    if (auto space = err.find(' '); space != std::string_view::npos) {
      fails_stat = err.substr(space + 1) == "stat";
      err = err.substr(0, space);
    }
    if (stat_call && !fails_stat) continue;
    if (name.empty() || full.size() < name.size() + 1) continue;
    if (std::string_view(full).ends_with(name) && full[full.size() - name.size() - 1] == '/') return errno_named(err);
  }
  return 0;
}

// The errno an open for reading of `path` (in `dir`) fails with; 0: none.
int failed_read(int dir, const char* path, int flags) {
  if (path == nullptr) return 0;
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_DIRECTORY) != 0) return 0;
  return listed_errno(opened_path(dir, path), false);
}

// Sets errno and gives true when the open is one the list fails.
bool refuse_read(int dir, const char* path, int flags) {
  const int err = failed_read(dir, path, flags);
  if (err != 0) errno = err;
  return err != 0;
}

// -1 with errno `err`: a call that failed as the disk would have it.
int fail_with(int err) {
  errno = err;
  return -1;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

#define OPEN_MODE(flags)                \
  va_list args;                         \
  va_start(args, flags);                \
  const mode_t mode = mode_argument(flags, args); \
  va_end(args)

extern "C" int open(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  static auto next = real<OpenFn>("open");
  return refuse_read(AT_FDCWD, path, flags) ? -1 : next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  static auto next = real<OpenFn>("open64");
  return refuse_read(AT_FDCWD, path, flags) ? -1 : next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  static auto next = real<OpenAtFn>("openat");
  return refuse_read(dir, path, flags) ? -1 : next(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  static auto next = real<OpenAtFn>("openat64");
  return refuse_read(dir, path, flags) ? -1 : next(dir, path, flags, mode);
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return read_fails(fd) ? fail_with(EIO) : next(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  static auto next = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return read_fails(fd) ? fail_with(EIO) : next(fd, buf, count, offset);
}

extern "C" int stat(const char* path, struct stat* st) {
  static auto next = real<int (*)(const char*, struct stat*)>("stat");
  const int err = listed_errno(opened_path(AT_FDCWD, path), true);
  return err != 0 ? fail_with(err) : next(path, st);
}

extern "C" int lstat(const char* path, struct stat* st) {
  static auto next = real<int (*)(const char*, struct stat*)>("lstat");
  const int err = listed_errno(opened_path(AT_FDCWD, path), true);
  return err != 0 ? fail_with(err) : next(path, st);
}

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  slow_down(fd);
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  slow_down(fd);
  return next(fd);
}

namespace {

// Waits while the removal of `path` is held (DISK_HOLD_REMOVALS).
void hold_removal(const char* path) {
  if (!listed("DISK_HOLD_REMOVALS", path)) return;
  std::string_view name(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  log_flush("held " + std::string(name) + "\n");
  while (listed("DISK_HOLD_REMOVALS", path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

extern "C" int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  hold_removal(path);
  return next(path);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  hold_removal(path);
  return next(dir, path, flags);
}

// The C library's remove(), which std::filesystem::remove calls, unlinks
// without going through unlink() above.
extern "C" int remove(const char* path) {
  static auto next = real<int (*)(const char*)>("remove");
  hold_removal(path);
  return next(path);
}

extern "C" int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return listed("DISK_REFUSE", to) ? fail_with(EIO) : next(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return listed("DISK_REFUSE", to) ? fail_with(EIO) : next(from_dir, from, to_dir, to);
}

// The move that replaces nothing (a damaged file set aside).
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return listed("DISK_REFUSE", to) ? fail_with(EIO) : next(from_dir, from, to_dir, to, flags);
}

extern "C" int kill(pid_t pid, int sig) {
  static auto next = real<int (*)(pid_t, int)>("kill");
  const char* hold = std::getenv("DISK_HOLD_SIGTERM");
  const auto held = [hold] {
    if (hold == nullptr || *hold == '\0') return false;
    std::string text = whole_file(hold);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return !text.empty() && text == std::to_string(::getpid());
  };
  if (sig == SIGTERM && held()) {
    log_flush("held SIGTERM " + std::to_string(pid) + "\n");
    while (held()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return next(pid, sig);
}
