// `ax-host speech-selftest <models-dir> <clip.wav> [threads]`: loads the
// speech engine from a models folder, writes one clip down and prints
//   load 1.23s, 4.5s of audio in 0.67s, 2 parts: <text>
// It needs no running host, data folder or network and writes nothing.
// Exit status: 0 after the line, 1 after an error line on standard error
// (the engine's text, "<clip>: <reason>", "no data chunk"), 2 for bad usage.
//
// The clip's samples are the bytes from 8 past the first "data" anywhere in
// the file to its end, as 16-bit little-endian values (an odd last byte
// dropped); its header is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

struct SelftestOutput {
  int status = 0;
  std::string out, err;
};

SelftestOutput run_speech_selftest(const std::vector<std::string>& args);

// The thread count argument: a signed 32-bit decimal with an optional sign;
// nothing when it is not one.
std::optional<int> selftest_threads(std::string_view text);

// The samples after the first "data" tag, or nothing when there is none
// with its 4-byte size after it.
std::optional<std::vector<std::int16_t>> clip_samples(std::string_view bytes);

}  // namespace ax
