/*
 * Pushes byte strings through a pipe into a LineReader and compares the lines that come back,
 * covering line ends, bytes that are not UTF-8, a last line without a newline and lines of 20,000
 * characters.
 */
#include "line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ax::desktop {
namespace {

std::vector<std::string> read_all(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string text(bytes);
  // All the bytes go in before anything reads, so the text has to fit in the pipe's buffer or this
  // write blocks; the longest text below is 40,002 bytes.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

TEST(LineReader, LineEndsBadBytesAndTheLastLine) {
  EXPECT_EQ(read_all("a\r\nb\n\nlast"), (std::vector<std::string>{"a", "b", "", "last"}));
  // A stray byte is replaced and the reading goes on.
  EXPECT_EQ(read_all("ok \xff\xfe end\nnext\n"), (std::vector<std::string>{"ok \uFFFD\uFFFD end", "next"}));
  EXPECT_TRUE(read_all("").empty());
}

TEST(LineReader, LongLinesCrossTheBuffer) {
  std::string big(20000, 'x');
  auto lines = read_all(big + "\n" + big + "y");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], big + "y");
}

}  // namespace
}  // namespace ax::desktop
