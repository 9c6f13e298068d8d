// Opening approvals links with the desktop's opener: tests/fakes/opener
// under its macOS name `open` and its Linux name `xdg-open`.
#include "server/app_routes.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// The sentence for a link that is refused before an opener is started. The next one covers both an
// opener that fails and one that can't be found.
constexpr std::string_view kOnlyOurLinks = "Only links into Ambrodyn's apps open from here.";
constexpr std::string_view kNotInstalled =
    "OstrinaDB isn't installed on this computer (nothing opens ostrinadb:// links).";

// The fake opener writes its name and arguments to a log file, so the test can tell a link that
// was handed over from one that was merely accepted. No log reads as empty text, meaning that
// nothing was started.
TEST(OpenApprovalsLink, RulesWithEitherOpener) {
  test::TempDir dir;
  test::ScopedEnv log("FAKE_OPENER_LOG", (dir / "log").string());
  auto seen = [&] { return std::filesystem::exists(dir / "log") ? test::read_text(dir / "log") : std::string(); };
  const std::string id80(80, 'a'), id81(81, 'a');
  struct Case {
    const char* opener;
    std::string url;
    std::optional<std::string> no_browser, mode;
    std::optional<std::string_view> failure;
    bool launched;
  };
  // The failure and the launch are checked apart: in "fail" mode the opener runs and the link
  // still fails, whereas a missing opener gives the same sentence with no launch. An id of 80
  // characters passes and one of 81 doesn't. With PELORCAST_NO_BROWSER at 1 the failing opener
  // isn't started, so there is no failure; the value "yes" doesn't have that effect.
  const Case cases[] = {
      {"open", "ostrinadb://approvals", std::nullopt, std::nullopt, std::nullopt, true},
      {"open", "ostrinadb://approval/" + id80, std::nullopt, std::nullopt, std::nullopt, true},
      {"open", "ostrinadb://approval/Ab_-9", std::nullopt, "fail", kNotInstalled, true},
      {"open", "ostrinadb://approval/" + id81, std::nullopt, std::nullopt, kOnlyOurLinks, false},
      {"open", "ostrinadb://approvals/", std::nullopt, std::nullopt, kOnlyOurLinks, false},
      {"open", "https://example.com/", std::nullopt, std::nullopt, kOnlyOurLinks, false},
      {"open", "ostrinadb://approvals", "1", "fail", std::nullopt, false},
      {"open", "ostrinadb://approvals", "yes", std::nullopt, std::nullopt, true},
      {"xdg-open", "ostrinadb://approvals", std::nullopt, std::nullopt, std::nullopt, true},
      {"no-such-opener", "ostrinadb://approvals", std::nullopt, std::nullopt, kNotInstalled, false},
  };
  for (const auto& c : cases) {
    // A log left by the case before would make a link that started nothing look launched.
    std::filesystem::remove(dir / "log");
    test::ScopedEnv browser("PELORCAST_NO_BROWSER", c.no_browser);
    test::ScopedEnv mode("FAKE_OPENER_MODE", c.mode);
    const std::string opener = (test::source_dir() / "tests/fakes/opener" / c.opener).string();
    auto failure = test::run_task(open_approvals_link(c.url, opener));
    EXPECT_EQ(failure, c.failure ? std::optional<std::string>(*c.failure) : std::nullopt) << c.opener << " " << c.url;
    EXPECT_EQ(seen(), c.launched ? std::string(c.opener) + "\narg: " + c.url + "\n" : "") << c.opener << " " << c.url;
  }
}

}  // namespace
}  // namespace ax
