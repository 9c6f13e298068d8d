#include "common/answer_pieces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "support/answer_text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// The pieces of a file asked for one after another: every piece joined, or
// the failure that ended them ("<code>: <message>"), and how many bytes
// came before it.
struct Read {
  std::string text;
  std::string failure;
};
Read read_all(AnswerPieces& pieces, const std::function<void()>& after_first = {}) {
  return test::run_task([&]() -> Task<Read> {
    Read out;
    std::string piece;
    for (bool first = true;; first = false) {
      Status made = co_await pieces.next(piece);
      if (!made) {
        out.failure = made.error().code + ": " + made.error().message;
        co_return out;
      }
      if (piece.empty()) co_return out;
      out.text += piece;
      if (first && after_first) after_first();
    }
  }());
}

struct OpenFile {
  UniqueFd fd;
  FileIdentity identity;
};
OpenFile open_file(const std::filesystem::path& path) {
  OpenFile out{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), {}};
  struct stat st {};
  EXPECT_EQ(::fstat(out.fd.get(), &st), 0);
  out.identity = file_identity(st);
  return out;
}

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
    OpenFile file = open_file(dir / "t.txt");
    ASSERT_TRUE(file.fd);
    auto pieces = json_with_file_pieces(Json{{"kind", "text"}}, "text", std::move(file.fd),
                                        {.identity = file.identity, .length = c.length, .form = FileForm::json_text, .cut = c.cut});
    EXPECT_FALSE(pieces->length());
    std::string want = R"({"kind":"text","text":)";
    append_json_string(want, c.want);
    EXPECT_EQ(test::piece_text(*pieces), want + "}");
  }
}

// A file that stays as it was comes whole, plain and in base64; one that
// grows after its first piece, or whose bytes are no longer those of the
// digest asked for, fails its last piece, so no reader gets it whole.
TEST(AnswerPieces, AFileIsWholeOnlyAsOneVersion) {
  test::TempDir dir;
  const std::filesystem::path path = dir / "big.bin";
  const std::string bytes(3 * kAnswerPieceBytes + 5, 'a');
  test::write_text(path, bytes);
  const std::string digest = sha256_hex(bytes).substr(0, 16);

  OpenFile plain = open_file(path);
  auto whole = file_answer_pieces(
      FilePieces{.fd = std::move(plain.fd), .identity = plain.identity, .length = bytes.size(), .before = "<", .after = ">"});
  EXPECT_EQ(read_all(*whole).text, "<" + bytes + ">");
  OpenFile coded = open_file(path);
  auto json = json_with_file_pieces(Json{{"name", "big.bin"}}, "data", std::move(coded.fd),
                                    {.identity = coded.identity, .length = bytes.size(), .sha256_prefix = digest});
  EXPECT_EQ(read_all(*json).text, R"({"name":"big.bin","data":")" + base64_encode(as_bytes(bytes)) + "\"}");

  auto change_one_byte = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "b", 1, 2 * kAnswerPieceBytes), 1);
    ::close(fd);
  };
  auto grow = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(fd, "b", 1), 1);
    ::close(fd);
  };
  struct Row {
    const char* name;
    std::string sha256_prefix;
    std::function<void()> before_open, after_first_piece;
    FileForm form = FileForm::base64;
  };
  const Row rows[] = {
      {"grown while sent", "", {}, grow},
      {"a text grown while sent", "", {}, grow, FileForm::json_text},
      // Its version as opened, but no longer the bytes of its digest.
      {"changed since its digest", digest, change_one_byte, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_text(path, bytes);
    if (row.before_open) row.before_open();
    OpenFile file = open_file(path);
    auto pieces = json_with_file_pieces(Json::object(), "data", std::move(file.fd),
                                        {.identity = file.identity, .length = bytes.size(), .form = row.form, .sha256_prefix = row.sha256_prefix});
    Read read = read_all(*pieces, row.after_first_piece);
    EXPECT_EQ(read.failure, "file_changed: The file changed while it was sent.");
    if (pieces->length()) {
      EXPECT_LT(read.text.size(), *pieces->length());
    }
  }
}

// An object around an array whose items are made as they are written is
// the text json_answer would send for the whole object, whatever the
// items' number (none, one, more than a piece holds) and whether members
// stand before and after it; a maker's failure ends the body there.
TEST(AnswerPieces, AnArrayOfItemsMadeAsTheyGoIsTheWholeObjectsText) {
  struct Row {
    const char* name;
    Json head, tail;
    std::size_t items;
  };
  const Row rows[] = {
      {"no items, no members", Json::object(), Json::object(), 0},
      {"one item between members", Json{{"a", 1}, {"b", "x"}}, Json{{"c", nullptr}, {"d", Json::array({1, 2})}}, 1},
      {"more than a piece holds", Json{{"first", true}}, Json{{"last", "\u00e9\n"}}, 3 * kAnswerPieceBytes / 40},
      {"more than the pieces kept in memory", Json{{"first", true}}, Json{{"last", 2}},
       3 * kAheadPieces * kAnswerPieceBytes / 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json whole = row.head;
    whole["list"] = Json::array();
    for (std::size_t i = 0; i < row.items; ++i) whole["list"].push_back(Json{{"n", i}, {"t", "caf\u00e9 \"q\""}});
    for (auto it = row.tail.begin(); it != row.tail.end(); ++it) whole[it.key()] = it.value();
    std::size_t made = 0;
    auto items = [&made, n = row.items](std::string& out) {
      if (made == n) return false;
      out += dump_compact(Json{{"n", made++}, {"t", "caf\u00e9 \"q\""}});
      return true;
    };
    auto pieces = json_with_items_pieces(row.head, "list", items, row.tail);
    EXPECT_FALSE(pieces->length());
    EXPECT_EQ(read_all(*pieces).text, dump_compact(whole));
  }
  auto failing = made_answer_pieces([n = 0](std::string& out) mutable -> Result<bool> {
    if (n++ == 1) return fail("read_failed", "it broke");
    out += "piece";
    return true;
  });
  const Read cut = read_all(*failing);
  EXPECT_EQ(cut.text, "piece");
  EXPECT_EQ(cut.failure, "read_failed: it broke");
}

// A list is made ahead of its reader: once its first piece is given, what
// it was made from has gone (its maker dropped), and every piece comes in
// order, those that waited on disk too.
TEST(AnswerPieces, ItemsMadeAheadHoldNothingOfTheirSourceOnceTheFirstPieceIsGiven) {
  auto source = std::make_shared<std::vector<std::string>>();
  Json whole = Json::object();
  whole["list"] = Json::array();
  for (std::size_t i = 0; i < 10 * kAheadPieces * kAnswerPieceBytes / 100; ++i) {
    source->push_back(fmt::format("item {} {:x>80}", i, i));
    whole["list"].push_back(source->back());
  }
  std::weak_ptr<std::vector<std::string>> held = source;
  auto items = [source = std::move(source), i = std::size_t{0}](std::string& out) mutable {
    if (i == source->size()) return false;
    out += dump_compact(Json((*source)[i++]));
    return true;
  };
  auto pieces = json_with_items_pieces(Json::object(), "list", std::move(items), Json::object());
  bool gone = false;
  const Read all = read_all(*pieces, [&] { gone = held.expired(); });
  EXPECT_TRUE(gone);
  EXPECT_EQ(all.failure, "");
  EXPECT_EQ(all.text, dump_compact(whole));
}

}  // namespace
}  // namespace ax
