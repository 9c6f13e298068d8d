// The vocabulary one dictation uses: the space's team words, the person's
// own words and the most useful learnt pairs, shaped into the tidy-up's and
// the recogniser's `Terms`.
//
// Signed in, the words come from the team service's
// /api/dictation/<space>/prompt (4 s) and are kept in the `DictationCache`:
// a fresh entry (fetched less than 300 s ago) answers without asking; a
// failed or slow answer falls back to the entry however old, else to no
// words at all. Signed out, or when the site answers 401, they come from
// `speech-vocabulary.json`.
//
// The cache's key is the first 8 bytes of the token's SHA-256 in hex, a NUL
// and the space, so sign-ins and spaces stay apart and the token is never
// kept. It holds at most 64 entries; a new one drops the least recently
// used.
//
// Thread safety: `DictationCache` is safe from any thread; its lock is held
// only to look up, store or remove, never while the site is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "speech/team_vocabulary.hpp"
#include "speech_kit/vocab.hpp"

namespace ax {

// The vocabulary before it is shaped for a dictation.
struct PromptWords {
  std::vector<std::string> team;
  std::vector<std::string> mine;
  std::vector<speech::Pair> pairs;
  friend bool operator==(const PromptWords&, const PromptWords&) = default;
};

// An array's strings and the string `word` of its objects, in order; any
// other value is the empty list.
std::vector<std::string> word_list_from_json(const Json* value);
// Of an array of n: element i with string `heard` and `meant` gives the
// pair "p<i>" with count n - i and lastAt 0; others are skipped.
std::vector<speech::Pair> prompt_pairs_from_json(const Json* value);
// teamWords, myWords and pairs of the prompt answer; all empty for a value
// that is not an object.
PromptWords prompt_words_from_json(const Json& answer);

std::string dictation_cache_key(std::string_view token, std::string_view space);

class DictationCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::chrono::milliseconds kFreshFor{300'000};

  explicit DictationCache(std::chrono::milliseconds fresh_for = kFreshFor, std::size_t capacity = kCapacity,
                          Clock clock = {});

  // The entry while it is fresh.
  std::optional<PromptWords> fresh(const std::string& key);
  // The entry however old.
  std::optional<PromptWords> any(const std::string& key);
  // Stores (or replaces) the entry, fetched now.
  void store(const std::string& key, PromptWords words);
  // Removes every entry of the space, whatever sign-in it belongs to.
  void forget_space(std::string_view space);
  std::size_t size() const;

 private:
  struct Entry {
    PromptWords words;
    std::chrono::steady_clock::time_point fetched;
    std::uint64_t used = 0;
  };
  std::chrono::steady_clock::time_point now() const;
  std::optional<PromptWords> find(const std::string& key, bool fresh_only);

  std::chrono::milliseconds fresh_for_;
  std::size_t capacity_;
  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::uint64_t uses_ = 0;
};

// The dictation's terms for the space: the vocabulary file's without a
// token, else the cached or fetched words as described above.
Task<speech::Terms> load_dictation_vocabulary(TeamServiceAccess access, std::string space,
                                              std::filesystem::path vocabulary_file, DictationCache& cache);

}  // namespace ax
