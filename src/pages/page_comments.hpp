// Comments on pages: writing one on a version (and sending it at once),
// editing, deleting and clearing the sent ones (their JSON form is
// page_comment_json, page_forms.hpp), and sending a page's open comments
// into a session as one turn (through the pages service's session hook),
// after which they are "sent".
//
// Limits: a body is at most 4000 characters after trimming; a page holds at
// most 100 open comments; a comment needs a version to point at.
//
// Failures are answers (status and JSON body); nothing here throws. A
// comment is stored before it is sent: when the session refuses the turn,
// the comments stay open and the hook's status, code and sentence reach the
// screen.
//
// Thread safety: the blocking functions run their statements under the
// store's lock one by one; call them from the blocking pool. The coroutines
// do their store work on the pool and hold no lock while they wait for the
// session hook.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "page_store/page_records.hpp"
#include "pages/page_forms.hpp"
#include "pages/page_views.hpp"

namespace ax {

class PagesService;

inline constexpr std::size_t kCommentMaxChars = 4000;
inline constexpr std::int64_t kMaxOpenComments = 100;

// PATCH /comments/<id>: 400 empty or too_long, 404 not_found (also for a
// comment of another page), 409 sent, else 200 {"comment"}. Blocks.
PageAnswer edit_page_comment(const PagesService& pages, std::string_view page, std::string_view comment,
                             std::string_view body);
// DELETE /comments/<id>: 404 not_found, else 200 {"ok":true}. Blocks.
PageAnswer delete_page_comment(PageStore& store, std::string_view page, std::string_view comment);
// DELETE /comments/sent: 200 {"ok":true,"removed":n}. Blocks.
PageAnswer clear_sent_page_comments(PageStore& store, std::string_view page);

// POST /comments with the request's body ("body", "n", "anchor", "send")
// and the request's actor (stored as the author): 201 {"comment"}, or the
// send's answer with "comment" added (201 for its 200).
Task<PageAnswer> add_page_comment(std::shared_ptr<PagesService> pages, std::string page_id, Json body, Json actor);

// The ids of a send request's "ids" (text elements only); none when it is
// not an array: every open comment is sent.
std::optional<std::vector<std::string>> comment_ids_of(const Json& body);

// Sends the chosen open comments (all when `ids` is none) into the session:
// 200 {"ok","sent","sessionId"} once the hook took the turn (the comments
// turn "sent"); 404 not_found, 409 no_session or nothing, 503 starting, or
// the hook's own refusal.
Task<PageAnswer> send_comments_to_session(std::shared_ptr<PagesService> pages, std::string page_id,
                                          std::string session_id, std::optional<std::vector<std::string>> ids,
                                          Json actor);

// A comment as the page's view numbers it (its place among the open ones).
struct NumberedComment {
  std::int64_t number = 0;
  PageComment comment;
};
// The turn that puts the chosen comments to the session.
std::string page_comments_prompt(const Page& page, const std::vector<NumberedComment>& chosen);

}  // namespace ax
