/*
 * Gathers the folder paths that stand in JSON values and transcripts, rewrites old folder paths to
 * new ones in text, and keeps packages in a size-bounded cache. The collectors walk a value or a
 * JSONL text and add each path once to a SenderPaths. For the rewrite, add_folder_moves turns old
 * paths into PathMove entries, and move_paths applies them all in one pass. OfferCache is separate
 * from this: its public methods take the mutex, and its map, order list and byte total change
 * together.
 */
#include "handover/handover_helpers.hpp"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "attachments/attachments.hpp"
#include "common/encoding.hpp"
#include "common/json_file.hpp"
#include "common/regex.hpp"

namespace ax {

std::vector<std::uint8_t> handover_label(std::string_view offer_id) {
  std::string text(kHandoverLabel);
  text += offer_id;
  const auto bytes = as_bytes(text);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Dumps the text as a JSON string and cuts off the two outer quotes, so the result fits inside an
// existing JSON string: C:\w becomes C:\\w.
std::string json_escape_inner(std::string_view text) {
  std::string quoted = dump_compact(Json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

namespace {

bool is_name_byte(unsigned char c) {
  // Bytes from 0x80 up are parts of multi-byte UTF-8 characters, so a non-ASCII letter also counts
  // as part of a name.
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

// The path that ends before `at` goes on past it.
bool continues_path(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[at]);
  // A dot goes on with the path only if a name byte follows: after "/w/app", ".bak" continues it,
  // while a full stop and a space end it.
  if (c == '.') return at + 1 < text.size() && is_name_byte(static_cast<unsigned char>(text[at + 1]));
  return is_name_byte(c);
}

void add_once(std::vector<std::string>& list, std::string text) {
  if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// The folder a file path lies in: the text before its last "/" or "\".
std::string_view parent_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

void collect_from_text(const std::string& text, SenderPaths& out) {
  // A cheap test that spares most strings the split into attachment lines.
  if (text.find("- attached ") == std::string::npos) return;
  const AttachmentLines lines = split_attachment_lines(text);
  for (const auto* group : {&lines.images, &lines.files})
    for (const std::string& path : *group) {
      const std::string_view folder = parent_of(path);
      if (is_attachment_folder_path(folder)) add_once(out.attachment_folders, std::string(folder));
    }
}

void collect_attachment_folders(const Json& value, SenderPaths& out) {
  if (value.is_string()) {
    collect_from_text(value.get_ref<const std::string&>(), out);
  } else if (value.is_structured()) {
    // Iterating an object yields its values, so keys are not searched.
    for (const Json& member : value) collect_attachment_folders(member, out);
  }
}

}  // namespace

// Replaces all old paths in a single pass. New text goes straight to the output and is not
// searched again, so a move from A to B and another from B to A do not undo each other.
std::string move_paths(std::string_view text, const std::vector<PathMove>& moves) {
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<std::size_t> next(moves.size(), 0);
  // An empty old path would be found at every position, so it is marked as never found.
  for (std::size_t k = 0; k < moves.size(); ++k)
    next[k] = moves[k].from.empty() ? npos : text.find(moves[k].from);
  std::string out;
  std::size_t at = 0;
  for (;;) {
    // The earliest place any old path stands; there, the longest that ends
    // as a path does.
    std::size_t hit = npos;
    for (std::size_t k = 0; k < moves.size(); ++k) hit = std::min(hit, next[k]);
    if (hit == npos) break;
    const PathMove* chosen = nullptr;
    for (std::size_t k = 0; k < moves.size(); ++k) {
      if (next[k] != hit) continue;
      const PathMove& m = moves[k];
      // With "/w/app" as the old path, "/w/app/x" is a hit, but "/w/app2" is not, as the name goes
      // on.
      if (continues_path(text, hit + m.from.size())) continue;
      if (chosen == nullptr || m.from.size() > chosen->from.size()) chosen = &m;
    }
    // If every candidate here was refused, the search moves on by one byte; the skipped text stays
    // pending from `at` and is copied later.
    const std::size_t resume = chosen != nullptr ? hit + chosen->from.size() : hit + 1;
    if (chosen != nullptr) {
      out.append(text.substr(at, hit - at));
      out.append(chosen->to);
      at = resume;
    }
    // Only positions before the resume point are stale; the others still hold the next find.
    for (std::size_t k = 0; k < moves.size(); ++k)
      if (next[k] != npos && next[k] < resume) next[k] = text.find(moves[k].from, resume);
  }
  out.append(text.substr(at));
  return out;
}

void add_folder_moves(std::vector<PathMove>& moves, const std::vector<std::string>& old_paths,
                      std::string_view new_path) {
  const std::string escaped_new = json_escape_inner(new_path);
  for (const std::string& old : old_paths) {
    if (old.empty()) continue;
    moves.push_back(PathMove{old, std::string(new_path)});
    std::string escaped_old = json_escape_inner(old);
    // Paths with backslashes also occur in escaped form inside JSON text, so they get a second
    // move whose new path is escaped too. A path that escaping leaves unchanged needs just one.
    if (escaped_old != old) moves.push_back(PathMove{std::move(escaped_old), escaped_new});
  }
}

std::string replace_folder_paths(std::string text, const std::vector<std::string>& old_paths,
                                 std::string_view new_path) {
  std::vector<PathMove> moves;
  add_folder_moves(moves, old_paths, new_path);
  if (moves.empty()) return text;
  return move_paths(text, moves);
}

bool is_attachment_folder_path(std::string_view path) {
  // The folder must be the last part and sit directly under "attachments": "/x/attachments/a-1"
  // matches, "/x/attachments/a-1/b" does not.
  static const RE2 re(R"([\\/]attachments[\\/][A-Za-z0-9_-]+$)");
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re);
}

void collect_sender_paths(const Json& value, SenderPaths& out) {
  if (const Json& cwd = json_member_or_null(value, "cwd"); cwd.is_string()) {
    // A root ("/", "C:\\") is never moved: it stands in every path.
    if (!folder_name_of(cwd.get_ref<const std::string&>()).empty()) add_once(out.folders, cwd.get<std::string>());
  }
  collect_attachment_folders(value, out);
}

void collect_transcript_paths(std::string_view jsonl, SenderPaths& out) {
  std::size_t at = 0;
  while (at < jsonl.size()) {
    std::size_t end = jsonl.find('\n', at);
    if (end == std::string_view::npos) end = jsonl.size();
    // A line that yields no value is skipped, and the rest are still read.
    if (auto line = parse_line_within(jsonl.substr(at, end - at))) collect_sender_paths(*line, out);
    at = end + 1;
  }
}

// Returns the text after the last separator, or the whole text if there is none. "/w/app" gives
// "app"; "/" gives an empty name, by which collect_sender_paths knows a root.
std::string folder_name_of(std::string_view folder) {
  const std::size_t cut = folder.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

// Copies just these three keys of each item, so other members do not get through. Anything but an
// array gives an empty array.
Json attachments_for_import(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    Json one = Json::object();
    for (const char* key : {"name", "type", "data"}) one[key] = json_member_or_null(item, key);
    out.push_back(std::move(one));
  }
  return out;
}

bool is_code_folder_name(std::string_view name) {
  static const RE2 re("(?i)^(code|src|dev|projects|work|repos|git)$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Returns a copy, which stays valid after the entry is dropped. Reading does not change the order,
// so eviction goes by insertion and not by last use.
std::optional<Json> OfferCache::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.package;
}

// Takes no lock itself: the caller must already hold mu_.
void OfferCache::drop(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  used_ -= it->second.size;
  entries_.erase(it);
  order_.remove(id);
}

void OfferCache::put(const std::string& id, Json package, std::size_t size) {
  std::lock_guard lock(mu_);
  // The old entry under this id goes first, so its size is not counted twice. It is gone even when
  // the new package is over the limit and is not stored.
  drop(id);
  if (size > limit_) return;
  while (used_ + size > limit_ && !order_.empty()) drop(order_.front());
  // By now the oldest entries have made room: with a limit of 100 and entries of 50 and 30, adding
  // 40 evicts the 50 and leaves 70 in use.
  entries_.emplace(id, Entry{std::move(package), size});
  order_.push_back(id);
  used_ += size;
}

void OfferCache::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  drop(id);
}

void OfferCache::keep_only(const std::vector<std::string>& ids) {
  const std::set<std::string> kept(ids.begin(), ids.end());
  std::lock_guard lock(mu_);
  // Ids are gathered first because drop erases from entries_, which would invalidate the iterator
  // of a loop over it.
  std::vector<std::string> gone;
  for (const auto& [id, entry] : entries_)
    if (!kept.contains(id)) gone.push_back(id);
  for (const auto& id : gone) drop(id);
}

}  // namespace ax
