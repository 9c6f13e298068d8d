// Learning from a person's edits of a dictated message: the text as written
// (by the recogniser and the tidy-up) is compared with the text as sent,
// small replacements are picked out, the fast model is asked which of them
// fix a misheard word, and its answer is checked strictly. Nothing is kept
// here: the caller shows the pairs and merges them into the vocabulary.
//
// Both texts and the model's answer are untrusted: the texts go to the
// model only as JSON data, and an answer's pair is taken only when its
// heard text occurs in the written text and its meant text in the sent one.
//
// Thread safety: no shared state; `learn_vocabulary_from_edits` blocks while
// the fast model answers (call it on a blocking thread).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech_kit/cancel.hpp"
#include "speech_kit/fast_model.hpp"
#include "speech_kit/vocab.hpp"

namespace ax::speech {

// One token of a text: its lower-case form and its byte range in the text.
struct LearnToken {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool ideograph = false;
};

// A candidate put to the fast model.
struct LearnEdit {
  std::string written;  // the written phrase
  std::string sent;     // what the person sent instead
  std::string around;   // the sent text around it
  friend bool operator==(const LearnEdit&, const LearnEdit&) = default;
};

struct Learnt {
  std::vector<HeardMeant> pairs;    // in the order of the answer
  std::optional<std::string> note;  // why nothing was asked, or why asking failed
  std::size_t asked = 0;            // edits put to the model
};

extern const std::string_view kLearnPrompt;

inline constexpr std::size_t kMaxLearnScalars = 4000;
inline constexpr std::size_t kMaxLearnEdits = 10;

// Each CJK ideograph is a token; a word runs over letters and digits and the
// joiners ' - _ ’ (never starting with one); everything else is no token.
std::vector<LearnToken> tokenize_for_learning(std::string_view text);

// The edits between the two texts, or the note that says why there are
// none: "longer than 4000 characters", "empty", "no change", "rewritten"
// or "no replacement".
struct LearnEdits {
  std::vector<LearnEdit> edits;
  std::optional<std::string> note;
};
LearnEdits find_learning_edits(std::string_view written, std::string_view sent);

// The user message: the edits as a compact JSON array of {n, written, sent,
// around}.
std::string learning_question(const std::vector<LearnEdit>& edits);

// The accepted pairs of an answer to `asked` edits.
std::vector<HeardMeant> read_learning_answer(std::string_view answer, std::string_view written,
                                             std::string_view sent, std::size_t asked);

// Asks the model at most once.
Learnt learn_vocabulary_from_edits(FastModelRunner& runner, std::string_view written, std::string_view sent,
                                   CancelToken& cancel);

}  // namespace ax::speech
