#include "server/web_client.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui = tmp / "ui";
    fs::create_directories(ui / "assets");
    test::write_text(ui / "index.html", "<html>index</html>");
    test::write_text(ui / "assets" / "app.js", "console.log(1)");
    test::write_text(ui / "page.html", "<p>page</p>");
    test::write_text(ui / "logo.PNG", "png");
    test::write_text(ui / "LICENSE", "mit");
    test::write_text(tmp / "secret.txt", "outside");
    fs::create_symlink(tmp / "secret.txt", ui / "leak.txt");
    fs::create_symlink(ui / "assets" / "app.js", ui / "inside.js");
  }
  HttpAnswer get(std::string_view path, bool authorized = true) {
    return serve_web_client_file(ui, path, authorized, "127.0.0.1:4630");
  }
  test::TempDir tmp;
  fs::path ui;
};

TEST_F(WebClientTest, FilesByExtension) {
  HttpAnswer js = get("/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(*js.header("Content-Type"), "text/javascript");
  EXPECT_EQ(*js.header("Cache-Control"), "no-cache");
  EXPECT_EQ(*js.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*js.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(js.header("Content-Security-Policy"), nullptr);

  HttpAnswer page = get("/page.html");
  EXPECT_EQ(*page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(*page.header("X-Frame-Options"), "DENY");

  EXPECT_EQ(*get("/logo.PNG").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*get("/LICENSE").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get("/inside.js").body, "console.log(1)");  // a link that stays inside
  EXPECT_EQ(get("/assets%2Fapp.js").body, "console.log(1)");
  EXPECT_EQ(web_client_content_type("a.svg"), "image/svg+xml");
  EXPECT_EQ(web_client_content_type("a.css"), "text/css");
  EXPECT_EQ(web_client_content_type("a.json"), "application/json");
}

TEST_F(WebClientTest, EverythingElseIsTheEntryPage) {
  HttpAnswer root = get("/");  // index.html is a file of the folder
  EXPECT_EQ(root.body, "<html>index</html>");
  EXPECT_EQ(*root.header("Cache-Control"), "no-cache");
  EXPECT_NE(root.header("Content-Security-Policy"), nullptr);
  for (std::string_view path : {"/settings/models", "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd",
                                "/../secret.txt", "/leak.txt", "/assets", "/assets/", "/index.html%00.js",
                                "/%ff%fe"}) {
    HttpAnswer a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "<html>index</html>") << path;
    EXPECT_EQ(*a.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(*a.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(a.header("Content-Security-Policy"), nullptr) << path;
  }
}

TEST_F(WebClientTest, PairingPageNoUiAndNotBuilt) {
  HttpAnswer pairing = get("/index.html", false);
  EXPECT_EQ(pairing.status, 401);
  EXPECT_NE(pairing.body.find("Open Pelorcast from its pairing link"), std::string::npos);
  EXPECT_EQ(*pairing.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");

  EXPECT_EQ(serve_web_client_file(std::nullopt, "/anything", true, std::nullopt).body, R"({"error":"no_ui"})");
  EXPECT_EQ(serve_web_client_file(std::nullopt, "/anything", true, std::nullopt).status, 404);
  HttpAnswer page = serve_web_client_file(std::nullopt, "/", true, std::nullopt, /*wants_html=*/true);
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("set PELORCAST_UI_DIR"), std::string::npos);
  EXPECT_EQ(*page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(accepts_html("text/html,application/xhtml+xml;q=0.9"));
  EXPECT_FALSE(accepts_html("application/json"));
  EXPECT_FALSE(accepts_html(std::nullopt));

  fs::remove(ui / "index.html");
  HttpAnswer not_built = get("/");
  EXPECT_EQ(not_built.status, 200);
  EXPECT_NE(not_built.body.find("the client is not built here (ui/dist/browser). The API works."), std::string::npos);
}

}  // namespace
}  // namespace ax
