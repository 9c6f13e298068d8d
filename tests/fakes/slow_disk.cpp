// A slow or failing disk for the program it is preloaded into (LD_PRELOAD).
//
// Slow: every fsync and fdatasync sleeps SLOW_DISK_MS milliseconds (200
// when unset) before it flushes, as a busy or network disk would. Each
// slowed flush appends one line to the file named by SLOW_DISK_LOG, when
// set, so a test can tell the flushes happened.
//
// Failing: when DISK_REFUSE names a file, each line of it is a file name
// (its last component) that the disk refuses to take: a rename() onto a
// path of that name fails with EIO, as the last step of a whole-file write
// on a disk that went bad or read-only. The list is read at every rename,
// so a test changes it while the program runs; a missing list refuses
// nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

void slow_down() {
  const char* ms = std::getenv("SLOW_DISK_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 200));
  if (const char* log = std::getenv("SLOW_DISK_LOG"); log && *log) {
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "flush\n", 6);
      ::close(fd);
    }
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether the refusal list names the last component of `path`.
bool refused(const char* path) {
  const char* list = std::getenv("DISK_REFUSE");
  if (list == nullptr || *list == '\0' || path == nullptr) return false;
  int fd = ::open(list, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string names;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) names.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::string_view target(path);
  if (auto slash = target.rfind('/'); slash != std::string_view::npos) target.remove_prefix(slash + 1);
  std::string_view rest(names);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line == target) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  slow_down();
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  slow_down();
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  if (refused(to)) {
    errno = EIO;
    return -1;
  }
  return next(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  if (refused(to)) {
    errno = EIO;
    return -1;
  }
  return next(from_dir, from, to_dir, to);
}
