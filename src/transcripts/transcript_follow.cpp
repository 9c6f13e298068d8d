/*
 * Reads a JSONL transcript in two ways that have to meet at one byte: as history, backwards from
 * an end, and as passes that go forward from an offset. A join reads the history under the feed's
 * lock and takes its place there, and later passes turn new bytes into lines, lines into entries,
 * and entries into one rendered text for the sinks. Positions count raw file bytes, before invalid
 * UTF-8 is replaced, so both ways agree on them. A pass takes the feed's `handing` first and then
 * its `mu`; the owner's `mu_` guards only the map of feeds.
 */
#include "transcripts/transcript_follow.hpp"

#include <sys/stat.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"
#include "tasks/task_output.hpp"
#include "transcripts/kept_messages.hpp"
#include "transcripts/transcript_entry.hpp"

namespace ax {

// One line can add several entries, since split_kept_prompt appends to `out` itself; the reserved
// size is only a first guess.
std::vector<Json> transcript_lines_to_entries(const std::vector<Json>& lines) {
  std::vector<Json> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (auto e = transcript_line_to_entry(line, false)) split_kept_prompt(std::move(*e), out);
  }
  return out;
}

// Drops the reason of a failure: the caller sees the same empty tail as for a missing file.
TranscriptTail read_transcript_tail(const std::filesystem::path& path, std::optional<std::uint64_t> end) {
  return read_transcript_tail_or_why(path, end).value_or(TranscriptTail{});
}

Result<TranscriptTail> read_transcript_tail_or_why(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> end) {
  // Asked only after a size or read has failed, so a file deleted between those two steps counts
  // as missing, not as an error.
  auto gone = [&path] {
    std::error_code ec;
    return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
  };
  std::uint64_t size = 0;
  if (end) {
    size = *end;
  } else {
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (ec) return gone() ? Result<TranscriptTail>(TranscriptTail{}) : fail("read_failed", ec.message());
  }
  // With a size of 5 MiB the window starts at 1 MiB; a file of 4 MiB or less is read from 0.
  const std::uint64_t start = size > kTranscriptHistoryBytes ? size - kTranscriptHistoryBytes : 0;
  auto bytes = read_file_range(path, start, size - start);
  if (!bytes) return gone() ? Result<TranscriptTail>(TranscriptTail{}) : std::unexpected(bytes.error());
  std::string_view piece(*bytes);
  // Stays at `start` when the window holds no line feed, so a follower beginning here reads the
  // unfinished line itself. With start 0 and the last line feed at index 9 it becomes 10, the
  // first byte of the next line.
  std::uint64_t complete_end = start;
  if (auto nl = piece.rfind('\n'); nl != std::string_view::npos) {
    piece = piece.substr(0, nl + 1);
    complete_end = start + nl + 1;
  } else {
    piece = {};
  }
  if (start > 0) {  // the first line began before the window
    auto nl = piece.find('\n');
    piece.remove_prefix(nl == std::string_view::npos ? piece.size() : nl + 1);
  }
  // Decoding comes after the cuts: a replaced byte can change the text's length, but not
  // `complete_end`.
  return TranscriptTail{parse_jsonl_values(decode_utf8_lossy(piece), path), complete_end};
}

TranscriptHistory read_transcript_history(const std::filesystem::path& path, std::optional<std::uint64_t> end) {
  TranscriptTail tail = read_transcript_tail(path, end);
  auto entries = transcript_lines_to_entries(tail.lines);
  // Keeps the newest: of 450 entries the first 50 go. The returned size stays the tail's, as it
  // marks a place in the file and not a number of entries.
  if (entries.size() > kTranscriptHistoryEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kTranscriptHistoryEntries));
  return TranscriptHistory{std::move(entries), tail.size};
}

std::vector<Json> follow_pass(FollowState& state) {
  std::error_code ec;
  auto size = std::filesystem::file_size(state.path, ec);
  if (ec) return {};
  // A shorter file makes the offset and the kept bytes meaningless. `passed_from` can stay, as it
  // is read only while `passing_over` is set.
  if (size < state.offset) {
    state.offset = 0;
    state.pending.clear();
    state.passing_over = false;
  }
  std::vector<Json> out;
  // The size was taken once above, so bytes appended during this pass wait for the next one.
  while (size > state.offset) {
    auto bytes = read_file_range(state.path, state.offset, std::min(size - state.offset, kFollowPieceBytes));
    // Lines gathered so far are still returned, and the offset has not moved over the failed
    // piece, so the next pass tries it again.
    if (!bytes || bytes->empty()) break;
    state.offset += bytes->size();
    std::string_view piece = *bytes;
    // Still inside an overlong line: a piece without a line feed is dropped whole, otherwise what
    // follows the line feed is read as usual.
    if (state.passing_over) {
      const auto nl = piece.find('\n');
      if (nl == std::string_view::npos) continue;
      piece.remove_prefix(nl + 1);
      state.passing_over = false;
    }
    state.pending += piece;
    const auto nl = state.pending.rfind('\n');
    if (nl == std::string::npos) {
      if (state.pending.size() <= kTranscriptLineBound.max_bytes) continue;
      // A line past what is read of one: the rest of it goes as it comes.
      note_line_passed_over(state.path);
      // The line's first byte: with the offset at 100 and 30 bytes pending it is 70. It must be
      // worked out before `pending` is cleared.
      state.passed_from = state.offset - state.pending.size();
      state.pending.clear();
      state.pending.shrink_to_fit();
      state.passing_over = true;
      continue;
    }
    // Only whole lines are decoded, so a character split between two pieces is joined in `pending`
    // first and not replaced as invalid.
    std::string complete = decode_utf8_lossy(std::string_view(state.pending).substr(0, nl + 1));
    state.pending.erase(0, nl + 1);
    for (Json& line : parse_jsonl_values(complete, state.path)) out.push_back(std::move(line));
  }
  return out;
}

// With the offset at 1000 and 40 bytes pending this is 960. While a line is passed over `pending`
// is empty and the offset lies inside that line, so its remembered beginning is used instead.
std::uint64_t followed_to(const FollowState& state) {
  return state.passing_over ? state.passed_from : state.offset - state.pending.size();
}

std::optional<TranscriptFileId> transcript_file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TranscriptFileId{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Shared by its subscriptions, the owner's map and the poll task. `state`, `sinks` and `counter`
// are used under `mu`.
struct TranscriptSubscription::Feed {
  std::string key;
  std::weak_ptr<TranscriptFeeds> owner;
  // Held by a pass and by a join, so a screen's history ends where the
  // feed's next batch begins.
  std::mutex mu;
  // Held from a pass's read until its batch is handed on, so batches of
  // the poll and of a catch-up reach the sinks in the order they were read.
  std::mutex handing;
  FollowState state;
  std::map<std::uint64_t, TranscriptBatchSink> sinks;
  // Raised before use, so the first id is 1 and 0 stays the id of a subscription without a feed.
  std::uint64_t counter = 0;
  // Atomic because the owner's destructor sets it, and join first looks at it, without holding
  // `mu`.
  std::atomic<bool> retired = false;  // the last subscriber left; a join makes a new feed
};

// Leaves the present feed first, or its sink would stay registered with nobody able to remove it.
TranscriptSubscription& TranscriptSubscription::operator=(TranscriptSubscription&& other) noexcept {
  if (this != &other) {
    leave();
    feed_ = std::move(other.feed_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// Takes the pointer out first, so a second call, or the destructor after it, does nothing.
void TranscriptSubscription::leave() {
  auto feed = std::move(feed_);
  feed_.reset();
  if (!feed) return;
  bool last = false;
  {
    std::lock_guard lock(feed->mu);
    feed->sinks.erase(id_);
    // The exchange lets only the call that retires the feed go on to remove it from the map.
    if (feed->sinks.empty() && !feed->retired.exchange(true)) last = true;
  }
  if (!last) return;
  if (auto owner = feed->owner.lock()) {
    std::lock_guard lock(owner->mu_);
    auto it = owner->feeds_.find(feed->key);
    // A join may already have put a new feed under this key in place of the retired one; that one
    // must stay.
    if (it != owner->feeds_.end() && it->second == feed) owner->feeds_.erase(it);
  }
}

TranscriptFeeds::TranscriptFeeds(boost::asio::any_io_executor ex, TranscriptBatchRender render,
                                 std::chrono::milliseconds interval)
    : ex_(std::move(ex)), render_(std::move(render)), interval_(interval) {}

// Poll tasks hold their feeds themselves, so marking them retired is what ends them at their next
// pass.
TranscriptFeeds::~TranscriptFeeds() {
  std::lock_guard lock(mu_);
  for (auto& [key, feed] : feeds_) feed->retired = true;
}

std::size_t TranscriptFeeds::feed_count() const {
  std::lock_guard lock(mu_);
  return feeds_.size();
}

JoinedTranscript TranscriptFeeds::join(const std::filesystem::path& path, TranscriptBatchSink sink) {
  JoinedTranscript out;
  out.file = transcript_file_id(path);
  const TranscriptFileId id = out.file ? *out.file : TranscriptFileId{path, 0, 0};
  // Device 5, inode 77 and path /t/a.jsonl give "5:77", a line feed and the path. A file replaced
  // by rename has another inode and so gets a feed of its own.
  const std::string key = fmt::format("{}:{}\n{}", id.device, id.inode, path.string());
  // Goes round again when the feed retired between the two locks; the next round finds it retired
  // and replaces it. The sink is moved only after that check, so a retry still has it.
  for (;;) {
    std::shared_ptr<Feed> feed;
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = feeds_[key];
      if (!slot || slot->retired) {
        slot = std::make_shared<Feed>();
        slot->key = key;
        slot->owner = weak_from_this();
        slot->state.path = path;
        fresh = true;
      }
      feed = slot;
    }
    {
      std::lock_guard lock(feed->mu);
      if (feed->retired) continue;  // its last subscriber left meanwhile
      if (fresh) {
        out.history = read_transcript_history(path);
        // An unfinished last line lies after this offset and comes with a later pass.
        feed->state.offset = out.history.size;
      } else {
        // Up to the feed's last complete line: what it has delivered.
        out.history = read_transcript_history(path, followed_to(feed->state));
      }
      const std::uint64_t sink_id = ++feed->counter;
      feed->sinks.emplace(sink_id, std::move(sink));
      out.subscription.feed_ = feed;
      out.subscription.id_ = sink_id;
    }
    // Only the join that made the feed starts its task, so a feed is polled by one task however
    // many screens join.
    if (fresh) boost::asio::co_spawn(ex_, poll(feed), boost::asio::detached);
    return out;
  }
}

bool TranscriptFeeds::hand_on_new_lines(Feed& feed) {
  std::lock_guard handing(feed.handing);
  std::vector<TranscriptBatchSink> sinks;
  SharedText text;
  {
    std::lock_guard lock(feed.mu);
    if (feed.retired) return false;
    auto lines = follow_pass(feed.state);
    if (lines.empty()) return true;
    auto entries = transcript_lines_to_entries(lines);
    if (entries.empty()) return true;
    // Holding the owner here keeps `render_` alive while the batch is rendered.
    auto feeds = feed.owner.lock();
    if (!feeds) return false;
    text = make_shared_text(feeds->render_(entries));
    sinks.reserve(feed.sinks.size());
    for (const auto& [id, sink] : feed.sinks) sinks.push_back(sink);
  }
  // Outside the lock: a screen joining now has this batch in its history
  // and is not among these.
  for (const auto& sink : sinks) sink(text);
  return true;
}

// Waits on `handing` for a batch still being delivered. A sink must not call this on its own feed:
// that mutex is held while sinks run and can't be locked twice.
void TranscriptSubscription::catch_up() {
  if (feed_) TranscriptFeeds::hand_on_new_lines(*feed_);
}

Task<void> TranscriptFeeds::poll(std::shared_ptr<Feed> feed) {
  // The feed holds its owner weakly: a feed outliving the host's feeds ends
  // at its next pass.
  const auto interval = interval_;
  for (;;) {
    co_await sleep_for(interval);
    // The job holds the feed by value, so it lives through the pass even if every subscriber
    // leaves meanwhile.
    auto job = [feed]() -> bool { return hand_on_new_lines(*feed); };
    if (!co_await run_blocking(std::move(job))) co_return;
  }
}

}  // namespace ax
