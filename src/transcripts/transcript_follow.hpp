// A watching screen's view of a transcript: its recent history (the last
// 4 MiB, the last 400 entries) and then, while Claude Code appends to the
// file, the new lines. Following: every pass
// reads only the bytes added since the last one, keeps an unfinished last
// line until its line feed arrives (so a line written in two parts arrives
// once), and starts again from the top when the file shrinks (it was cut
// or replaced by a shorter one).
//
// A follower task polls every 250 ms and hands each batch of new complete
// lines (parsed JSON values, not yet entries) to its callback. Stopping
// sets a flag the task checks before every pass and before every delivery,
// so nothing is delivered after stop() returns except by a callback
// already running.
//
// Thread safety: FollowState belongs to one follower; TranscriptFollower's
// members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kTranscriptPollInterval{250};
inline constexpr std::uint64_t kTranscriptHistoryBytes = 4u << 20;  // 4 MiB
inline constexpr std::size_t kTranscriptHistoryEntries = 400;

// Every line as an entry without sidechains; lines that give none are left
// out, order kept.
std::vector<Json> transcript_lines_to_entries(const std::vector<Json>& lines);

// Blocking. The entries of the file's tail and the size it was read at;
// empty and 0 when the file cannot be read (a follower then starts at 0).
struct TranscriptHistory {
  std::vector<Json> entries;
  std::uint64_t size = 0;
};
TranscriptHistory read_transcript_history(const std::filesystem::path& path);

struct FollowState {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::string pending;  // bytes after the last line feed seen
};

// One pass (blocking): the complete new lines since the last pass.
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

using TranscriptBatchSink = std::function<void(std::vector<Json> batch)>;

class TranscriptFollower {
 public:
  // Starts following from `offset` (the size at which the history was read).
  static std::shared_ptr<TranscriptFollower> start(boost::asio::any_io_executor ex, std::filesystem::path path,
                                                   std::uint64_t offset, TranscriptBatchSink sink,
                                                   std::chrono::milliseconds interval = kTranscriptPollInterval);
  ~TranscriptFollower();
  void stop();

 private:
  TranscriptFollower() = default;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ax
