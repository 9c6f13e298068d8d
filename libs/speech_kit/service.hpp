// The speech service: the one long-lived object through which the host
// reaches the model sets, their download, the shared recognition engine and
// the open recordings.
//
// It owns the current set's download job and an optional earlier set's (which
// serves while the current one is not usable), the engine slot (one load
// serves every waiting caller; an idle engine is dropped by the sweep), the
// download worker "speech-download" with the last failure it recorded, the
// background checks of a set folder, and the table of open recordings. Every
// time stamp comes from the clock it is given, so tests drive time.
//
// Thread safety: every member may be called from any thread. Locks are short;
// loading, checking and downloading run with no service lock held. Lock
// order: the download handle before the last failure; the engine slot before
// a set's status cell; the recordings table before a recording.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "speech_kit/cancel.hpp"
#include "speech_kit/download.hpp"
#include "speech_kit/engine.hpp"

namespace ax::speech {

using EngineLoader = std::function<std::expected<EngineHandle, std::string>(const fs::path& set_folder)>;
using SpeechClock = std::function<std::chrono::steady_clock::time_point()>;

struct SpeechError {
  enum class Kind {
    NoModel, NotOpen, OnePieceAtATime, TooManyRecordings, TooManyPauses, NewSpeech, TooLong, EmptyRecording,
    Unavailable
  };
  Kind kind = Kind::NoModel;
  std::string text;           // Unavailable: the cause
  std::uint32_t seconds = 0;  // TooLong: the limit
};

// What a set's download looks like from outside: the published status of a
// download or check in this process, else what the disk says.
struct SetState {
  enum class Kind { Missing, Downloading, Verifying, Present, Installed };
  Kind kind = Kind::Missing;
  std::uint64_t done = 0, total = 0;
};
SetState download_state(const DownloadJob& job);
// The stored bytes still to fetch: parts of every file without a reusable
// copy in a verified earlier set.
std::uint64_t bytes_to_fetch(const DownloadJob& job);

// The status the screens poll, as its JSON form.
Json speech_status_json_ready(bool loaded, bool streaming, const std::optional<Json>& upgrade);

// An open recording as the service sees it: the host keeps its own record
// beside these fields.
struct OpenRecording {
  std::mutex lock;
  std::string key;  // every request for the recording carries it
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_activity;
  bool stream_in_place = true;  // false while a piece is being recognised
  CancelHandle pause_tidy;      // the pending pause tidy-up, when one runs
};
using RecordingHandle = std::shared_ptr<OpenRecording>;

bool recording_belongs_to(OpenRecording& recording, std::string_view key);

struct SpeechServiceConfig {
  std::unique_ptr<DownloadJob> current;
  std::unique_ptr<DownloadJob> earlier;  // may be empty
  std::chrono::seconds recording_idle_limit{90};
  std::chrono::seconds engine_idle_limit{600};
  std::size_t open_recordings_limit = 3;
  std::uint32_t recording_length_limit = 180;  // seconds
  EngineLoader loader;
  SpeechClock clock = [] { return std::chrono::steady_clock::now(); };
  std::chrono::seconds sweep_interval{5};
  bool run_sweeper = true;  // the "speech-sweep" thread
};

class SpeechService : public std::enable_shared_from_this<SpeechService> {
 public:
  static std::shared_ptr<SpeechService> create(SpeechServiceConfig config);
  ~SpeechService();

  // The shared engine, loading it when needed (blocks; call from a blocking
  // thread): NoModel when no set is usable, Unavailable with the loader's text.
  std::expected<EngineHandle, SpeechError> get_engine();
  void note_engine_use();

  // Starts the download worker unless it runs.
  void start_download();
  // The automatic start: not while a download runs, nor within 300 s of the
  // last failure.
  void retry_download_if_due();
  // Cancels the running download, when one runs.
  void cancel_download();
  bool download_running() const;
  std::optional<std::string> last_download_failure() const;

  // The current status (may start a set check or the download).
  Json speech_status();
  // Computes the status and hands it to every listener (the host adds none).
  void notify_status_listeners();
  void add_status_listener(std::function<void(const Json&)> listener);

  // Recordings.
  std::expected<void, SpeechError> open_recording(const std::string& id, RecordingHandle recording);
  std::expected<RecordingHandle, SpeechError> find_recording(const std::string& id, std::string_view key);
  void close_recording(const std::string& id);
  // Takes the recording out of the table without cancelling its tidy-up
  // (the finish, which may still reuse it).
  void forget_recording(const std::string& id);
  // The ids of the open recordings of this owner key, and how many are open.
  std::vector<std::string> recordings_of(std::string_view key);
  std::size_t open_recording_count() const;
  bool recording_expired(std::chrono::steady_clock::time_point now, std::chrono::seconds age_limit,
                         OpenRecording& recording) const;
  // Closes expired recordings, then drops an idle engine when none is open.
  void sweep_idle();

  const SpeechServiceConfig& config() const { return config_; }
  std::chrono::steady_clock::time_point now() const { return config_.clock(); }

  // For tests: waits for the download worker and the set checks to end.
  void wait_idle();

 private:
  explicit SpeechService(SpeechServiceConfig config);

  enum class SlotState { Empty, Loading, Loaded, Failed };
  std::expected<EngineHandle, SpeechError> engine_from_earlier_set();
  std::expected<EngineHandle, SpeechError> load_locked(std::unique_lock<std::mutex>& slot, const fs::path& folder);
  void start_check(DownloadJob& job, bool& running_flag);
  Json ready_status(const std::optional<Json>& upgrade);
  void download_worker(CancelHandle token);

  SpeechServiceConfig config_;

  mutable std::mutex slot_lock_;
  std::condition_variable slot_changed_;
  SlotState slot_ = SlotState::Empty;
  EngineHandle engine_;
  std::chrono::steady_clock::time_point last_use_;
  std::string failed_text_;

  mutable std::mutex download_lock_;
  CancelHandle download_token_;
  mutable std::mutex failure_lock_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> failure_;

  std::mutex check_lock_;
  bool current_check_running_ = false;
  bool earlier_check_running_ = false;

  std::mutex listeners_lock_;
  std::vector<std::function<void(const Json&)>> listeners_;

  mutable std::mutex recordings_lock_;
  std::map<std::string, RecordingHandle> recordings_;

  std::mutex threads_lock_;
  std::condition_variable threads_changed_;
  int threads_running_ = 0;
};

}  // namespace ax::speech
