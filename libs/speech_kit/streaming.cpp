/*
 * Turns live audio into text twice: a streaming recogniser gives provisional text at once, and a
 * voice detector cuts the speech into segments that are decoded offline for the final text.
 * `push_piece` runs the first two on the caller's thread and sends each cut segment as a job to a
 * writer thread, picking up finished results on later calls. `WriterLink` is all that the two
 * threads share of the recording. Jobs the writer cannot take or finish end in `pending_`;
 * `finish_recording` waits for those in flight, decodes the pending ones itself and joins the
 * offline texts.
 */
#include "speech_kit/streaming.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "speech_kit/text.hpp"
#include "speech_kit/thread_name.hpp"

namespace ax::speech {

namespace {

// At 16,000 samples a second, 5120 / 16000 = 0.32 s. Both silences go to the stream only, not into
// `samples_`, so they shift no reported time.
constexpr std::size_t kPrimingSilence = 5120;  // 0.32 s
constexpr std::size_t kFinalSilence = 9600;    // 0.6 s
constexpr std::chrono::milliseconds kBusyRetry{50};

struct DecodeJob {
  std::int32_t id = 0;
  std::vector<float> samples;
};

struct DecodeResult {
  std::int32_t id = 0;
  std::string text;
};

// What the recording and its writer thread share.
struct WriterLink {
  // The job channel: unbounded; a send fails once the writer is gone.
  std::mutex channel_lock;
  std::condition_variable channel_changed;
  std::deque<DecodeJob> channel;
  bool closed = false;       // no more sends
  bool writer_gone = false;  // the writer ended: sends fail

  // Tells the writer to block for the decode lock instead of polling, as a caller is now waiting
  // for it.
  std::atomic<bool> finishing{false};
  std::atomic<bool> cancelled{false};

  std::mutex results_lock;
  std::condition_variable results_changed;
  std::vector<DecodeResult> results;
  std::vector<DecodeJob> returned;  // jobs the writer handed back when it failed
  // Jobs counted by the recording and not yet answered or handed back; guarded by `results_lock`,
  // like the two lists above.
  int in_flight = 0;

  // Moves from `job` only on success, so after a refusal the caller still holds the samples and
  // can decode them later.
  bool send(DecodeJob& job) {
    std::lock_guard hold(channel_lock);
    if (closed || writer_gone) return false;
    channel.push_back(std::move(job));
    channel_changed.notify_one();
    return true;
  }
  void close() {
    std::lock_guard hold(channel_lock);
    closed = true;
    channel_changed.notify_all();
  }
  std::optional<DecodeJob> receive() {
    std::unique_lock hold(channel_lock);
    // Closing does not discard jobs: the queue is drained first, and nothing is returned only once
    // it is both closed and empty.
    channel_changed.wait(hold, [&] { return closed || !channel.empty(); });
    if (channel.empty()) return std::nullopt;
    DecodeJob job = std::move(channel.front());
    channel.pop_front();
    return job;
  }
};

// Takes its link, engine handle and hotwords by value, so the thread can outlive the recording
// that started it.
void run_writer(std::shared_ptr<WriterLink> link, RecognitionEngineHandle engine, std::string hotwords) {
  name_this_thread("speech-writer");
  while (std::optional<DecodeJob> job = link->receive()) {
    std::optional<RecognitionEngine::DecodeHold> hold;
    // While recording goes on, the lock is tried every 50 ms rather than waited for, so that
    // `cancelled` and `finishing` are noticed between tries.
    for (;;) {
      if (link->cancelled.load()) return;
      if (link->finishing.load()) {
        hold = engine->wait_decode_lock();
        break;
      }
      if (auto taken = engine->acquire_decode_lock()) {
        hold = std::move(*taken);
        break;
      }
      std::this_thread::sleep_for(kBusyRetry);
    }
    std::string text;
    try {
      text = engine->decode_offline(job->samples, true, hotwords);
    } catch (...) {
      // The writer ends: this job and every queued one go back to the
      // recording, which writes them at finish; later sends fail.
      hold.reset();
      std::vector<DecodeJob> back;
      back.push_back(std::move(*job));
      {
        std::lock_guard channel(link->channel_lock);
        // Set under the same lock that empties the queue: a concurrent send either got its job in
        // before and has it returned here, or fails. No job can be stranded between the two.
        link->writer_gone = true;
        for (DecodeJob& queued : link->channel) back.push_back(std::move(queued));
        link->channel.clear();
      }
      std::lock_guard results(link->results_lock);
      // Covers the failed job and the queued ones: with three still queued the count drops by 4,
      // which lets a waiting finish go on.
      link->in_flight -= static_cast<int>(back.size());
      for (DecodeJob& j : back) link->returned.push_back(std::move(j));
      link->results_changed.notify_all();
      return;
    }
    // The engine is released before the results lock is taken, so other decodes need not wait for
    // the bookkeeping.
    hold.reset();
    std::lock_guard results(link->results_lock);
    // The result and the count change under one lock, so a finish that sees zero in flight also
    // finds every result.
    link->results.push_back(DecodeResult{job->id, std::move(text)});
    --link->in_flight;
    link->results_changed.notify_all();
  }
}

class StreamingRecording : public Recording {
 public:
  StreamingRecording(RecognitionEngineHandle engine, StreamingPart& streaming, std::unique_ptr<StreamingStream> stream,
                     std::unique_ptr<VoiceDetector> vad, std::string parakeet_hotwords)
      : engine_(std::move(engine)),
        streaming_(streaming),
        stream_(std::move(stream)),
        vad_(std::move(vad)),
        hotwords_(std::move(parakeet_hotwords)) {}

  // Does not wait for a decode under way: the writer is detached and ends at its next look at
  // `cancelled` or at the closed channel.
  ~StreamingRecording() override {
    if (link_) {
      link_->cancelled.store(true);
      link_->close();
    }
    if (writer_.joinable()) writer_.detach();
  }

  void start_writer() {
    auto link = std::make_shared<WriterLink>();
    try {
      writer_ = std::thread(run_writer, link, engine_, hotwords_);
    } catch (const std::system_error&) {
      return;  // works without it: every job waits for finish
    }
    // Set only after the thread has started, so a non-null `link_` means a writer was there to
    // take jobs.
    link_ = std::move(link);
  }

  std::expected<PieceResult, EngineError> push_piece(std::span<const std::int16_t> piece) override {
    // Checked before anything is stored, so a refused piece leaves the recording as it was.
    if (engine_->too_long(samples_.size() + piece.size())) return std::unexpected(engine_->too_long_error());
    std::vector<float> floats = samples_to_floats(piece);
    samples_.insert(samples_.end(), floats.begin(), floats.end());

    std::string text;
    {
      // Recordings opened on the same streaming part share this lock; accepting, decoding and
      // reading text all happen under it.
      std::lock_guard hold(streaming_.lock);
      stream_->accept(floats);
      while (stream_->ready()) stream_->decode();
      text = stream_->text();
    }
    // The recogniser may revise earlier text. With "good morning" assigned up to byte 12 and new
    // text "good evening", the common prefix is 5 bytes, so `assigned_` falls back to 5 and
    // "evening" counts as not yet assigned.
    if (!text.starts_with(streaming_text_)) {
      std::size_t common = common_prefix_bytes(streaming_text_, text);
      assigned_ = std::min(assigned_, common);
    }
    streaming_text_ = std::move(text);
    assigned_ = std::min(assigned_, streaming_text_.size());

    feed_detector(*vad_, samples_, fed_, false);
    bool speech = vad_->detected();
    if (speech) {
      speech_since_cut_ = true;
    } else if (!speech_since_cut_ && !segments_.empty()) {
      // Late text of the segment just cut joins it while it is unwritten.
      Segment& last = segments_.back();
      // Once the offline text is there the late text is not added, but it is still marked as
      // assigned below, so that it does not show up as live.
      if (!last.offline) last.streaming += streaming_text_.substr(assigned_);
      assigned_ = streaming_text_.size();
    }
    drain_segments();
    apply_results();

    PieceResult out;
    std::vector<std::string> settled, partial;
    for (const TextPart& part : parts()) (part.state == TextPart::State::Final ? settled : partial).push_back(part.text);
    out.settled = join_pieces(settled);
    out.partial = join_pieces(partial);
    std::string halves[] = {out.settled, out.partial};
    out.text = join_pieces(halves);
    out.written = static_cast<std::uint32_t>(settled.size());
    out.seconds = samples_to_seconds(samples_.size());
    // The silence since the end of the furthest segment: with 48000 samples and an end at 32000 it
    // is 1 s. Before the first cut the end is 0, so it counts from the start.
    if (!speech && furthest_end_ <= samples_.size()) out.quiet = samples_to_seconds(samples_.size() - furthest_end_);
    return out;
  }

  std::vector<TextPart> parts() const override {
    std::vector<TextPart> out;
    bool all_written = true;
    for (const Segment& segment : segments_) {
      // A segment is final only when all before it are written too. If 0 and 2 have offline text
      // and 1 does not, 2 still shows its streaming text, so the settled text only grows at its
      // end.
      all_written = all_written && segment.offline.has_value();
      if (all_written)
        out.push_back(TextPart{*segment.offline, segment.id, samples_to_seconds(segment.start), TextPart::State::Final});
      else
        out.push_back(TextPart{clean_streaming_text(segment.streaming), segment.id, samples_to_seconds(segment.start),
                               TextPart::State::Writing});
    }
    // What no segment has claimed yet. It carries the id that the next cut segment will get.
    std::string live = clean_streaming_text(std::string_view(streaming_text_).substr(assigned_));
    if (!live.empty())
      out.push_back(TextPart{std::move(live), static_cast<std::int32_t>(segments_.size()), samples_to_seconds(last_cut_end_),
                             TextPart::State::Live});
    return out;
  }

  bool is_streaming() const override { return true; }
  float seconds() const override { return samples_to_seconds(samples_.size()); }

  std::vector<SegmentComparison> comparisons() const override {
    std::vector<SegmentComparison> out;
    for (const Segment& segment : segments_) {
      // Stops at the first unwritten segment, so the list covers an unbroken run from the start;
      // segments whose offline text is empty are skipped.
      if (!segment.offline) break;
      if (segment.offline->empty()) continue;
      out.push_back(SegmentComparison{*segment.offline, clean_streaming_text(segment.streaming), segment.id});
    }
    return out;
  }

 protected:
  std::expected<FinishResult, EngineError> finish_recording(bool with_comparisons) override {
    if (engine_->too_long(samples_.size())) {
      end();
      return std::unexpected(engine_->too_long_error());
    }
    feed_detector(*vad_, samples_, fed_, true);
    {
      std::lock_guard hold(streaming_.lock);
      std::vector<float> silence(kFinalSilence, 0.0f);
      stream_->accept(silence);
      stream_->input_finished();
      while (stream_->ready()) stream_->decode();
      std::string text = stream_->text();
      // Taken only when it extends the known text; a revision at this point would no longer fit
      // the parts already given to segments.
      if (text.starts_with(streaming_text_)) streaming_text_ = std::move(text);
    }
    vad_->flush();
    drain_segments();
    // Text that came after the last cut joins the last segment. It matters only for comparisons,
    // as the final text is built from offline texts.
    if (!segments_.empty()) {
      segments_.back().streaming += streaming_text_.substr(assigned_);
      assigned_ = streaming_text_.size();
    }
    if (link_) {
      link_->finishing.store(true);
      link_->close();
      std::unique_lock results(link_->results_lock);
      link_->results_changed.wait(results, [&] { return link_->in_flight <= 0; });
      for (DecodeJob& job : link_->returned) pending_.push_back(std::move(job));
      link_->returned.clear();
      // `apply_results` locks the same mutex, which is not recursive, so it must be released
      // first.
      results.unlock();
      apply_results();
    }
    // Jobs refused by the channel may already be here when older ones are handed back: ids 5, 3, 4
    // are decoded as 3, 4, 5.
    std::sort(pending_.begin(), pending_.end(), [](const DecodeJob& a, const DecodeJob& b) { return a.id < b.id; });
    for (DecodeJob& job : pending_) {
      RecognitionEngine::DecodeHold hold = engine_->wait_decode_lock();
      std::string text = engine_->decode_offline(job.samples, true, hotwords_);
      // Released after each job, so that other users of the engine can get in between.
      hold.unlock();
      apply(DecodeResult{job.id, std::move(text)});
    }
    pending_.clear();

    FinishResult out;
    std::vector<std::string> texts;
    for (const Segment& segment : segments_)
      if (segment.offline && !segment.offline->empty()) texts.push_back(*segment.offline);
    out.text = join_pieces(texts);
    out.segments = static_cast<std::uint32_t>(segments_.size());
    out.seconds = samples_to_seconds(samples_.size());
    if (with_comparisons) out.comparisons = comparisons();
    end();
    return out;
  }

 private:
  struct Segment {
    std::string streaming;
    std::optional<std::string> offline;
    std::size_t start = 0;
    std::int32_t id = 0;
  };

  // Runs after the streaming text has been updated, so a cut takes in the words of the current
  // piece. When several segments come out at once, the first takes all the unassigned text and the
  // others start empty.
  void drain_segments() {
    while (std::optional<CutSegment> cut = vad_->take_segment()) {
      Segment segment;
      segment.streaming = streaming_text_.substr(assigned_);
      assigned_ = streaming_text_.size();
      segment.start = segment_start(cut->start);
      last_cut_end_ = segment.start + cut->samples.size();
      furthest_end_ = std::max(furthest_end_, last_cut_end_);
      speech_since_cut_ = false;
      // The id is the index in `segments_`, which `apply` relies on; segments must therefore not
      // be removed or reordered.
      segment.id = static_cast<std::int32_t>(segments_.size());
      segments_.push_back(std::move(segment));
      DecodeJob job{segments_.back().id, std::move(cut->samples)};
      if (!link_) {
        pending_.push_back(std::move(job));
        continue;
      }
      {
        std::lock_guard results(link_->results_lock);
        // Counted before the send, so that the writer's decrement cannot come first.
        ++link_->in_flight;
      }
      if (!link_->send(job)) {
        // The job is taken back, and no longer counted as in flight, so
        // that finish does not wait for it.
        std::lock_guard results(link_->results_lock);
        --link_->in_flight;
        pending_.push_back(std::move(job));
      }
    }
  }

  void apply(DecodeResult result) {
    if (result.id >= 0 && static_cast<std::size_t>(result.id) < segments_.size())
      segments_[static_cast<std::size_t>(result.id)].offline = std::move(result.text);
  }

  void apply_results() {
    if (!link_) return;
    std::vector<DecodeResult> taken;
    {
      std::lock_guard results(link_->results_lock);
      // Swapped out under the lock and applied outside it, so the writer is held up only briefly.
      taken.swap(link_->results);
    }
    for (DecodeResult& result : taken) apply(std::move(result));
  }

  // The stream and the detector go; the writer has ended or been told to.
  void end() {
    if (link_) {
      link_->finishing.store(true);
      link_->close();
    }
    // The writer still works through all queued jobs before it ends, so this can take as long as
    // those decodes. Afterwards `stream_` and `vad_` are null, and no piece may be pushed.
    if (writer_.joinable()) writer_.join();
    link_.reset();
    {
      std::lock_guard hold(streaming_.lock);
      stream_.reset();
    }
    vad_.reset();
  }

  RecognitionEngineHandle engine_;
  // Held by reference, so the streaming part must outlive the recording.
  StreamingPart& streaming_;
  std::unique_ptr<StreamingStream> stream_;
  std::unique_ptr<VoiceDetector> vad_;
  std::string hotwords_;
  std::shared_ptr<WriterLink> link_;
  std::thread writer_;

  std::vector<float> samples_;
  std::size_t fed_ = 0;
  std::string streaming_text_;
  // The bytes of `streaming_text_` already given to segments. It must not exceed the text's size,
  // since `substr` throws beyond the end.
  std::size_t assigned_ = 0;
  std::vector<Segment> segments_;
  std::vector<DecodeJob> pending_;
  std::size_t last_cut_end_ = 0;
  std::size_t furthest_end_ = 0;
  bool speech_since_cut_ = false;
};

// The error names the part that could not be created. Without a writer every segment waits in
// `pending_` until finish.
std::expected<std::unique_ptr<Recording>, std::string> open_streaming(RecognitionEngineHandle engine,
                                                                      StreamingPart& streaming,
                                                                      std::span<const std::string> hotwords,
                                                                      bool with_writer) {
  std::string streaming_hotwords;
  if (!streaming.tokens.empty() && !hotwords.empty())
    streaming_hotwords = build_hotwords(hotwords, streaming.tokens, streaming.scores);
  std::string parakeet = engine->parakeet_hotwords(hotwords);
  std::unique_ptr<StreamingStream> stream = streaming.recogniser->create_stream(streaming_hotwords);
  if (!stream) return std::unexpected(std::string("the streaming model"));
  {
    std::lock_guard hold(streaming.lock);
    std::vector<float> silence(kPrimingSilence, 0.0f);
    stream->accept(silence);
  }
  std::unique_ptr<VoiceDetector> vad = engine->create_vad();
  if (!vad) return std::unexpected(std::string("Silero VAD"));
  auto recording = std::make_unique<StreamingRecording>(engine, streaming, std::move(stream), std::move(vad),
                                                        std::move(parakeet));
  if (with_writer) recording->start_writer();
  return std::unique_ptr<Recording>(std::move(recording));
}

}  // namespace

// Compares whole UTF-8 characters, so a cut never falls inside one. "né" and "nè" share the first
// byte of their accented letter, yet the answer is 1, not 2. A stray continuation byte counts as a
// character of its own.
std::size_t common_prefix_bytes(std::string_view a, std::string_view b) {
  std::size_t i = 0, kept = 0;
  std::size_t n = std::min(a.size(), b.size());
  while (i < n) {
    unsigned char lead = static_cast<unsigned char>(a[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + len > n || a.compare(i, len, b, i, len) != 0) break;
    i += len;
    kept = i;
  }
  return kept;
}

std::expected<std::unique_ptr<Recording>, std::string> start_streaming_recording(RecognitionEngineHandle engine,
                                                                                 StreamingPart& streaming,
                                                                                 std::span<const std::string> hotwords) {
  return open_streaming(std::move(engine), streaming, hotwords, true);
}

std::expected<std::unique_ptr<Recording>, std::string> start_streaming_recording_without_writer(
    RecognitionEngineHandle engine, StreamingPart& streaming, std::span<const std::string> hotwords) {
  return open_streaming(std::move(engine), streaming, hotwords, false);
}

}  // namespace ax::speech
