/*
 * Drives the file routes through real HTTP requests and compares whole answers, status and JSON
 * body together. The fixture starts a host on a loopback port and installs a sessions handler that
 * tries the files family first and answers 404 "no_route" when the family passes. Each call opens
 * its own connection, so tests share no connection state, only the work folder and the running
 * host. The tests cover the order of the checks, the answers for a folder without a repo, and the
 * long poll that reports changes.
 */
#include "main/files_family.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "server/raw_http.hpp"
#include "server/served.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// The front door over loopback, with the session folder routes as the
// session family's first step and "no_route" after them.
class FilesOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    work = std::filesystem::canonical(work_tmp.path());
    // Captured by value below, because the handler runs long after SetUp has returned and its
    // locals are gone.
    auto data_dir = data.path();
    served.host->api_handlers().install(
        ApiFamily::sessions,
        [data_dir](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
          if (auto a = co_await route_files_family(r, data_dir)) co_return a;
          co_return json_error_answer(404, "no_route");
        });
  }

  // The checks here are EXPECT, since ASSERT cannot be used in a function that returns a value. A
  // failed read is recorded and yields an empty answer, so the caller's comparison fails as well.
  test::RawAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    test::RawConnection c(served.port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      test::kToken + "\r\nConnection: close\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.send(req));
    auto a = c.read_answer();
    EXPECT_TRUE(a);
    return a.value_or(test::RawAnswer{});
  }
  std::string brief(const test::RawAnswer& a) { return std::to_string(a.status) + " " + a.body; }
  std::string root() { return percent_encode_component(work.string()); }

  test::TempDir work_tmp, data;
  std::filesystem::path work;
  // Declared last, so it is destroyed first, while the two temporary folders still exist.
  test::Served served;
};

TEST_F(FilesOverHttp, RootCheckedBeforeTheRoute) {
  EXPECT_EQ(brief(call("GET", "/api/files/search")),
            R"(400 {"error":"bad_root","message":"The session has no work dir on this machine."})");
  // Neither the folder nor the route exists; the answer names the folder, which shows that the
  // root is checked first.
  EXPECT_EQ(brief(call("GET", "/api/files/nothing?root=%2Fno%2Fsuch")),
            R"(404 {"error":"not_found","message":"/no/such: that folder is gone."})");
  // The root is good here, so the request gets past that check and fails on the method: raw is not
  // served to a POST.
  EXPECT_EQ(brief(call("POST", "/api/files/raw", Json{{"root", work.string()}}.dump())), R"(404 {"error":"no_route"})");
  EXPECT_EQ(brief(call("GET", "/api/files/raw?root=" + root() + "&path=%2Fetc%2Fpasswd")),
            R"(400 {"error":"bad_path","message":"That path is outside the work dir."})");
  EXPECT_EQ(brief(call("PUT", "/api/fs")), R"(404 {"error":"no_route"})");
  // A path escaped wrongly is refused once the folder is found, before the
  // route is looked for, on every route that reads the folder.
  for (const std::string route : {"raw", "list", "search", "watch", "nothing"}) {
    // The query is decoded once, so %25ZZ arrives as %ZZ, which is not a valid escape. With the
    // folder gone as well, the missing folder is the error reported.
    EXPECT_EQ(brief(call("GET", "/api/files/" + route + "?root=%2Fno%2Fsuch&escapedPath=%25ZZ")),
              R"(404 {"error":"not_found","message":"/no/such: that folder is gone."})")
        << route;
    EXPECT_EQ(brief(call("GET", "/api/files/" + route + "?root=" + root() + "&escapedPath=%25ZZ")),
              R"(400 {"error":"bad_path","message":"That path is outside the work dir."})")
        << route;
  }
}

TEST_F(FilesOverHttp, ListingIgnoredFlagFromTheQueryOfAPost) {
  test::write_text(work / "a.txt", "hello");
  auto list = call("GET", "/api/files/list?root=" + root());
  EXPECT_EQ(brief(list), R"(200 {"path":"","repo":false,"entries":[{"name":"a.txt","path":"a.txt","dir":false,"size":5}]})");
  auto raw = call("GET", "/api/files/raw?root=" + root() + "&path=a.txt");
  EXPECT_NE(raw.body.find(R"("kind":"text","text":"hello")"), std::string::npos);
  // The root travels in the JSON body while the ignored flag stays in the query, so the route has
  // to read both.
  auto status = call("POST", "/api/files/status?ignored=1", Json{{"root", work.string()}, {"tools", {"t"}}}.dump());
  EXPECT_EQ(brief(status), R"(200 {"repo":false,"branch":null,"git":{},"touched":[]})");
  // The hits are the matched positions in "a.txt": a at 0, t at 2, x at 3, t at 4, with the dot at
  // 1 skipped. A limit of 0 still gives the one result.
  auto search = call("GET", "/api/files/search?root=" + root() + "&q=atxt&limit=0");
  EXPECT_EQ(brief(search), R"(200 {"results":[{"path":"a.txt","dir":false,"hits":[0,2,3,4]}],"indexed":1})");
  auto git = call("GET", "/api/git?cwd=" + root());
  EXPECT_EQ(brief(git), R"(200 {"repo":false,"branch":null,"dirty":false,"patchBytes":0,"untracked":0,"tooBig":false})");
}

TEST_F(FilesOverHttp, WatchLongPollReturnsSoonAfterASave) {
  // The dirs value decodes to [""], a list holding the empty path, which is the work folder
  // itself. Without since, the current seq comes back at once.
  auto first = call("GET", "/api/files/watch?root=" + root() + "&dirs=%5B%22%22%5D");
  ASSERT_EQ(first.status, 200);
  auto seq = Json::parse(first.body)["seq"].get<std::int64_t>();
  // Nothing changes: the wait runs out and the same value comes back.
  auto start = std::chrono::steady_clock::now();
  auto quiet = call("GET", "/api/files/watch?root=" + root() + "&dirs=%5B%22%22%5D&since=" + std::to_string(seq) + "&wait=300");
  // 20 ms less than the wait asked for, as slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  EXPECT_EQ(Json::parse(quiet.body)["seq"], seq);
  // A save while a screen waits: the answer comes within about 250 ms.
  std::chrono::steady_clock::time_point saved;
  std::thread saver([&] {
    // Gives the request below time to reach the host and start waiting before the file is written.
    std::this_thread::sleep_for(300ms);
    saved = std::chrono::steady_clock::now();
    test::write_text(work / "saved.txt", "x");
  });
  auto changed = call("GET", "/api/files/watch?root=" + root() + "&dirs=%5B%22%22%5D&since=" + std::to_string(seq));
  auto answered = std::chrono::steady_clock::now();
  // The join must come before saved is read, since the other thread writes it without a lock.
  saver.join();
  EXPECT_EQ(Json::parse(changed.body)["seq"], seq + 1);
  EXPECT_GE(answered - saved, 200ms);  // the burst window
  EXPECT_LT(answered - saved, 10s);   // not the 25 s default wait
  // No `since`, or a negative one: at once.
  EXPECT_EQ(Json::parse(call("GET", "/api/files/watch?root=" + root() + "&since=-5").body)["seq"], seq + 1);
}

}  // namespace
}  // namespace ax
