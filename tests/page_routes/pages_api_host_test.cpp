// The pages API through the built ax-host: the outbox, which answers from
// the start, and the routes no request reaches.
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A test has a host process of its own on an empty temporary folder, and TearDown makes a clean
// stop part of what is tested.
class PagesApiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so call() asks the host object for the real number.
    // The data, config and home paths lie under the temporary folder, which keeps the user's own
    // files out of the test.
    host.emplace(std::map<std::string, std::string>{{"PORT", "0"},
                                                    {"PELORCAST_NO_BROWSER", "1"},
                                                    {"PELORCAST_DATA_DIR", data.string()},
                                                    {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                                                    {"HOME", dir.path().string()},
                                                    {"PELORCAST_RELAY", closed.url()},
                                                    {"AMBRODYN_SITE", closed.url() + "/"}});
    auto url = host->wait_ready(60s);
    ASSERT_TRUE(url) << host->err();
    // The token is whatever follows `?t=` in the ready URL, 3 being the length of that marker: a
    // URL ending in `?t=abc` gives `Authorization: Bearer abc`. The closing CRLF lets call()
    // append further header lines.
    auth = "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\n";
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, when there may be no host to stop.
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(60s), 0) << host->err();
  }

  test::PlainResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string headers = auth;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto r = test::http_request(host->port(), method, path, body, headers, 60s);
    if (!r) {
      // ASSERT macros need a void function, so this records the failure and the caller goes on
      // with an empty response.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return *r;
  }
  Json json_of(const test::PlainResponse& r) { return Json::parse(r.body); }
  // Once the pages service is in its slot (503 "starting" until then).
  void wait_pages_ready() {
    ASSERT_TRUE(test::poll_until([&] { return call("GET", "/api/pages").status != 503; }, 60s));
  }

  // The order of these members matters: `data` is built from `dir`, and destruction runs in
  // reverse, so the host object goes before the port and the folder it was given.
  test::TempDir dir;
  fs::path data = dir / "data";
  test::ReservedPort closed;  // the relay and the team service
  std::optional<test::HostProcess> host;
  std::string auth;
};

TEST_F(PagesApiHost, OutboxListsItsFilesOldestFirstAndRemovesThemById) {
  fs::create_directories(data / "page-outbox");
  // r-2 is written first but has the later `at`, 20 against 10, so the expected order is not the
  // order of writing.
  ASSERT_TRUE(write_file_atomically(data / "page-outbox" / "r-2.json", R"({"req":"r-2","at":20})"));
  ASSERT_TRUE(write_file_atomically(data / "page-outbox" / "r-1.json", R"({"req":"r-1","at":10})"));
  // A file that does not parse shows up in neither `items` nor `problems`.
  ASSERT_TRUE(write_file_atomically(data / "page-outbox" / "bad.json", "not json"));
  auto listed = call("GET", "/api/pages/outbox");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json_of(listed), Json::parse(R"({"items":[{"req":"r-1","at":10},{"req":"r-2","at":20}],"problems":[]})"));

  EXPECT_EQ(json_of(call("DELETE", "/api/pages/outbox/r-1")), Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(fs::exists(data / "page-outbox" / "r-1.json"));
  EXPECT_EQ(json_of(call("DELETE", "/api/pages/outbox/r-1")), Json::parse(R"({"ok":false})"));
}

TEST_F(PagesApiHost, PathsNoRouteTakesAnswerNotFound) {
  // Until the service is in its slot a path may answer 503, which would hide the 404 expected
  // here.
  wait_pages_ready();
  const std::string id = "0b8f6f5e-6d7a-4c1e-9a43-2f4c5d6e7f80";
  const struct {
    const char* method;
    std::string path;
    int status;
    const char* error;
  } cases[] = {
      {"DELETE", "/api/pages/outbox/" + std::string(65, 'a'), 404, "not_found"},
      {"POST", "/api/pages", 404, "not_found"},
      {"GET", "/api/pages/nothing-here", 404, "not_found"},
      {"GET", "/api/pages/0B8F6F5E-6D7A-4C1E-9A43-2F4C5D6E7F80", 404, "not_found"},
      {"GET", "/api/pages/" + id + "/", 404, "not_found"},
      {"PUT", "/api/pages/" + id + "/seen", 404, "not_found"},
      {"PUT", "/api/pages/designs/spaces/" + std::string(81, 'a'), 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(json_of(r).value("error", ""), c.error) << c.method << " " << c.path;
  }
  // The same path answers to POST, so the PUT case in the table fails on its method alone. No page
  // with this id was stored, yet the answer is ok.
  EXPECT_EQ(json_of(call("POST", "/api/pages/" + id + "/seen")), Json::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace ax
