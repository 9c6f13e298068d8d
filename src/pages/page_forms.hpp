// The JSON forms in which screens and session tools see pages: the page
// record with its badge, sharing summary, draft counts and presence
// (page_json), the version and draft items of a page's details, the author
// label of a version or draft, the design-system record with its label, and
// the comment anchor (its cleaning and its words).
//
// None of these fails: missing or wrongly typed members fall back to null,
// [], 0 or "the page". page_json reads the store (one drafts query, one key
// query, one version query) and at most one session; it writes nothing.
//
// Thread safety: free functions; the store does its own locking. They
// block on the store: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "page_store/page_records.hpp"

namespace ax {

class PagesService;

// What page_json reads of a page beyond its row: its conflict and pending
// drafts, whether its key is here, its latest version's design system.
struct PageJsonFacts {
  std::int64_t conflicts = 0;
  std::int64_t pending = 0;
  bool key_ready = false;
  Json ds = nullptr;  // labelled; null without a latest version here
};
// The facts of every page of the store in three queries (lists of many
// pages); a page missing from the map has none of them.
std::map<std::string, PageJsonFacts, std::less<>> page_list_facts(PageStore& store);

// `me`: the viewer's user id ("" when nobody is signed in).
Json page_json(const PagesService& pages, const Page& page, std::string_view me);
Json page_json(const PagesService& pages, const Page& page, std::string_view me, const PageJsonFacts& facts);
Json page_version_item(const PageVersion& version, std::string_view me);
Json page_draft_item(const PagesService& pages, const PageDraft& draft, std::string_view me);
// {id, n, at, body, anchor, state, sentAt, sessionId, sessionTitle}: the
// title as the sessions store has it, null when none is found; no author.
Json page_comment_json(const PagesService& pages, const PageComment& comment);

// The entries of a page's presence whose "until" is after now and whose
// "user" is not me, copied unchanged; [] for anything else.
Json page_presence_others(const Json& presence, std::int64_t now, std::string_view me);

// How a version's or draft's author is shown to me.
std::string version_author_label(const Json& by, std::string_view me);
// null for anything but an object; else a copy with "label" set.
Json design_record_with_label(const Json& ds);

// The stored form of a comment's anchor: every member present.
Json normalize_comment_anchor(const Json& anchor);
// "Pricing table “Basic plan” (in Plans › Pricing) under the heading “Costs”".
std::string describe_comment_anchor(const Json& anchor);

}  // namespace ax
