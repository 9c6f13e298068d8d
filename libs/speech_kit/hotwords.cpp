/*
 * Turns a list of words into one string of subword tokens, with spaces between the tokens of a
 * word and "/" between words. build_hotwords cleans each word, drops those that are too short, and
 * has word_tokens cut the rest into ideographs and runs of other characters. Each run goes through
 * encode_subwords, which picks the best-scoring split when scores exist and otherwise merges
 * neighbours by token id. A word that cannot be expressed in the token table is left out whole.
 * The functions share no state.
 */
#include "speech_kit/hotwords.hpp"

#include <charconv>
#include <set>
#include <system_error>

#include <unicode/uchar.h>

#include "common/text.hpp"
#include "speech_kit/text.hpp"

namespace ax::speech {

namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Letters that count towards a word's length: ASCII letters and alphabetic
// characters above U+00A9 (ideographs are counted apart).
bool is_letter(char32_t c) { return is_ascii_letter(c) || (c > 0xA9 && is_alphabetic(c)); }

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_scalar(text, pos));
  return out;
}

// Replaces each character other than letters, apostrophes and hyphens with a space, then lets
// hotword_words tidy the parts. "C++ Foo2bar" becomes "Foo bar": the digit splits the word, and
// the lone "C" is dropped.
std::string clean_word(std::string_view word) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < word.size()) {
    char32_t c = next_scalar(word, pos);
    if (is_letter(c) || c == '\'' || c == '-')
      append_utf8(kept, c);
    else
      kept += ' ';
  }
  std::string cleaned;
  for (const std::string& part : hotword_words(kept)) {
    if (!cleaned.empty()) cleaned += ' ';
    cleaned += part;
  }
  return cleaned;
}

// Ideographs are tested first because they are alphabetic too and would otherwise count as
// letters. The two counts are not added up: one ideograph and one letter are not enough.
bool long_enough(std::string_view cleaned) {
  int ideographs = 0, letters = 0;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    char32_t c = next_scalar(cleaned, pos);
    if (is_cjk_ideograph(c))
      ++ideographs;
    else if (is_letter(c))
      ++letters;
  }
  return ideographs >= 2 || letters >= 2;
}

// Appends the pieces of a pending run; false when it cannot be encoded.
bool flush_run(std::string& run, std::vector<std::string>& out, const TokenTable& tokens, const ScoreTable& scores) {
  if (run.empty()) return true;
  auto pieces = encode_subwords(run, tokens, scores);
  // Emptied on failure as well, so the caller's run never keeps old text.
  run.clear();
  if (!pieces) return false;
  out.insert(out.end(), pieces->begin(), pieces->end());
  return true;
}

// An ideograph must be a token by itself, while the characters between ideographs are gathered
// into runs. For "ab", an ideograph and "c", the order is the pieces of "ab", the ideograph, the
// pieces of "c". One part that cannot be encoded rejects the whole word.
std::optional<std::vector<std::string>> word_tokens(std::string_view cleaned, const TokenTable& tokens,
                                                    const ScoreTable& scores) {
  std::vector<std::string> out;
  for (std::string_view part : split_unicode_white_space(cleaned)) {
    std::string run;
    std::size_t pos = 0;
    while (pos < part.size()) {
      std::size_t at = pos;
      char32_t c = next_scalar(part, pos);
      if (!is_cjk_ideograph(c)) {
        run.append(part.substr(at, pos - at));
        continue;
      }
      // The pending run comes before the ideograph in the text, so its pieces must be added first.
      if (!flush_run(run, out, tokens, scores)) return std::nullopt;
      std::string ideograph(part.substr(at, pos - at));
      if (!tokens.contains(ideograph)) return std::nullopt;
      out.push_back(std::move(ideograph));
    }
    if (!flush_run(run, out, tokens, scores)) return std::nullopt;
  }
  return out;
}

// Puts the word-start mark in front as a symbol of its own, so "ab" gives three symbols and even
// an empty run gives one.
std::vector<std::string> symbols_of(std::string_view run) {
  std::vector<std::string> symbols{std::string(kWordStart)};
  std::size_t pos = 0;
  while (pos < run.size()) {
    std::size_t at = pos;
    next_scalar(run, pos);
    symbols.emplace_back(run.substr(at, pos - at));
  }
  return symbols;
}

// Finds the split with the highest sum of scores. best[i] is the best sum for the first i symbols
// and from[i] is where its last piece starts. Take symbols S, a, b with scores Sa -2, b -3 and Sab
// -4: Sab reaches the end with -4, Sa plus b only with -5, so Sab is chosen.
std::optional<std::vector<std::string>> best_segmentation(const std::vector<std::string>& symbols,
                                                          const ScoreTable& scores) {
  const std::size_t n = symbols.size();
  std::vector<std::optional<double>> best(n + 1);
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0.0;
  for (std::size_t start = 0; start < n; ++start) {
    // No split reaches this position. The other positions are final by now, since a piece ending
    // here starts earlier.
    if (!best[start]) continue;
    std::string piece;
    for (std::size_t len = 1; len <= kMaxHotwordTokens && start + len <= n; ++len) {
      piece += symbols[start + len - 1];
      auto it = scores.find(piece);
      if (it == scores.end()) continue;
      double total = *best[start] + static_cast<double>(it->second);
      std::size_t end = start + len;
      // On equal sums the earlier start stays, which means the longer last piece.
      if (!best[end] || total > *best[end]) {
        best[end] = total;
        from[end] = start;
      }
    }
  }
  if (!best[n]) return std::nullopt;
  std::vector<std::string> pieces;
  for (std::size_t end = n; end > 0; end = from[end]) {
    std::string piece;
    for (std::size_t i = from[end]; i < end; ++i) piece += symbols[i];
    pieces.push_back(std::move(piece));
  }
  // The pieces were collected from the end, so they are turned round.
  return std::vector<std::string>(pieces.rbegin(), pieces.rend());
}

// Joins, again and again, the neighbouring pair whose joined text has the lowest token id; the
// leftmost wins a tie. With ab = 7 and Sa = 9, the symbols S, a, b become S, ab. Each pass removes
// one piece, so the loop ends.
std::optional<std::vector<std::string>> merge_by_token_id(std::vector<std::string> pieces, const TokenTable& tokens) {
  while (pieces.size() > 1) {
    std::optional<std::size_t> chosen;
    std::uint32_t chosen_id = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      auto it = tokens.find(pieces[i] + pieces[i + 1]);
      if (it != tokens.end() && (!chosen || it->second < chosen_id)) {
        chosen = i;
        chosen_id = it->second;
      }
    }
    if (!chosen) break;
    pieces[*chosen] += pieces[*chosen + 1];
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(*chosen) + 1);
  }
  // A symbol that was never joined may not be a token itself.
  for (const auto& piece : pieces)
    if (!tokens.contains(piece)) return std::nullopt;
  return pieces;
}

}  // namespace

// Strips hyphens and apostrophes from the ends only: "-rock-n'" gives "rock-n". A part made of
// nothing else is skipped, and so is a single character unless it is an ideograph.
std::vector<std::string> hotword_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : split_unicode_white_space(text)) {
    std::size_t first = part.find_first_not_of("-'");
    if (first == std::string_view::npos) continue;
    std::size_t last = part.find_last_not_of("-'");
    std::string_view word = part.substr(first, last - first + 1);
    std::vector<char32_t> chars = scalars(word);
    if (chars.size() == 1 && !is_cjk_ideograph(chars[0])) continue;
    out.emplace_back(word);
  }
  return out;
}

std::optional<std::vector<std::string>> encode_subwords(std::string_view run, const TokenTable& tokens,
                                                        const ScoreTable& scores) {
  std::vector<std::string> symbols = symbols_of(run);
  // There is no fallback: when scores exist but allow no split, the run counts as not encodable.
  if (!scores.empty()) return best_segmentation(symbols, scores);
  return merge_by_token_id(std::move(symbols), tokens);
}

// Reads lines of piece, tab and number. Lines without a tab, with an empty piece or with an
// unknown token are skipped.
ScoreTable build_subword_scores(std::string_view list, const TokenTable& tokens) {
  ScoreTable out;
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    std::string piece(line.substr(0, tab));
    std::string_view number = line.substr(tab + 1);
    float score = 0;
    auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), score);
    // The number must fill the rest of the line, so "-3.5x" is rejected.
    if (ec != std::errc() || at != number.data() + number.size()) continue;
    // The first line for a piece wins; later duplicates change nothing.
    if (tokens.contains(piece)) out.try_emplace(std::move(piece), score);
  }
  return out;
}

std::string build_hotwords(std::span<const std::string> words, const TokenTable& tokens, const ScoreTable& scores) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const std::string& word : words) {
    // Counts accepted lines, so rejected words and duplicates do not use up the limit.
    if (lines.size() >= kMaxHotwordLines) break;
    std::string cleaned = clean_word(word);
    if (cleaned.empty() || !long_enough(cleaned)) continue;
    auto pieces = word_tokens(cleaned, tokens, scores);
    // A word with too many pieces is dropped, not cut short.
    if (!pieces || pieces->empty() || pieces->size() > kMaxHotwordTokens) continue;
    std::string line;
    for (const auto& piece : *pieces) {
      if (!line.empty()) line += ' ';
      line += piece;
    }
    // Duplicates are found by their tokens, so "Foo" and "Foo!" give one line.
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '/';
    out += line;
  }
  return out;
}

}  // namespace ax::speech
