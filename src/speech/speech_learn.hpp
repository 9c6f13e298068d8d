// Learning from a person's correction of a dictated text, as the speech
// route POST /api/speech/learn does it: the fast model weighs the edits
// (speech_kit/learn) and the pairs it accepts are merged into the person's
// vocabulary file `speech-vocabulary.json` in the data folder.
//
// Thread safety: free functions; the merge holds the vocabulary file's lock
// across its read, change and write. `learn_from_correction` blocks while
// the fast model answers (call it on the blocking pool).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "speech_kit/fast_model.hpp"
#include "speech_kit/vocab.hpp"

namespace ax {

inline constexpr std::string_view kVocabularyFileName = "speech-vocabulary.json";

// Merges learnt (heard, meant) pairs in order, comparing lower-case forms: a
// pair that reverses a stored one removes it; one whose heard text is stored
// replaces that pair's meant text (count 1) or confirms it (count + 1);
// others are added. Every touched pair gets the same `lastAt`; the newest
// 200 are kept. "local" when the file was written (or nothing was given),
// "dropped" when it could not be.
std::string merge_learnt_pairs(const std::filesystem::path& vocabulary, std::span<const speech::HeardMeant> learnt);

// A body member as text: strings as they are, numbers and booleans as
// written, anything else empty.
std::string json_field_to_text(const Json* value);

// The learning answer {"pairs", "candidates", "stored"} for the texts before
// and after the person's edits, or 400 "bad_request" when either is empty.
// Pairs are kept in the vocabulary file.
Answer learn_from_correction(speech::FastModelRunner& runner, std::string_view before, std::string_view after,
                             const std::filesystem::path& vocabulary);

}  // namespace ax
