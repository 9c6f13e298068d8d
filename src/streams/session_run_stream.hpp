// /ws/sessions/<id>: the socket on which a screen follows a Claude Code
// session of this computer while the host runs it. It sends the
// transcript's history (and again when the transcript file was replaced)
// in pieces each well within a reader's budget for trees: a "history"
// with its first entries, then "entries" with the rest (history_pieces),
// which a reader takes as it takes any entries; "entries" as Claude Code
// appends lines, "run" whenever the session's
// current run changes (then "error" when that run holds one and "moved"
// when it continues under another id), every event of the current run
// unchanged, "norun" once at the start without a run, and "external" (what
// Claude Code's own records say about a process running the session
// outside the host) at the start and every 2 seconds. A screen answers a
// run's question with {"t":"answer","id":...,"result"|"error":...}.
//
// A turn's end (the run's "result", a "state" idle or exited) comes after
// the turn's entries: the stream holds it and the run's events after it
// while it reads the transcript's newest lines, sends those, and then the
// held events in order.
//
// The stream finds runs, transcripts and the external record through the
// callables it is given, so it works with whatever keeps them.
//
// Thread safety: RunStreamWatchers may be used from any thread; each stream
// runs as one task on its socket's strand.
#pragma once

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
#include "common/json.hpp"
#include "common/shared_text.hpp"

namespace ax {

class WebSocketConnection;
class TranscriptFeeds;

inline constexpr std::chrono::milliseconds kRunStreamTick{2000};
// At most this much of the entries' text goes into one message of the
// history (one entry longer than that goes alone).
inline constexpr std::size_t kHistoryPieceBytes = 1u << 20;

// The history's messages: {"t":"history","entries":[...]} with the first
// entries (none when there are none), then {"t":"entries","entries":[...]}
// with the rest, each the compact text of its entries, in order, within
// `piece_bytes` but for an entry longer than that alone.
std::vector<std::string> history_pieces(const std::vector<Json>& entries,
                                        std::size_t piece_bytes = kHistoryPieceBytes);

// What the stream needs of a live run.
struct RunLink {
  const void* identity = nullptr;  // the same run gives the same pointer
  Json descriptor;                 // the "run" message's run object
  std::optional<Json> error;       // {"code":..,"message":..} when the run holds an error record
  std::optional<std::string> claude_session_id;
  // Attaches a watcher that is called with every event of the run and its
  // compact text (made once for all watchers); gives the id that detaches
  // it.
  std::function<std::uint64_t(std::function<void(const Json&, const OnceText&)>)> subscribe;
  std::function<void(std::uint64_t)> unsubscribe;
  // Completes the pending question that a screen's answer names.
  std::function<void(const Json& answer)> answer;
};

// The table of run-stream watchers: session id -> (watcher id, wake-up).
class RunStreamWatchers {
 public:
  std::uint64_t add(const std::string& session_id, std::function<void()> wake);
  void remove(const std::string& session_id, std::uint64_t id);
  // Wakes every stream of the session (a run started, resumed, stopped or
  // was handed a message).
  void wake(const std::string& session_id);

 private:
  std::mutex mu_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::function<void()>>>> table_;
};

struct RunStreamServices {
  std::function<std::optional<RunLink>(const std::string& session_id)> find_live_run;
  // Blocking: the session's transcript file, when there is one.
  std::function<std::optional<std::filesystem::path>(const std::string& session_id)> find_transcript;
  // Blocking: the external process record of the session, or null.
  std::function<Json(const std::string& session_id)> external_record;
  std::shared_ptr<RunStreamWatchers> watchers;
  // The host's transcript feeds, shared by every screen following the same
  // file (`make_run_stream_feeds`); a stream without them makes its own.
  std::shared_ptr<TranscriptFeeds> feeds;
  std::chrono::milliseconds tick = kRunStreamTick;
};

// Feeds whose batches are the streams' "entries" messages.
std::shared_ptr<TranscriptFeeds> make_run_stream_feeds(boost::asio::any_io_executor ex);

Task<void> stream_session_run_socket(std::shared_ptr<WebSocketConnection> socket, std::string session_id,
                                     RunStreamServices services);

}  // namespace ax
