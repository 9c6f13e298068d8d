/*
 * Starts a keeper process in a mount namespace of its own and holds it through its open stdin, so
 * the small disk lasts as long as that process. The constructor waits for the keeper's word, and
 * the other methods then reach the disk through the keeper's pid, by /proc or nsenter. A test
 * therefore asks ready() before it uses them.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

namespace fs = std::filesystem;

namespace {

// Copies the folder aside, mounts the tmpfs over it, copies it back, says
// "up" and holds the namespace until its input closes.
constexpr std::string_view kKeeper =
    "set -e; d=\"$1\"; s=\"$2\"; mkdir -p \"$s\"; cp -a \"$d/.\" \"$s/\"; "
    "mount -t tmpfs -o size=\"$3\",mode=0700 tmpfs \"$d\"; cp -a \"$s/.\" \"$d/\"; rm -rf \"$s\"; "
    "echo up; exec cat >/dev/null";

}  // namespace

SmallDisk::SmallDisk(const fs::path& folder, const std::string& size) : folder_(fs::absolute(folder)) {
  fs::create_directories(folder_);
  const std::string stash = folder_.string() + ".stash";
  SpawnSpec spec{.program = "unshare",
                 .args = {"-m", "--propagation", "private", "sh", "-c", std::string(kKeeper), "keeper",
                          folder_.string(), stash, size},
                 .pipe_stdin = true,
                 .pipe_stderr = false};
  auto child = spawn_child(spec);
  if (!child) return;
  keeper_ = child->pid;
  keeper_in_ = child->stdin_fd;
  keeper_out_ = child->stdout_fd;
  std::string said;
  char buf[64];
  pollfd p{keeper_out_, POLLIN, 0};
  // The word may come in parts, so the reads are joined. A script step that fails ends the shell
  // (set -e); the read then gives 0 and ready_ stays false. Each poll waits at most 20 s.
  while (said.find("up\n") == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    ssize_t n = ::read(keeper_out_, buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ready_ = said.find("up\n") != std::string::npos;
}

SmallDisk::~SmallDisk() {
  if (keeper_in_ >= 0) ::close(keeper_in_);
  if (keeper_out_ >= 0) ::close(keeper_out_);
  if (keeper_ > 0) {
    ::kill(keeper_, SIGTERM);
    ::waitpid(keeper_, nullptr, 0);
  }
}

fs::path SmallDisk::inside(const fs::path& path) const {
  // relative_path drops the leading slash: joined as an absolute path, it would replace the /proc
  // prefix.
  return fs::path("/proc/" + std::to_string(keeper_) + "/root") / fs::absolute(path).relative_path();
}

fs::path SmallDisk::host_program(const fs::path& folder) const {
  const fs::path program = folder / "host-on-small-disk";
  // Both the shell and nsenter exec the next program, so the host keeps the pid the test started
  // and gets its signals.
  const std::string text = "#!/bin/sh\nexec nsenter --target " + std::to_string(keeper_) + " --mount -- " +
                           host_binary().string() + " \"$@\"\n";
  write_text(program, text);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

void SmallDisk::fill(std::size_t leave) {
  int fd = ::open(inside(folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(1 << 16, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Smaller writes take up what the 64 KiB blocks left.
  const std::string small(512, 'f');
  while (::write(fd, small.data(), small.size()) > 0) {
  }
  if (struct stat st{}; leave > 0 && ::fstat(fd, &st) == 0) {
    // With 1,000,000 bytes written and `leave` at 65,536 the filler is cut to 934,464; a `leave`
    // beyond its size empties it.
    const off_t kept = st.st_size > static_cast<off_t>(leave) ? st.st_size - static_cast<off_t>(leave) : 0;
    (void)::ftruncate(fd, kept);
  }
  ::close(fd);
}

void SmallDisk::free_space() { ::unlink(inside(folder_ / ".filler").c_str()); }

}  // namespace ax::test
