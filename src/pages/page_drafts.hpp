// What the person does with a session's draft of a page that could not
// become a version: publish it after all, or ask the session that wrote it
// to merge its change into the latest version (the draft turns "merging"
// once the session took the turn). Discarding is `discard_page_draft`
// (page_views.hpp).
//
// Failures are answers; nothing here throws.
//
// Thread safety: coroutines; store work runs on the blocking pool, no lock
// is held while the publish or the session hook is awaited.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "page_store/page_records.hpp"
#include "pages/page_views.hpp"
#include "pages/publish.hpp"
#include "store/session_record.hpp"

namespace ax {

class PagesService;

// The publish of a stored draft: its base, format, texts (the rendered HTML
// when it has one), title, note, author, restored-from and session.
PublishRequest draft_publish_request(const PageDraft& draft, std::string source, std::optional<std::string> html,
                                     const std::optional<Session>& session);

// Publishes the draft as the next version (deleted once published; a
// pending or conflicting outcome keeps it): the outcome, or 404 not_found
// for a draft that is missing, of another page, or without its text.
Task<std::expected<PublishOutcome, PageAnswer>> publish_page_draft(std::shared_ptr<PagesService> pages,
                                                                   std::string page_id, std::string draft_id);

// The session's turn that asks for the merge.
std::string draft_merge_prompt(const Page& page, const PageDraft& draft);

// Hands the merge prompt to the draft's session: the hook's status with
// {"ok": status is 200, "sessionId"}; 404 not_found, 409 no_session, 503
// starting.
Task<PageAnswer> merge_page_draft(std::shared_ptr<PagesService> pages, std::string page_id, std::string draft_id,
                                  Json actor);

}  // namespace ax
