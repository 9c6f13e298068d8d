/*
 * Finds files and folders by fuzzy matching on their paths. search_files takes an index from a
 * process-wide cache or has build_file_index make one, from git's listing or a folder walk;
 * search_index then scores the entries with best_alignment and orders the matches. Lower-cased
 * text, per-character flags and a character mask are worked out once at indexing, so a search only
 * reads them. An entry's position ties together `entries`, `chars` and `escaped`, so these must be
 * filled in step. The cache's mutex is held for lookup and storing, not while building or
 * searching.
 */
#include "files/file_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <unicode/uchar.h>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "files/folder_walk.hpp"
#include "files/folder_watch.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

using Clock = std::chrono::steady_clock;

// One index with what a search must agree on to reuse it. The shared pointer keeps the index alive
// for a search still reading it when the entry is replaced or the cache cleared.
struct CacheEntry {
  fs::path root;
  bool ignored;
  Clock::time_point built_at;
  std::shared_ptr<const FileIndex> index;
  std::int64_t seq;
};

// `mu` guards `entries`; the indexes themselves are const and are read without it.
struct IndexCache {
  std::mutex mu;
  std::vector<CacheEntry> entries;
};

// A local static is made on first use, and the language makes that safe when several threads
// arrive at once.
IndexCache& index_cache() {
  static IndexCache c;
  return c;
}

std::atomic<std::size_t> built{0};

// Letters by Unicode's Alphabetic property plus all three number categories, so a superscript two
// counts as well.
bool is_alnum(char32_t c) {
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The bit of a (lower-cased) character in an entry's `chars`: one for each
// letter and digit, the other ASCII characters 27 more among them, every
// other character the last. Characters that share a bit only make the
// test looser, never wrong.
std::uint64_t char_bit(char32_t c) {
  // Bit 63 is kept for non-ASCII, as the third group ends at 36 + 26 = 62. '_' is 95, and 95 % 27
  // = 14 gives bit 50, which ')' shares. Entries and needles must both be lower-cased, or a
  // capital would land in the third group and the mask test would drop real matches.
  unsigned bit = 63;
  if (c >= 'a' && c <= 'z') bit = static_cast<unsigned>(c - 'a');
  else if (c >= '0' && c <= '9') bit = 26 + static_cast<unsigned>(c - '0');
  else if (c < 0x80) bit = 36 + static_cast<unsigned>(c % 27);
  return std::uint64_t{1} << bit;
}

std::uint64_t chars_of(const std::u32string& text) {
  std::uint64_t bits = 0;
  for (char32_t c : text) bits |= char_bit(c);
  return bits;
}

// From here on positions count characters, not bytes; the `hits` sent to the client count the same
// way.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_scalar(text, i));
  return out;
}

}  // namespace

// Maps one character to exactly one, which keeps `low` and `flags` aligned with the path's own
// characters. Lower-casing a whole string could change its length.
char32_t lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// In "fooBar.cpp" the starts are 0, 3 and 7. Case counts, so this needs the text before
// lower-casing: a capital starts a word only after a lower-case letter, and a digit after a letter
// does not start one.
bool is_word_start(const std::u32string& chars, std::size_t i) {
  if (i == 0) return true;
  char32_t prev = chars[i - 1], cur = chars[i];
  if (prev == ' ' || prev == '-' || prev == '.' || prev == '/' || prev == '_') return true;
  if (u_isUUppercase(static_cast<UChar32>(cur)) && u_isULowercase(static_cast<UChar32>(prev))) return true;
  if (is_alnum(prev)) return false;
  return is_alnum(cur);
}

IndexEntry make_index_entry(std::string path, bool dir) {
  IndexEntry e;
  std::u32string orig = decode(path);
  e.low.reserve(orig.size());
  e.flags.resize(orig.size());
  for (std::size_t i = 0; i < orig.size(); ++i) {
    e.low.push_back(lower_char(orig[i]));
    if (is_word_start(orig, i)) e.flags[i] |= kWordStart;
    if (i == 0 || orig[i - 1] == '/') e.flags[i] |= kAfterSlash;
    // The last slash wins: "src/app/Main.cpp" ends with `base` 8, the start of the final name, and
    // `slashes` 2.
    if (orig[i] == '/') e.base = i + 1, ++e.slashes;
  }
  e.path = std::move(path);
  e.dir = dir;
  return e;
}

void add_index_entry(FileIndex& index, std::string path, bool dir, std::string escaped) {
  IndexEntry e = make_index_entry(std::move(path), dir);
  if (!escaped.empty()) {
    e.escaped = true;
    // The key is the position this entry is about to take, so this must come before the entry is
    // pushed.
    index.escaped.emplace(index.entries.size(), std::move(escaped));
  }
  // Pushed for each entry, so that `chars` keeps the length of `entries`; search_index uses the
  // masks only when the two lengths agree.
  index.chars.push_back(chars_of(e.low));
  index.entries.push_back(std::move(e));
}

FileIndex index_from_git_list(const fs::path& folder, std::string_view listing) {
  FileIndex index;
  // The paths' bytes as git gives them.
  std::vector<std::string> folders, files;
  // Folders already added, so that each is listed once however many files it holds.
  std::unordered_set<std::string> seen;
  bool stopped = false;
  // Pieces are looked up from the folder's own descriptor, so the folder's
  // path is not walked again for each of them.
  int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::string_view raw : split_at(listing, '\0')) {
    if (raw.empty()) continue;
    std::string piece(raw);
    // Paths that lead out of the folder are left out of its index.
    if (piece.starts_with("../")) continue;
    struct stat st;
    // Git also lists tracked files that were deleted from the disk; this drops them. Links are not
    // followed, so a dangling one still counts as there.
    bool there = dir >= 0 ? ::fstatat(dir, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                          : ::lstat((folder / piece).c_str(), &st) == 0;
    if (!there) continue;
    // Folders and files count together. The test comes before each piece, so the folders of the
    // last one taken may carry the total a little past the limit.
    if (folders.size() + files.size() >= kWalkLimit) {
      stopped = true;
      break;
    }
    // Adds the parents from the inside out: "a/b/c.txt" adds "a/b", then "a". A folder already
    // seen ends the climb, since its own parents went in with it. The test for slash > 0 keeps
    // slash - 1 from wrapping.
    for (std::size_t slash = piece.rfind('/'); slash != std::string::npos && slash > 0;
         slash = piece.rfind('/', slash - 1)) {
      std::string dir = piece.substr(0, slash);
      if (!seen.insert(dir).second) break;
      folders.push_back(std::move(dir));
    }
    files.push_back(std::move(piece));
  }
  if (dir >= 0) ::close(dir);
  index.truncated = stopped;
  index.entries.reserve(folders.size() + files.size());
  index.chars.reserve(folders.size() + files.size());
  // A path that is not UTF-8 is searched and shown by its lossy text, with the escaped form beside
  // it to name the real file.
  auto add = [&index](std::string& bytes, bool is_dir) {
    if (is_valid_utf8(bytes)) add_index_entry(index, std::move(bytes), is_dir);
    else add_index_entry(index, decode_utf8_lossy(bytes), is_dir, escaped_path_text(bytes));
  };
  for (auto& f : folders) add(f, true);
  for (auto& f : files) add(f, false);
  return index;
}

// Git is asked only when ignored files are not wanted, as its listing leaves them out. Without a
// repository, or when the command fails, the folder is walked instead.
FileIndex build_file_index(const fs::path& folder, bool ignored) {
  ++built;
  if (!ignored && repo_info(folder)) {
    if (auto out = run_git(folder, {"ls-files", "-co", "--exclude-standard", "-z"}))
      return index_from_git_list(folder, *out);
  }
  FolderWalk walk = walk_folder(folder, true);
  FileIndex index;
  index.truncated = walk.truncated;
  index.entries.reserve(walk.entries.size());
  index.chars.reserve(walk.entries.size());
  for (auto& e : walk.entries) add_index_entry(index, std::move(e.path), e.dir, std::move(e.escaped));
  return index;
}

// White space is dropped, so "Foo bar" looks for "foobar", and a blank query gives an empty
// needle, for which search_index lists entries instead of matching. Lower-casing must be the same
// as for entries.
std::u32string make_needle(std::string_view query) {
  std::u32string out;
  for (std::size_t i = 0; i < query.size();) {
    char32_t c = next_scalar(query, i);
    if (!is_unicode_white_space(c)) out.push_back(lower_char(c));
  }
  return out;
}

namespace {

// Room for one value per needle character: on the stack for needles of 64
// characters or fewer, else on the heap.
class NeedleRoom {
 public:
  explicit NeedleRoom(std::size_t n) {
    if (n > kOnStack) heap_.resize(n);
  }
  // An empty `heap_` marks the stack case. The stack values start out unset, so a caller must
  // write each one before reading it.
  std::size_t* data() { return heap_.empty() ? stack_ : heap_.data(); }

 private:
  static constexpr std::size_t kOnStack = 64;
  std::size_t stack_[kOnStack];
  std::vector<std::size_t> heap_;
};

// The best alignment of the needle in the entry: its score, and its
// positions in `best` (room for one per needle character); none when the
// needle is not a subsequence of the entry. Nothing is allocated for a
// needle of 64 characters or fewer.
std::optional<std::int64_t> best_alignment(const IndexEntry& e, const std::u32string& q, std::size_t* best) {
  const std::u32string& low = e.low;
  std::size_t n = q.size(), L = low.size();
  if (n == 0 || n > L) return std::nullopt;
  NeedleRoom last_room(n);
  std::size_t* last = last_room.data();
  std::size_t below = L;
  // Works from the right to find the latest place each needle character can take with room left
  // for the rest. For "ab" in "abcab", last[1] is 4 and last[0] is 3. Running out of text means
  // the needle is not a subsequence.
  for (std::size_t k = n; k-- > 0;) {
    std::size_t p = below;
    while (p > 0 && low[p - 1] != q[k]) --p;
    if (p == 0) return std::nullopt;
    last[k] = below = p - 1;
  }

  // The first character's places, best rank first (a word's start, then
  // within the final component), in their order within a rank: at most
  // kStarts of them are tried.
  constexpr std::size_t kStarts = 24;
  constexpr int kRanks = 4;
  std::size_t by_rank[kRanks][kStarts];
  std::size_t in_rank[kRanks] = {};
  // A start beyond last[0] would leave no room for the rest. Ranks: 0 is a word start in the final
  // name, 1 a word start in the folders before it, 2 another place in the name, 3 another place
  // before it.
  for (std::size_t p = 0; p <= last[0]; ++p) {
    if (low[p] != q[0]) continue;
    const int rank = ((e.flags[p] & kWordStart) ? 0 : 2) + (p >= e.base ? 0 : 1);
    if (in_rank[rank] < kStarts) by_rank[rank][in_rank[rank]++] = p;
  }

  std::int64_t best_score = 0;
  bool have = false;
  NeedleRoom hits_room(n);
  std::size_t* hits = hits_room.data();
  std::size_t tried = 0;
  for (int rank = 0; rank < kRanks; ++rank) {
    for (std::size_t i = 0; i < in_rank[rank] && tried < kStarts; ++i, ++tried) {
      hits[0] = by_rank[rank][i];
      for (std::size_t k = 1; k < n; ++k) {
        // The range is never empty and always holds a match: hits[k - 1] is at most last[k - 1],
        // which lies before last[k], and low[last[k]] is `c`.
        std::size_t lo = hits[k - 1] + 1, hi = last[k];
        char32_t c = q[k];
        std::size_t take = hi;
        // The neighbouring character is preferred, then the nearest word start, then the nearest
        // match. For "fb" in "fobar_baz" the `b` at 6 is taken over the one at 2, as it starts a
        // word.
        if (low[lo] == c) {
          take = lo;
        } else {
          bool found = false;
          for (std::size_t p = lo; p <= hi; ++p) {
            if (low[p] == c && (e.flags[p] & kWordStart)) {
              take = p, found = true;
              break;
            }
          }
          if (!found) {
            for (std::size_t p = lo; p <= hi; ++p) {
              if (low[p] == c) {
                take = p;
                break;
              }
            }
          }
        }
        hits[k] = take;
      }
      std::int64_t score = 0;
      for (std::size_t m = 0; m < n; ++m) {
        std::size_t p = hits[m];
        // For "foo" in "src/foo.cpp" the hits 4, 5, 6 score 40 + 10, 16 + 10 + 20 and 16 + 10 +
        // 20, which is 142; the start at 4 costs 4 / 3 = 1, leaving 141. The name bonus further
        // down adds 70, making 211.
        score += (e.flags[p] & kAfterSlash) ? 40 : (e.flags[p] & kWordStart) ? 32 : 16;
        if (p >= e.base) score += 10;
        if (m >= 1) {
          std::size_t gap = p - hits[m - 1] - 1;
          if (gap == 0) score += 20;
          else score -= static_cast<std::int64_t>(std::min<std::size_t>(gap, 12));
        }
      }
      score -= static_cast<std::int64_t>(std::min<std::size_t>(hits[0], 15) / 3);
      // Only a strictly better score replaces the best, so on a tie the start tried first, of the
      // better rank, stays. The positions are copied because `hits` is reused for the next start.
      if (!have || score > best_score) {
        best_score = score;
        std::copy_n(hits, n, best);
        have = true;
      }
    }
  }
  if (!have) return std::nullopt;

  // The bonuses below depend on the name and the needle, not on the alignment, so they are added
  // once after the best one is chosen.
  std::u32string_view name(low.data() + e.base, L - e.base);
  std::u32string_view needle(q);
  if (name == needle) {
    best_score += 100;
  } else {
    std::u32string_view first;
    // Finds the first part between dots that is not empty: "foo" for "foo.test.ts", "bashrc" for
    // ".bashrc".
    for (std::size_t i = 0; i < name.size();) {
      std::size_t dot = name.find(U'.', i);
      if (dot == std::u32string_view::npos) dot = name.size();
      if (dot > i) {
        first = name.substr(i, dot - i);
        break;
      }
      i = dot + 1;
    }
    if (!first.empty() && first == needle) best_score += 70;
    else if (name.starts_with(needle)) best_score += 40;
  }
  return best_score;
}

}  // namespace

std::optional<FuzzyMatch> fuzzy_match(const IndexEntry& e, const std::u32string& q) {
  // best_alignment writes through a bare pointer, so the room for one position per needle
  // character must be there beforehand.
  std::vector<std::size_t> hits(q.size());
  auto score = best_alignment(e, q, hits.data());
  if (!score) return std::nullopt;
  return FuzzyMatch{*score, std::move(hits)};
}

std::vector<SearchHit> search_index(const FileIndex& index, const std::u32string& needle, std::size_t limit) {
  std::vector<SearchHit> out;
  // With nothing to match, shallow paths come first, then folders before files, then lower-cased
  // path order. The lowered paths are made once, not at each comparison, and no hits are given.
  if (needle.empty()) {
    std::vector<std::size_t> order(index.entries.size());
    std::vector<std::string> lowered(index.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i, lowered[i] = to_lower_unicode(index.entries[i].path);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto &x = index.entries[a], &y = index.entries[b];
      if (x.slashes != y.slashes) return x.slashes < y.slashes;
      if (x.dir != y.dir) return x.dir;
      return lowered[a] < lowered[b];
    });
    for (std::size_t i = 0; i < order.size() && i < limit; ++i) out.push_back(SearchHit{order[i], {}});
    return out;
  }
  // Every entry is scored first, its positions not kept; those of the
  // results shown are found again once they are chosen (the same
  // alignment: it depends on the entry and the needle alone).
  struct Scored {
    std::size_t entry;
    std::int64_t score;
  };
  std::vector<Scored> matches;
  const std::uint64_t wanted = chars_of(needle);
  const bool filtered = index.chars.size() == index.entries.size();
  std::vector<std::size_t> scratch(needle.size());
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    // An entry lacking one of the needle's bits can't contain it, so the costlier alignment is
    // skipped.
    if (filtered && (index.chars[i] & wanted) != wanted) continue;
    if (auto score = best_alignment(index.entries[i], needle, scratch.data())) matches.push_back(Scored{i, *score});
  }
  // Equal scores go to the path with fewer bytes, then to byte order.
  auto before = [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto &x = index.entries[a.entry].path, &y = index.entries[b.entry].path;
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  };
  if (matches.size() > limit) {
    // partial_sort does not keep the order of equal items, so the index position settles ties
    // here. The result is the order that stable_sort gives in the other branch.
    std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(limit), matches.end(),
                      [&](const Scored& a, const Scored& b) { return before(a, b) || (!before(b, a) && a.entry < b.entry); });
    matches.resize(limit);
  } else {
    std::stable_sort(matches.begin(), matches.end(), before);
  }
  out.reserve(matches.size());
  for (const Scored& m : matches) {
    std::vector<std::size_t> hits(needle.size());
    (void)best_alignment(index.entries[m.entry], needle, hits.data());
    out.push_back(SearchHit{m.entry, std::move(hits)});
  }
  return out;
}

// No text, or text that is no number, gives 50; "0" gives 1 and "500" gives 200. The cap at 1000
// comes before the cast, so a huge value can't be cut to a small one.
std::size_t search_limit(const std::string* text) {
  std::size_t limit = 50;
  if (text != nullptr) {
    if (auto v = parse_decimal<std::uint64_t>(*text)) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*v, 1000));
  }
  return std::clamp<std::size_t>(limit, 1, 200);
}

Answer search_files(const fs::path& root, std::string_view q, std::size_t limit, bool ignored) {
  // Read before the index is built and stored with it: if the counter moves on during the build,
  // the stored value no longer equals it and the next search builds again.
  std::int64_t seq = current_change_counter(root);
  std::shared_ptr<const FileIndex> index;
  auto& cache = index_cache();
  {
    std::lock_guard lock(cache.mu);
    for (const auto& e : cache.entries) {
      // The age is cut to whole seconds, so an index is reused until just under 30 seconds old,
      // and is then rebuilt even if the counter has not moved.
      if (e.ignored == ignored && same_path(e.root.native(), root.native()) && e.seq == seq &&
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - e.built_at).count() <= 29) {
        index = e.index;
        break;
      }
    }
  }
  if (!index) {
    // Built without the lock, so a slow folder doesn't hold up other searches. Two searches may
    // build the same index at once; the later one replaces the earlier entry below.
    index = std::make_shared<const FileIndex>(build_file_index(root, ignored));
    std::lock_guard lock(cache.mu);
    // Bounds the cache by emptying it whole once it holds more than 32 entries.
    if (cache.entries.size() > 32) cache.entries.clear();
    auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const CacheEntry& e) {
      return e.ignored == ignored && same_path(e.root.native(), root.native());
    });
    CacheEntry entry{root, ignored, Clock::now(), index, seq};
    if (it != cache.entries.end()) *it = std::move(entry);
    else cache.entries.push_back(std::move(entry));
  }

  Json results = Json::array();
  for (auto& hit : search_index(*index, make_needle(q), limit)) {
    const auto& e = index->entries[hit.entry];
    Json item = Json::object();
    item["path"] = e.path;
    // `at` relies on add_index_entry having set the flag and stored the escaped text together.
    if (e.escaped) item[kEscapedPathField] = index->escaped.at(hit.entry);
    item["dir"] = e.dir;
    Json hits = Json::array();
    for (auto h : hit.hits) hits.push_back(h);
    item["hits"] = std::move(hits);
    results.push_back(std::move(item));
  }
  Json body = Json::object();
  body["results"] = std::move(results);
  // Counts folders as well as files, whatever the number of results.
  body["indexed"] = index->entries.size();
  if (index->truncated) body["truncated"] = true;
  return json_answer(200, std::move(body));
}

// Counts calls to build_file_index since the process began, so a search answered from the cache
// leaves it unchanged.
std::size_t file_indexes_built() { return built.load(); }

}  // namespace ax::files
