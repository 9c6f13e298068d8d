// The speech routes' blocking jobs on the recognition side: opening a live
// recording, feeding it pieces, the tidy-up of the text so far at a pause,
// finishing and cancelling it, and writing down a whole clip in one request.
// Each job returns the whole answer (its success, or the speech error answer
// of `speech_error_answer`); the routes pass it on unchanged.
//
// A host recording is the service's `OpenRecording` (its owner key, times and
// pending pause tidy-up token) with what the host keeps beside it: the
// recogniser's `Recording`, taken out while a piece or the finish decodes so
// that pieces of one recording run one at a time; the text and samples so
// far; the tidy context (terms and fast model) of the request that opened
// it; the kept and pending pause tidy-ups and how many were started.
//
// Also here: what every speech request carries, read as the routes read it:
// the owner key (the screen that sends it; it only partitions recordings and
// is never taken as an identity) and the audio text of a request.
//
// Thread safety: jobs may run on any number of blocking threads at once; the
// recordings table is locked before a recording, never the other way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "server/http_types.hpp"
#include "speech_kit/cancel.hpp"
#include "speech_kit/engine.hpp"
#include "speech_kit/pause.hpp"
#include "speech_kit/service.hpp"
#include "speech_kit/tidy.hpp"

namespace ax {

// The letters, digits, "-", ":" and "_" of `text`, in order, at most 80.
std::string sanitize_owner_key(std::string_view text);
// "device:" and the cleaned x-pelorcast-device header when it holds only
// visible ASCII and tabs; else "window:" and the body's cleaned "screen"
// when that is not empty; else "window:here".
std::string speech_owner_key(const HeaderList& headers, const Json& body);

// Base64 of 16-bit little-endian samples: the standard padded alphabet,
// else the URL-safe one without padding; an odd last byte is dropped.
// Nothing when neither reads.
std::optional<std::vector<std::int16_t>> decode_pcm_text(std::string_view text);
// The body's "pcm" decoded; a missing or non-string member is no samples.
std::optional<std::vector<std::int16_t>> request_samples(const Json& body);

// {"error": code, "message": message} with the failure's status.
Answer speech_error_answer(std::uint16_t status, std::string_view code, std::string_view message);
Answer speech_error_answer(const speech::SpeechError& error);

// The samples a recording or a clip may hold: 183 s at 16 kHz.
inline constexpr std::size_t kMaxRecordingSamples = 2'928'000;
inline constexpr int kMaxPauseTidyUps = 30;

struct HostRecording : speech::OpenRecording {
  std::unique_ptr<speech::Recording> decoder;  // absent while a piece or the finish holds it
  std::string text;                            // the whole text of the last piece
  std::size_t samples = 0;
  speech::TidyContext context;
  std::optional<speech::PauseTidyCache> kept;  // the last accepted pause tidy-up
  speech::PauseTidyHandle pending;             // the running one
  int pause_tidy_ups = 0;
};

// The recogniser's hotwords for a vocabulary: team words, own words, then
// the meant side of each pair, trimmed, each kept only the first time its
// lower-case form with single spaces is seen.
std::vector<std::string> recording_hotwords(const speech::Terms& terms);

Answer open_recording_job(speech::SpeechService& service, const std::string& owner, speech::TidyContext context);
Answer piece_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                 std::span<const std::int16_t> samples);
// The pause tidy-up answer {"text", "heard", "tidied"}; `request` cancelled
// while it waits answers 409 "cancelled".
Answer pause_tidy_route_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                            speech::CancelHandle request);
Answer finish_recording_job(speech::SpeechService& service, const std::string& id, const std::string& owner,
                            bool tidy);
Answer cancel_recording_job(speech::SpeechService& service, const std::string& id, const std::string& owner);
Answer transcribe_job(speech::SpeechService& service, std::span<const std::int16_t> samples,
                      const speech::TidyContext& context, bool tidy);

// The Transcript {text, fixed, tidied, said, seconds}.
Json transcript_json(const speech::TidyOutcome& outcome);

}  // namespace ax
