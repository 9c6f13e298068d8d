#include "common/answer_pieces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "support/answer_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// A file's text in pieces is the JSON string of the whole text, wherever
// the pieces cut its characters: a character across two pieces, invalid
// bytes, escapes, a length that cuts a character (left out when the file
// goes on, replaced when the file ends there), a file shorter than the
// length asked for.
TEST(AnswerPieces, FileTextInPiecesIsTheWholeTextsString) {
  const std::size_t piece = kAnswerPieceBytes / 6;  // the file's bytes of one text piece
  const std::string four = "\xF0\x9F\x98\x80";     // U+1F600
  struct Case {
    std::string name;
    std::string file;
    std::uint64_t length;
    bool cut;
    std::string want;  // the text the string holds
  };
  std::vector<Case> cases;
  for (std::size_t back = 0; back < 4; ++back) {
    std::string file = std::string(piece - back, 'a') + four + std::string(piece, 'b') + "\x01\"\\\n";
    cases.push_back({"a character across pieces, " + std::to_string(back) + " bytes before", file, file.size(), false,
                     file});
  }
  std::string invalid = std::string(piece - 1, 'c') + "\xE2\x82" + "x\xFF" + std::string(10, 'd');
  cases.push_back({"invalid sequences across pieces", invalid, invalid.size(), false, decode_utf8_lossy(invalid)});
  std::string cut = std::string(piece + 10, 'e') + four + "fgh";
  cases.push_back({"a length inside a character, the file going on", cut, piece + 12, true, std::string(piece + 10, 'e')});
  cases.push_back({"a file ending inside a character", cut.substr(0, piece + 12), piece + 12, false,
                   std::string(piece + 10, 'e') + "\xEF\xBF\xBD"});
  cases.push_back({"a file shorter than the length", std::string(100, 'g'), 3 * piece, false, std::string(100, 'g')});
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::put_text(dir / "t.txt", c.file);
    UniqueFd fd(::open((dir / "t.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto pieces = json_with_file_pieces(Json{{"kind", "text"}}, "text", std::move(fd), c.length, FileForm::json_text,
                                        c.cut);
    EXPECT_FALSE(pieces->length());
    std::string want = R"({"kind":"text","text":)";
    append_json_string(want, c.want);
    EXPECT_EQ(test::piece_text(*pieces), want + "}");
  }
}

}  // namespace
}  // namespace ax
