// A page's versions through the built ax-host: their HTML and source, the
// comparison, restores and the answers a publish gets, and the HTML and PDF
// downloads (a file in JSON for a paired screen, the desktop app's save
// for a screen on this computer, played here through the host's standard
// streams).
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "page_routes/pages_host.hpp"
#include "store/sqlite.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::page_id;
using test::put_test_version;
using test::test_page;

// Seeds pages with known gaps, such as a version that is not here or a source that is lost, and
// checks how the host's routes answer for them. Requests go through PagesHost; this header line,
// sent with a request, makes it come from a paired screen, and without it the request counts as
// coming from this computer. The first fixture runs without the desktop app. PageDownloadApp
// starts the host with it, and there a download stays open until the test has read the app request
// and answered it.
const std::string kDevice = "x-pelorcast-device: dev-phone\r\n";

// Page 1: "a/b: c?" with v1 to v3 here and v5 the latest; page 2 has v1
// without its source; page 3 is at the team service (unreachable here).
void seed_versions(PageStore& store) {
  // The title has characters that do not suit a file name; the download tests expect "a-b- c" in
  // its place.
  Page p = test_page(page_id(1), "a/b: c?", 100);
  ASSERT_TRUE(put_page(store, p));
  put_test_version(store, page_id(1), 1, "one", "<p>one</p>");
  put_test_version(store, page_id(1), 2, "two", "<p>two</p>");
  put_test_version(store, page_id(1), 3, "# three", "<h1>three</h1>", Json{{"kind", "session"}}, "md");
  // Moves the latest to 5 while v1 to v3 are the versions stored. That leaves v4 and v5 known but
  // not here, and makes the next published version 6.
  auto row = get_page(store, page_id(1));
  row->latest = 5;
  ASSERT_TRUE(put_page(store, *row));

  ASSERT_TRUE(put_page(store, test_page(page_id(2), "Lost", 90)));
  put_test_version(store, page_id(2), 1, "gone source", "<p>kept</p>");
  auto db = store.lock_db();
  // Removes the source by its hash and leaves the HTML. Page 2 can therefore still be downloaded
  // as HTML, but a restore, which needs the source, answers "missing".
  ASSERT_TRUE(db.db.exec("DELETE FROM blobs WHERE sha = '" + page_blob_sha("gone source") + "'"));
}

class PageVersionsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host.sign_in("u-me");
    host.seed([](PageStore& store) {
      seed_versions(store);
      Page up = test_page(page_id(3), "Uploaded", 80);
      // Marks the page as uploaded, although the host below starts without a relay address. A
      // restore of it must therefore wait as a draft.
      up.at_relay = true;
      ASSERT_TRUE(put_page(store, up));
      put_test_version(store, page_id(3), 1, "up", "<p>up</p>");
    });
    host.start();
  }
  std::string page(int n, const std::string& rest = {}) { return "/api/pages/" + page_id(n) + rest; }

  test::PagesHost host;
};

TEST_F(PageVersionsHost, HtmlSourceAndComparison) {
  auto html = host.call("GET", page(1, "/versions/2/html"));
  ASSERT_EQ(html.status, 200) << html.body;
  // The policy is added when the HTML is served for viewing; the stored HTML has none, and the
  // download of the same version further below comes without it.
  EXPECT_NE(html.body["html"].get<std::string>().find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(html.body["html"].get<std::string>().find("<p>two</p>"), std::string::npos);
  EXPECT_EQ(html.body["title"], "Title 2");
  EXPECT_EQ(html.body["n"], 2);

  // Version 4 is below the latest but not stored, so both its source and its HTML are 404, the
  // HTML with a sentence for the person.
  const struct {
    std::string rest;
    int status;
    Json body;
  } cases[] = {
      {"/versions/3/source", 200, Json{{"text", "# three"}, {"format", "md"}}},
      {"/versions/4/source", 404, Json{{"error", "not_found"}}},
      {"/versions/4/html", 404, Json{{"error", "not_found"}, {"message", "That version isn't on this device."}}},
      {"/diff?from=1&to=9", 404, Json{{"error", "not_found"}}},
  };
  for (const auto& c : cases) {
    auto r = host.call("GET", page(1, c.rest));
    EXPECT_EQ(r.status, c.status) << c.rest;
    EXPECT_EQ(r.body, c.body) << c.rest;
  }
  // %2B is an encoded plus: the host reads "+2" and takes it as version 2.
  auto diff = host.call("GET", page(1, "/diff?from=1&to=%2B2"));
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(diff.body["from"]["text"], "one");
  EXPECT_EQ(diff.body["to"]["text"], "two");
  EXPECT_EQ(diff.body["to"]["n"], 2);
}

// The number must be a JSON number: the string "2" is refused just like a missing one. A number
// with no such version is 404, and a version whose source is lost is 409.
TEST_F(PageVersionsHost, RestoreAnswersAsAPublishDoes) {
  test::expect_page_answers(host, "POST", "/restore", {
      {1, R"({"n":"2"})", 400, Json{{"error", "bad_request"}, {"message", "Which version?"}}},
      {1, R"({})", 400, Json{{"error", "bad_request"}, {"message", "Which version?"}}},
      {1, R"({"n":42})", 404, Json{{"error", "not_found"}, {"message", "There is no v42 here."}}},
      {2, R"({"n":1})", 409, Json{{"error", "missing"}, {"message", "That version's content is not on this device."}}},
      {99, R"({"n":1})", 404, Json{{"error", "not_found"}}},
  });

  // Behind the latest: a conflict draft; beyond it: a failed publish.
  auto conflict = host.call("POST", page(1, "/restore"), R"({"n":1,"base":3})");
  ASSERT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(conflict.body["error"], "conflict");
  EXPECT_EQ(conflict.body["message"], "Someone published v5 since v3.");
  EXPECT_EQ(conflict.body["latest"], 5);
  EXPECT_TRUE(conflict.body["draft"].is_string());
  EXPECT_EQ(conflict.body["page"]["id"], page_id(1));
  auto beyond = host.call("POST", page(1, "/restore"), R"({"n":1,"base":9})");
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_EQ(beyond.body["error"], "bad_request");

  // The fraction is cut off, so 2.9 restores v2. With no base there is no conflict, and the result
  // is a new version after the latest: 5 + 1 = 6. The old versions are not moved.
  auto restored = host.call("POST", page(1, "/restore"), R"({"n":2.9})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body["n"], 6);
  EXPECT_EQ(restored.body["page"]["latest"], 6);
  auto details = host.call("GET", page(1));
  ASSERT_EQ(details.status, 200);
  // The newest version comes first in the details.
  EXPECT_EQ(details.body["versions"][0]["n"], 6);
  EXPECT_EQ(details.body["versions"][0]["note"], "Restored from v2");
  EXPECT_EQ(details.body["versions"][0]["restoredFrom"], 2);
  EXPECT_EQ(host.call("GET", page(1, "/versions/6/source")).body["text"], "two");

  // The team service cannot take it now: a pending draft.
  auto pending = host.call("POST", page(3, "/restore"), R"({"n":1})");
  ASSERT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(pending.body["pending"], true);
  EXPECT_TRUE(pending.body["draft"].is_string());
  EXPECT_TRUE(pending.body["message"].is_string());

  // The list reads its pages' drafts, keys and designs in bulk: the same
  // forms as one page's details.
  const Json list = host.call("GET", "/api/pages").body;
  // Counted so that an empty list cannot pass the comparison unnoticed.
  int compared = 0;
  for (const Json& listed : list["pages"]) {
    const Json one = host.call("GET", "/api/pages/" + listed["id"].get<std::string>()).body["page"];
    EXPECT_EQ(listed, one);
    ++compared;
  }
  EXPECT_EQ(compared, 3);
  // The draft of the refused restore with base 3 is still counted, even though a later restore
  // went through.
  EXPECT_EQ(host.call("GET", page(1)).body["page"]["conflicts"], 1);
  EXPECT_EQ(host.call("GET", page(3)).body["page"]["pendingDrafts"], 1);
}

TEST_F(PageVersionsHost, DownloadsForAPairedScreenComeAsFiles) {
  // n 0 is the latest: page 1's is not here, page 2's is.
  EXPECT_EQ(host.call("POST", page(1, "/html"), R"({"n":0})", kDevice).body, Json({{"error", "not_found"}}));
  auto latest = host.call("POST", page(2, "/html"), R"({"n":0})", kDevice);
  ASSERT_EQ(latest.status, 200) << latest.body;
  EXPECT_EQ(latest.body["name"], "Lost v1.html");
  auto v2 = host.call("POST", page(1, "/html"), R"({"n":2})", kDevice);
  ASSERT_EQ(v2.status, 200) << v2.body;
  // The slash and the colon each become a dash, and the question mark at the end leaves nothing
  // behind.
  EXPECT_EQ(v2.body["name"], "a-b- c v2.html");
  EXPECT_EQ(v2.body["mime"], "text/html");
  // The size counts the bytes of the HTML, ten for "<p>two</p>", not the length of the base64
  // text.
  EXPECT_EQ(v2.body["size"], 10);
  EXPECT_EQ(v2.body["data"], base64_encode(as_bytes("<p>two</p>")));

  // Without the desktop app neither download works from this computer, and
  // the PDF not from a paired screen either.
  EXPECT_EQ(host.call("POST", page(1, "/html"), R"({"n":2})").body,
            Json({{"error", "no_save"}, {"message", "Download HTML works in the Pelorcast app on this computer."}}));
  auto pdf_here = host.call("POST", page(1, "/pdf"), R"({"n":2})");
  EXPECT_EQ(pdf_here.status, 409);
  EXPECT_EQ(pdf_here.body,
            Json({{"error", "no_pdf"}, {"message", "Download PDF works in the Pelorcast app on this computer."}}));
  auto pdf_there = host.call("POST", page(1, "/pdf"), R"({"n":2})", kDevice);
  EXPECT_EQ(pdf_there.status, 409);
  EXPECT_EQ(pdf_there.body["message"],
            "Download PDF needs the Pelorcast app open on the computer. Download HTML works from here.");
  // The version is looked up before the app is: v4 gives 404 here, where v2 gave the 409 for the
  // missing app.
  EXPECT_EQ(host.call("POST", page(1, "/pdf"), R"({"n":4})", kDevice).status, 404);
  EXPECT_EQ(host.call("POST", page(99, "/html"), R"({"n":1})", kDevice).status, 404);
}

// Values outside a 64-bit integer, such as 1e308 or 18446744073709551615, must end as "no such
// version" and not wrap around to one that exists. Bodies that are valid JSON but not objects are
// 400. In a path the number's form counts as well: 0000000002 is not taken for v2. A draft id that
// looks like a file path, or is a zero byte, finds nothing.
TEST_F(PageVersionsHost, OddNumbersAndBodiesAreAnsweredNotFollowed) {
  const struct {
    const char* method;
    std::string target;
    const char* body;
    int status;
  } cases[] = {
      {"POST", page(1, "/restore"), R"({"n":1e308})", 404},
      {"POST", page(1, "/restore"), R"({"n":-1e308,"base":1e308})", 404},
      {"POST", page(1, "/restore"), R"({"n":18446744073709551615})", 404},
      {"POST", page(1, "/restore"), "[1,2]", 400},
      {"POST", page(1, "/restore"), R"("n")", 400},
      {"PATCH", page(1), R"({"title":{"a":1}})", 400},
      {"PATCH", page(1), "[]", 400},
      {"POST", page(1, "/html"), R"({"n":-7})", 404},
      {"POST", page(1, "/html"), R"({"n":1.5e300})", 404},
      {"GET", page(1, "/versions/999999999/html"), "", 404},
      {"GET", page(1, "/versions/0000000002/html"), "", 404},
      {"GET", page(1, "/diff?from=99999999999999999999&to=-"), "", 404},
      {"GET", page(1, "/diff?from=1&to=2&draft=..%2F..%2Fx"), "", 404},
      {"GET", page(1, "/versions/2/source?draft=%00"), "", 404},
  };
  // All the cases go to one host, so a request that brought it down would fail the ones after it
  // too.
  for (const auto& c : cases) {
    auto r = host.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
  // Still serving, the page as it was.
  auto details = host.call("GET", page(1));
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body["page"]["title"], "a/b: c?");
  // Still v1 to v3: none of the restores above made a version.
  EXPECT_EQ(details.body["versions"].size(), 3u);
}

TEST(PageDownloadHost, AFileOverFortyEightMegabytesIsRefused) {
  test::PagesHost host;
  host.sign_in("u-me");
  host.seed([](PageStore& store) {
    ASSERT_TRUE(put_page(store, test_page(page_id(1), "Big", 100)));
    // Exactly the limit, 48 x 1024 x 1024 = 50,331,648 bytes, which still goes through; the next
    // version has one byte more. The limit is on the file itself, as its base64 form is a third
    // longer. One byte over still reads as 48 MB in the message.
    put_test_version(store, page_id(1), 1, "big", std::string(50'331'648, 'x'));
    put_test_version(store, page_id(1), 2, "bigger", std::string(50'331'649, 'x'));
  });
  host.start();
  auto fits = host.call("POST", "/api/pages/" + page_id(1) + "/html", R"({"n":1})", kDevice);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body["size"], 50'331'648);
  auto over = host.call("POST", "/api/pages/" + page_id(1) + "/html", R"({"n":2})", kDevice);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, Json({{"error", "too_large"},
                             {"message", "Big v2.html is 48 MB — too big to send to this screen (at most 48 MB)."}}));
}

// Here the test is the desktop app: it takes the host's requests with next_app_request and answers
// them by id with answer_app.
class PageDownloadApp : public ::testing::Test {
 protected:
  void SetUp() override {
    host.sign_in("u-me");
    host.seed(seed_versions);
    // No relay address; the second argument starts the host with the app's streams connected.
    host.start({}, true);
  }
  // Sends the download from another thread, because the host does not answer it until the app has
  // replied, and that reply comes from the test's own thread. The async policy is needed: a
  // deferred call would not start before get(), and the test would wait for an app request that
  // was never caused. The arguments are captured by value because the thread outlives this
  // function.
  std::future<test::PagesAnswer> ask(const std::string& rest, std::string body, std::string headers = {}) {
    return std::async(std::launch::async, [this, rest, body, headers] {
      return host.call("POST", "/api/pages/" + page_id(1) + rest, body, headers);
    });
  }

  test::PagesHost host;
};

TEST_F(PageDownloadApp, HtmlIsSavedWhereThePersonChose) {
  const fs::path target = host.dir / "saved" / "page.html";
  // The folder has to be there first, since the host is going to write the file into it.
  fs::create_directories(target.parent_path());
  auto saving = ask("/html", R"({"n":2})");
  Json asked = host.next_app_request();
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["op"], "save");
  EXPECT_EQ(asked["name"], "a-b- c v2.html");
  EXPECT_EQ(asked["title"], "Download HTML");
  EXPECT_EQ(asked["filter"], "HTML");
  EXPECT_EQ(asked["ext"], "html");
  // The app gives back just the chosen path. The test writes nothing there, so the content read
  // below was written by the host.
  host.answer_app(asked["id"], Json{{"path", target.string()}});
  auto saved = saving.get();
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, Json({{"path", target.string()}}));
  EXPECT_EQ(*read_file(target), "<p>two</p>");

  // Closing the dialog is no error and answers 200. A failure in the app's own words is passed on,
  // and an answer with neither a path nor a reason gets a general sentence.
  const struct {
    Json answer;
    int status;
    Json body;
  } cases[] = {
      {Json{{"cancelled", true}}, 200, Json{{"cancelled", true}}},
      {Json{{"error", "The disk is full."}}, 500, Json{{"error", "save"}, {"message", "The disk is full."}}},
      {Json::object(), 500, Json{{"error", "save"}, {"message", "The file could not be saved."}}},
  };
  for (const auto& c : cases) {
    auto again = ask("/html", R"({"n":1})");
    Json req = host.next_app_request();
    ASSERT_TRUE(req.is_object());
    host.answer_app(req["id"], c.answer);
    auto r = again.get();
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.body, c.body) << c.answer;
  }
}

// For a paired screen the host names the file in "to", the app prints into it, and the host sends
// its bytes and deletes it.
TEST_F(PageDownloadApp, PdfOfAPairedScreenIsReadFromTheAppsFileThenRemoved) {
  auto asking = ask("/pdf", R"({"n":2})", kDevice);
  Json asked = host.next_app_request();
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["op"], "pdf");
  EXPECT_EQ(asked["name"], "a-b- c v2.pdf");
  // The app is pointed at the host's own loopback port, where it finds the page to print.
  const std::string url = asked["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(host.host->port()) + "/page-print/")) << url;
  const fs::path to = asked["to"].get<std::string>();
  EXPECT_EQ(to.parent_path(), host.data / "downloads");
  // Written before the answer, as the app would do it: the host reads the file once the answer
  // arrives.
  test::put_text(to, "%PDF-1.7 made");
  host.answer_app(asked["id"], Json{{"path", to.string()}});
  auto got = asking.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body["name"], "a-b- c v2.pdf");
  EXPECT_EQ(got.body["mime"], "application/pdf");
  EXPECT_EQ(got.body["data"], base64_encode(as_bytes("%PDF-1.7 made")));
  EXPECT_FALSE(fs::exists(to));

  // The app's own failure passes through, and its file goes too.
  auto failing = ask("/pdf", R"({"n":1})", kDevice);
  Json again = host.next_app_request();
  ASSERT_TRUE(again.is_object());
  const fs::path second = again["to"].get<std::string>();
  // A partly written file, to show that the host removes it after a failure as well.
  test::put_text(second, "half");
  host.answer_app(again["id"], Json{{"error", "Printing is not available on Linux."}});
  auto failed = failing.get();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Json({{"error", "pdf"}, {"message", "Printing is not available on Linux."}}));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(PageDownloadApp, PdfHereIsWhereTheAppSavedIt) {
  auto asking = ask("/pdf", R"({"n":1})");
  Json asked = host.next_app_request();
  ASSERT_TRUE(asked.is_object());
  // For this computer the request carries no target, so the app picks the place itself. No file
  // exists at the path answered below: the host hands the path on as it got it.
  EXPECT_FALSE(asked.contains("to"));
  host.answer_app(asked["id"], Json{{"path", "/home/mia/Downloads/a.pdf"}});
  EXPECT_EQ(asking.get().body, Json({{"path", "/home/mia/Downloads/a.pdf"}}));

  auto cancelling = ask("/pdf", R"({"n":1})");
  Json second = host.next_app_request();
  ASSERT_TRUE(second.is_object());
  host.answer_app(second["id"], Json{{"cancelled", true}});
  EXPECT_EQ(cancelling.get().body, Json({{"cancelled", true}}));
}

}  // namespace
}  // namespace ax
