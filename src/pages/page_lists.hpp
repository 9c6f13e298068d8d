// The read side of pages for the screens: the page list with its space,
// filter, search and sort, the inbox of pages shared with the person, a
// page's details, the answer a publish gets, the outbox of publish
// requests written here for another computer to take, and the two helpers
// of downloads (the file name and a file carried in JSON).
//
// Every list holds only pages the person may hold here (a page nobody
// holds is taken on the way, claim_page_holder). Malformed query values are
// never errors: an unknown filter is "all", an unknown sort the default.
//
// Thread safety: free functions over the store, which does its own
// locking. They block (the store, small files): call them from the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/answer_pieces.hpp"
#include "common/folder_open.hpp"
#include "common/json.hpp"
#include "pages/page_views.hpp"
#include "pages/publish.hpp"

namespace ax {

class PagesService;

struct PageListQuery {
  std::optional<std::string> space;    // none, "" or "personal": personal pages
  std::optional<std::string> filter;   // "mine", "shared", else all
  std::optional<std::string> q;        // trimmed, lower-cased; a title or slug substring
  std::optional<std::string> session;  // not empty: the session's pages, any space
  std::optional<std::string> sort;     // "name", "created", else newest update first
};

// 200 {"pages": [...], "inbox": unseen pages shared with me, "signedIn"}.
PageAnswer answer_page_list(const PagesService& pages, const PageListQuery& query);
// 200 {"pages": [...]}: at most 50 pages shared with me, newest shared (or
// updated) first.
PageAnswer answer_page_inbox(const PagesService& pages);
// 200 {"page", "versions", "drafts", "comments"}, or 404 "This page isn't
// on this device." for a missing page or one held by another account.
PageAnswer answer_page_details(const PagesService& pages, std::string_view page_id);
// 400 failed, 200 published, 409 conflict ("<who> published v5 since v3."),
// 202 pending.
PageAnswer answer_publish_result(const PagesService& pages, const PublishOutcome& outcome);

// Every file of the folder read as one JSON value (a file that is not JSON
// is left out), oldest first by the integer member "at" (missing or not an
// integer: 0; ties keep the folder's order); none when the folder is
// missing. A file whose read did not finish ("not_read",
// common/state_file.hpp) is left where it is, for a later list, and its
// sentence is among the problems.
struct PageOutbox {
  Json items = Json::array();
  Json problems = Json::array();
};
PageOutbox list_page_outbox(const std::filesystem::path& dir);

// "<cleaned title> v<n>.<ext>": characters a file system refuses and
// control characters become "-", white space runs one space, spaces, "-"
// and "." cut at both ends, at most 120 characters, "Page" when nothing is
// left.
std::string page_download_name(std::string_view title, std::int64_t n, std::string_view ext);

// The largest file a screen gets in JSON (48 MiB).
inline constexpr std::size_t kScreenFileLimit = 50'331'648;
// 200 {name, mime, size, data (standard base64)}, or 413 too_large above
// the limit.
PageAnswer file_for_screen_answer(std::string_view name, std::string_view mime, std::string_view bytes);
// The same of an open file, the version `identity`, the data read from it
// in pieces as the screen takes them (cut short when the file changes).
Answer file_for_screen_pieces(std::string_view name, std::string_view mime, UniqueFd file,
                              const FileIdentity& identity);

}  // namespace ax
