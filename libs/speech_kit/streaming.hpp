// The streaming recording: live text from the streaming recogniser while
// the person speaks, the detector cutting the audio into segments, and a
// writer thread ("speech-writer", one per recording) that has the offline
// recognisers write each segment again; the written text then replaces the
// live text of that segment.
//
// Each piece is answered without waiting for offline writing: the writer
// thread takes the decode lock with the bounded wait and retries every
// 50 ms while the engine is busy. `finish` waits for the jobs the writer
// holds and writes the rest itself; a recording whose writer thread could
// not start is written entirely at finish. Destroying an unfinished
// recording cancels its writer, which drops the job it holds.
//
// Thread safety: one caller at a time; the writer thread meets it only at
// the results lock, the job channel and the two atomic flags.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "speech_kit/engine.hpp"

namespace ax::speech {

// Opens a streaming recording on the engine's streaming part; fails with
// "Silero VAD" when its detector cannot be made.
std::expected<std::unique_ptr<Recording>, std::string> start_streaming_recording(RecognitionEngineHandle engine,
                                                                                 StreamingPart& streaming,
                                                                                 std::span<const std::string> hotwords);

// For tests: a recording whose writer thread is not started, as when the
// system refuses a new thread.
std::expected<std::unique_ptr<Recording>, std::string> start_streaming_recording_without_writer(
    RecognitionEngineHandle engine, StreamingPart& streaming, std::span<const std::string> hotwords);

// The longest common prefix of two texts, in bytes, compared character by
// character (never cutting a character).
std::size_t common_prefix_bytes(std::string_view a, std::string_view b);

}  // namespace ax::speech
