/*
 * Reads, writes and edits a vocabulary file as JSON, and condenses its content into the terms a
 * dictation tidy-up receives. The public load, save and change functions take the path's lock once
 * and then work through the _unlocked helpers, which rely on the caller holding it. A save looks
 * at what stands at the path first: an unfinished read stops it, an invalid file is renamed out of
 * the way, and only then does the atomic write run. The remaining functions work on values in
 * memory.
 */
#include "speech_kit/vocab.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <stdio.h>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "speech_kit/path_lock.hpp"
#include "speech_kit/record_reader.hpp"

namespace ax::speech {

namespace {

namespace fs = std::filesystem;

// Far above 200 words and 200 pairs; a larger file is not one of ours.
constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

// What stands at `path` now: nothing, a vocabulary, something else, or a
// file whose read did not finish (left as it is, nothing written over it).
enum class OnDisk { Missing, Valid, Invalid, Unread };

struct Loaded {
  OnDisk state = OnDisk::Missing;
  LocalFile file;
  std::optional<Error> unread;  // when Unread: the "not_read" refusal
};

// The checks run from most to least specific: a missing file, then a read that did not finish,
// then every other read error, then text that does not parse. All states but Valid carry an empty
// LocalFile.
Loaded load_unlocked(const fs::path& path) {
  auto text = read_file_limited(path, kMaxFileBytes);
  if (!text && text.error().code == "not_found") return {OnDisk::Missing, {}};
  // An oversized file counts as Invalid, not Unread: trying again would not help, so a save may
  // move it aside.
  if (!text && read_did_not_finish(path, text.error()) && text.error().code != "too_large")
    return {OnDisk::Unread, {}, state_file_not_read(path, text.error())};
  if (!text) return {OnDisk::Invalid, {}};
  std::optional<LocalFile> file = parse_vocabulary(*text);
  if (!file) return {OnDisk::Invalid, {}};
  return {OnDisk::Valid, std::move(*file)};
}

Status move_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".invalid-{}", now_ms());
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return fail("write_failed", fmt::format("Could not move the unreadable {} aside: {}", path.string(),
                                            std::strerror(errno)));
  log_line(fmt::format("speech: the vocabulary file {} could not be read and was kept as {}", path.string(),
                       aside.string()));
  return {};
}

// Reads the path again even when change_vocabulary has just loaded it, so the choice between
// refusing, moving aside and writing rests on the file as it is at the write.
Status save_unlocked(const fs::path& path, const LocalFile& file) {
  Loaded there = load_unlocked(path);
  if (there.state == OnDisk::Unread) return std::unexpected(*there.unread);
  if (there.state == OnDisk::Invalid) {
    // If the rename fails, the save ends here with the invalid file still in place, since the
    // write below would replace it.
    if (auto moved = move_aside(path); !moved) return moved;
  }
  return write_file_atomically(path, vocabulary_text(file));
}

// Counts whole characters instead of bytes, so the cut never falls inside a multi-byte UTF-8
// sequence. A text shorter than count comes back whole.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

std::optional<LocalFile> parse_vocabulary(std::string_view text) {
  auto root = records::parse_object_text(text);
  if (!root) return std::nullopt;
  auto file = read_json_record<LocalFile>(*root);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::string vocabulary_text(const LocalFile& file) { return dump_pretty(write_json_record(file)); }

LocalFile load_vocabulary(const fs::path& path) {
  auto hold = lock_path(path);
  // The state is dropped, so callers cannot tell a missing file from an unreadable one here.
  return load_unlocked(path).file;
}

Status save_vocabulary(const fs::path& path, const LocalFile& file) {
  auto hold = lock_path(path);
  return save_unlocked(path, file);
}

Result<LocalFile> change_vocabulary(const fs::path& path, const std::function<bool(LocalFile&)>& change) {
  auto hold = lock_path(path);
  Loaded loaded = load_unlocked(path);
  // Refused before change is called; otherwise the callback would edit an empty list that stands
  // in for words still on disk.
  if (loaded.state == OnDisk::Unread) return std::unexpected(*loaded.unread);
  LocalFile file = std::move(loaded.file);
  // A false answer skips the save, so an invalid file is not moved aside either.
  if (!change(file)) return file;
  if (auto saved = save_unlocked(path, file); !saved) return std::unexpected(saved.error());
  return file;
}

void sort_pairs_by_recency(std::vector<Pair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.last_at > b.last_at; });
}

Terms vocabulary_terms(std::span<const std::string> team, std::span<const std::string> mine,
                       std::span<const Pair> pairs) {
  Terms terms;
  // One set serves both lists, so a team word wins over the person's own. With team "Kafka" and
  // mine "kafka", "Redis", only "Redis" ends up in mine.
  std::set<std::string> seen;
  for (const auto& word : team)
    if (seen.insert(to_lower_unicode(word)).second) terms.team.push_back(word);
  for (const auto& word : mine)
    if (seen.insert(to_lower_unicode(word)).second) terms.mine.push_back(word);
  // Sorting pointers leaves the caller's read-only span in its order and copies only the texts of
  // the pairs that are kept.
  std::vector<const Pair*> order;
  order.reserve(pairs.size());
  for (const Pair& p : pairs) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const Pair* a, const Pair* b) {
    // Pairs with (count, last_at) of (3, 10), (5, 1) and (3, 20) come out as (5, 1), (3, 20), (3,
    // 10).
    if (a->count != b->count) return a->count > b->count;
    return a->last_at > b->last_at;
  });
  for (std::size_t i = 0; i < order.size() && i < kTermPairs; ++i)
    terms.pairs.push_back(HeardMeant{order[i]->heard, order[i]->meant});
  return terms;
}

std::string hex_text(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

std::string new_pair_id() { return hex_text(make_random_bytes(6)); }

WordsError WordsError::bad_word() { return WordsError{Kind::BadWord, {}, 0}; }

WordsError WordsError::word_too_long(std::string_view word) {
  return WordsError{Kind::WordTooLong, first_scalars(word, 20), 0};
}

WordsError WordsError::too_many_words() { return WordsError{Kind::TooManyWords, {}, kMaxWords}; }

std::string_view WordsError::code() const {
  switch (kind) {
    case Kind::BadWord:
      return "bad_word";
    case Kind::WordTooLong:
      return "word_too_long";
    // Leaves the switch for the return below it, which gives the function a result on every path.
    case Kind::TooManyWords:
      break;
  }
  return "too_many_words";
}

std::string WordsError::text() const {
  switch (kind) {
    case Kind::BadWord:
      return "Put one word or phrase per line, without commas.";
    case Kind::WordTooLong:
      // The limit is inclusive, so 60 units pass and the sentence says "under 61".
      return fmt::format("Keep each word under {} characters: \"{}\u2026\" is longer.", kMaxWordUnits + 1, prefix);
    case Kind::TooManyWords:
      break;
  }
  return fmt::format("Keep at most {} words.", limit);
}

}  // namespace ax::speech
