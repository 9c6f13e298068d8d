// Keeps secret values out of what tools hand back to sessions: every plain,
// JSON-escaped, percent-encoded, hex and base64 form of every value (and the
// value with any of its characters percent-encoded) becomes "[secret NAME]".
// Built from the (name, value) pairs a tool call received, or kept for the
// whole vault (secrets/vault_masker.hpp).
// Thread safety: a built masker is read-only and may be shared (a
// pattern's expression is compiled once, by whichever thread first needs
// it).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

namespace ax {

// The masker's one-pass search over every form, and a pattern's expression
// compiled on first use (defined in the .cpp).
struct MaskerSearch;
struct MaskerPatternExpression;

struct SecretMasker {
  struct Literal {
    std::string text;
    std::string name;
  };
  // A value (with a character other than a letter or digit, at most 512
  // bytes) written with any of its characters percent-encoded, either case
  // of hex, and '+' for a space. The one-pass search reads the values
  // themselves; the expression serves the form-by-form search.
  struct Pattern {
    std::string value;
    std::string name;
    std::shared_ptr<MaskerPatternExpression> compiled;
    // The expression of the pattern (null when it does not compile).
    const RE2* expression() const;
  };
  std::vector<Literal> literals;  // longest first
  std::vector<Pattern> patterns;
  std::vector<std::string> names;  // the secrets' names, in the order given
  // Every literal and pattern searched together: at each position of a text
  // the longest form that starts there. Long literals are found through a
  // table of their 4-byte pieces sampled every few bytes and compared where
  // a piece matches; short literals go through one small expression; the
  // patterns (forms with percent escapes or '+' for a space) through a tree
  // of the values' bytes, walked only near a '%' or '+'. Null when the short
  // literals' expression would not compile (then each form is searched
  // alone).
  std::shared_ptr<const MaskerSearch> combined;
};

inline constexpr std::size_t kMaskedTextLimit = 102400;

SecretMasker build_secret_masker(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string mask_secret_values(const SecretMasker& masker, std::string_view text);
// Masks, then keeps at most kMaskedTextLimit bytes without leaving half a
// marker or the beginning of a value at the cut; `second` tells whether
// anything was cut off.
std::pair<std::string, bool> mask_and_cap(const SecretMasker& masker, std::string_view text);
std::string cover_cut_secret_tail(const SecretMasker& masker, std::string_view text);
// mask_and_cap for output whose reading stopped early (`read_cut`): a
// value's beginning left at its very end is masked too.
std::pair<std::string, bool> mask_read_output(const SecretMasker& masker, std::string_view text, bool read_cut);

}  // namespace ax
