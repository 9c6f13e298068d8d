/*
 * Turns inotify events on a chosen set of folders into steps of a counter that others can wait on.
 * In each watcher the reader thread filters events into a queue, and the change thread gathers a
 * burst from it and steps the counter once. watch_folders finds or makes the work dir's watcher
 * under the registry lock, then refreshes its time of use and its watches. Callers share ownership
 * of the counter, so it outlives the watcher, whose destructor marks it closed.
 */
#include "files/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/time_text.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

using Clock = std::chrono::steady_clock;

// Signals from the reader thread to the change thread.
struct SignalQueue {
  std::mutex mu;
  std::condition_variable cv;
  // Events since the last step. Only zero or not matters, as one step covers them all.
  std::size_t pending = 0;
  bool closed = false;

  void push() {
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

class FolderWatcher {
 public:
  // The threads start in the body, after every member is initialized. Without inotify, or when
  // either descriptor cannot be made, fd_ stays -1: there is no reader, follow does nothing, and
  // the counter keeps its start value until it is closed.
  FolderWatcher(std::int64_t start, bool with_inotify) : counter_(std::make_shared<ChangeCounter>(ChangeCount{start})) {
    changes_ = std::thread([this] { signal_changes(); });
    if (!with_inotify) return;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || wake_ < 0) {
      if (fd_ >= 0) ::close(fd_);
      if (wake_ >= 0) ::close(wake_);
      fd_ = wake_ = -1;
      return;
    }
    reader_ = std::thread([this] { read_events(); });
  }

  // The order matters. The eventfd write wakes the reader out of poll, and both threads are joined
  // before the descriptors they may use are closed. Closing the counter comes last, so no step can
  // follow it.
  ~FolderWatcher() {
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    queue_.close();
    if (changes_.joinable()) changes_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    counter_->update([](ChangeCount& c) { c.closed = true; });
  }

  bool has_watcher() const { return fd_ >= 0; }

  // Has no lock of its own: watch_folders calls it under the registry lock, which guards watched_.
  // Folders that stay wanted keep their watch, so no events are lost between two calls.
  void follow(const std::set<fs::path>& wanted) {
    if (fd_ < 0) return;
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (!wanted.contains(it->first)) {
        ::inotify_rm_watch(fd_, it->second);
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& p : wanted) {
      if (watched_.contains(p)) continue;
      int wd = ::inotify_add_watch(fd_, p.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                       IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      // A folder that could not be watched is not recorded, so the next call tries it again.
      if (wd >= 0) watched_.emplace(p, wd);
    }
  }

  std::vector<fs::path> watched() const {
    std::vector<fs::path> out;
    for (const auto& [p, wd] : watched_) out.push_back(p);
    return out;
  }

  std::shared_ptr<ChangeCounter> counter() const { return counter_; }
  Clock::time_point last_used;

 private:
  void read_events() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor does not block, so a read with nothing to give fails at once and the loop
      // returns to poll.
      if (n <= 0) continue;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // len counts the NUL padding after the name; building the view from the C string stops at
        // the first NUL.
        std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
        if (counts_as_change(e->mask, name)) queue_.push();
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  void signal_changes() {
    std::unique_lock lock(queue_.mu);
    for (;;) {
      queue_.cv.wait(lock, [&] { return queue_.pending > 0 || queue_.closed; });
      if (queue_.closed) return;
      auto window_end = Clock::now() + kBurstWindow;
      // Waits only for closing, so further events neither end the window early nor extend it.
      // Events at 0, 100 and 240 ms give one step at 250 ms; one at 260 ms opens a new window that
      // ends at 510 ms.
      queue_.cv.wait_until(lock, window_end, [&] { return queue_.closed; });
      if (queue_.closed) return;
      queue_.pending = 0;
      // The counter is updated without the queue's lock, so the reader can go on pushing. An event
      // that arrives meanwhile stays pending and opens the next window.
      lock.unlock();
      counter_->update([](ChangeCount& c) { ++c.value; });
      lock.lock();
    }
  }

  std::shared_ptr<ChangeCounter> counter_;
  SignalQueue queue_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread reader_;
  std::thread changes_;
  std::map<fs::path, int> watched_;
};

// mu guards the entries and, through them, each watcher's last_used and watches. start_mu guards
// last_start alone and is taken while mu is held.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<fs::path, std::unique_ptr<FolderWatcher>>> entries;
  std::mutex start_mu;
  std::int64_t last_start = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::int64_t next_start_value() {
  auto& r = registry();
  std::lock_guard lock(r.start_mu);
  // Start values strictly rise even if the clock stands still or goes back: two starts that both
  // read 1000 get 1000 and 1001.
  r.last_start = std::max<std::int64_t>(now_ms(), r.last_start + 1);
  return r.last_start;
}

// Under the registry lock. Watchers are destroyed after the caller lets go
// of the lock, so their threads are not joined while others wait for it.
void take_idle(Registry& r, Clock::time_point now, const fs::path* keep,
               std::vector<std::unique_ptr<FolderWatcher>>& dropped) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    // The cast cuts to whole seconds, so 59.9 seconds count as 59 and the watcher stays.
    bool idle = std::chrono::duration_cast<std::chrono::seconds>(now - it->second->last_used) >= kWatcherIdle;
    if (idle && !(keep && same_path(it->first.native(), keep->native()))) {
      dropped.push_back(std::move(it->second));
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool counts_as_change(std::uint32_t mask, std::string_view name) {
  // An overflow means events were lost, so a change has to be assumed. It is tested first because
  // it belongs to no watch and has no name.
  if ((mask & IN_Q_OVERFLOW) != 0) return true;
  if ((mask & IN_IGNORED) != 0) return false;  // a watch that ended
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) != 0 &&
      (mask & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE | IN_ISDIR)) == 0)
    return false;
  // Git writes index.lock and renames it to index; the rename still arrives under the final name
  // and counts.
  if (name.size() >= 5 && name.ends_with(".lock")) return false;
  return true;
}

std::shared_ptr<ChangeCounter> watch_folders(const fs::path& work_dir, const std::vector<std::string>& dirs) {
  std::set<fs::path> wanted;
  // The limit counts the items looked at, so skipped ones use it up too. Paths are resolved before
  // the registry lock is taken, which keeps disk and git waits out of it.
  for (std::size_t i = 0; i < dirs.size() && i < kMaxWatchedDirs; ++i) {
    auto in = resolve_in_folder(work_dir, dirs[i]);
    if (!in || !in->exists) continue;
    struct stat st;
    if (::stat(in->full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wanted.insert(in->full);
  }
  if (auto repo = repo_info(work_dir); repo && !repo->git_dir.empty()) {
    struct stat st;
    // The watch is not recursive: it sees files directly in the git folder, such as HEAD and
    // index.
    if (::stat(repo->git_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wanted.insert(fs::path(repo->git_dir));
  }

  auto& r = registry();
  std::vector<std::unique_ptr<FolderWatcher>> dropped;
  std::shared_ptr<ChangeCounter> counter;
  {
    std::lock_guard lock(r.mu);
    auto now = Clock::now();
    // Passing the work dir as the one to keep lets its idle watcher be reused, so its counter goes
    // on instead of being closed.
    take_idle(r, now, &work_dir, dropped);
    FolderWatcher* w = nullptr;
    for (auto& [k, v] : r.entries) {
      if (same_path(k.native(), work_dir.native())) w = v.get();
    }
    if (w == nullptr) {
      r.entries.emplace_back(work_dir, std::make_unique<FolderWatcher>(next_start_value(), true));
      w = r.entries.back().second.get();
    }
    w->last_used = now;
    w->follow(wanted);
    counter = w->counter();
  }
  dropped.clear();
  return counter;
}

// Does not refresh last_used, so reading the value does not keep a watcher alive.
std::int64_t current_change_counter(const fs::path& work_dir) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [k, v] : r.entries) {
    if (same_path(k.native(), work_dir.native())) return v->counter()->get().value;
  }
  return 0;
}

void sweep_idle_watchers(Clock::time_point now, const fs::path* keep) {
  auto& r = registry();
  std::vector<std::unique_ptr<FolderWatcher>> dropped;
  {
    std::lock_guard lock(r.mu);
    take_idle(r, now, keep, dropped);
  }
}

std::vector<fs::path> watched_folders(const fs::path& work_dir) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [k, v] : r.entries) {
    if (same_path(k.native(), work_dir.native())) return v->watched();
  }
  return {};
}

namespace {

Task<void> sweep_watchers_forever() {
  for (;;) {
    co_await sleep_for(kSweepEvery);
    auto sweep = [] { sweep_idle_watchers(Clock::now()); };
    // Destroying a watcher joins its threads, so the sweep runs off the executor's own threads.
    co_await run_blocking(std::move(sweep));
  }
}

}  // namespace

void start_watch_sweeper(boost::asio::any_io_executor ex) {
  static std::atomic<bool> started{false};
  // The exchange lets just one caller through, even when two arrive at once.
  if (started.exchange(true)) return;
  boost::asio::co_spawn(ex, sweep_watchers_forever(), boost::asio::detached);
}

}  // namespace ax::files
