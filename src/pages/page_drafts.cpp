/*
 * Takes a stored draft further in one of two ways: publishing it as a version, or asking the
 * session that wrote it to merge. Both coroutines first read what they need in one blocking job,
 * where a draft of another page counts as missing, and then await the publish or the session hook.
 * The draft itself is touched only after success: a published one is deleted, one handed to the
 * session is marked "merging".
 */
#include "pages/page_drafts.hpp"

#include <fmt/format.h>

#include "pages/page_sync.hpp"
#include "pages/pages_service.hpp"
#include "store/session_rows.hpp"

namespace ax {

namespace {

PageAnswer not_found() { return PageAnswer{404, Json{{"error", "not_found"}}}; }

// None covers a draft without a session id, a service without a sessions store and a session that
// isn't found. Publishing then goes ahead without a session, while merging is refused.
std::optional<Session> draft_session(const PagesService& pages, const PageDraft& draft) {
  if (!draft.session_id || draft.session_id->empty() || !pages.deps().sessions) return std::nullopt;
  return get_session(*pages.deps().sessions, *draft.session_id);
}

}  // namespace

PublishRequest draft_publish_request(const PageDraft& draft, std::string source, std::optional<std::string> html,
                                     const std::optional<Session>& session) {
  PublishRequest r;
  r.page = draft.page;
  // The base is the draft's own, not the page's latest version, so a version published since can
  // still show up as a conflict.
  r.base = draft.base;
  r.html = is_html_format(draft.format);
  r.source = std::move(source);
  // `ds` travels only together with the rendered HTML; without that text it is left out of the
  // request.
  if (html) r.rendered = std::pair<std::string, Json>{std::move(*html), draft.ds};
  r.title = draft.title;
  r.note = draft.note;
  r.by = draft.author;
  r.restored_from = draft.restored_from;
  if (session) r.session = PublishSession{session->id, session->title, session->space};
  return r;
}

Task<std::expected<PublishOutcome, PageAnswer>> publish_page_draft(std::shared_ptr<PagesService> pages,
                                                                   std::string page_id, std::string draft_id) {
  struct Read {
    std::optional<PageDraft> draft;
    std::optional<std::string> source;
    std::optional<std::string> html;
    std::optional<Session> session;
  };
  auto read_job = [&]() -> Read {
    Read out;
    PageStore& store = pages->store();
    out.draft = get_page_draft(store, draft_id);
    if (!out.draft || out.draft->page != page_id) return Read{};
    out.source = get_page_blob(store, out.draft->source);
    // The draft holds blob keys, not the texts. An empty `html` key means there is no rendered
    // text to fetch.
    if (!out.draft->html.empty()) out.html = get_page_blob(store, out.draft->html);
    out.session = draft_session(*pages, *out.draft);
    return out;
  };
  Read read = co_await run_blocking(read_job);
  // Only the source is required. If the rendered HTML can't be read, the publish goes on without
  // it.
  if (!read.draft || !read.source) co_return std::unexpected(not_found());
  PublishRequest r = draft_publish_request(*read.draft, std::move(*read.source), std::move(read.html), read.session);
  PublishOutcome out = co_await publish_page_version(pages, std::move(r));
  if (out.kind == PublishOutcome::Kind::published) {
    auto drop = [&] { delete_page_draft(pages->store(), draft_id); };
    co_await run_blocking(drop);
  }
  co_return out;
}

// The latest version appears twice, as the one that got in between and as the new base. A draft
// from v3 with latest 5 reads "from v3", "v5 was published since" and "base: 5".
std::string draft_merge_prompt(const Page& page, const PageDraft& draft) {
  return fmt::format(
      "Your page_publish of “{}” (from v{}) was refused: v{} was published since. Call page_get {{ slug: \"{}\" }} "
      "to read the latest version, merge your change into it (keep both people's edits), then page_publish with "
      "base: {}. If you can't merge cleanly, publish nothing and tell me what conflicts.",
      page.title, draft.base, page.latest, page.slug, page.latest);
}

Task<PageAnswer> merge_page_draft(std::shared_ptr<PagesService> pages, std::string page_id, std::string draft_id,
                                  Json actor) {
  struct Read {
    std::optional<PageAnswer> refusal;
    Page page;
    PageDraft draft;
  };
  auto read_job = [&]() -> Read {
    PageStore& store = pages->store();
    auto draft = get_page_draft(store, draft_id);
    if (!draft || draft->page != page_id) return {not_found(), {}, {}};
    auto page = get_live_page(store, page_id);
    if (!page) return {not_found(), {}, {}};
    if (!draft_session(*pages, *draft)) {
      return {PageAnswer{409, Json{{"error", "no_session"},
                                   {"message",
                                    "The session that wrote this draft is gone: show the difference, or publish it "
                                    "anyway."}}},
              {},
              {}};
    }
    return {std::nullopt, std::move(*page), std::move(*draft)};
  };
  Read read = co_await run_blocking(read_job);
  if (read.refusal) co_return std::move(*read.refusal);
  std::shared_ptr<const PageSessionHook> hook = pages->session_hook();
  if (!hook || !*hook) co_return PageAnswer{503, Json{{"error", "starting"}}};
  // The dereference relies on the read job: it refuses the draft unless `draft_session` found a
  // session, which needs a session id that is present and not empty.
  const std::string session_id = *read.draft.session_id;
  std::string prompt = draft_merge_prompt(read.page, read.draft);
  PageHookAnswer took = co_await (*hook)(session_id, std::move(prompt), std::move(actor));
  // Marked only once the hook took the turn; after a refusal the draft keeps its former state.
  if (took.status == 200) {
    auto mark = [&] { set_page_draft_state(pages->store(), draft_id, "merging"); };
    co_await run_blocking(mark);
  }
  // Of the hook's answer only the status goes on; its body is not passed to the caller.
  co_return PageAnswer{took.status, Json{{"ok", took.status == 200}, {"sessionId", session_id}}};
}

}  // namespace ax
