/*
 * Runs the recording jobs behind the speech routes, from samples to a finished answer. Opening a
 * recording puts a decoder and a tidy context into the service's table; pieces and the finish then
 * borrow the decoder by moving it out under the recording's lock and decoding without the lock. An
 * empty decoder slot is therefore the sign that the recording is busy. Pause tidy-ups work on the
 * text of the last piece and leave their result with the recording, where the finish can reuse it
 * if the text is still the same.
 */
#include "speech/speech_recordings.hpp"

#include <cmath>
#include <set>
#include <thread>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace ax {

using speech::SpeechError;

namespace {

Answer error_of(SpeechError::Kind kind, std::string text = {}, std::uint32_t seconds = 0) {
  return speech_error_answer(SpeechError{kind, std::move(text), seconds});
}

// A decoder failure as the jobs answer it.
Answer engine_failure(const speech::EngineError& error) {
  switch (error.kind) {
    case speech::EngineError::Kind::TooLong:
      // The engine's limit travels as seconds; the answer's message turns it into minutes.
      return error_of(SpeechError::Kind::TooLong, {}, static_cast<std::uint32_t>(error.limit));
    case speech::EngineError::Kind::Busy:
      return error_of(SpeechError::Kind::OnePieceAtATime);
    // Breaking instead of returning lets the same 503 also cover a kind that no case names.
    case speech::EngineError::Kind::ModelsNotLoaded:
      break;
  }
  return error_of(SpeechError::Kind::Unavailable, error.message());
}

// JSON has no way to write NaN or infinity, so such a number is sent as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::shared_ptr<HostRecording> host_recording(const speech::RecordingHandle& handle) {
  // The cast is unchecked. It holds because `open_recording_job` puts a HostRecording in the
  // table; anything else that opens recordings there must do the same.
  return std::static_pointer_cast<HostRecording>(handle);
}

std::vector<speech::DictationPart> dictation_parts(const speech::Recording& recording) {
  std::vector<speech::DictationPart> parts;
  for (const auto& c : recording.comparisons()) parts.push_back({c.offline, c.streaming});
  return parts;
}

Json pause_answer(std::string_view text, std::string_view heard, bool tidied) {
  Json body = Json::object();
  body["text"] = std::string(text);
  body["heard"] = std::string(heard);
  body["tidied"] = tidied;
  return body;
}

}  // namespace

std::string sanitize_owner_key(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cap counts characters kept, not read, so dropped ones do not use it up.
    if (out.size() == 80) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
                c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string speech_owner_key(const HeaderList& headers, const Json& body) {
  if (const std::string* device = find_header(headers, "x-pelorcast-device")) {
    bool visible = std::all_of(device->begin(), device->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    // A header with a byte outside the accepted range is passed over as a whole, not cleaned, and
    // the body's "screen" is tried next.
    if (visible) return "device:" + sanitize_owner_key(*device);
  }
  if (body.is_object()) {
    auto it = body.find("screen");
    if (it != body.end() && it->is_string()) {
      std::string screen = sanitize_owner_key(it->get_ref<const std::string&>());
      if (!screen.empty()) return "window:" + screen;
    }
  }
  return "window:here";
}

std::optional<std::vector<std::int16_t>> decode_pcm_text(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  std::optional<Bytes> bytes = base64_decode_strict(trimmed);
  if (!bytes) {
    // Trailing "=" is stripped before the second try, so URL-safe text reads with or without its
    // padding.
    std::string_view bare = trimmed;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    bytes = base64url_decode_unpadded(bare);
  }
  if (!bytes) return std::nullopt;
  // Whole samples only: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(bytes->size() / 2);
  // The low byte comes first, so 0x34 0x12 reads as 0x1234, and 0xff 0xff as -1.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((*bytes)[2 * i]) |
                                           static_cast<std::uint16_t>((*bytes)[2 * i + 1]) << 8);
  return samples;
}

std::optional<std::vector<std::int16_t>> request_samples(const Json& body) {
  // An empty list means no audio was sent, while nothing at all means audio that could not be
  // decoded; callers can tell the two apart.
  if (!body.is_object()) return std::vector<std::int16_t>{};
  auto it = body.find("pcm");
  if (it == body.end() || !it->is_string()) return std::vector<std::int16_t>{};
  return decode_pcm_text(it->get_ref<const std::string&>());
}

Answer speech_error_answer(std::uint16_t status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return Answer{status, std::move(body)};
}

Answer speech_error_answer(const SpeechError& error) {
  using Kind = SpeechError::Kind;
  switch (error.kind) {
    case Kind::NoModel:
      return speech_error_answer(409, "not_installed", "This computer needs the speech model first.");
    case Kind::NotOpen:
      return speech_error_answer(404, "no_recording", "That recording is no longer open.");
    case Kind::OnePieceAtATime:
      return speech_error_answer(429, "busy", "One piece at a time.");
    case Kind::TooManyRecordings:
      return speech_error_answer(
          503, "too_many_streams",
          "Other recordings are being written down: this one is written down when you stop.");
    case Kind::TooManyPauses:
      return speech_error_answer(429, "too_many", "That is a lot of pauses: the rest is tidied up when you stop.");
    case Kind::NewSpeech:
      return speech_error_answer(409, "cancelled", "New speech came in.");
    case Kind::TooLong:
      // Whole minutes, rounded down: a limit of 183 seconds reads as 3 minutes.
      return speech_error_answer(413, "too_long",
                                 "Keep a recording under " + std::to_string(error.seconds / 60) + " minutes.");
    case Kind::EmptyRecording:
      return speech_error_answer(422, "empty", "The recording is empty.");
    case Kind::Unavailable:
      break;
  }
  return speech_error_answer(
      503, "unavailable", "Voice input is not available right now (" + error.text + "). Type your message instead.");
}

std::vector<std::string> recording_hotwords(const speech::Terms& terms) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view word) {
    std::string_view trimmed = trim_unicode(word);
    if (trimmed.empty()) return;
    // Only the comparison uses the folded form. After "Ax Host", a later "ax  host" is skipped and
    // the first spelling is the one kept, so the order of the three loops below decides which
    // spelling wins.
    if (!seen.insert(collapse_unicode_white_space(to_lower_unicode(trimmed))).second) return;
    out.emplace_back(trimmed);
  };
  for (const auto& w : terms.team) add(w);
  for (const auto& w : terms.mine) add(w);
  for (const auto& p : terms.pairs) add(p.meant);
  return out;
}

Json transcript_json(const speech::TidyOutcome& outcome) {
  Json body = Json::object();
  body["text"] = outcome.text;
  body["fixed"] = outcome.changed;
  body["tidied"] = outcome.rewritten;
  // The untidied text is sent only when the tidy-up really rewrote it and the raw form is there.
  body["said"] = outcome.rewritten && outcome.raw ? Json(*outcome.raw) : Json(nullptr);
  body["seconds"] = finite_or_null(outcome.seconds);
  return body;
}

Answer open_recording_job(speech::SpeechService& service, const std::string& owner, speech::TidyContext context) {
  // Idle recordings and the owner's own earlier ones go before the count is taken, so they do not
  // use up places under the limit.
  service.sweep_idle();
  // A screen has one recording: opening closes its earlier ones.
  for (const std::string& id : service.recordings_of(owner)) service.close_recording(id);
  if (service.open_recording_count() >= service.config().open_recordings_limit)
    return error_of(SpeechError::Kind::TooManyRecordings);
  auto engine = service.get_engine();
  if (!engine) return speech_error_answer(engine.error());
  // Read now because the context is moved into the recording further down.
  std::vector<std::string> hotwords = recording_hotwords(context.terms);
  auto decoder = (*engine)->start_recording(hotwords);
  if (!decoder)
    return error_of(SpeechError::Kind::Unavailable,
                    speech::EngineError{speech::EngineError::Kind::ModelsNotLoaded, decoder.error(), 0}.message());
  // The fast model gets ready for the tidy-ups while the person speaks.
  if (context.runner) {
    // The thread gets its own runner handle and a finished prompt, so it does not touch the
    // context that is moved away below. It is detached so that opening does not wait for the
    // warm-up.
    std::thread([runner = context.runner, prompt = speech::prompt_with_terms(speech::kRewritePrompt, context)] {
      runner->prewarm(prompt);
    }).detach();
  }
  // Filled in completely before the service sees it, which is why no lock is taken here.
  auto recording = std::make_shared<HostRecording>();
  recording->key = owner;
  recording->created = recording->last_activity = service.now();
  recording->decoder = std::move(*decoder);
  recording->context = std::move(context);
  std::string id = random_hex(16);
  // This can still fail after the count check above, as another job may open a recording in
  // between.
  if (auto opened = service.open_recording(id, recording); !opened) return speech_error_answer(opened.error());
  return Answer{200, Json{{"id", id}}};
}

Answer piece_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                 std::span<const std::int16_t> samples) {
  auto found = service.find_recording(id, owner);
  if (!found) return speech_error_answer(found.error());
  auto recording = host_recording(*found);
  std::unique_ptr<speech::Recording> decoder;
  {
    std::unique_lock hold(recording->lock);
    // Exactly 2,928,000 samples still pass. With 2,927,000 held, a piece of 1,600 would make
    // 2,928,600, so the recording is closed and the piece is not decoded.
    if (recording->samples + samples.size() > kMaxRecordingSamples) {
      // The table is locked before a recording, never after, so the recording's lock must be
      // released before the service is called.
      hold.unlock();
      service.close_recording(id);
      return error_of(SpeechError::Kind::TooLong, {}, service.config().recording_length_limit);
    }
    // Another piece or the finish has the decoder. The recording stays open and the piece is not
    // counted, so it can be sent again.
    if (!recording->decoder) return error_of(SpeechError::Kind::OnePieceAtATime);
    decoder = std::move(recording->decoder);
    recording->stream_in_place = false;
    recording->last_activity = service.now();
  }
  // Put back whatever happens below, so the recording stays usable or closes.
  std::expected<speech::PieceResult, speech::EngineError> update = [&] {
    try {
      return decoder->push_piece(samples);
    } catch (...) {
      // Without this an exception would destroy the decoder, and every later piece would be told
      // the recording is busy.
      std::lock_guard hold(recording->lock);
      recording->decoder = std::move(decoder);
      recording->stream_in_place = true;
      throw;
    }
  }();
  std::unique_lock hold(recording->lock);
  recording->decoder = std::move(decoder);
  recording->stream_in_place = true;
  recording->last_activity = service.now();
  // A failed decode ends the recording; the decoder is put back first, so the close finds it in
  // place.
  if (!update) {
    hold.unlock();
    service.close_recording(id);
    return engine_failure(update.error());
  }
  // Counted only after a successful decode. The text is replaced, not appended, because each
  // update carries the whole of it.
  recording->samples += samples.size();
  recording->text = update->text;
  service.note_engine_use();
  Json parts = Json::array();
  // The decoder is read with the lock still held, as the next piece could otherwise move it out.
  for (const auto& part : recording->decoder->parts()) {
    Json p = Json::object();
    p["id"] = part.id;
    p["state"] = std::string(speech::text_part_state_name(part.state));
    p["text"] = part.text;
    p["start"] = finite_or_null(part.start);
    parts.push_back(std::move(p));
  }
  Json body = Json::object();
  body["text"] = update->text;
  body["settled"] = update->settled;
  body["partial"] = update->partial;
  body["seconds"] = finite_or_null(update->seconds);
  body["quiet"] = finite_or_null(update->quiet);
  body["parts"] = std::move(parts);
  body["live"] = recording->decoder->is_streaming() ? "stream" : "aed";
  return Answer{200, std::move(body)};
}

Answer pause_tidy_route_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                            speech::CancelHandle request) {
  auto found = service.find_recording(id, owner);
  if (!found) return speech_error_answer(found.error());
  auto recording = host_recording(*found);
  speech::PauseTidyHandle slot;
  std::string text;
  {
    std::lock_guard hold(recording->lock);
    // Copied under the lock: a piece may replace the text while the tidy-up runs, and the result
    // belongs to this version.
    text = recording->text;
    speech::harvest_pause_tidy(recording->kept, recording->pending);
    if (trim_unicode(text).empty()) return Answer{200, pause_answer("", "", false)};
    if (recording->kept && recording->kept->text == text) {
      auto outcome = speech::pause_tidy_outcome(text, *recording->kept);
      return Answer{200, pause_answer(outcome.text, outcome.untidied, outcome.tidied)};
    }
    // A second request for the same text joins the running tidy-up instead of starting another,
    // and does not count towards the limit.
    if (recording->pending && recording->pending->text == text) {
      slot = recording->pending;
    } else {
      // Checked before the cancel below, so a refused request leaves the running tidy-up alone.
      // The 30th start is allowed and the 31st refused.
      if (recording->pause_tidy_ups >= kMaxPauseTidyUps) return error_of(SpeechError::Kind::TooManyPauses);
      if (recording->pending) recording->pending->cancel.cancel();
      ++recording->pause_tidy_ups;
      std::vector<speech::DictationPart> parts;
      // While a piece is decoding there is no decoder here, and the tidy-up starts with no
      // comparison parts.
      if (recording->decoder) parts = dictation_parts(*recording->decoder);
      slot = speech::launch_pause_tidy(text, std::move(parts), speech::copy_tidy_context(recording->context));
      recording->pending = slot;
      // Closing the recording cancels the running tidy-up through this token.
      recording->pause_tidy = std::shared_ptr<speech::CancelToken>(slot, &slot->cancel);
    }
  }
  // Waits without the lock, so pieces can go on meanwhile, and through the local handle, because a
  // later pause may replace `pending`.
  speech::TidyResult result = speech::wait_pause_tidy(*slot, request.get());
  // Either this request was cancelled or a pause with newer text cancelled the shared slot.
  if (result.verdict.kind == speech::TidyVerdict::Kind::Cancelled) return error_of(SpeechError::Kind::NewSpeech);
  auto outcome = speech::pause_tidy_outcome(slot->text, result);
  return Answer{200, pause_answer(outcome.text, outcome.untidied, outcome.tidied)};
}

Answer finish_recording_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                            bool tidy) {
  auto found = service.find_recording(id, owner);
  if (!found) return speech_error_answer(found.error());
  auto recording = host_recording(*found);
  std::unique_ptr<speech::Recording> decoder;
  {
    std::lock_guard hold(recording->lock);
    // Refused before the recording is forgotten, so a finish that meets a running piece can be
    // tried again.
    if (!recording->decoder) return error_of(SpeechError::Kind::OnePieceAtATime);
    decoder = std::move(recording->decoder);
    recording->stream_in_place = false;
  }
  // From here on the recording is no longer open; its tidy-up state stays
  // with it for the reuse below.
  service.forget_recording(id);
  std::vector<speech::DictationPart> parts;
  auto finished = decoder->finish_with_comparisons();
  // Takes the recording's lock itself, so it must not be called with that lock held.
  auto cancel_pending = [&] {
    std::lock_guard hold(recording->lock);
    if (recording->pending) recording->pending->cancel.cancel();
  };
  // The recording has left the table by now, so a failed finish cannot be repeated.
  if (!finished) {
    cancel_pending();
    return engine_failure(finished.error());
  }
  for (const auto& c : finished->comparisons) parts.push_back({c.offline, c.streaming});
  service.note_engine_use();
  std::optional<speech::TidyResult> reuse;
  if (tidy && !trim_unicode(finished->text).empty()) {
    std::lock_guard hold(recording->lock);
    speech::harvest_pause_tidy(recording->kept, recording->pending);
    // A kept tidy-up fits only if no word changed since that pause; the comparison is on the exact
    // text.
    if (recording->kept && recording->kept->text == finished->text) {
      reuse = speech::TidyResult{recording->kept->tidied, {}, recording->kept->changed};
    } else if (recording->pending && recording->pending->text == finished->text) {
      bool accepted = false;
      auto waited = speech::take_pause_tidy_result(*recording->pending, accepted);
      // If the result is not accepted, `reuse` stays empty and the tidy step below gets none.
      if (accepted) reuse = std::move(waited);
    } else if (recording->pending) {
      // The running tidy-up is for an older text, for example when words followed the last pause.
      recording->pending->cancel.cancel();
    }
  } else {
    cancel_pending();
  }
  speech::TidyOutcome outcome =
      speech::tidy_recording(recording->context, finished->text, parts, finished->seconds, tidy, std::move(reuse));
  return Answer{200, transcript_json(outcome)};
}

Answer cancel_recording_job(speech::SpeechService& service, const std::string& id, const std::string& owner) {
  auto found = service.find_recording(id, owner);
  if (!found) return speech_error_answer(found.error());
  service.close_recording(id);
  return Answer{200, Json{{"ok", true}}};
}

Answer transcribe_job(speech::SpeechService& service, std::span<const std::int16_t> samples,
                      const speech::TidyContext& context, bool tidy) {
  // Both size checks come before the engine is asked for, so a clip that will be refused does not
  // cost a load.
  if (samples.empty()) return error_of(SpeechError::Kind::EmptyRecording);
  if (samples.size() > kMaxRecordingSamples)
    return error_of(SpeechError::Kind::TooLong, {}, service.config().recording_length_limit);
  auto engine = service.get_engine();
  if (!engine) return speech_error_answer(engine.error());
  auto written = (*engine)->transcribe(samples);
  if (!written) return engine_failure(written.error());
  service.note_engine_use();
  // A clip has no live stream to compare with and no earlier pause, hence the empty parts and no
  // reuse.
  speech::TidyOutcome outcome = speech::tidy_recording(context, written->text, {}, written->seconds, tidy, std::nullopt);
  return Answer{200, transcript_json(outcome)};
}

}  // namespace ax
