// What a version or a draft says, the comparison of two of them, the
// discarding of a draft, whether the person at this host may work on a page
// (holding it), and marking a page seen.
//
// Missing pages, versions, drafts or blobs give none or a 404 answer; a
// draft of another page counts as missing.
//
// Thread safety: free functions over the store, which does its own
// locking; the holding rule reads, checks and writes in separate steps.
// They block: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "page_store/page_records.hpp"

namespace ax {

class PagesService;

struct PageView {
  std::string html;
  std::string title;
  std::int64_t n = 0;
};

struct PageSourceText {
  std::string text;
  std::string format;
};

struct PageAnswer {
  int status = 200;
  Json body;
};

// not_saved_answer as a PageAnswer (common/not_saved.hpp).
PageAnswer page_not_saved_answer(std::string_view what, const Error& why);

// n <= 0 shows the latest; a draft shows as n = its base + 1.
std::optional<PageView> get_page_view_html(PageStore& store, std::string_view page, std::int64_t n,
                                           const std::optional<std::string>& draft);
// With `use_n` the version n exactly (0 finds nothing), else the latest. A
// draft's source is given even when its page is removed.
std::optional<PageSourceText> get_page_view_source(PageStore& store, std::string_view page, bool use_n,
                                                   std::int64_t n, const std::optional<std::string>& draft);
PageAnswer compare_page_texts(PageStore& store, std::string_view page, std::int64_t from,
                              std::optional<std::int64_t> to, const std::optional<std::string>& draft);
PageAnswer discard_page_draft(PageStore& store, std::string_view page, std::string_view draft);
// Whether the store holds version n of the page; false without a number.
bool page_version_exists(PageStore& store, std::string_view page, std::optional<std::int64_t> n);

// True when the person may work on the page here; a page nobody holds is
// taken by the person on the way (unless it is another owner's own page).
bool claim_page_holder(const PagesService& pages, const Page& page);
// The same for the person `me` already read (lists ask it for every page).
bool claim_page_holder(const PagesService& pages, const Page& page, const std::string& me);
bool claim_page_holder_by_id(const PagesService& pages, std::string_view page);
// Writes the page seen (nothing for a page not stored); the store's
// error when the write failed.
Status mark_page_seen(PageStore& store, std::string_view page);

}  // namespace ax
