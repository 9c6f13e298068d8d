// Keeps secret values out of what tools hand back to sessions: every plain,
// JSON-escaped, percent-encoded, hex and base64 form of every value (and the
// value with any of its characters percent-encoded) becomes "[secret NAME]".
// Built once per tool call from the (name, value) pairs it received.
// Thread safety: a built masker is read-only and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

namespace ax {

// The masker's one-pass search over every form (defined in the .cpp).
struct MaskerSearch;

struct SecretMasker {
  struct Literal {
    std::string text;
    std::string name;
  };
  struct Pattern {
    std::shared_ptr<const RE2> re;
    std::string name;
  };
  std::vector<Literal> literals;  // longest first
  std::vector<Pattern> patterns;
  std::vector<std::string> names;  // the secrets' names, in the order given
  // Every literal and pattern searched together: at each position of a text
  // the longest form that starts there. Long literals are found through a
  // table of their 4-byte pieces sampled every few bytes and compared where
  // a piece matches; short literals go through one small expression; the
  // patterns (forms with percent escapes or '+' for a space) through
  // expressions kept within their memory budget, run only near a '%' or '+'.
  // Null when an expression would not compile (then each form is searched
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
