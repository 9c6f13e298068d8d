// The person's vocabulary file: their own words and phrases, and the learnt
// pairs (the recogniser wrote `heard` where the person meant `meant`).
//
// The file is UTF-8 JSON, two-space indented, keys in the order words,
// pairs (each pair id, heard, meant, count, lastAt), no line break at the
// end, mode 0600. Reading is lenient about layout (key order, white space,
// unknown keys, a missing list) and strict about content: one pair without
// all five keys of the right types makes the whole file unreadable, which
// loads as an empty vocabulary. Such a file is moved aside to
// "<name>.invalid-<unix ms>" before a save would replace it, so the
// person's words are never overwritten unseen.
//
// Thread safety: every operation on a path holds that path's lock
// (path_lock.hpp), and `change_vocabulary` holds it across its load, change
// and save, so two changes of one file never lose each other's work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace ax::speech {

struct Pair {
  std::string id;  // 12 lower-case hex digits
  std::string heard;
  std::string meant;
  std::uint32_t count = 1;    // confirmations
  std::uint64_t last_at = 0;  // Unix ms of the last confirmation ("lastAt")
  friend bool operator==(const Pair&, const Pair&) = default;
};
// Every member is needed (common/json_record.hpp).
constexpr auto json_members(std::type_identity<Pair>) {
  return std::tuple{json_field("id", &Pair::id).required(), json_field("heard", &Pair::heard).required(),
                    json_field("meant", &Pair::meant).required(), json_field("count", &Pair::count).required(),
                    json_field("lastAt", &Pair::last_at).required()};
}

struct LocalFile {
  std::vector<std::string> words;  // in the order the person gave them
  std::vector<Pair> pairs;         // newest confirmation first
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};
// Both lists may be absent (empty); both are always written.
constexpr auto json_members(std::type_identity<LocalFile>) {
  return std::tuple{json_field("words", &LocalFile::words), json_field("pairs", &LocalFile::pairs)};
}

struct HeardMeant {
  std::string heard;
  std::string meant;
  friend bool operator==(const HeardMeant&, const HeardMeant&) = default;
};

// What the tidy-up of a dictation receives.
struct Terms {
  std::vector<std::string> team;
  std::vector<std::string> mine;
  std::vector<HeardMeant> pairs;  // at most kTermPairs
};

inline constexpr std::size_t kMaxWords = 200;
inline constexpr std::size_t kMaxPairs = 200;
inline constexpr std::size_t kMaxWordUnits = 60;  // UTF-16 code units
inline constexpr std::size_t kTermPairs = 50;

// Never fails: a missing, unreadable or invalid file is an empty vocabulary.
LocalFile load_vocabulary(const std::filesystem::path& path);
// The content of a vocabulary text, or nothing when it breaks the rules.
std::optional<LocalFile> parse_vocabulary(std::string_view text);
// The file's bytes as written.
std::string vocabulary_text(const LocalFile& file);

// Replaces the file atomically (missing folders created). An existing file
// that does not read as a vocabulary is moved aside first. The first I/O
// failure is returned and the target is left as it was.
Status save_vocabulary(const std::filesystem::path& path, const LocalFile& file);

// One read-change-write cycle under the file's lock: loads, calls `change`,
// and saves when it answers true. Returns the record as it now stands, or
// the save's failure.
Result<LocalFile> change_vocabulary(const std::filesystem::path& path,
                                    const std::function<bool(LocalFile&)>& change);

// Newest `last_at` first; equal ones keep their order.
void sort_pairs_by_recency(std::vector<Pair>& pairs);

// Team words then own words, each kept only when its lower-case form was not
// seen before; the pairs by count (highest first), then last_at (newest
// first), stably, the first kTermPairs.
Terms vocabulary_terms(std::span<const std::string> team, std::span<const std::string> mine,
                       std::span<const Pair> pairs);

// Two lower-case hex digits per byte.
std::string hex_text(std::span<const std::uint8_t> bytes);
// A new pair's id: hex_text of 6 random bytes.
std::string new_pair_id();

// Why a word list given by the person was refused.
struct WordsError {
  enum class Kind { BadWord, WordTooLong, TooManyWords };
  Kind kind = Kind::BadWord;
  std::string prefix;     // WordTooLong: the word's first 20 characters
  std::size_t limit = 0;  // TooManyWords: kMaxWords

  static WordsError bad_word();
  static WordsError word_too_long(std::string_view word);
  static WordsError too_many_words();
  std::string_view code() const;  // "bad_word", "word_too_long", "too_many_words"
  std::string text() const;       // the sentence for the person
};

}  // namespace ax::speech
