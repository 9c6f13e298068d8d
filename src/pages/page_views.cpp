/*
 * Reads versions and drafts as HTML or as source, compares two sources, and decides who may work
 * on a page. A version or draft row names its texts by blob, so a read takes the row first and the
 * blob second, and a gap at either step gives none or a 404. claim_page_holder answers whether the
 * person may use a page and, on the way, writes them in as holder of one nobody holds.
 */
#include "pages/page_views.hpp"

#include "common/not_saved.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

Json not_found() { return Json{{"error", "not_found"}}; }

// The draft is looked up by its id alone, so the page check is what keeps a draft of one page from
// being shown or discarded under another.
std::optional<PageDraft> draft_of(PageStore& store, std::string_view page, const std::string& id) {
  auto draft = get_page_draft(store, id);
  if (!draft || draft->page != page) return std::nullopt;
  return draft;
}

}  // namespace

std::optional<PageView> get_page_view_html(PageStore& store, std::string_view page, std::int64_t n,
                                           const std::optional<std::string>& draft) {
  auto row = get_live_page(store, page);
  if (!row) return std::nullopt;
  if (draft) {
    auto d = draft_of(store, page, *draft);
    if (!d) return std::nullopt;
    auto html = get_page_blob(store, d->html);
    if (!html) return std::nullopt;
    // base + 1 is the number the draft would get if it were published from its base: a draft on v3
    // shows as 4.
    return PageView{std::move(*html), d->title, d->base + 1};
  }
  const std::int64_t number = n > 0 ? n : row->latest;
  auto version = get_page_version(store, page, number);
  if (!version) return std::nullopt;
  auto html = get_page_blob(store, version->html);
  if (!html) return std::nullopt;
  return PageView{std::move(*html), version->title, number};
}

std::optional<PageSourceText> get_page_view_source(PageStore& store, std::string_view page, bool use_n,
                                                   std::int64_t n, const std::optional<std::string>& draft) {
  if (draft) {
    auto d = draft_of(store, page, *draft);
    if (!d) return std::nullopt;
    auto text = get_page_blob(store, d->source);
    if (!text) return std::nullopt;
    return PageSourceText{std::move(*text), d->format};
  }
  auto row = get_live_page(store, page);
  if (!row) return std::nullopt;
  auto version = get_page_version(store, page, use_n ? n : row->latest);
  if (!version) return std::nullopt;
  auto text = get_page_blob(store, version->source);
  if (!text) return std::nullopt;
  return PageSourceText{std::move(*text), version->format};
}

bool page_version_exists(PageStore& store, std::string_view page, std::optional<std::int64_t> n) {
  return n && get_page_version(store, page, *n).has_value();
}

PageAnswer compare_page_texts(PageStore& store, std::string_view page, std::int64_t from,
                              std::optional<std::int64_t> to, const std::optional<std::string>& draft) {
  auto a = get_page_view_source(store, page, true, from, std::nullopt);
  if (!a) return {404, not_found()};
  // A draft decides the second text even when `to` is given; the number is then only repeated in
  // the answer. With neither, the latest is compared and the answer's n stays null.
  auto b = get_page_view_source(store, page, to.has_value(), to.value_or(0), draft);
  if (!b) return {404, not_found()};
  Json body = Json::object();
  body["from"] = Json{{"n", from}, {"text", a->text}, {"format", a->format}};
  body["to"] = Json{{"n", to ? Json(*to) : Json(nullptr)},
                    {"draft", draft ? Json(*draft) : Json(nullptr)},
                    {"text", b->text},
                    {"format", b->format}};
  return {200, std::move(body)};
}

PageAnswer page_not_saved_answer(std::string_view what, const Error& why) {
  Answer a = not_saved_answer(what, why);
  return PageAnswer{a.status, std::move(a.body)};
}

PageAnswer discard_page_draft(PageStore& store, std::string_view page, std::string_view draft) {
  if (!draft_of(store, page, std::string(draft))) return {404, not_found()};
  delete_page_draft(store, draft);
  return {200, Json{{"ok", true}}};
}

bool claim_page_holder(const PagesService& pages, const Page& page) {
  return claim_page_holder(pages, page, current_page_user(pages).id);
}

bool claim_page_holder(const PagesService& pages, const Page& page, const std::string& me) {
  // With nobody signed in both sides can be empty: a page without a holder is then open, and no
  // holder is written.
  if (page.holder == me) return true;
  if (!page.holder.empty()) return false;
  if (page.access == "owner" && !page.owner.empty() && page.owner != me) return false;
  // put_page takes a whole row, so the row is read afresh: the caller's copy may be older, and it
  // keeps its empty holder after this.
  if (auto again = get_page(pages.store(), page.id)) {
    again->holder = me;
    (void)put_page(pages.store(), *again);
  }
  return true;
}

bool claim_page_holder_by_id(const PagesService& pages, std::string_view page) {
  auto row = get_page(pages.store(), page);
  return row && claim_page_holder(pages, *row);
}

Status mark_page_seen(PageStore& store, std::string_view page) {
  auto row = get_page(store, page);
  if (!row) return {};
  row->seen = true;
  return put_page(store, *row);
}

}  // namespace ax
