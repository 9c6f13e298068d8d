/*
 * Serves one shared recognition engine from whichever model set is usable, downloads the current
 * set in the background and keeps the table of open recordings. download_state() is the common
 * judge of a set: get_engine() uses it to choose what to load, and speech_status() to choose what
 * to report. A load, a download or a check runs outside the service locks and ends by calling
 * notify_status_listeners(), which works out the status afresh. That call takes several of the
 * service's locks, so it must be made with none of them held.
 */
#include "speech_kit/service.hpp"

#include <thread>

#include "speech_kit/path_lock.hpp"
#include "speech_kit/thread_name.hpp"

namespace ax::speech {

namespace {

// Holds back the automatic retry only; start_download() does not look at it. After a failure at
// 100 s, a retry asked for at 399 s does nothing and one at 400 s starts.
constexpr std::chrono::seconds kRetryAfter{300};

// Tells from the file list alone whether the set can stream, so the status can answer before an
// engine is loaded.
bool set_has_streaming_model(const Manifest& manifest) {
  for (const SetFile& file : manifest.files)
    if (file.path.starts_with(kStreamingModelFolder)) return true;
  return false;
}

// Time from `then` to `now`; zero when the clock went backwards.
std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::time_point then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

// Expects a Verifying or Downloading state: anything that is not Verifying is written as a
// download.
Json progress_json(const SetState& state) {
  if (state.kind == SetState::Kind::Verifying) return Json{{"state", "verifying"}};
  return Json{{"state", "downloading"}, {"done", state.done}, {"total", state.total}};
}

Json error_json(const std::string& message) { return Json{{"state", "error"}, {"message", message}}; }

}  // namespace

// The order of the questions decides the answer. A status published in this process comes before
// the disk, because the folder is still changing under a running job. A folder that passes the
// quick check is Installed even if progress from elsewhere can be read. Present means the folder
// exists but did not pass, so it needs the full check.
SetState download_state(const DownloadJob& job) {
  DownloadStatus published = job.status.get();
  if (published.kind == DownloadStatus::Kind::Downloading)
    return {SetState::Kind::Downloading, published.done, published.total};
  if (published.kind == DownloadStatus::Kind::Verifying) return {SetState::Kind::Verifying, 0, 0};
  fs::path folder = set_folder(job);
  if (quick_verify(folder, job.manifest)) return {SetState::Kind::Installed, 0, 0};
  if (std::optional<Progress> other = read_other_progress(job))
    return {SetState::Kind::Downloading, other->done, other->total};
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as Missing instead of throwing.
  if (fs::is_directory(folder, ec)) return {SetState::Kind::Present, 0, 0};
  return {SetState::Kind::Missing, 0, 0};
}

// Adds up packed part sizes. With one file in parts of 40 and 60 and another in one part of 30
// that has a verified copy, the answer is 100.
std::uint64_t bytes_to_fetch(const DownloadJob& job) {
  std::uint64_t total = 0;
  for (const SetFile& file : job.manifest.files) {
    std::optional<ReusableFile> copy = find_reusable_file(job, file);
    // A copy from a set that is not verified is still counted, as it may turn out to be unusable.
    if (copy && copy->set_verified) continue;
    for (const Part& part : file.parts) total += part.packed;
  }
  return total;
}

Json speech_status_json_ready(bool loaded, bool streaming, const std::optional<Json>& upgrade) {
  Json out{{"state", "ready"}, {"loaded", loaded}, {"live", streaming ? "stream" : "aed"}};
  // The member is left out altogether when there is no upgrade, rather than written as null.
  if (upgrade) out["upgrade"] = *upgrade;
  return out;
}

// Takes the recording's lock itself, so the caller must not hold it.
bool recording_belongs_to(OpenRecording& recording, std::string_view key) {
  std::lock_guard hold(recording.lock);
  return recording.key == key;
}

// ---- Building ------------------------------------------------------------------

SpeechService::SpeechService(SpeechServiceConfig config) : config_(std::move(config)) {
  // An earlier set with the current one's name would be a fallback to itself, so it is dropped.
  // The current job must be present, as the methods use it without a test.
  if (config_.earlier && config_.earlier->manifest.set == config_.current->manifest.set) config_.earlier.reset();
}

SpeechService::~SpeechService() = default;

std::shared_ptr<SpeechService> SpeechService::create(SpeechServiceConfig config) {
  // The constructor is private, which rules out make_shared. The object must be in a shared_ptr
  // from the start, because the workers call shared_from_this().
  std::shared_ptr<SpeechService> service(new SpeechService(std::move(config)));
  if (service->config_.run_sweeper) {
    // The sweeper holds only a weak handle, so it does not keep the service alive. It ends at its
    // first waking after the last owner has gone, up to one interval later.
    std::weak_ptr<SpeechService> weak = service;
    std::chrono::seconds interval = service->config_.sweep_interval;
    std::thread([weak, interval] {
      name_this_thread("speech-sweep");
      for (;;) {
        std::this_thread::sleep_for(interval);
        // Held for one sweep and released before the next sleep.
        std::shared_ptr<SpeechService> alive = weak.lock();
        if (!alive) return;
        alive->sweep_idle();
      }
    }).detach();
  }
  return service;
}

// ---- The engine ------------------------------------------------------------------

std::expected<EngineHandle, SpeechError> SpeechService::get_engine() {
  // Each turn judges slot and sets anew, since both may change whenever the slot lock is released.
  // Failed does not end the loop: a caller that waited through a failed load goes on to try a load
  // of its own.
  for (;;) {
    std::unique_lock slot(slot_lock_);
    slot_changed_.wait(slot, [&] { return slot_ != SlotState::Loading; });
    if (slot_ == SlotState::Loaded) {
      last_use_ = config_.clock();
      return engine_;
    }
    DownloadJob& current = *config_.current;
    SetState state = download_state(current);
    if (state.kind == SetState::Kind::Installed) return load_locked(slot, set_folder(current));
    // When the earlier set is ready, a current set that is merely Present is not checked here,
    // which spares the caller the wait.
    bool earlier_ready = config_.earlier && download_state(*config_.earlier).kind == SetState::Kind::Installed;
    if (state.kind == SetState::Kind::Present && !earlier_ready) {
      // The full check can take long, so other callers must be able to reach the slot meanwhile.
      // After a good check the loop starts over and finds the set Installed.
      slot.unlock();
      auto installed = check_installed_set(current);
      if (installed && *installed) continue;
      return engine_from_earlier_set();
    }
    if (!config_.earlier) return std::unexpected(SpeechError{SpeechError::Kind::NoModel, {}, 0});
    SetState earlier = download_state(*config_.earlier);
    if (earlier.kind == SetState::Kind::Installed) {
      // Released so that the download locks are not taken under the slot lock. Another caller may
      // have begun or finished a load in the gap, hence the second look at the slot before
      // loading.
      slot.unlock();
      retry_download_if_due();
      slot.lock();
      if (slot_ == SlotState::Loading || slot_ == SlotState::Loaded) continue;
      return load_locked(slot, set_folder(*config_.earlier));
    }
    if (earlier.kind == SetState::Kind::Present) {
      slot.unlock();
      return engine_from_earlier_set();
    }
    return std::unexpected(SpeechError{SpeechError::Kind::NoModel, {}, 0});
  }
}

// Must be called without the slot lock, because the check is long and get_engine() takes that lock
// again.
std::expected<EngineHandle, SpeechError> SpeechService::engine_from_earlier_set() {
  if (!config_.earlier) return std::unexpected(SpeechError{SpeechError::Kind::NoModel, {}, 0});
  auto installed = check_installed_set(*config_.earlier);
  if (installed && *installed) return get_engine();
  return std::unexpected(SpeechError{SpeechError::Kind::NoModel, {}, 0});
}

// Comes in with the slot locked and returns with it unlocked. Marking the slot Loading before
// letting go is what makes one load serve everybody: other callers wait on slot_changed_ until the
// mark is gone.
std::expected<EngineHandle, SpeechError> SpeechService::load_locked(std::unique_lock<std::mutex>& slot,
                                                                    const fs::path& folder) {
  slot_ = SlotState::Loading;
  failed_text_.clear();
  slot.unlock();
  // The status reads the slot under its lock, so both notifications here are sent while it is
  // free.
  notify_status_listeners();
  std::expected<EngineHandle, std::string> loaded = [&]() -> std::expected<EngineHandle, std::string> {
    // The set folder's lock keeps its check, removal and install away while
    // its files are opened.
    auto hold = lock_path(folder);
    if (!config_.loader) return std::unexpected(std::string("no speech engine is built in"));
    return config_.loader(folder);
  }();
  slot.lock();
  // A loader may succeed and still hand back an empty handle; that counts as a failure with a text
  // of its own.
  if (loaded && *loaded) {
    slot_ = SlotState::Loaded;
    engine_ = *loaded;
    last_use_ = config_.clock();
  } else {
    slot_ = SlotState::Failed;
    engine_.reset();
    failed_text_ = loaded ? std::string("the speech engine did not load") : loaded.error();
  }
  slot_changed_.notify_all();
  // Built while the lock is held, so it matches this load even if a sweep empties the slot right
  // after. The handle in it keeps the engine alive for the caller.
  std::expected<EngineHandle, SpeechError> answer =
      slot_ == SlotState::Loaded ? std::expected<EngineHandle, SpeechError>(engine_)
                                 : std::unexpected(SpeechError{SpeechError::Kind::Unavailable, failed_text_, 0});
  slot.unlock();
  notify_status_listeners();
  return answer;
}

// Puts off the idle drop. With a limit of 600 s, an engine used at 100 s may go at 700 s; a note
// at 500 s moves that to 1100 s.
void SpeechService::note_engine_use() {
  std::lock_guard slot(slot_lock_);
  if (slot_ == SlotState::Loaded) last_use_ = config_.clock();
}

// ---- The download worker ------------------------------------------------------------

void SpeechService::start_download() {
  std::lock_guard handle(download_lock_);
  // The token doubles as the running mark, so testing and setting it under one lock keeps a second
  // worker from starting.
  if (download_token_) return;
  download_token_ = make_cancel_token();
  {
    std::lock_guard failure(failure_lock_);
    failure_.reset();
  }
  {
    std::lock_guard threads(threads_lock_);
    // Counted before the thread exists, so that wait_idle() called straight after cannot see zero.
    ++threads_running_;
  }
  std::thread([self = shared_from_this(), token = download_token_] {
    name_this_thread("speech-download");
    self->download_worker(token);
  }).detach();
}

void SpeechService::download_worker(CancelHandle token) {
  DownloadOutcome outcome = download_speech_models(*config_.current, [this] { notify_status_listeners(); }, *token);
  // A stopped download leaves no failure, and so no waiting time before the next automatic start.
  if (!outcome && outcome.error().kind != DownloadError::Kind::Stopped) {
    std::lock_guard failure(failure_lock_);
    failure_ = std::make_pair(outcome.error().message(), config_.clock());
  }
  {
    // Cleared only after the failure is stored. The other way round, a retry in the gap would see
    // neither a running download nor a recent failure and would start at once.
    std::lock_guard handle(download_lock_);
    download_token_.reset();
  }
  notify_status_listeners();
  if (outcome) {
    std::unique_lock slot(slot_lock_);
    // An engine already loaded, for instance from the earlier set, can take in the new files
    // without a reload. The copied handle keeps it alive once the slot is unlocked.
    if (slot_ == SlotState::Loaded && engine_ && engine_->wants_new_set()) {
      EngineHandle engine = engine_;
      slot.unlock();
      auto took = engine->take_in_set(set_folder(*config_.current));
      if (took && *took) notify_status_listeners();
    }
  }
  // Counted down last, so wait_idle() also covers the take-in above.
  std::lock_guard threads(threads_lock_);
  --threads_running_;
  threads_changed_.notify_all();
}

// The two tests use separate locks and another caller may start a download between them;
// start_download() tests the token again, which makes that harmless.
void SpeechService::retry_download_if_due() {
  {
    std::lock_guard handle(download_lock_);
    if (download_token_) return;
  }
  {
    std::lock_guard failure(failure_lock_);
    if (failure_ && since(config_.clock(), failure_->second) < kRetryAfter) return;
  }
  start_download();
}

void SpeechService::cancel_download() {
  std::lock_guard handle(download_lock_);
  // Only asks the worker to stop. The token stays until the worker ends, so download_running()
  // remains true for a while.
  if (download_token_) download_token_->cancel();
}

bool SpeechService::download_running() const {
  std::lock_guard handle(download_lock_);
  return download_token_ != nullptr;
}

std::optional<std::string> SpeechService::last_download_failure() const {
  std::lock_guard failure(failure_lock_);
  if (!failure_) return std::nullopt;
  return failure_->first;
}

// Covers downloads and set checks; the sweeper is not counted.
void SpeechService::wait_idle() {
  std::unique_lock threads(threads_lock_);
  threads_changed_.wait(threads, [&] { return threads_running_ == 0; });
}

// ---- Status ------------------------------------------------------------------------

void SpeechService::start_check(DownloadJob& job, bool& running_flag) {
  {
    // The flag belongs to one set and is guarded by check_lock_, so repeated status polls share
    // one check of that set instead of piling up threads.
    std::lock_guard check(check_lock_);
    if (running_flag) return;
    running_flag = true;
  }
  {
    std::lock_guard threads(threads_lock_);
    ++threads_running_;
  }
  // The job and the flag are captured by reference; both are part of the service, which self keeps
  // alive until the thread ends.
  std::thread([self = shared_from_this(), &job, &running_flag] {
    (void)check_installed_set(job);
    {
      std::lock_guard check(self->check_lock_);
      running_flag = false;
    }
    self->notify_status_listeners();
    std::lock_guard threads(self->threads_lock_);
    --self->threads_running_;
    self->threads_changed_.notify_all();
  }).detach();
}

Json SpeechService::ready_status(const std::optional<Json>& upgrade) {
  std::lock_guard slot(slot_lock_);
  switch (slot_) {
    case SlotState::Loading:
      return Json{{"state", "loading"}};
    case SlotState::Failed:
      return error_json(failed_text_);
    case SlotState::Loaded:
      return speech_status_json_ready(true, engine_->runs_streaming(), upgrade);
    case SlotState::Empty:
      break;
  }
  // With nothing loaded, the current manifest foretells the live mode. During an upgrade the
  // earlier set serves, and the current manifest says nothing about that one, so streaming is
  // reported as false.
  return speech_status_json_ready(false, !upgrade && set_has_streaming_model(config_.current->manifest), upgrade);
}

// First settles what to say about the current set. If the earlier set is installed, that becomes
// the upgrade part of a ready status; otherwise it is the whole answer.
Json SpeechService::speech_status() {
  DownloadJob& current = *config_.current;
  SetState state = download_state(current);
  std::optional<Json> progress;
  switch (state.kind) {
    case SetState::Kind::Installed:
      return ready_status(std::nullopt);
    case SetState::Kind::Downloading:
    case SetState::Kind::Verifying:
      progress = progress_json(state);
      break;
    case SetState::Kind::Present:
      start_check(current, current_check_running_);
      progress = Json{{"state", "verifying"}};
      break;
    case SetState::Kind::Missing:
      break;
  }
  bool earlier_installed = config_.earlier && download_state(*config_.earlier).kind == SetState::Kind::Installed;
  if (!progress) {
    // Read before the retry below, because starting a download clears the stored failure.
    std::optional<std::string> failure = last_download_failure();
    if (earlier_installed) {
      retry_download_if_due();
      // An old failure is shown only while no new attempt runs; once the retry has started, the
      // status changes to downloading.
      if (failure && !download_running()) {
        progress = error_json(*failure);
      } else {
        // The worker may have published nothing yet, so a download at zero of the expected total
        // stands in until it does.
        SetState fresh = download_state(current);
        progress = fresh.kind == SetState::Kind::Downloading
                       ? progress_json(fresh)
                       : Json{{"state", "downloading"}, {"done", 0}, {"total", bytes_to_fetch(current)}};
      }
    } else if (config_.earlier && download_state(*config_.earlier).kind == SetState::Kind::Present) {
      start_check(*config_.earlier, earlier_check_running_);
      return Json{{"state", "verifying"}};
    } else if (failure) {
      return error_json(*failure);
    } else {
      return Json{{"state", "missing"}, {"size", current.manifest.size}, {"packed", bytes_to_fetch(current)}};
    }
  }
  if (earlier_installed) return ready_status(progress);
  // Filled by now: the branches above either set it or returned.
  return *progress;
}

void SpeechService::notify_status_listeners() {
  // Worked out before the listeners' lock is taken, as it needs other locks. The listeners then
  // run under that lock, so one must not add a listener or cause a notification from inside its
  // call.
  Json status = speech_status();
  std::lock_guard hold(listeners_lock_);
  for (const auto& listener : listeners_) listener(status);
}

void SpeechService::add_status_listener(std::function<void(const Json&)> listener) {
  std::lock_guard hold(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

// ---- Recordings ------------------------------------------------------------------------

std::expected<void, SpeechError> SpeechService::open_recording(const std::string& id, RecordingHandle recording) {
  // Sweeping first lets expired recordings give up their places before the limit is tested.
  sweep_idle();
  std::lock_guard table(recordings_lock_);
  // An id already in the table may be replaced at the limit. With a limit of 3 and a, b and c
  // open, d is refused but b is accepted.
  if (recordings_.size() >= config_.open_recordings_limit && !recordings_.contains(id))
    return std::unexpected(SpeechError{SpeechError::Kind::TooManyRecordings, {}, 0});
  recordings_[id] = std::move(recording);
  return {};
}

std::expected<RecordingHandle, SpeechError> SpeechService::find_recording(const std::string& id,
                                                                          std::string_view key) {
  // An expired recording is closed here and then reported as not open. Finding one does not renew
  // its last_activity.
  sweep_idle();
  RecordingHandle found;
  {
    std::lock_guard table(recordings_lock_);
    auto it = recordings_.find(id);
    if (it == recordings_.end()) return std::unexpected(SpeechError{SpeechError::Kind::NotOpen, {}, 0});
    found = it->second;
  }
  // A wrong key gets the same answer as an unknown id, so the caller does not learn that the
  // recording exists.
  if (!recording_belongs_to(*found, key)) return std::unexpected(SpeechError{SpeechError::Kind::NotOpen, {}, 0});
  return found;
}

void SpeechService::close_recording(const std::string& id) {
  RecordingHandle closed;
  {
    std::lock_guard table(recordings_lock_);
    auto it = recordings_.find(id);
    if (it == recordings_.end()) return;
    // Moved out so the recording outlives its entry, and its own lock can be taken after the
    // table's is released.
    closed = std::move(it->second);
    recordings_.erase(it);
  }
  std::lock_guard hold(closed->lock);
  if (closed->pause_tidy) closed->pause_tidy->cancel();
}

void SpeechService::forget_recording(const std::string& id) {
  std::lock_guard table(recordings_lock_);
  recordings_.erase(id);
}

std::vector<std::string> SpeechService::recordings_of(std::string_view key) {
  std::vector<std::string> ids;
  // Each recording's lock is taken under the table's. Code that holds a recording's lock must
  // therefore not call into the table.
  std::lock_guard table(recordings_lock_);
  for (const auto& [id, recording] : recordings_)
    if (recording_belongs_to(*recording, key)) ids.push_back(id);
  return ids;
}

std::size_t SpeechService::open_recording_count() const {
  std::lock_guard table(recordings_lock_);
  return recordings_.size();
}

// With limits of 90 s idle and 240 s of age, a recording created at 0 s and last active at 50 s
// expires after 140 s, and one kept active after 240 s. Exactly on the limit it stays. While a
// piece is being recognised it does not expire, however old it is.
bool SpeechService::recording_expired(std::chrono::steady_clock::time_point now, std::chrono::seconds age_limit,
                                      OpenRecording& recording) const {
  std::lock_guard hold(recording.lock);
  if (!recording.stream_in_place) return false;
  if (since(now, recording.last_activity) > config_.recording_idle_limit) return true;
  return since(now, recording.created) > age_limit;
}

void SpeechService::sweep_idle() {
  auto now = config_.clock();
  // The default of 180 gives 240 s. Widening before the addition keeps a very large limit from
  // wrapping round in 32 bits.
  std::chrono::seconds age_limit(static_cast<std::int64_t>(config_.recording_length_limit) + 60);
  std::vector<std::string> expired;
  bool none_open = false;
  {
    std::lock_guard table(recordings_lock_);
    // Only collects ids, because close_recording() takes the table lock and erases from the map
    // walked here. An id closed by someone else in between is simply ignored.
    for (const auto& [id, recording] : recordings_)
      if (recording_expired(now, age_limit, *recording)) expired.push_back(id);
  }
  for (const std::string& id : expired) close_recording(id);
  {
    std::lock_guard table(recordings_lock_);
    none_open = recordings_.empty();
  }
  bool dropped = false;
  if (none_open) {
    std::lock_guard slot(slot_lock_);
    // A use noted after now was read gives an idle time of zero, so a fresh engine stays. Callers
    // still holding a handle keep the dropped engine alive until they finish.
    if (slot_ == SlotState::Loaded && since(now, last_use_) >= config_.engine_idle_limit) {
      slot_ = SlotState::Empty;
      engine_.reset();
      dropped = true;
    }
  }
  if (dropped) notify_status_listeners();
}

}  // namespace ax::speech
