/*
 * Checks that a file's type is guessed from its name alone, with a general binary type as the
 * answer when no known extension is found.
 */
#include "common/mime.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(Mime, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.png", "image/png"},          {"dir.x/photo.JPG", "image/jpeg"},  {"b.jpeg", "image/jpeg"},
      {"c.svg", "image/svg+xml"},      {"d.avif", "image/avif"},          {"e.webp", "image/webp"},
      {"f.gif", "image/gif"},          {"notes.md", "text/markdown"},     {"x.tar.ZIP", "application/zip"},
      {".png", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"a.exe", "application/octet-stream"}, {"film.mov", "video/quicktime"},
  };
  // Case is ignored, the last suffix decides (x.tar.ZIP is a zip), and a bare ".png" has no
  // extension.
  for (const auto& c : cases) EXPECT_EQ(guess_mime_by_extension(c.path), c.type) << c.path;
  EXPECT_EQ(guess_mime_by_extension(std::string("a.\xff")), "application/octet-stream");
}

}  // namespace
}  // namespace ax
