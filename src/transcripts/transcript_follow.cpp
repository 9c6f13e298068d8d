#include "transcripts/transcript_follow.hpp"

#include <sys/stat.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"
#include "tasks/task_output.hpp"
#include "transcripts/transcript_entry.hpp"

namespace ax {

std::vector<Json> transcript_lines_to_entries(const std::vector<Json>& lines) {
  std::vector<Json> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (auto e = transcript_line_to_entry(line, false)) out.push_back(std::move(*e));
  }
  return out;
}

TranscriptHistory read_transcript_history(const std::filesystem::path& path) {
  auto tail = read_file_tail(path, kTranscriptHistoryBytes);
  if (!tail) return {};
  auto entries = transcript_lines_to_entries(parse_jsonl_values(tail->first));
  if (entries.size() > kTranscriptHistoryEntries)
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kTranscriptHistoryEntries));
  return TranscriptHistory{std::move(entries), tail->second};
}

std::vector<Json> follow_pass(FollowState& state) {
  std::error_code ec;
  auto size = std::filesystem::file_size(state.path, ec);
  if (ec) return {};
  if (size < state.offset) {
    state.offset = 0;
    state.pending.clear();
  }
  if (size > state.offset) {
    auto bytes = read_file_range(state.path, state.offset, size - state.offset);
    if (!bytes) return {};
    state.offset += bytes->size();
    state.pending += *bytes;
  }
  auto nl = state.pending.rfind('\n');
  if (nl == std::string::npos) return {};
  std::string complete = decode_utf8_lossy(std::string_view(state.pending).substr(0, nl + 1));
  state.pending.erase(0, nl + 1);
  return parse_jsonl_values(complete);
}

std::optional<TranscriptFileId> transcript_file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TranscriptFileId{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

Task<void> follow_transcript_file(std::shared_ptr<std::atomic<bool>> stopped, FollowState state,
                                  TranscriptBatchSink sink, std::chrono::milliseconds interval) {
  auto shared = std::make_shared<FollowState>(std::move(state));
  while (!stopped->load()) {
    auto job = [shared] { return follow_pass(*shared); };
    std::vector<Json> batch = co_await run_blocking(std::move(job));
    if (!batch.empty() && !stopped->load()) sink(std::move(batch));
    co_await sleep_for(interval);
  }
}

}  // namespace

std::shared_ptr<TranscriptFollower> TranscriptFollower::start(boost::asio::any_io_executor ex,
                                                              std::filesystem::path path, std::uint64_t offset,
                                                              TranscriptBatchSink sink,
                                                              std::chrono::milliseconds interval) {
  std::shared_ptr<TranscriptFollower> follower(new TranscriptFollower());
  FollowState state{std::move(path), offset, {}};
  boost::asio::co_spawn(ex, follow_transcript_file(follower->stopped_, std::move(state), std::move(sink), interval),
                        boost::asio::detached);
  return follower;
}

TranscriptFollower::~TranscriptFollower() { stop(); }

void TranscriptFollower::stop() { stopped_->store(true); }

}  // namespace ax
