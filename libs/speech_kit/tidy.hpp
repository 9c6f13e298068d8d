// The tidy-up of a dictation by the fast model: the rewrite prompt (write the
// message the person meant to type) or the correction prompt (correct only
// recognition mistakes), the person's and the team's terms and learnt
// corrections put into the prompt, and a judgement of the answer. An answer
// in another script or of implausible length is refused and the recognised
// text kept. When a dictation came in parts that two recognisers wrote down,
// the model gets both versions of every part, with "<" and ">" inside them
// written as "‹" and "›" so that no part can close a tag.
//
// The tidy-up never fails as a whole: every failure keeps the recognised
// text and says why in the verdict.
//
// Thread safety: no shared state; `tidy_dictation` and `tidy_recording` block
// while the fast model answers (call them on blocking threads).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech_kit/cancel.hpp"
#include "speech_kit/fast_model.hpp"
#include "speech_kit/vocab.hpp"

namespace ax::speech {

// What a tidy-up needs besides the text.
struct TidyContext {
  Terms terms;
  FastModelHandle runner;
};
TidyContext copy_tidy_context(const TidyContext& context);

// One part of a recording between pauses, as each recogniser wrote it.
struct DictationPart {
  std::string offline;
  std::string streaming;
};

// Why a tidy-up kept the recognised text; None when the answer was taken.
struct TidyVerdict {
  enum class Kind { None, Cancelled, Rejected, TooLongToSend, Failed };
  Kind kind = Kind::None;
  // Rejected: "wrong language" or "implausible length"; Failed: the run
  // error's text.
  std::string text;
  friend bool operator==(const TidyVerdict&, const TidyVerdict&) = default;
};

// One pass of the fast model over a dictation.
struct TidyResult {
  std::string text;  // the accepted answer, or the dictation unchanged
  TidyVerdict verdict;
  bool changed = false;  // exactly when the answer was accepted
};

// The tidy-up of a finished recording.
struct TidyOutcome {
  std::string text;
  std::optional<std::string> raw;  // the recognised text, when a rewrite changed it
  double seconds = 0;              // passed through: the recording's length
  bool changed = false;
  bool rewritten = false;  // exactly when `raw` is kept
};

extern const std::string_view kRewritePrompt;
extern const std::string_view kCorrectionPrompt;
extern const std::string_view kPartsExplanation;

inline constexpr std::size_t kMaxTidyScalars = 4000;

// The team's words, the person's own words and the learnt pairs as prompt
// lines, each only when its list is not empty.
std::vector<std::string> term_lines(const TidyContext& context);
// The term lines put just before the prompt's last line.
std::string prompt_with_terms(std::string_view system_prompt, const TidyContext& context);

// Letters and digits in lower case, everything else dropped.
std::string comparable_text(std::string_view text);

// The answer without a code fence, "<dictation>" tags or one pair of
// quotation marks around it, trimmed.
std::string clean_tidy_answer(std::string_view answer);
// Nothing when the cleaned answer is acceptable for the dictation, else the
// reason: "wrong language" or "implausible length".
std::optional<std::string> judge_tidy_answer(std::string_view answer, std::string_view dictation, bool rewrite);

// The plain or the parts form of the question: the system prompt and the
// user message the runner gets.
struct TidyQuestion {
  std::string system_prompt;
  std::string user_message;
};
TidyQuestion tidy_question(std::string_view system_prompt, std::string_view dictation,
                           std::span<const DictationPart> parts, const TidyContext& context);

TidyResult tidy_dictation(std::string_view system_prompt, std::string_view dictation,
                          std::span<const DictationPart> parts, const TidyContext& context, bool rewrite,
                          CancelToken& cancel);

// What the host's pause tidy-up thread runs: the rewrite prompt over the
// text and parts so far.
TidyResult pause_tidy_job(std::string_view text, std::span<const DictationPart> parts, const TidyContext& context,
                          CancelToken& cancel);

// The tidy-up at the end of a recording (or of a whole recording at once,
// without parts). An accepted pause result for the same text is reused; a
// refused rewrite falls back to the correction prompt.
TidyOutcome tidy_recording(const TidyContext& context, std::string_view text, std::span<const DictationPart> parts,
                           double seconds, bool rewrite, std::optional<TidyResult> pause_result);

}  // namespace ax::speech
