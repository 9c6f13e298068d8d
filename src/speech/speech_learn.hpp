// Learning from a person's correction of a dictated text, as the speech
// route POST /api/speech/learn does it: the fast model weighs the edits
// (speech_kit/learn) and the pairs it accepts are kept: signed out, merged
// into the person's vocabulary file `speech-vocabulary.json` in the data
// folder; signed in, the first 10 sent to the team service (merged into the
// file instead when the site answers 401).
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
#include "common/blocking.hpp"
#include "speech/team_vocabulary.hpp"
#include "speech_kit/fast_model.hpp"
#include "speech_kit/learn.hpp"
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

// The most learnt pairs one learning sends to the team service.
inline constexpr std::size_t kSitePairsPerLearning = 10;

// The pairs the fast model finds in the edits from `before` to `after`
// (none when either is only white space) and the candidates it weighed.
speech::Learnt learn_from_correction(speech::FastModelRunner& runner, std::string_view before,
                                     std::string_view after);

// Where learnt pairs went: "site" (the team service took the first 10),
// "local" (merged into the file) or "dropped". Without a token, or when the
// site answers 401, they are merged into the file; another failure of the
// site drops them.
Task<std::string> keep_learnt_pairs(TeamServiceAccess access, std::string space, std::filesystem::path vocabulary,
                                    std::vector<speech::HeardMeant> pairs);

// The learning answer {"pairs": count, "candidates", "stored"}; `stored` is
// null when there were no pairs.
Json learning_answer(const speech::Learnt& learnt, std::optional<std::string> stored);

}  // namespace ax
