// The routes of a page's sharing: share, stop sharing one person, the team
// or everybody ("*"), and the people it can be shared with.
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"

namespace ax {

void add_page_share_routes(PagesRoutes& routes) { (void)routes; }

}  // namespace ax
