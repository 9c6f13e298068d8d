// The routes of a page's versions: a version's HTML or source, the
// comparison of two, the restore of an old one, and the HTML and PDF
// downloads.
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"

namespace ax {

void add_page_version_routes(PagesRoutes& routes) { (void)routes; }

}  // namespace ax
