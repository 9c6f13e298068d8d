// The routes of a page's comments and drafts: adding, editing and removing
// comments, sending them into a session, clearing the sent ones, and
// publishing, merging or discarding a draft.
//
// Patterns over one id take every method of that id: `others_refused`
// answers 405 "method" for the rest (the comment and draft ids).
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"

namespace ax {

void add_page_comment_routes(PagesRoutes& routes) { (void)routes; }

}  // namespace ax
