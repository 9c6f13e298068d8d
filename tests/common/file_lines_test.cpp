#include "common/file_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

// What a reader got: each whole line as its text, each line past the
// bound as "long <its size>" once its last piece came, and whether every
// piece came where the file holds it, none larger than the bound and a
// read together.
struct Got {
  std::vector<std::string> shown;
  std::string long_text;
  bool pieces_as_in_the_file = true;
};
Got read_lines(FileLines& lines, const std::string& text, std::size_t max_line) {
  Got out;
  std::size_t long_size = 0;
  for (;;) {
    auto next = lines.next();
    EXPECT_TRUE(next) << next.error().message;
    if (!next || !*next) return out;
    const FileLines::Line& line = **next;
    if (text.compare(line.at, line.text.size(), line.text) != 0) out.pieces_as_in_the_file = false;
    if (line.whole) {
      out.shown.emplace_back(line.text);
      continue;
    }
    if (line.text.size() > max_line + FileLines::kReadBytes) out.pieces_as_in_the_file = false;
    if (!line.ends && line.text.ends_with('\r')) out.pieces_as_in_the_file = false;
    long_size += line.text.size();
    out.long_text += line.text;
    if (line.ends) {
      out.shown.push_back("long " + std::to_string(long_size));
      long_size = 0;
    }
  }
}

// The lines of a file, a "\r" before "\n" kept, the last line without its
// "\n" a line; a line past the bound comes in pieces that together are the
// line, the last of them ending it, a "\r" before its "\n" never alone at
// the end of a piece before the last; the lines after it come whole.
TEST(FileLines, LinesWholeAndLongOnesInPieces) {
  const std::string long_line(3 * FileLines::kReadBytes + 17, 'x');
  struct Row {
    const char* name;
    std::string text;
    std::size_t max_line;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"empty", "", 64, {}},
      {"plain lines", "a\nbb\n\nccc\n", 64, {"a", "bb", "", "ccc"}},
      {"a last line without its line feed", "a\r\nb", 64, {"a\r", "b"}},
      {"a line just within the bound", "12345678\nx\n", 8, {"12345678", "x"}},
      {"a line just past the bound", "123456789\nx\n", 8, {"long 9", "x"}},
      {"a long line across reads", "before\n" + long_line + "\r\nafter", 64,
       {"before", "long " + std::to_string(long_line.size() + 1), "after"}},
      {"a long line at the end", "a\n" + long_line, 64, {"a", "long " + std::to_string(long_line.size())}},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_text(dir / "lines", row.text);
    auto lines = FileLines::open(dir / "lines", row.max_line);
    ASSERT_TRUE(lines) << lines.error().message;
    Got got = read_lines(*lines, row.text, row.max_line);
    EXPECT_EQ(got.shown, row.shown);
    EXPECT_TRUE(got.pieces_as_in_the_file);
    EXPECT_EQ(lines->offset(), row.text.size());
    if (row.text.find(long_line) != std::string::npos) {
      EXPECT_EQ(got.long_text, long_line + (row.text.ends_with("after") ? "\r" : ""));
    }
  }
}

// What the file held when it was opened is read: lines added after are
// not, and a file cut short ends where it ends. A missing file, or a
// folder in its place, is refused with its path.
TEST(FileLines, TheFileAsItWasAndOnesThatDoNotRead) {
  test::TempDir dir;
  const auto path = dir / "grows";
  test::write_text(path, "one\ntwo\n");
  auto lines = FileLines::open(path, 64);
  ASSERT_TRUE(lines);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(fd, "three\n", 6), 6);
    ::close(fd);
  }
  EXPECT_EQ(read_lines(*lines, "one\ntwo\n", 64).shown, (std::vector<std::string>{"one", "two"}));

  auto cut = FileLines::open(path, 64);
  ASSERT_TRUE(cut);
  ASSERT_EQ(::truncate(path.c_str(), 5), 0);
  EXPECT_EQ(read_lines(*cut, "one\nt", 64).shown, (std::vector<std::string>{"one", "t"}));

  auto missing = FileLines::open(dir / "none", 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  auto folder = FileLines::open(dir.path(), 64);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Could not read " + dir.path().string() + ": it is not a regular file");
}

}  // namespace
}  // namespace ax
