// What the hand-over operations share: the label both sides seal with, the
// rewriting of folder paths inside a moved transcript, the attachments an
// import is sent, the folder names a suggestion looks into, and the cache
// of opened offers.
//
// Thread safety: free functions without state; `OfferCache` locks for each
// call and never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

// 15 bytes ending in a blank; a sealed offer opens only with it and its id.
inline constexpr std::string_view kHandoverLabel = "vq-handover-v1 ";
// The label of one offer: the hand-over label followed by its id.
std::vector<std::uint8_t> handover_label(std::string_view offer_id);

// The text between the quotes of a JSON string literal of `text`.
std::string json_escape_inner(std::string_view text);

// One folder moved inside a text: `from` becomes `to`.
struct PathMove {
  std::string from, to;
};

// Every occurrence of each `from` replaced by its `to`, in one pass over the
// text: at each place the longest `from` that stands there wins, and what
// was put in is never looked at again (so a new folder that holds an old
// one is left alone). An occurrence counts only where the path ends: the
// next character is not a letter, digit, "_", "-", a byte of a non-ASCII
// character, or a "." that one of those follows ("/w/app" is not a part of
// "/w/apple" or "/w/app.old"). Empty `from`s are skipped.
std::string move_paths(std::string_view text, const std::vector<PathMove>& moves);

// The moves of each old path to `new_path`, raw and, when that differs,
// JSON-escaped (the escaped old path to the escaped new one).
void add_folder_moves(std::vector<PathMove>& moves, const std::vector<std::string>& old_paths,
                      std::string_view new_path);

// `move_paths` with the moves of `add_folder_moves`.
std::string replace_folder_paths(std::string text, const std::vector<std::string>& old_paths,
                                 std::string_view new_path);

// A folder of saved attachments: a path ending in an `attachments` folder
// and one owner name of letters, digits, "_" or "-" ("/" or "\" between).
bool is_attachment_folder_path(std::string_view path);

// What a moved session's texts name of the sender's computer: the working
// folders (the `cwd` text of a transcript line or entry, a root never) and the folders of the attachments that
// its prompts' "- attached file: " / "- attached image: " lines point into
// (only those that `is_attachment_folder_path` accepts). Each once, in the
// order first seen.
struct SenderPaths {
  std::vector<std::string> folders;
  std::vector<std::string> attachment_folders;
};
// Looks through one line or entry: its `cwd` and every text in it.
void collect_sender_paths(const Json& value, SenderPaths& out);
// Looks through each JSON line of a transcript, each read within
// kTranscriptLineBound (common/json_file.hpp): a line past it is passed over.
void collect_transcript_paths(std::string_view jsonl, SenderPaths& out);

// The last component of a folder: the text after the last "/" or "\" (the
// whole text without either).
std::string folder_name_of(std::string_view folder);

// {name, type, data} of each element (null where missing), in order.
Json attachments_for_import(const Json& list);

// code, src, dev, projects, work, repos or git, in any letter case.
bool is_code_folder_name(std::string_view name);

// The offers this device opened, by id, at most `limit` bytes of package
// text in all (the oldest dropped first).
class OfferCache {
 public:
  explicit OfferCache(std::size_t limit = std::size_t{64} << 20) : limit_(limit) {}
  std::optional<Json> get(const std::string& id) const;
  void put(const std::string& id, Json package, std::size_t size);
  void remove(const std::string& id);
  // Drops every entry whose id is not in `ids`.
  void keep_only(const std::vector<std::string>& ids);

 private:
  struct Entry {
    Json package;
    std::size_t size = 0;
  };
  void drop(const std::string& id);
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest first
  std::size_t used_ = 0;
  std::size_t limit_;
};

}  // namespace ax
