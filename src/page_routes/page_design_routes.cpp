// The design-system routes of the pages API. The design-system state joins
// later; until it does they answer 503 "starting".
#include "common/answer.hpp"
#include "page_routes/pages_api.hpp"

namespace ax {

void add_page_design_routes(PagesRoutes& routes) {
  PagesHandler starting = [](PagesCall&) -> Task<ApiAnswer> { co_return json_error_answer(503, "starting"); };
  routes.list.push_back({"GET", "/api/pages/designs", starting});
  routes.list.push_back({"PUT", R"(^/api/pages/designs/spaces/([A-Za-z0-9_.:-]{1,80})$)", starting});
  routes.list.push_back({"GET", "/api/pages/designs/sample", starting});
}

}  // namespace ax
