/*
 * Answers questions through an outside program, using either a warm process per system prompt or a
 * fresh process per question. In the warm path, run locks the prompt's slot, starts a process if
 * the slot has none, and calls exchange, which writes a JSON line and waits in read_result. A
 * detached reader thread per process turns output lines into records on a shared OutputChannel.
 * The count of owed answers in WarmProcess keeps questions and answers paired. Slot locks guard
 * the processes and the pool lock guards the map; no thread waits for a slot lock while holding
 * the pool lock.
 */
#include "speech_kit/fast_model.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "speech_kit/thread_name.hpp"

namespace ax::speech {

namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

constexpr std::string_view kStartFailed = "Claude Code could not be started: ";
constexpr std::string_view kStopped = "Claude Code stopped: ";
// Limit for an unfinished line held in memory. A longer line is dropped up to its line feed, and
// reading goes on behind it.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
constexpr auto kGentleStop = 2s;

// What a process's output reader hands over: the JSON values of its lines,
// then the end.
struct OutputChannel {
  // Guards records and ended; a change of either notifies ready.
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Json> records;
  // Set once, after the last record is queued, so a waiter that sees it with an empty queue knows
  // that nothing more will come.
  bool ended = false;
};

// Parses before taking the lock, so a large record does not hold up the waiting side. Blank lines
// and text that does not parse are dropped silently.
void deliver_line(std::string_view line, OutputChannel& channel) {
  std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return;
  std::optional<Json> value = parse_lenient(trimmed);
  if (!value) return;
  std::lock_guard<std::mutex> hold(channel.lock);
  channel.records.push_back(std::move(*value));
  channel.ready.notify_all();
}

// Reads standard output to its end; owns and closes the descriptor.
void read_output(int fd, std::shared_ptr<OutputChannel> channel) {
  name_this_thread("speech-claude-out");
  std::string buffer;
  bool skipping = false;  // inside a line too long to keep
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried; any other error counts as the end of the output, like a read
    // of zero bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One read may bring several lines or a part of one. With "a", "b" and an unfinished "c" in
    // the buffer, the first two are delivered and "c" waits for the next read.
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      if (!skipping) deliver_line(std::string_view(buffer).substr(start, nl - start), *channel);
      skipping = false;
      start = nl + 1;
    }
    buffer.erase(0, start);
    // Looks only at the unfinished rest. For a 20 MiB line the buffer is emptied when it passes 16
    // MiB, and what follows is thrown away up to the line feed, where skipping ends.
    if (buffer.size() > kMaxLineBytes) {
      buffer.clear();
      skipping = true;
    }
  }
  // The last line may come without a line feed. deliver_line takes the channel's lock itself, so
  // the lock below must not be held yet.
  if (!skipping) deliver_line(buffer, *channel);
  ::close(fd);
  std::lock_guard<std::mutex> hold(channel->lock);
  channel->ended = true;
  channel->ready.notify_all();
}

// Writes every byte; a closed pipe is an error, never a SIGPIPE for the
// whole program (the signal is blocked on this thread and a pending one
// taken back).
std::optional<std::string> write_all(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  std::optional<std::string> failure;
  // A pipe may accept only part of the data; the loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      // A SIGPIPE still pending when the old mask returns would be delivered at that moment, so it
      // is consumed first. The zero timeout keeps the call from blocking when none is pending.
      if (errno == EPIPE) {
        timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
      }
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return failure;
}

std::string describe_exit(const ExitStatus& status) {
  if (status.exited) return fmt::format("exit status {}", status.code);
  return fmt::format("signal {}", status.signal);
}

// One child process and the state of its conversation. Destroying the object neither closes
// stdin_fd nor reaps the child, so it must first go through a stop function, or its pid to
// reap_in_background as in run_single.
struct WarmProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::shared_ptr<OutputChannel> channel;
  unsigned pending = 0;  // answers owed for messages written earlier
  // Set once the child is reaped. From then on the system may reuse the pid, so it must not be
  // signalled or waited for again.
  std::optional<ExitStatus> exit;
  bool spent = false;  // its input takes no more messages: not asked again

  // Reaps the process when it has ended; answers whether it has.
  bool has_exited() {
    if (exit) return true;
    int status = 0;
    if (wait_own_child(pid, &status, WNOHANG) == pid) exit = decode_wait_status(status);
    return exit.has_value();
  }
  void close_input() {
    // Setting the field to -1 makes a second call harmless; otherwise it could close a descriptor
    // number that is in use again elsewhere.
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
  }
};

using ProcessPtr = std::unique_ptr<WarmProcess>;

// Takes ownership, so a slot's pointer is null after the call and the next run starts a new
// process. A child that was already reaped is neither signalled nor waited for.
void stop_at_once(ProcessPtr process) {
  if (!process) return;
  if (!process->exit) {
    signal_group(process->pid, SIGKILL);
    int status = 0;
    wait_own_child(process->pid, &status, 0);
  }
  process->close_input();
}

// Closes every input first, then gives them all the same 2 s to end.
void stop_gently(std::vector<ProcessPtr> processes) {
  for (auto& p : processes)
    if (p) p->close_input();
  // The deadline is fixed once, before the loop: three slow processes share the 2 s instead of
  // adding up to 6 s.
  auto deadline = Clock::now() + kGentleStop;
  for (auto& p : processes)
    if (p && !p->exit) wait_child_until(p->pid, deadline);
}

void stop_gently(ProcessPtr process) {
  std::vector<ProcessPtr> one;
  one.push_back(std::move(process));
  stop_gently(std::move(one));
}

// One system prompt's place in the pool. A run holds the lock for its whole exchange, which is
// what puts questions with the same prompt in a row. The slot can outlive its process: the pointer
// is null before the first start and after a stop.
struct ProcessSlot {
  std::mutex lock;
  ProcessPtr process;
  std::optional<Clock::time_point> last_use;  // idle clock; none until used
  bool evicted = false;                       // no longer in the pool
};

using SlotPtr = std::shared_ptr<ProcessSlot>;

// How one exchange with a process ended.
struct Exchange {
  enum class Kind { Answer, Cancelled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  FastModelAnswer answer;  // Answer: parse_result's outcome
  std::string failure;     // Failed: what happened

  static Exchange failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};

// A result record, or why none came.
struct ReadOutcome {
  std::optional<Json> record;
  Exchange::Kind kind = Exchange::Kind::Answer;  // when no record
  std::string failure;
};

bool is_result(const Json& record) {
  const Json* type = record.is_object() ? json_member(record, "type") : nullptr;
  return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "result";
}

// The caller must hold the channel's lock. Records ahead of the result are thrown away: from the
// types "system", "assistant", "result" the third is returned and the queue is left empty. Records
// behind the result stay for the next call.
std::optional<Json> take_result(OutputChannel& channel) {
  while (!channel.records.empty()) {
    Json record = std::move(channel.records.front());
    channel.records.pop_front();
    if (is_result(record)) return record;
  }
  return std::nullopt;
}

// Waits in steps of at most 25 ms, because setting the token does not wake the channel's
// condition. The token and the deadline are checked before the queue, so they win over a result
// that is already there; that result stays queued and still counts as pending.
ReadOutcome read_result(WarmProcess& process, Clock::time_point deadline, CancelToken* cancel) {
  OutputChannel& channel = *process.channel;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) return {std::nullopt, Exchange::Kind::Cancelled, {}};
    auto now = Clock::now();
    if (now >= deadline) return {std::nullopt, Exchange::Kind::TimedOut, {}};
    auto step = std::min<Clock::duration>(25ms, deadline - now);
    std::unique_lock<std::mutex> hold(channel.lock);
    channel.ready.wait_for(hold, step, [&] { return !channel.records.empty() || channel.ended; });
    if (auto record = take_result(channel)) return {std::move(record), Exchange::Kind::Answer, {}};
    // Read under the same lock as the empty-handed take_result, so a true value means that no
    // result is left and none will come.
    bool ended = channel.ended;
    hold.unlock();
    if (ended) {
      // The output ends when the process does: say how it ended when it
      // does so within a moment.
      for (int i = 0; i < 20 && !process.has_exited(); ++i) std::this_thread::sleep_for(10ms);
      // The loop above gives the process at most 20 times 10 ms, so 200 ms; without a status by
      // then, the less exact message below is used.
      if (process.exit) return {std::nullopt, Exchange::Kind::Failed, "it exited (" + describe_exit(*process.exit) + ")"};
      return {std::nullopt, Exchange::Kind::Failed, "its output ended"};
    }
    // The output can stay open after the process has ended, for example while a child of its own
    // still holds the pipe, so the exit is checked separately.
    if (process.has_exited()) {
      // What it wrote before it ended may still be on its way.
      hold.lock();
      // Waits for the end of the output, not for the first record, and for no longer than the
      // question's deadline allows.
      channel.ready.wait_for(hold, std::min<Clock::duration>(1s, deadline - Clock::now()),
                             [&] { return channel.ended; });
      if (auto record = take_result(channel)) return {std::move(record), Exchange::Kind::Answer, {}};
      return {std::nullopt, Exchange::Kind::Failed, "it exited (" + describe_exit(*process.exit) + ")"};
    }
  }
}

// Asks one question and keeps pending equal to the results still to come. After an answer it is 1,
// for "/clear". If the next question drains that one and is then cancelled, pending becomes 1 + 1
// = 2, and the question after it reads two results away before writing. Without the count, a late
// answer would pass for the answer to a newer question.
Exchange exchange(WarmProcess& process, std::string_view text, Clock::time_point deadline, CancelToken& cancel) {
  // Answers still owed to earlier, cancelled questions are read first; this
  // question's own token may stop that wait too.
  while (process.pending > 0) {
    ReadOutcome drained = read_result(process, deadline, &cancel);
    // Stopping here leaves a correct count, because pending goes down only after a result has been
    // read.
    if (!drained.record) return {drained.kind, {}, std::move(drained.failure)};
    process.pending -= 1;
  }
  if (auto failure = write_all(process.stdin_fd, user_message_line(text))) return Exchange::failed(*failure);
  process.pending = 1;
  ReadOutcome read = read_result(process, deadline, &cancel);
  if (read.record) {
    process.pending = 0;
    // A process that ended right after its answer still gave it: the
    // answer stands and the process is not asked again.
    if (write_all(process.stdin_fd, user_message_line("/clear")))
      process.spent = true;
    else
      process.pending = 1;
    // An error reported inside the record is still an Answer here, so run returns it without
    // trying another process.
    return {Exchange::Kind::Answer, parse_result(*read.record), {}};
  }
  if (read.kind == Exchange::Kind::Cancelled) {
    if (auto failure = write_all(process.stdin_fd, user_message_line("/clear"))) return Exchange::failed(*failure);
    process.pending += 1;  // the cancelled answer and the one to "/clear"
  }
  return {read.kind, {}, std::move(read.failure)};
}

// Must be owned by a shared_ptr before start_reaper is called, since that relies on
// weak_from_this.
class ClaudeRunner final : public FastModelRunner, public std::enable_shared_from_this<ClaudeRunner> {
 public:
  explicit ClaudeRunner(SpeechClaudeConfig config) : config_(std::move(config)) {
    // A name listed twice keeps its last value.
    for (const auto& [name, value] : config_.environment) environment_[name] = value;
  }

  ~ClaudeRunner() override {
    // Wakes the reaper thread from its wait, so it ends without sitting out the period.
    stop_->cancel();
    std::map<std::string, SlotPtr> pool;
    {
      std::lock_guard<std::mutex> hold(pool_lock_);
      pool.swap(pool_);
    }
    std::vector<ProcessPtr> processes;
    for (auto& [prompt, slot] : pool) {
      std::lock_guard<std::mutex> hold(slot->lock);
      slot->evicted = true;
      processes.push_back(std::move(slot->process));
    }
    stop_gently(std::move(processes));
  }

  FastModelAnswer run(std::string_view system_prompt, std::string_view user_text, CancelToken& cancel) override {
    if (cancel.is_cancelled()) return std::unexpected(FastModelRunError::cancelled());
    if (config_.single_run) return run_single(system_prompt, user_text, cancel);
    SlotPtr slot;
    // Declared after slot and so destroyed before it: the mutex is unlocked while the slot that
    // contains it still exists.
    std::unique_lock<std::mutex> held;
    while (!slot) {
      SlotPtr candidate = slot_for_prompt(system_prompt);
      std::unique_lock<std::mutex> hold(candidate->lock, std::try_to_lock);
      // Tries again every 15 ms instead of blocking, so a cancelled caller need not wait for the
      // run ahead of it.
      while (!hold.owns_lock()) {
        if (cancel.wait(15ms)) return std::unexpected(FastModelRunError::cancelled());
        hold.try_lock();
      }
      // Evicted while this run waited for it: its prompt has a new slot.
      if (candidate->evicted) continue;
      slot = std::move(candidate);
      held = std::move(hold);
    }
    // Time spent queueing for the slot does not count, but starting a process and a second attempt
    // do.
    const auto deadline = Clock::now() + config_.answer_limit;
    for (int attempts = 0;; ++attempts) {
      if (!slot->process) {
        auto started = start_process(system_prompt);
        // A failed start is reported at once; only a process that started and then failed is
        // replaced.
        if (!started) return std::unexpected(FastModelRunError::failed(std::string(kStartFailed) + started.error()));
        slot->process = std::move(*started);
      }
      slot->last_use = idle_now();
      Exchange outcome = exchange(*slot->process, user_text, deadline, cancel);
      // Stamped again so that idle time counts from the end of the exchange.
      slot->last_use = idle_now();
      switch (outcome.kind) {
        case Exchange::Kind::Answer:
          if (slot->process->spent) stop_at_once(std::move(slot->process));
          return outcome.answer;
        case Exchange::Kind::Cancelled:
          return std::unexpected(FastModelRunError::cancelled());
        case Exchange::Kind::TimedOut:
          stop_at_once(std::move(slot->process));
          return std::unexpected(FastModelRunError::timed_out());
        case Exchange::Kind::Failed:
          stop_at_once(std::move(slot->process));
          // attempts is 0 at the first failure, so one new process is tried under the unchanged
          // deadline; a second failure is returned.
          if (attempts >= 1 || Clock::now() >= deadline)
            return std::unexpected(FastModelRunError::failed(std::string(kStopped) + outcome.failure));
          break;
      }
    }
  }

  void prewarm(std::string_view system_prompt) override {
    if (config_.single_run) return;
    for (;;) {
      SlotPtr slot = slot_for_prompt(system_prompt);
      // A blocking lock, as there is no token to watch: this may wait for a question in progress
      // on the same prompt.
      std::lock_guard<std::mutex> hold(slot->lock);
      if (slot->evicted) continue;
      if (!slot->process) {
        if (auto started = start_process(system_prompt)) slot->process = std::move(*started);
        // Starts the idle clock without a question, because reap_idle passes over slots that have
        // no last use.
        slot->last_use = idle_now();
      }
      return;
    }
  }

  // Copies the slot pointers so that the pool lock is held only briefly. A slot whose lock is
  // taken is in use and is left for a later pass. Only the process is removed; the empty slot
  // stays in the pool and counts towards its size.
  void reap_idle() {
    std::vector<SlotPtr> slots;
    {
      std::lock_guard<std::mutex> hold(pool_lock_);
      for (auto& [prompt, slot] : pool_) slots.push_back(slot);
    }
    std::vector<ProcessPtr> idle;
    for (auto& slot : slots) {
      std::unique_lock<std::mutex> hold(slot->lock, std::try_to_lock);
      if (!hold.owns_lock() || !slot->process || !slot->last_use) continue;
      // With the default limit of 600 000 ms, a process last used 10 minutes ago is taken and one
      // used 9 minutes ago stays.
      if (idle_now() - *slot->last_use >= config_.idle_limit) idle.push_back(std::move(slot->process));
    }
    // The slot locks are free again by now, so a new question for such a prompt starts its own
    // process without waiting for this stop.
    stop_gently(std::move(idle));
  }

  FastModelPoolView view() {
    std::vector<SlotPtr> slots;
    {
      std::lock_guard<std::mutex> hold(pool_lock_);
      for (auto& [prompt, slot] : pool_) slots.push_back(slot);
    }
    FastModelPoolView out{slots.size(), 0};
    for (auto& slot : slots) {
      std::lock_guard<std::mutex> hold(slot->lock);
      if (slot->process) ++out.processes;
    }
    return out;
  }

  void start_reaper() {
    // A weak reference, so the thread does not keep the runner alive.
    std::weak_ptr<ClaudeRunner> weak = weak_from_this();
    CancelHandle stop = stop_;
    auto period = config_.reaper_period;
    std::thread([weak, stop, period] {
      name_this_thread("speech-claude-idle");
      while (!stop->wait(period)) {
        // If the caller drops its reference during a pass, self is the last one and the destructor
        // runs on this thread. The captured stop handle keeps the token alive beyond that, and its
        // cancelled state ends the loop.
        auto self = weak.lock();
        if (!self) return;
        self->reap_idle();
      }
    }).detach();
  }

 private:
  Clock::time_point idle_now() const { return config_.idle_clock ? config_.idle_clock() : Clock::now(); }

  // The prompt's slot, made when it has none. A full pool first gives up
  // its least recently used free slot; that process is taken out under the
  // pool lock and stopped after the lock is let go.
  SlotPtr slot_for_prompt(std::string_view system_prompt) {
    ProcessPtr evicted;
    SlotPtr slot;
    {
      std::lock_guard<std::mutex> hold(pool_lock_);
      if (auto found = pool_.find(std::string(system_prompt)); found != pool_.end()) return found->second;
      // Null means that every slot was in use or that the chosen one had no process. In the first
      // case the pool grows past its limit, say from 4 to 5, instead of making the question wait.
      if (pool_.size() >= kFastModelPoolSize) evicted = evict_one();
      slot = std::make_shared<ProcessSlot>();
      pool_.emplace(std::string(system_prompt), slot);
    }
    if (evicted) stop_gently(std::move(evicted));
    // The slot is returned unlocked and may be evicted before the caller locks it, so callers must
    // check evicted and ask again.
    return slot;
  }

  // Under the pool lock. Slots held by a run are never chosen; a slot never
  // used counts as older than any used one; between equals the first stays.
  ProcessPtr evict_one() {
    std::map<std::string, SlotPtr>::iterator chosen = pool_.end();
    std::unique_lock<std::mutex> chosen_hold;
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
      std::unique_lock<std::mutex> hold(it->second->lock, std::try_to_lock);
      if (!hold.owns_lock()) continue;
      if (chosen != pool_.end()) {
        const auto& mine = it->second->last_use;
        const auto& best = chosen->second->last_use;
        // With last uses 5, 3 and none, the choice moves from the first to the second to the
        // third. Once a slot without a last use is chosen, no other replaces it.
        bool older = best.has_value() && (!mine.has_value() || *mine < *best);
        if (!older) continue;
      }
      chosen = it;
      // Keeps the best slot so far locked, so no run can take it during the search, and releases
      // the one chosen before.
      chosen_hold = std::move(hold);
    }
    if (chosen == pool_.end()) return nullptr;
    // Runs waiting for this slot hold their own reference to it; the flag sends them back to
    // slot_for_prompt.
    chosen->second->evicted = true;
    ProcessPtr process = std::move(chosen->second->process);
    // erase may destroy the slot together with its mutex, which must not be locked at that point.
    chosen_hold.unlock();
    pool_.erase(chosen);
    return process;
  }

  std::expected<ProcessPtr, std::string> start_process(std::string_view system_prompt) const;

  FastModelAnswer run_single(std::string_view system_prompt, std::string_view user_text, CancelToken& cancel);

  SpawnSpec spawn_spec(std::string_view system_prompt, bool single) const {
    SpawnSpec spec;
    spec.program = config_.command;
    spec.args = speech_claude_arguments(config_.model, system_prompt, single);
    spec.environment = environment_;
    if (!config_.folder.empty()) spec.folder = config_.folder;
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    spec.pipe_stderr = false;
    return spec;
  }

  SpeechClaudeConfig config_;
  std::map<std::string, std::string> environment_;
  CancelHandle stop_ = make_cancel_token();
  std::mutex pool_lock_;
  std::map<std::string, SlotPtr> pool_;
};

}  // namespace

namespace {

std::expected<ProcessPtr, std::string> ClaudeRunner::start_process(std::string_view system_prompt) const {
  auto child = spawn_child(spawn_spec(system_prompt, false));
  if (!child) return std::unexpected(child.error().message);
  auto process = std::make_unique<WarmProcess>();
  process->pid = child->pid;
  process->stdin_fd = child->stdin_fd;
  process->channel = std::make_shared<OutputChannel>();
  // The reader co-owns the channel and owns the output descriptor, so it may outlive the process
  // object.
  std::thread(read_output, child->stdout_fd, process->channel).detach();
  return process;
}

// Uses a process of its own, without slots or a pending count. The first JSON value of the output
// is taken as the answer.
FastModelAnswer ClaudeRunner::run_single(std::string_view system_prompt, std::string_view user_text,
                                         CancelToken& cancel) {
  auto child = spawn_child(spawn_spec(system_prompt, true));
  if (!child) return std::unexpected(FastModelRunError::failed(std::string(kStartFailed) + child.error().message));
  auto channel = std::make_shared<OutputChannel>();
  std::thread(read_output, child->stdout_fd, channel).detach();
  // A separate thread, so a full pipe cannot keep the run from noticing a cancel or the deadline.
  // The text is copied because the thread may outlive the caller's view, and closing the
  // descriptor marks the end of the question.
  std::thread([fd = child->stdin_fd, text = std::string(user_text)] {
    write_all(fd, text);
    ::close(fd);
  }).detach();
  ProcessPtr process = std::make_unique<WarmProcess>();
  // stdin_fd stays -1, because the writer thread owns that descriptor and stop_at_once must not
  // close it too.
  process->pid = child->pid;
  const auto deadline = Clock::now() + config_.answer_limit;
  for (;;) {
    if (cancel.is_cancelled()) {
      stop_at_once(std::move(process));
      return std::unexpected(FastModelRunError::cancelled());
    }
    auto now = Clock::now();
    if (now >= deadline) {
      stop_at_once(std::move(process));
      return std::unexpected(FastModelRunError::timed_out());
    }
    std::unique_lock<std::mutex> hold(channel->lock);
    channel->ready.wait_for(hold, std::min<Clock::duration>(50ms, deadline - now),
                            [&] { return !channel->records.empty() || channel->ended; });
    if (!channel->records.empty()) {
      Json line = std::move(channel->records.front());
      hold.unlock();
      // The answer is returned without waiting for the process to end.
      if (!process->has_exited()) reap_in_background(process->pid);
      if (!line.is_object()) return std::unexpected(FastModelRunError::failed("Claude Code gave no answer"));
      return parse_result(line);
    }
    // Checked after the records, so a value delivered just before the end is still used.
    if (channel->ended) {
      hold.unlock();
      stop_at_once(std::move(process));
      return std::unexpected(FastModelRunError::failed("Claude Code gave no answer"));
    }
  }
}

}  // namespace

std::string FastModelRunError::text() const {
  switch (kind) {
    case Kind::Cancelled:
      return "cancelled";
    case Kind::TimedOut:
      return "the fast model did not answer in time";
    case Kind::Failed:
      break;
  }
  return message;
}

std::vector<std::string> speech_claude_arguments(std::string_view model, std::string_view system_prompt,
                                                 bool single_run) {
  std::vector<std::string> args{"-p"};
  // The single form names no input format, in line with run_single, which writes the plain text.
  // The other form matches the lines of user_message_line and the stream of records that
  // take_result searches.
  if (single_run) {
    args.insert(args.end(), {"--output-format", "json"});
  } else {
    args.insert(args.end(), {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"});
  }
  args.insert(args.end(), {"--model", std::string(model), "--no-session-persistence", "--tools", "",
                           "--strict-mcp-config", "--setting-sources", "", "--system-prompt",
                           std::string(system_prompt)});
  return args;
}

// JSON escapes a line feed inside a string, so a text of several lines still becomes one line and
// the reading side sees one message.
std::string user_message_line(std::string_view text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::string(text);
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({block});
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return dump_compact(line) + "\n";
}

// Expects an object; is_result and run_single check that beforehand. Only a boolean true in
// "is_error" makes an error, not the string "true".
FastModelAnswer parse_result(const Json& record) {
  const Json* result = json_member(record, "result");
  std::string text;
  if (result != nullptr && result->is_string()) text = std::string(trim_unicode(result->get_ref<const std::string&>()));
  const Json* is_error = json_member(record, "is_error");
  if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
    if (text.empty()) return std::unexpected(FastModelRunError::failed("Claude Code answered with an error"));
    return std::unexpected(FastModelRunError::failed(std::string(cut_chars(text, 200))));
  }
  return text;
}

std::shared_ptr<FastModelRunner> make_speech_claude_runner(SpeechClaudeConfig config) {
  auto runner = std::make_shared<ClaudeRunner>(std::move(config));
  // Not possible in the constructor, where weak_from_this is still empty.
  runner->start_reaper();
  return runner;
}

FastModelPoolView fast_model_pool_view(FastModelRunner& runner) {
  // A runner of another class gives zero counts.
  if (auto* claude = dynamic_cast<ClaudeRunner*>(&runner)) return claude->view();
  return {};
}

void reap_idle_fast_models(FastModelRunner& runner) {
  if (auto* claude = dynamic_cast<ClaudeRunner*>(&runner)) claude->reap_idle();
}

}  // namespace ax::speech
