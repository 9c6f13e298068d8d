/*
 * Checks how a save request becomes a path: cleaning of the extension and name, the choice between
 * a folder setting and the dialog, and the dialog's defaults. The save tests set the environment
 * first and then pass JSON to save_request on a TestApp, whose fake dialog gives a prepared answer
 * and records what it was asked.
 */
#include "file_requests.hpp"

#include <gtest/gtest.h>

#include "desktop_doubles.hpp"
#include "support/test_support.hpp"

namespace ax::desktop {
namespace {

namespace fs = std::filesystem;
using doubles::TestApp;

TEST(FileRequests, ExtensionsAndNamesInAFolder) {
  // Plain letters and digits pass with their case kept; a space, a dot, a non-ASCII letter or
  // nothing at all gives html.
  for (auto [ext, want] : std::vector<std::pair<std::string, std::string>>{
           {"md", "md"}, {"HTML5", "HTML5"}, {"", "html"}, {"t xt", "html"}, {"tar.gz", "html"}, {"é", "html"}}) {
    EXPECT_EQ(save_extension(ext), want) << ext;
  }
  // Only the last part of the path counts, so "../../etc/x.html" cannot leave /s. Names with no
  // usable last part become Page.html.
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{{"Notes.md", "/s/Notes.md"},
                                                                            {"a/b/Plan", "/s/Plan"},
                                                                            {"../../etc/x.html", "/s/x.html"},
                                                                            {"..", "/s/Page.html"},
                                                                            {"sub/", "/s/Page.html"},
                                                                            {"", "/s/Page.html"}}) {
    EXPECT_EQ(in_folder("/s", name), fs::path(want)) << name;
  }
  EXPECT_EQ(with_extension("/s/Plan", "md"), fs::path("/s/Plan.md"));
  EXPECT_EQ(with_extension("/s/Plan.txt", "md"), fs::path("/s/Plan.txt"));
  // A leading dot belongs to the name and does not start an extension, so .md is still added here,
  // while Plan.txt above keeps its own.
  EXPECT_EQ(with_extension("/s/.notes", "md"), fs::path("/s/.notes.md"));
}

// For the settings, none and empty differ: with save_to none the pdf folder is used, but an empty
// save_to opens the dialog even when pdf_to is /p.
struct SaveCase {
  std::string what;
  std::optional<std::string> save_to, pdf_to;
  Json request;
  std::optional<fs::path> chosen;  // the dialog's answer
  Json answer;
  bool dialog;
};

TEST(FileRequests, SaveTakesTheFolderSettingOrAsksTheDialog) {
  test::TempDir dir;
  const std::string home = (dir / "home").string();
  // The folder must exist, or the dialog's default checked further down would be the temporary
  // folder.
  fs::create_directories(dir / "home" / "Downloads");
  test::ScopedEnv home_env("HOME", home);
  const Json note = {{"name", "Notes"}, {"ext", "md"}};
  const std::vector<SaveCase> cases = {
      {"save folder", "/s", "/p", note, std::nullopt, Json{{"path", "/s/Notes.md"}}, false},
      {"pdf folder when no save folder", std::nullopt, "/p", Json::object(), std::nullopt,
       Json{{"path", "/p/Page.html"}}, false},
      {"save folder set but empty asks", "", "/p", note, fs::path("/d/Mine"), Json{{"path", "/d/Mine.md"}}, true},
      {"empty pdf folder asks", std::nullopt, "", note, fs::path("/d/Mine.txt"), Json{{"path", "/d/Mine.txt"}}, true},
      {"cancelled", std::nullopt, std::nullopt, note, std::nullopt, Json{{"cancelled", true}}, true},
      {"bad ext", "/s", std::nullopt, Json{{"name", "a/Report"}, {"ext", "h tml"}}, std::nullopt,
       Json{{"path", "/s/Report.html"}}, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv save_to("PELORCAST_SAVE_TO", c.save_to);
    test::ScopedEnv pdf_to("PELORCAST_PDF_TO", c.pdf_to);
    // A new app for each case, so the count of dialogs starts at zero.
    TestApp t(dir.path());
    t.ui.save_answer = c.chosen;
    EXPECT_EQ(save_request(*t.app, c.request), c.answer) << c.what;
    EXPECT_EQ(t.ui.dialogs.size(), c.dialog ? 1u : 0u) << c.what;
  }

  // The dialog's title, folder, name and filter, with their defaults.
  test::ScopedEnv save_to("PELORCAST_SAVE_TO", std::nullopt);
  test::ScopedEnv pdf_to("PELORCAST_PDF_TO", std::nullopt);
  TestApp t(dir.path());
  // An extension that is not a string counts as not given: the first dialog below gets html and
  // the other defaults.
  save_request(*t.app, Json{{"ext", 5}});
  save_request(*t.app, Json{{"name", "x.md"}, {"title", "Save notes"}, {"ext", "md"}, {"filter", "Markdown"}});
  ASSERT_EQ(t.ui.dialogs.size(), 2u);
  const SaveDialog& first = t.ui.dialogs[0];
  EXPECT_EQ(first.title, "Save");
  EXPECT_EQ(first.folder, fs::path(home) / "Downloads");
  EXPECT_EQ(first.name, "Page.html");
  EXPECT_EQ(first.filter_name, "HTML");
  EXPECT_EQ(first.extension, "html");
  const SaveDialog& second = t.ui.dialogs[1];
  EXPECT_EQ((std::vector<std::string>{second.title, second.name, second.filter_name, second.extension}),
            (std::vector<std::string>{"Save notes", "x.md", "Markdown", "md"}));
}

TEST(FileRequests, DownloadsFolderFallsBackToTheTemporaryFolder) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  EXPECT_EQ(downloads_folder(), dir / "tmp") << "no Downloads folder";
  // Something named Downloads is not enough; it has to be a folder.
  test::write_text(dir / "Downloads", "a file, not a folder");
  EXPECT_EQ(downloads_folder(), dir / "tmp");
  fs::remove(dir / "Downloads");
  fs::create_directories(dir / "Downloads");
  EXPECT_EQ(downloads_folder(), dir / "Downloads");
  // With neither variable to go by, /tmp is the last resort.
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::ScopedEnv no_tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(downloads_folder(), fs::path("/tmp"));
}

}  // namespace
}  // namespace ax::desktop
