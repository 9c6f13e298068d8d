// The person's dictation vocabulary as the speech routes show and change it:
// on this computer, the view of `speech-vocabulary.json` and the changes
// that work without the team service (forgetting pairs, replacing my
// words), every one through `speech::change_vocabulary` under the file's one
// lock; signed in, the same routes on the team service
// (speech/team_vocabulary), back on the file when the site answers 401.
// After every change the space's cached dictation words are dropped.
//
// Thread safety: free functions; the file's lock serialises changes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "common/blocking.hpp"
#include "speech/dictation_vocabulary.hpp"
#include "speech/team_vocabulary.hpp"
#include "speech_kit/vocab.hpp"

namespace ax {

// The words a person gave, cleaned: white space collapsed, empty ones and
// repeats (by lower-case form) left out; a control character or comma, a
// word over 60 UTF-16 units or more than 200 words refuse the list.
// Elements that are not strings are skipped; a `words` that is not an
// array is the empty list.
std::expected<std::vector<std::string>, speech::WordsError> clean_word_list(const Json& words);

// 200 {"team": null, "mine", "pairs" (newest first), "canEdit": false,
// "where": "local"}.
Answer local_vocabulary_view(const std::filesystem::path& file);

// "forget" (the body's "pair", else every pair) and "my-words" (the body's
// "words"); any other change is 403 "signed_out". Answers the fresh view.
Answer change_local_vocabulary(const std::filesystem::path& file, std::string_view change, const Json& body);

// GET /api/speech/vocabulary: the local view without a token or when the
// site answers 401, else the site's view or its failure's answer.
Task<Answer> vocabulary_view(std::string space, TeamServiceAccess access, std::filesystem::path file);

// A change ("my-words", "team-words", "forget", "promote") on the team
// service, or on the file without a token or when the site answers 401;
// answers the fresh view, a refusal of the request (nothing sent), the
// site's 409 as "version_conflict" with its team words, or the site's
// failure. Every change that was tried drops the space's cached words.
Task<Answer> change_vocabulary(std::string change, std::string space, TeamServiceAccess access,
                               std::filesystem::path file, Json body, DictationCache& cache);

}  // namespace ax
