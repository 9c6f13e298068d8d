// A slow disk for the program it is preloaded into (LD_PRELOAD): every
// fsync and fdatasync sleeps SLOW_DISK_MS milliseconds (200 when unset)
// before it flushes, as a busy or network disk would. Each slowed flush
// appends one line to the file named by SLOW_DISK_LOG, when set, so a test
// can tell the flushes happened.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
