// A watching screen's view of a transcript: its recent history (the last
// 4 MiB, the last 400 entries) and then, while Claude Code appends to the
// file, the new lines. Following: every pass reads only the bytes added
// since the last one, keeps an unfinished last line until its line feed
// arrives (so a line written in two parts arrives once), and starts again
// from the top when the file shrinks (it was cut or replaced by a shorter
// one).
//
// Every screen that follows one transcript file shares one feed: a single
// task polls the file every 250 ms, turns each batch of new complete lines
// into entries and renders them into one text, which every subscriber's
// socket then queues as the same bytes. A screen joins with the history up
// to exactly where the feed has read (taken under the feed's lock, so no
// line is missed or sent twice); the feed stops when its last subscriber
// leaves. A subscriber that must not go on before the file's newest lines
// are out (a turn's end after its entries) has the feed read them at once
// (`catch_up`); batches are handed on in the order they were read.
//
// Thread safety: FollowState belongs to one pass at a time; TranscriptFeeds
// and its subscriptions may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_file.hpp"
#include "common/shared_text.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kTranscriptPollInterval{250};
inline constexpr std::uint64_t kTranscriptHistoryBytes = 4u << 20;  // 4 MiB
inline constexpr std::size_t kTranscriptHistoryEntries = 400;

// Every line as an entry without sidechains; lines that give none are left
// out, order kept. A prompt that carried messages kept at a stop gives one
// entry per message (transcripts/kept_messages.hpp).
std::vector<Json> transcript_lines_to_entries(const std::vector<Json>& lines);

// Blocking. The complete lines before `end` (the file's size when none)
// of at most its last 4 MiB, each as it reads, and where the last one
// ends. Empty and 0 when the file cannot be read.
struct TranscriptTail {
  std::vector<Json> lines;
  std::uint64_t size = 0;
};
TranscriptTail read_transcript_tail(const std::filesystem::path& path, std::optional<std::uint64_t> end = std::nullopt);
// Blocking. As read_transcript_tail, but a file that is there and does not
// read (a disk error, no right to it, not a file) gives why; a missing one
// is empty and 0.
Result<TranscriptTail> read_transcript_tail_or_why(const std::filesystem::path& path,
                                                   std::optional<std::uint64_t> end = std::nullopt);

// Blocking. The entries of the complete lines before `end` (the file's
// size when none): of at most its last 4 MiB, the last 400. `size` is where
// the last complete line ends, so a line still being written is left for
// the follower. Empty and 0 when the file cannot be read.
struct TranscriptHistory {
  std::vector<Json> entries;
  std::uint64_t size = 0;
};
TranscriptHistory read_transcript_history(const std::filesystem::path& path,
                                          std::optional<std::uint64_t> end = std::nullopt);

struct FollowState {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::string pending;  // bytes after the last line feed seen
  bool passing_over = false;  // the rest of a line past kTranscriptLineBound comes first
  std::uint64_t passed_from = 0;  // where that line began
};

// Where the lines a pass has handed on end: the last complete line's end,
// or the beginning of a line being passed over.
std::uint64_t followed_to(const FollowState& state);

// What one pass reads of the file at a time.
inline constexpr std::uint64_t kFollowPieceBytes = 4u << 20;

// One pass (blocking): the complete new lines since the last pass, the
// file read kFollowPieceBytes at a time. A line longer than
// kTranscriptLineBound is passed over as it comes, never kept whole
// (parse_jsonl_values says so in the log).
std::vector<Json> follow_pass(FollowState& state);

// The identity of a transcript file: the same path can name a new file
// after a rewrite (write to a temporary file, then rename over it).
struct TranscriptFileId {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const TranscriptFileId&, const TranscriptFileId&) = default;
};
// Blocking; none when the file cannot be looked at.
std::optional<TranscriptFileId> transcript_file_id(const std::filesystem::path& path);

// Makes the one text of a batch of entries that every subscriber sends.
using TranscriptBatchRender = std::function<std::string(const std::vector<Json>& entries)>;
// Receives each batch's text; called on a blocking-pool thread, so it
// only hands the text on.
using TranscriptBatchSink = std::function<void(const SharedText& text)>;

class TranscriptFeeds;

// A screen's place on a feed; leaving (or destroying it) stops deliveries
// to its sink, except one already being made.
class TranscriptSubscription {
 public:
  TranscriptSubscription() = default;
  TranscriptSubscription(const TranscriptSubscription&) = delete;
  TranscriptSubscription& operator=(const TranscriptSubscription&) = delete;
  TranscriptSubscription(TranscriptSubscription&& other) noexcept { *this = std::move(other); }
  TranscriptSubscription& operator=(TranscriptSubscription&& other) noexcept;
  ~TranscriptSubscription() { leave(); }
  void leave();
  // Blocking (call on the blocking pool). Reads the lines the file has now
  // and hands them to every subscriber as the feed's next batch, as its
  // pass would; when it returns, every line the feed has read has been
  // handed on. Nothing without a feed.
  void catch_up();

 private:
  friend class TranscriptFeeds;
  struct Feed;
  std::shared_ptr<Feed> feed_;
  std::uint64_t id_ = 0;
};

struct JoinedTranscript {
  TranscriptHistory history;
  std::optional<TranscriptFileId> file;
  TranscriptSubscription subscription;
};

class TranscriptFeeds : public std::enable_shared_from_this<TranscriptFeeds> {
 public:
  TranscriptFeeds(boost::asio::any_io_executor ex, TranscriptBatchRender render,
                  std::chrono::milliseconds interval = kTranscriptPollInterval);
  ~TranscriptFeeds();

  // Blocking (call on the blocking pool). Subscribes `sink` to the feed of
  // the file now at `path`, starting it when there is none, and gives the
  // history up to where the feed's next batch begins.
  JoinedTranscript join(const std::filesystem::path& path, TranscriptBatchSink sink);

  // How many feeds run now.
  std::size_t feed_count() const;

 private:
  friend class TranscriptSubscription;
  using Feed = TranscriptSubscription::Feed;
  Task<void> poll(std::shared_ptr<Feed> feed);
  // One pass of the feed, its batch handed to every sink; false once the
  // feed has ended (retired, or its owner gone).
  static bool hand_on_new_lines(Feed& feed);

  boost::asio::any_io_executor ex_;
  TranscriptBatchRender render_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Feed>> feeds_;
};

}  // namespace ax
