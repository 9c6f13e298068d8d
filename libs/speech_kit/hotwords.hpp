// Hotwords: the text that biases a recogniser towards given words. Each
// usable word becomes one line of the recogniser's subword tokens separated
// by spaces; the lines are joined by "/" (at most 200 lines of 1 to 24
// tokens, no two equal). Words that clean to nothing, are too short, cannot
// be encoded or need more than 24 tokens are left out silently.
//
// Thread safety: pure functions of their input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ax::speech {

// Subword piece -> token id, from the model's tokens list.
using TokenTable = std::unordered_map<std::string, std::uint32_t>;
// Subword piece -> log-probability, from the embedded subword vocabulary;
// may be empty.
using ScoreTable = std::unordered_map<std::string, float>;

// The piece text of every word run begins with this mark (U+2581).
inline constexpr std::string_view kWordStart = "\u2581";
inline constexpr std::size_t kMaxHotwordLines = 200;
inline constexpr std::size_t kMaxHotwordTokens = 24;

std::string build_hotwords(std::span<const std::string> words, const TokenTable& tokens, const ScoreTable& scores);

// The score table of a subword list ("piece<TAB>score" per line, the score
// a natural-log probability; the streaming model's subword vocabulary):
// the lines whose piece the model's token table holds. Lines without a tab
// or with a score that does not read are skipped; a piece listed twice
// keeps its first score.
ScoreTable build_subword_scores(std::string_view list, const TokenTable& tokens);

// The parts of a cleaned word between runs of white space, each without
// leading and trailing hyphens and apostrophes; empty parts and parts of a
// single character other than a CJK ideograph are dropped.
std::vector<std::string> hotword_words(std::string_view text);

// Pieces covering the word-start mark followed by `run` (characters without
// spaces or ideographs): the best-scoring segmentation when `scores` is not
// empty, else merges of adjacent pieces by smallest token id. Nothing when
// the run cannot be covered.
std::optional<std::vector<std::string>> encode_subwords(std::string_view run, const TokenTable& tokens,
                                                        const ScoreTable& scores);

}  // namespace ax::speech
