/*
 * Checks, stores, edits and removes comments on pages, and turns open ones into a single prompt
 * for a session. The plain functions block on the store; the coroutines put their store work into
 * jobs for `run_blocking` and carry the results out in small local structs. `add_page_comment`
 * stores its comment first and then, when asked to send, goes through `send_comments_to_session`
 * with just that id. Sending picks the open comments, builds the prompt, awaits the session hook
 * and marks the comments sent only after the hook answered 200.
 */
#include "pages/page_comments.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "pages/page_forms.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"
#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"

namespace ax {

namespace {

PageAnswer error_answer(int status, std::string_view code) { return PageAnswer{status, Json{{"error", code}}}; }

PageAnswer error_answer(int status, std::string_view code, std::string_view message) {
  return PageAnswer{status, Json{{"error", code}, {"message", message}}};
}

// 500 "not_saved" for the pages store's write that just failed on this
// thread.
PageAnswer not_saved(std::string_view what) { return page_not_saved_answer(what, store_write_error()); }

std::optional<Session> find_session(const PagesService& pages, const std::string& id) {
  // An empty id and a service without a sessions store both count as "no such session", so callers
  // have one negative case to handle.
  if (id.empty() || !pages.deps().sessions) return std::nullopt;
  return get_session(*pages.deps().sessions, id);
}

// The body rules of a new or edited comment; none when it may be stored.
std::optional<PageAnswer> body_refusal(std::string_view trimmed) {
  if (trimmed.empty()) return error_answer(400, "empty", "Write the comment first.");
  // The limit is tested by cutting: if the cut text has fewer bytes than the input, something lay
  // beyond the limit. The byte length itself isn't compared with 4000.
  if (cut_chars(trimmed, kCommentMaxChars).size() < trimmed.size())
    return error_answer(400, "too_long", fmt::format("A comment is at most {} characters.", kCommentMaxChars));
  return std::nullopt;
}

std::string trimmed_text(const Json& body, std::string_view name) {
  return std::string(trim_unicode(json_string_field(body, name)));
}

// ", written on v2" for a comment on an older version than the latest.
std::string version_note(const PageComment& c, const Page& page) {
  // With latest 5, a comment on version 2 gives ", written on v2" and one on version 5 gives
  // nothing.
  return c.n < page.latest ? fmt::format(", written on v{}", c.n) : std::string();
}

}  // namespace

PageAnswer edit_page_comment(const PagesService& pages, std::string_view page, std::string_view comment,
                             std::string_view body) {
  const std::string trimmed(trim_unicode(body));
  if (auto refused = body_refusal(trimmed)) return std::move(*refused);
  PageStore& store = pages.store();
  auto stored = get_page_comment(store, comment);
  // A comment of another page gets the same answer as an unknown id.
  if (!stored || stored->page != page) return error_answer(404, "not_found");
  if (stored->state != "open") return error_answer(409, "sent", "This comment was sent already.");
  // Only a comment still open changes: one sent meanwhile is refused too.
  auto changed = set_open_page_comment_body(store, comment, trimmed);
  if (!changed) return not_saved("The comment's new text");
  // False means the store found no open comment to change, although the check above passed. The
  // calls lock separately, so a row that still exists has left the open state in between.
  if (!*changed) {
    if (get_page_comment(store, comment)) return error_answer(409, "sent", "This comment was sent already.");
  }
  auto now = get_page_comment(store, comment);
  return PageAnswer{200, Json{{"comment", now ? page_comment_json(pages, *now) : Json(nullptr)}}};
}

PageAnswer delete_page_comment(PageStore& store, std::string_view page, std::string_view comment) {
  auto stored = get_page_comment(store, comment);
  // The row is removed by comment id alone, so its page has to be checked here. The state isn't
  // checked: sent comments can be deleted too.
  if (!stored || stored->page != page) return error_answer(404, "not_found");
  if (!delete_page_comment_row(store, comment)) return not_saved("The comment's removal");
  return PageAnswer{200, Json{{"ok", true}}};
}

PageAnswer clear_sent_page_comments(PageStore& store, std::string_view page) {
  auto removed = delete_sent_page_comments(store, page);
  if (!removed) return not_saved("The removal of the sent comments");
  return PageAnswer{200, Json{{"ok", true}, {"removed", *removed}}};
}

// None and an empty list mean different things to the send: none selects every open comment, an
// empty list selects nothing and ends in 409 "nothing". ["a", 7, "b"] gives "a" and "b"; [7] gives
// the empty list.
std::optional<std::vector<std::string>> comment_ids_of(const Json& body) {
  const Json* ids = body.is_object() ? json_member(body, "ids") : nullptr;
  if (!ids || !ids->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& id : *ids) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// suspension. The jobs capture them by reference and are awaited before the frame ends.
Task<PageAnswer> add_page_comment(std::shared_ptr<PagesService> pages, std::string page_id, Json body, Json actor) {
  // When `refusal` is set, `comment` is only a default value and must not be used.
  struct Added {
    std::optional<PageAnswer> refusal;
    PageComment comment;
  };
  auto add_job = [&]() -> Added {
    PageStore& store = pages->store();
    auto page = get_live_page(store, page_id);
    if (!page || !claim_page_holder(*pages, *page)) return {error_answer(404, "not_found"), {}};
    const std::string text = trimmed_text(body, "body");
    if (auto refused = body_refusal(text)) return {std::move(refused), {}};
    if (page->latest <= 0)
      return {error_answer(409, "no_version", "This page has no version to comment on yet."), {}};
    // Only open comments count, so sending or deleting some makes room. With 99 open the new one
    // is accepted, with 100 it is refused.
    if (count_open_page_comments(store, page_id) >= kMaxOpenComments)
      return {error_answer(409, "too_many", "A page holds at most 100 comments waiting: send them first."), {}};
    PageComment c;
    c.id = uuid_v4();
    c.page = page_id;
    c.n = page->latest;
    std::optional<std::int64_t> wanted;
    if (const Json* n = json_member(body, "n"); n && n->is_number()) wanted = json_i64_field(body, "n");
    // The requested version replaces the latest only if it is a number and exists. With latest 5,
    // n = 3 is kept when version 3 is stored, while an unknown 9 or the text "3" falls back to 5.
    if (page_version_exists(store, page_id, wanted)) c.n = *wanted;
    c.at = now_ms();
    c.body = text;
    const Json* anchor = json_member(body, "anchor");
    // A missing anchor and an explicit null are stored alike, as null.
    c.anchor = anchor && !anchor->is_null() ? normalize_comment_anchor(*anchor) : Json(nullptr);
    // Copied, not moved: the send below still needs the actor.
    c.author = actor;
    c.state = "open";
    if (!put_page_comment(store, c)) return {not_saved("The comment"), {}};
    return {std::nullopt, std::move(c)};
  };
  Added added = co_await run_blocking(add_job);
  if (added.refusal) co_return std::move(*added.refusal);
  const std::string send_to = json_string_field(body, "send");
  if (send_to.empty()) {
    auto json_job = [&] { return page_comment_json(*pages, added.comment); };
    Json comment = co_await run_blocking(json_job);
    co_return PageAnswer{201, Json{{"comment", std::move(comment)}}};
  }
  std::vector<std::string> only_this;
  only_this.push_back(added.comment.id);
  // The comment is already stored here, so a refused send doesn't undo it. The refusal's status
  // goes back with the comment added to its body.
  PageAnswer sent = co_await send_comments_to_session(pages, page_id, send_to, std::move(only_this), std::move(actor));
  auto json_job = [&] {
    // Read again because a successful send changes the stored state, which `added.comment` doesn't
    // show. The result is null if the row has gone meanwhile.
    auto now = get_page_comment(pages->store(), added.comment.id);
    return now ? page_comment_json(*pages, *now) : Json(nullptr);
  };
  Json comment = co_await run_blocking(json_job);
  if (!sent.body.is_object()) sent.body = Json::object();
  sent.body["comment"] = std::move(comment);
  // A successful send becomes 201 because the request also created a comment. Other statuses pass
  // through unchanged.
  if (sent.status == 200) sent.status = 201;
  co_return sent;
}

// Expects at least one comment. A single one is introduced without a number; several keep the
// numbers they came with, so a choice of the second and fifth open comments is listed as 2 and 5,
// not 1 and 2.
std::string page_comments_prompt(const Page& page, const std::vector<NumberedComment>& chosen) {
  std::string out;
  if (chosen.size() == 1) {
    const PageComment& c = chosen.front().comment;
    out += fmt::format("A comment on the page “{}” (v{}), on {}{}:\n\n", page.title, page.latest,
                       describe_comment_anchor(c.anchor), version_note(c, page));
    out += trim_unicode(c.body);
    out += "\n\n";
  } else {
    out += fmt::format("{} comments on the page “{}” (v{}), numbered as on the page:\n\n", chosen.size(), page.title,
                       page.latest);
    for (const NumberedComment& item : chosen) {
      out += fmt::format("{}. On {}{}:\n", item.number, describe_comment_anchor(item.comment.anchor),
                         version_note(item.comment, page));
      out += trim_unicode(item.comment.body);
      out += "\n\n";
    }
  }
  if (page.access == "view") {
    out += "This page is shared with me to view only: don't publish it — answer here.";
  } else {
    // The doubled braces are fmt's escape for literal ones: slug "plan" gives `page_get { slug:
    // "plan" }`.
    out += fmt::format(
        "Call page_get {{ slug: \"{}\" }} for the latest version, {}, then page_publish one new version with the "
        "base page_get gives you.",
        page.slug, chosen.size() == 1 ? "make the change" : "make these changes");
  }
  return out;
}

Task<PageAnswer> send_comments_to_session(std::shared_ptr<PagesService> pages, std::string page_id,
                                          std::string session_id, std::optional<std::vector<std::string>> ids,
                                          Json actor) {
  struct Chosen {
    std::optional<PageAnswer> refusal;
    Page page;
    std::vector<NumberedComment> comments;
  };
  auto choose_job = [&]() -> Chosen {
    PageStore& store = pages->store();
    auto page = get_live_page(store, page_id);
    if (!page || !claim_page_holder(*pages, *page)) return {error_answer(404, "not_found"), {}, {}};
    if (!find_session(*pages, session_id))
      return {error_answer(409, "no_session", "That session isn't here any more."), {}, {}};
    Chosen out;
    std::int64_t number = 0;
    for (PageComment& c : list_page_comments(store, page_id)) {
      if (c.state != "open") continue;
      // Counted before the `ids` filter, so numbers match the page's view. With a, b and c open
      // and only c asked for, c is still number 3. Comments that aren't open take no number.
      ++number;
      if (ids && std::find(ids->begin(), ids->end(), c.id) == ids->end()) continue;
      out.comments.push_back(NumberedComment{number, std::move(c)});
    }
    // Reached both when the page has no open comments and when none of the given ids names an open
    // one.
    if (out.comments.empty()) return {error_answer(409, "nothing", "There are no comments to send."), {}, {}};
    out.page = std::move(*page);
    return out;
  };
  Chosen chosen = co_await run_blocking(choose_job);
  if (chosen.refusal) co_return std::move(*chosen.refusal);
  // The local shared pointer keeps the hook alive while it is awaited. A null pointer and an empty
  // hook are answered alike.
  std::shared_ptr<const PageSessionHook> hook = pages->session_hook();
  if (!hook || !*hook) co_return error_answer(503, "starting");
  std::string prompt = page_comments_prompt(chosen.page, chosen.comments);
  PageHookAnswer took = co_await (*hook)(session_id, std::move(prompt), actor);
  // The hook's status is passed on and nothing is marked, so the comments can be sent again. Its
  // "error" is taken over as it is, its "message" only if it is text; otherwise the defaults here
  // fill in.
  if (took.status != 200) {
    Json out = Json::object();
    const Json* error = took.body.is_object() ? json_member(took.body, "error") : nullptr;
    out["error"] = error ? *error : Json("not_sent");
    const Json* message = took.body.is_object() ? json_member(took.body, "message") : nullptr;
    out["message"] = message && message->is_string() ? *message : Json("The comments couldn't reach the session.");
    co_return PageAnswer{took.status, std::move(out)};
  }
  auto mark_job = [&]() -> std::optional<PageAnswer> {
    std::vector<std::string> sent;
    // Only the ids chosen earlier are marked, so a comment written while the hook was awaited
    // stays open.
    for (const NumberedComment& c : chosen.comments) sent.push_back(c.comment.id);
    // The session has the turn by now and it can't be taken back, so a failed write gets its own
    // answer saying that the comments did arrive.
    if (!mark_page_comments_sent(pages->store(), page_id, sent, session_id, now_ms()))
      return not_saved("The comments reached the session, but that they were sent");
    return std::nullopt;
  };
  if (auto refused = co_await run_blocking(mark_job)) co_return std::move(*refused);
  co_return PageAnswer{200, Json{{"ok", true},
                                 {"sent", static_cast<std::int64_t>(chosen.comments.size())},
                                 {"sessionId", session_id}}};
}

}  // namespace ax
