/*
 * Checks the built-in page design kit as text, as the source of answers and Markdown pages, and as
 * a picture in a real browser. The text tests tie the guide to the stylesheet, so a class the
 * guide's table names cannot lack a selector. The browser test inlines the kit into the sample,
 * adds the page policy, runs one Chromium per shot in parallel, and then reads one pixel of each
 * PNG. It skips itself where no Chromium is found.
 */
#include "page_ds/builtin_design.hpp"

#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include "common/command.hpp"
#include "common/regex.hpp"
#include "page_ds/design_inline.hpp"
#include "page_render/markdown.hpp"
#include "page_render/page_render.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

TEST(BuiltinDesign, KitSummaryAndLabel) {
  const DesignKit kit = builtin_page_design_system();
  EXPECT_EQ(design_kit_label(kit), "Pelorcast (built-in) · v1");
  EXPECT_EQ(dump_compact(design_kit_summary(kit)), R"({"id":"pelorcast","name":"Pelorcast","source":"builtin","version":1})");
  EXPECT_EQ(kit.wrapper, std::optional<std::string>("pq-page"));
  EXPECT_EQ(kit.fetched_at, 0);
  EXPECT_FALSE(kit.design || kit.space || kit.team);
}

TEST(BuiltinDesign, SheetHoldsItsPropertiesAndEveryClassTheGuideNames) {
  const std::string_view css = builtin_design_css();
  EXPECT_TRUE(css.starts_with("/*"));
  // In an HTML style element the text </style ends the element wherever it stands, even inside a
  // CSS comment or string. Allowing no </ at all keeps the sheet whole when it is inlined into a
  // page.
  EXPECT_FALSE(has(css, "</"));
  // The fragments are matched byte for byte, so a space after a colon would already fail. --pq-bg
  // and --pq-accent appear twice, once with the light value and once with the dark one.
  for (const char* prop :
       {"--pq-font:", "--pq-mono:", "--pq-text-xs:12px", "--pq-text-sm:13.5px", "--pq-text-md:15.5px", "--pq-text-lg:18px",
        "--pq-text-xl:22px", "--pq-text-2xl:28px", "--pq-text-3xl:36px", "--pq-s1:4px", "--pq-s16:64px", "--pq-r-pill:999px",
        "--pq-measure:768px", "--pq-wide:1080px", "--pq-bg:#FFFFFF", "--pq-bg:#121314", "--pq-accent:#017835",
        "--pq-accent:#54C674", "--pq-viz-track:#F0F2F4", "--pq-shadow:", "--pq-check-on:", "--pq-i-note:", "--pq-i-warn:",
        "--pq-i-decision:", "--pq-i-danger:", "@media screen and (prefers-color-scheme:dark)",
        ":root:not([data-theme=\"light\"])", ":root[data-theme=\"dark\"]", "@media screen and (max-width:640px)",
        "@page{margin:16mm 15mm}", "@media print", "body:not(:has(.pq-page))", "padding:56px 32px 88px",
        "ul:has(>li>input[type=checkbox])"}) {
    EXPECT_TRUE(has(css, prop)) << prop;
  }
  const std::string_view guide = builtin_design_guide();
  // The guide's class table is the text between these two headings. Were the first one missing,
  // find would give npos and substr would throw, failing the test.
  const auto table = guide.substr(guide.find("## Classes"), guide.find("## Charts") - guide.find("## Classes"));
  static const RE2 klass(R"(`((?:pq|markdown|footnote)-[a-z0-9_-]+)`)");
  std::set<std::string> names;
  for (const auto& m : regex_find_all(klass, table)) names.emplace(m[1]);
  // Without this floor the loop below would pass on an empty set if the table's form changed and
  // the pattern stopped matching.
  EXPECT_GT(names.size(), 90u);
  for (const auto& name : names) {
    const std::string selector = "." + name;
    bool found = false;
    // A plain search is not enough, since .pq-card would also be found inside .pq-cards. The
    // character after a match has to end the name; there the s does not, so the search moves on
    // from p + 1. A match at the very end of the sheet counts as ended.
    for (auto p = css.find(selector); p != std::string_view::npos && !found; p = css.find(selector, p + 1)) {
      const char next = p + selector.size() < css.size() ? css[p + selector.size()] : ' ';
      found = !(std::isalnum(static_cast<unsigned char>(next)) || next == '-' || next == '_');
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST(BuiltinDesign, GuideAndSampleSayWhatTheyMust) {
  const std::string_view guide = builtin_design_guide();
  EXPECT_TRUE(guide.starts_with("# Pelorcast: building a page\n"));
  std::size_t last = 0;
  for (const char* section : {"## Rules", "## Page skeleton", "## Classes", "## Charts (no scripts needed)", "## Print and PDF"}) {
    const auto at = guide.find(section);
    // This has to come before the order check: a missing section gives npos, the largest value
    // there is, which would pass as coming after last.
    ASSERT_NE(at, std::string_view::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  EXPECT_TRUE(has(guide, "<meta name=\"pelorcast-ds\" content=\"auto\">"));
  const std::string_view sample = builtin_design_example();
  for (const char* part : {"<!doctype html>", "<html lang=\"en\">", "name=\"viewport\"", "<meta name=\"pelorcast-ds\" content=\"auto\">",
                           "<title>Support desk: October review</title>", "<main class=\"pq-page\">", "pq-kpis",
                           "pq-columns", "pq-svg", "line--dashed", "pq-bars", "pq-table", "pq-callout--decision", "pq-cards",
                           "pq-steps", "pq-checklist", "pq-code", "pq-toc", "pq-avatar", "pq-eyebrow"}) {
    EXPECT_TRUE(has(sample, part)) << part;
  }
  EXPECT_TRUE(has(sample, "Prepared with Pelorcast.</p>\n  </footer>"));
}

TEST(BuiltinDesign, GuideAnswer) {
  const DesignKit kit = builtin_page_design_system();
  const Json a = describe_space_design_system(kit, std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"designSystem", "label", "how", "guide", "example", "notice"}));
  EXPECT_EQ(a["how"],
            "This space's pages use Pelorcast, the built-in design system. Markdown pages get it automatically; an HTML "
            "page gets it when it declares <meta name=\"pelorcast-ds\" content=\"auto\"> in <head> (never paste the CSS). "
            "Every version records the design system it was made with.");
  EXPECT_EQ(a["example"], *kit.example);
  EXPECT_TRUE(a["notice"].is_null());

  DesignKit other;
  other.id = "d";
  other.name = "Harbour";
  other.version = 4;
  other.css = "x";
  // Exactly 60,000 bytes is still answered whole; the later case goes one byte over.
  other.example = std::string(60'000, 'e');
  Json b = describe_space_design_system(other, std::string("Using Harbour."));
  EXPECT_TRUE(b["how"].get<std::string>().starts_with(
      "This space's pages use the Vellichord design system \u201cHarbour\u201d (v4). Declare <meta name=\"pelorcast-ds\" "
      "content=\"auto\"> (vellichord-ds works too) and Pelorcast inlines its CSS when you publish. Its guide below says "
      "vellichord: the same holds for Pelorcast pages. Markdown pages get it"));
  EXPECT_EQ(b["example"], *other.example);
  EXPECT_EQ(b["notice"], "Using Harbour.");
  other.example = std::string(59'999, 'e') + "\u00e9";  // 60,001 bytes, the cut falls inside the last character
  b = describe_space_design_system(other, std::nullopt);
  // The last character takes two bytes and would be split at byte 60,000, so it is dropped
  // altogether and 59,999 bytes remain before the marker. Half a character would be invalid UTF-8.
  EXPECT_EQ(b["example"], std::string(59'999, 'e') + "\n<!-- \u2026 -->");
  other.example.reset();
  EXPECT_TRUE(describe_space_design_system(other, std::nullopt)["example"].is_null());
}

TEST(BuiltinDesign, MarkdownPageUsesThePageAndMarkdownClasses) {
  const DesignKit kit = builtin_page_design_system();
  const std::string page = build_markdown_page(kit, markdown_to_html("# Hello\n\n> [!NOTE]\n> Quiet.\n"), "Hello");
  EXPECT_TRUE(has(page, "<main class=\"pq-page pq-md\">\n<h1 id=\"hello\">Hello</h1>"));
  EXPECT_TRUE(has(page, "<blockquote class=\"markdown-alert-note\">"));
}

// The sample page as screens get it (inlined, under the page policy),
// rendered by headless Chromium in light, dark and print. The files are
// kept under artefacts/builtin-design/ beside the test for people to look
// at; nothing is compared pixel by pixel.
class BuiltinDesignInChromium : public ::testing::Test {
 protected:
  // Tries fixed folders rather than PATH and returns the first candidate this user may execute;
  // with none, the test skips itself.
  static std::optional<std::string> chromium() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
      for (const char* name : {"chromium", "chromium-browser"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
      }
    }
    return std::nullopt;
  }

  static CommandOutput run(const std::string& browser, std::vector<std::string> extra, const std::filesystem::path& page) {
    // Each run gets a fresh profile because Chromium locks its profile folder, and browsers
    // sharing one would not run side by side. It lives until run_task has returned the command's
    // output.
    test::TempDir profile;
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path().string(), "--hide-scrollbars"};
    // Chromium refuses to start as root while its sandbox is on, which is a common case in
    // containers.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (auto& e : extra) args.push_back(std::move(e));
    args.push_back("file://" + page.string());
    return test::run_task(run_command(browser, args, CommandOptions{.time_limit = std::chrono::seconds(90)}));
  }
};

// The colour of one pixel of a PNG file as "#RRGGBB", or "" when the file
// does not read.
std::string pixel_colour(const std::filesystem::path& file, unsigned x, unsigned y) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return "";
  // Set after the header is read, because the begin call fills in the file's own format, and
  // before PNG_IMAGE_SIZE, which works from it. The three bytes per pixel used below follow from
  // this choice.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || x >= image.width || y >= image.height) {
    png_image_free(&image);
    return "";
  }
  // Rows are packed without padding, so pixel 4,4 of a 1200-wide image starts at (4 * 1200 + 4) *
  // 3 = 14412. The cast keeps the product from wrapping in 32 bits.
  const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
  return fmt::format("#{:02X}{:02X}{:02X}", p[0], p[1], p[2]);
}

TEST_F(BuiltinDesignInChromium, SampleRendersLightDarkAndPrint) {
  auto browser = chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it); no screenshots taken";
  const DesignKit kit = builtin_page_design_system();
  const std::string html = inject_page_csp_meta(inline_design_system(*kit.example, kit));
  // Taken in a folder of this run's own (two runs of the suite at once
  // take theirs side by side), then copied there to be kept.
  test::TempDir taken;
  const std::filesystem::path dir = taken.path();
  // Relies on the sample's opening tag being exactly this text, which
  // GuideAndSampleSayWhatTheyMust checks; if it were not found, replace would throw.
  auto pinned = [&](std::string_view theme) {
    std::string h = html;
    const std::string tag = "<html lang=\"en\">";
    h.replace(h.find(tag), tag.size(), fmt::format("<html lang=\"en\" data-theme=\"{}\">", theme));
    return h;
  };
  test::write_text(dir / "sample.html", html);
  test::write_text(dir / "sample-light.html", pinned("light"));
  test::write_text(dir / "sample-dark.html", pinned("dark"));

  const std::string light_system = "--blink-settings=preferredColorScheme=1";
  const std::string dark_system = "--blink-settings=preferredColorScheme=0";
  // size is width,height in pixels and stays empty for the PDFs, which are told apart by the file
  // ending. The 390-wide shot falls under the sheet's 640px breakpoint, so it shows the narrow
  // layout.
  struct Shot {
    std::string file, page, flag, size;
    std::string background;  // of the page's corner; "" for the PDFs
  } shots[] = {
      {"light.png", "sample.html", light_system, "1200,3200", "#FFFFFF"},
      {"dark.png", "sample.html", dark_system, "1200,3200", "#121314"},
      {"narrow-dark.png", "sample.html", dark_system, "390,4400", "#121314"},
      // data-theme pins a scheme on screen, whatever the reader's system says.
      {"pinned-light-on-dark-system.png", "sample-light.html", dark_system, "1200,1200", "#FFFFFF"},
      {"pinned-dark-on-light-system.png", "sample-dark.html", light_system, "1200,1200", "#121314"},
      // Print is light in every case; kept to look at.
      {"print.pdf", "sample.html", dark_system, "", ""},
      {"print-pinned-dark.pdf", "sample-dark.html", light_system, "", ""},
  };
  // One browser per shot, all at once: each has its own profile folder.
  std::vector<std::future<CommandOutput>> runs;
  for (const auto& s : shots) {
    const auto out = dir / s.file;
    std::filesystem::remove(out);
    std::vector<std::string> flags = {s.flag};
    if (s.file.ends_with(".pdf")) {
      flags.push_back("--no-pdf-header-footer");
      flags.push_back("--print-to-pdf=" + out.string());
    } else {
      flags.push_back("--window-size=" + s.size);
      flags.push_back("--screenshot=" + out.string());
    }
    // flags and page are copied because they change with each turn of the loop, while browser
    // outlives the threads. A future from std::async waits in its destructor, and runs is
    // destroyed before taken and browser, so an early return from the assertion below still waits
    // for the remaining runs before their folder goes.
    runs.push_back(std::async(std::launch::async, [&browser, flags, page = dir / s.page] {
      return run(*browser, flags, page);
    }));
  }
  for (std::size_t i = 0; i < std::size(shots); ++i) {
    const auto& s = shots[i];
    const CommandOutput r = runs[i].get();
    const auto out = dir / s.file;
    ASSERT_TRUE(std::filesystem::exists(out)) << s.file << "\n" << r.stderr;
    EXPECT_GT(std::filesystem::file_size(out), 10'000u) << s.file;
    if (!s.background.empty()) {
      // Pixel 4,4 lies in the page's outer padding, clear of text, so it shows the background. An
      // unreadable PNG gives an empty colour and fails here as well.
      EXPECT_EQ(pixel_colour(out, 4, 4), s.background) << s.file;
    }
  }
  const auto kept = std::filesystem::current_path() / "artefacts" / "builtin-design";
  std::error_code ec;
  // Keeping copies is a convenience: errors from making the folder and copying land in ec and are
  // ignored, so a read-only working directory does not fail the test.
  std::filesystem::create_directories(kept, ec);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    std::filesystem::copy_file(e.path(), kept / e.path().filename(), std::filesystem::copy_options::overwrite_existing,
                               ec);
  std::cerr << "screenshots in " << kept << "\n";
}

}  // namespace
}  // namespace ax
