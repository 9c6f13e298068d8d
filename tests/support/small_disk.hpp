// A small disk for the built host: a tmpfs of a given size over a folder,
// in a mount namespace of its own that a keeper process holds, so that the
// host can be stopped and started again on it (through `host_program`, a
// program that runs the built host in that namespace: the test names it in
// AX_HOST_BIN) while the test fills it, frees it and reads what was kept. What the folder held when the disk was made is
// copied onto it. The test reaches the disk's files through `inside`
// (/proc/<keeper>/root/...). Root only (the tests run as root); `ready()`
// is false where the namespace or the mount is not allowed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>


namespace ax::test {

class SmallDisk {
 public:
  // `size` as mount(8) takes it ("16m").
  SmallDisk(const std::filesystem::path& folder, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ready() const { return ready_; }
  // The path the test uses for `path` (a path under the folder) on the disk.
  std::filesystem::path inside(const std::filesystem::path& path) const;
  // Writes, in `folder`, a program that runs the built host (with its
  // arguments) in the disk's namespace, and gives its path.
  std::filesystem::path host_program(const std::filesystem::path& folder) const;
  // Takes every free block but about `leave` bytes (a filler file on the
  // disk); `free_space` gives them back.
  void fill(std::size_t leave = 0);
  void free_space();

 private:
  std::filesystem::path folder_;
  pid_t keeper_ = -1;
  int keeper_in_ = -1;
  int keeper_out_ = -1;
  bool ready_ = false;
};

}  // namespace ax::test
