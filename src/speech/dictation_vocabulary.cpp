/*
 * Turns the team service's prompt answer or the local vocabulary file into the terms for one
 * dictation. load_dictation_vocabulary tries a fresh cache entry, then the service, whose answer
 * is parsed, shaped and stored, and then an older entry. The cache keeps unshaped words, so terms
 * are worked out again on each hit.
 */
#include "speech/dictation_vocabulary.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/encoding.hpp"

namespace ax {

namespace {

// The pointer refers into `object` and is valid only while that value lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

speech::Terms terms_of(const PromptWords& words) {
  return speech::vocabulary_terms(words.team, words.mine, words.pairs);
}

}  // namespace

std::vector<std::string> word_list_from_json(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else if (const Json* word = member(item, "word"); word != nullptr && word->is_string()) {
      out.push_back(word->get<std::string>());
    }
  }
  return out;
}

std::vector<speech::Pair> prompt_pairs_from_json(const Json* value) {
  std::vector<speech::Pair> out;
  if (value == nullptr || !value->is_array()) return out;
  const std::size_t n = value->size();
  for (std::size_t i = 0; i < n; ++i) {
    const Json& item = (*value)[i];
    const Json* heard = member(item, "heard");
    const Json* meant = member(item, "meant");
    if (heard == nullptr || !heard->is_string() || meant == nullptr || !meant->is_string()) continue;
    speech::Pair pair;
    pair.id = "p" + std::to_string(i);
    pair.heard = heard->get<std::string>();
    pair.meant = meant->get<std::string>();
    // Earlier pairs get higher counts. Of three elements with the second malformed, "p0" has count
    // 3 and "p2" count 1, since skipped elements keep their place.
    pair.count = static_cast<std::uint32_t>(std::min<std::size_t>(n - i, UINT32_MAX));
    pair.last_at = 0;
    out.push_back(std::move(pair));
  }
  return out;
}

PromptWords prompt_words_from_json(const Json& answer) {
  PromptWords out;
  out.team = word_list_from_json(member(answer, "teamWords"));
  out.mine = word_list_from_json(member(answer, "myWords"));
  out.pairs = prompt_pairs_from_json(member(answer, "pairs"));
  return out;
}

std::string dictation_cache_key(std::string_view token, std::string_view space) {
  Bytes digest = sha256_bytes(token);
  std::string key = hex_encode(std::span<const std::uint8_t>(digest.data(), std::min<std::size_t>(8, digest.size())));
  // Hex digits contain no NUL, so the first one marks where the space begins; forget_space relies
  // on this layout.
  key += '\0';
  key += space;
  return key;
}

// Capacity is at least 1, as store would otherwise evict the entry it has just added.
DictationCache::DictationCache(std::chrono::milliseconds fresh_for, std::size_t capacity, Clock clock)
    : fresh_for_(fresh_for), capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point DictationCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<PromptWords> DictationCache::find(const std::string& key, bool fresh_only) {
  const auto at = now();
  std::lock_guard hold(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry aged exactly fresh_for_ is no longer fresh. It is left in place for any() and its use
  // is not renewed.
  if (fresh_only && at - it->second.fetched >= fresh_for_) return std::nullopt;
  it->second.used = ++uses_;
  return it->second.words;
}

std::optional<PromptWords> DictationCache::fresh(const std::string& key) { return find(key, true); }
std::optional<PromptWords> DictationCache::any(const std::string& key) { return find(key, false); }

void DictationCache::store(const std::string& key, PromptWords words) {
  const auto at = now();
  std::lock_guard hold(lock_);
  Entry& entry = entries_[key];
  entry.words = std::move(words);
  entry.fetched = at;
  entry.used = ++uses_;
  while (entries_.size() > capacity_) {
    // Each use takes a new number under the lock, so the lowest belongs to the least recently used
    // entry and the one just stored survives.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
}

void DictationCache::forget_space(std::string_view space) {
  // The leading NUL makes the whole space name match; without it, forgetting "b" would also drop
  // the entries of "ab".
  std::string suffix(1, '\0');
  suffix += space;
  std::lock_guard hold(lock_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.ends_with(suffix); });
}

std::size_t DictationCache::size() const {
  std::lock_guard hold(lock_);
  return entries_.size();
}

// `cache` is held by reference across the waits, so it must outlive the task.
Task<speech::Terms> load_dictation_vocabulary(TeamServiceAccess access, std::string space,
                                              std::filesystem::path vocabulary_file, DictationCache& cache) {
  // Reads the file only when called, through run_blocking, and owns a copy of the path for that.
  auto local = [vocabulary_file] {
    speech::LocalFile file = speech::load_vocabulary(vocabulary_file);
    return speech::vocabulary_terms({}, file.words, file.pairs);
  };
  if (!access.token) co_return co_await run_blocking(std::move(local));
  const std::string key = dictation_cache_key(*access.token, space);
  if (auto cached = cache.fresh(key)) co_return terms_of(*cached);

  TeamCallResult answer = co_await call_team_service(access, "GET", dictation_path(space) + "/prompt", std::nullopt,
                                                     kDictationPromptLimit);
  if (answer.kind == TeamCallResult::Kind::Ok && answer.readable) {
    PromptWords words = prompt_words_from_json(answer.body);
    // Terms are made before the words are moved into the cache.
    speech::Terms terms = terms_of(words);
    cache.store(key, std::move(words));
    co_return terms;
  }
  if (answer.kind == TeamCallResult::Kind::SignedOut) co_return co_await run_blocking(std::move(local));
  // Reached when the call failed or its answer was not readable; stale words are preferred to
  // none.
  if (auto stale = cache.any(key)) co_return terms_of(*stale);
  co_return speech::Terms{};
}

}  // namespace ax
