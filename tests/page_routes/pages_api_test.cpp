// The pages API's dispatcher before the pages service is ready: only the
// outbox answers.
#include "page_routes/pages_api.hpp"

#include <gtest/gtest.h>

#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(PagesApi, BeforeThePagesServiceOnlyTheOutboxAnswers) {
  test::IoThreads io{1};
  test::TempDir dir;
  PagesRouteDeps deps{dir.path(), {}};
  // `r-1` is taken as an outbox id and gives ok:false because the folder is empty, while `r.1`,
  // with its dot, falls through to the 503. An unknown path such as `/api/pages/nothing` also gets
  // 503 here, since 404 is only given once the service is there.
  const struct {
    const char* method;
    std::string path;
    int status;
    Json body;
  } cases[] = {
      {"GET", "/api/pages/outbox", 200, Json{{"items", Json::array()}, {"problems", Json::array()}}},
      {"DELETE", "/api/pages/outbox/r-1", 200, Json{{"ok", false}}},
      {"DELETE", "/api/pages/outbox/r.1", 503, Json{{"error", "starting"}}},
      {"POST", "/api/pages/outbox", 503, Json{{"error", "starting"}}},
      {"GET", "/api/pages", 503, Json{{"error", "starting"}}},
      {"GET", "/api/pages/inbox", 503, Json{{"error", "starting"}}},
      {"POST", "/api/pages/00000000-0000-4000-8000-000000000001/seen", 503, Json{{"error", "starting"}}},
      {"GET", "/api/pages/nothing", 503, Json{{"error", "starting"}}},
  };
  for (const auto& c : cases) {
    ApiRequest request;
    request.method = c.method;
    request.path = c.path;
    request.body = Json::object();
    // The null last argument means there is no pages service yet. io.run gives back the finished
    // answer, so the cases run one after another.
    ApiAnswer answer = io.run(dispatch_pages_api(request, deps, nullptr));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace ax
