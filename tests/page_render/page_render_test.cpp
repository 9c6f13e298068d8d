/*
 * Checks three steps in preparing a page for display: putting the content policy into its HTML,
 * telling HTML from Markdown, and turning local images into data URIs. The policy cases compare
 * whole documents, because its place ahead of any script matters as much as its text. The kind of
 * a page is decided by its file name when that is clear and otherwise by its text. The image tests
 * work on real files in a temporary folder and go from single addresses to whole texts.
 */
#include "page_render/page_render.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(PageCsp, PolicyIsOneLineOf214Characters) {
  EXPECT_EQ(PAGE_CSP.size(), 214u);
  // The policy sits inside a double-quoted attribute, so a double quote in it would cut it short.
  EXPECT_EQ(PAGE_CSP.find('"'), std::string_view::npos);
  EXPECT_EQ(page_csp_meta(), std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                                 std::string(PAGE_CSP) + "\">");
}

TEST(PageCsp, MetaIsTheFirstElementOfTheDocument) {
  const std::string m = page_csp_meta();
  struct Case {
    std::string in, out;
  } cases[] = {
      // After a leading doctype, whatever follows.
      {"<!doctype html><html><head lang=x><title>t</title></head></html>",
       "<!doctype html>" + m + "<html><head lang=x><title>t</title></head></html>"},
      {"  \n<!DOCTYPE HTML>\n<HTML><HEAD>", "  \n<!DOCTYPE HTML>" + m + "\n<HTML><HEAD>"},
      // Comments in front of the doctype stay in front of it.
      {"<!-- a --><!doctype html><p>x", "<!-- a --><!doctype html>" + m + "<p>x"},
      // No doctype: at the very start, never after a later <head.
      {"<html lang=en><head><title>t</title>", m + "<html lang=en><head><title>t</title>"},
      {"<script>x='<head>'</script><head>", m + "<script>x='<head>'</script><head>"},
      {"<!-- <head> --><p>hi</p><head>", m + "<!-- <head> --><p>hi</p><head>"},
      {"<html><body>x", m + "<html><body>x"},
      // An abrupt comment ends where a browser ends it: the script after it
      // runs, so the policy must come before it.
      {"<!--><script>go()</script>--><!doctype html><head>",
       m + "<!--><script>go()</script>--><!doctype html><head>"},
      {"<!--x--!><script>go()</script><!doctype html><html>", m + "<!--x--!><script>go()</script><!doctype html><html>"},
      // A bare fragment gets a document start around the policy.
      {"<p>hello</p>", "<!doctype html><head>" + m + "</head><p>hello</p>"},
      {"<header>x</header>", "<!doctype html><head>" + m + "</head><header>x</header>"},
      {"", "<!doctype html><head>" + m + "</head>"},
  };
  // A leading doctype stays first, since text before it could change how a browser lays out the
  // page; otherwise the policy goes at the very start. Text that looks like a head tag inside a
  // script or comment must not draw the policy further down. A bare fragment also gets a doctype
  // and a head.
  for (const auto& c : cases) EXPECT_EQ(inject_page_csp_meta(c.in), c.out) << c.in;
  // A page that holds a policy already gets a second one; nothing is removed.
  const std::string twice = inject_page_csp_meta(inject_page_csp_meta("<!doctype html><p>x"));
  // The newer policy goes in front of the older one. Browsers enforce every policy a page holds,
  // so a second one can't loosen the first.
  EXPECT_EQ(twice, "<!doctype html>" + m + m + "<p>x");
}

TEST(PageKind, HtmlOrMarkdown) {
  struct Case {
    std::optional<std::string_view> name;
    std::string_view text;
    bool html;
  } cases[] = {
      {"NOTES.MD", "<!doctype html><html>", false},
      {"a.markdown", "<div>", false},
      {"a.mdown", "<div>", false},
      {"a.txt", "<html>", false},
      {"page.xhtml", "# Title", true},
      {"p.HTM", "plain", true},
      {"readme", "# Heading\n", false},
      {"readme", "<div>x</div>", true},
      {"md", "<div>x</div>", true},  // too short to decide by name
      {std::nullopt, "  \n<!DOCTYPE html>\n# Heading\n", true},
      {std::nullopt, "# Heading\n<div>x</div>", false},
      {std::nullopt, "| a | b |\n|---|--:|\n<table>", false},
      {std::nullopt, "- [x] done\n<span>", false},
      {std::nullopt, "one line<br>another", true},
      {std::nullopt, "<!-- note -->text", true},
      {std::nullopt, "Plain prose, nothing else.", false},
      {std::nullopt, "a <b>bold</b> word", false},
      {std::nullopt, "#Not a heading <p>x", true},
  };
  for (const auto& c : cases) {
    // A known extension wins over the text: NOTES.MD is Markdown despite its doctype. Otherwise
    // Markdown signs such as a heading, a table rule or a task item beat a later tag. An inline
    // tag like b doesn't make a text HTML, but br or a comment does. "#Not a heading" has no blank
    // after the #, so its p tag decides.
    EXPECT_EQ(page_text_is_html(c.name, c.text), c.html) << (c.name ? *c.name : "-") << " | " << c.text;
  }
}

// Each test gets a fresh folder with images, a text file, a directory named like an image, and one
// file on each side of the size limit.
class ImageInlining : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the eight bytes of the PNG signature; the text after them is no real image data.
    png_ = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    test::write_text(dir_ / "pic.png", png_);
    test::write_text(dir_ / "my pic.png", png_);
    test::write_text(dir_ / "notes.txt", "text");
    // A directory with an image's name shows that the extension alone isn't enough.
    std::filesystem::create_directories(dir_ / "folder.png");
    // 5,000,000 bytes lie above the 4 MiB limit of 4,194,304, while edge.png below has exactly the
    // limit and must still be taken.
    test::write_text(dir_ / "big.png", std::string(5'000'000, 'x'));
    test::write_text(dir_ / "edge.png", std::string(kMaxInlineImageBytes, 'y'));
    uri_ = "data:image/png;base64," + base64_encode(as_bytes(png_));
  }
  test::TempDir dir_;
  std::string png_, uri_;
};

TEST_F(ImageInlining, SourcesThatStayAndSourcesThatBecomeDataUris) {
  const auto base = dir_.path();
  struct Case {
    std::string address;
    bool inlined;
  } cases[] = {
      {"pic.png", true},
      {"  pic.png  ", true},
      {"pic.png?v=3", true},
      {"pic.png#top", true},
      {"my%20pic.png", true},
      {(base / "pic.png").string(), true},
      {"edge.png", true},  // exactly 4 MiB
      {"https://example.com/pic.png", false},
      {"//cdn.example.com/pic.png", false},
      {"#pic.png", false},
      {"data:image/png;base64,AAAA", false},
      {"blob:abc", false},
      {"", false},
      {"missing.png", false},
      {"folder.png", false},
      {"big.png", false},
      {"notes.txt", false},
      // A NUL would have the system read notes.txt for an image.
      {"notes.txt%00.png", false},
      {(base / "notes.txt").string() + "%00.png", false},
      {"?x", false},
  };
  for (const auto& c : cases) {
    // Outer blanks, a query and a fragment are dropped and percent escapes decoded before the file
    // is looked up, so "my%20pic.png" finds "my pic.png". For "?x" and "#pic.png" no path is left.
    // Addresses with a scheme or a leading "//" aren't local and stay.
    auto got = inline_image_source(base, c.address);
    EXPECT_EQ(got.has_value(), c.inlined) << c.address;
    // edge.png holds other bytes than pic.png, so its URI isn't compared.
    if (got && c.address.find("edge") == std::string::npos) {
      EXPECT_EQ(*got, uri_) << c.address;
    }
  }
}

TEST_F(ImageInlining, HtmlAndMarkdownTexts) {
  const auto base = dir_.path();
  // Just the address is replaced; the tag's letter case, its quotes and the other attributes stay
  // as written.
  EXPECT_EQ(inline_local_images(true, R"(<p><IMG alt="a" SRC='pic.png' width=3></p>)", base),
            "<p><IMG alt=\"a\" SRC='" + uri_ + "' width=3></p>");
  EXPECT_EQ(inline_local_images(true, R"(<img src="https://x.org/a.png"><img src="missing.png">)", base),
            R"(<img src="https://x.org/a.png"><img src="missing.png">)");
  // A Markdown image inside an HTML page is left alone.
  EXPECT_EQ(inline_local_images(true, "![a](pic.png)", base), "![a](pic.png)");
  // The title after the address is kept, and the alt text may hold blanks.
  EXPECT_EQ(inline_local_images(false, "x ![a b](pic.png \"The title\") y", base),
            "x ![a b](" + uri_ + " \"The title\") y");
  // In Markdown, img tags are handled as well as Markdown images, and one missing file doesn't
  // stop the next image from being inlined.
  EXPECT_EQ(inline_local_images(false, "![a](missing.png) <img src=\"pic.png\">", base),
            "![a](missing.png) <img src=\"" + uri_ + "\">");
}

}  // namespace
}  // namespace ax
