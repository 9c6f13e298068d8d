// An answer's body handed to its reader piece by piece instead of held
// whole: the writer asks for a piece, sends it, and asks for the next once
// the reader has taken it, so a reader that stops holds one piece. A body
// read from a file holds the open file, never its bytes, and is whole only
// when it is one version of the file: a file that changed while it was
// read fails the last piece, so its reader sees a body cut short. A body
// made as it goes (a file's lines turned into something else) holds what
// it is made from and one piece; one made from a large source in memory
// (a long list) is made ahead, the rest of it waiting on disk, and holds
// a few pieces.
//
// Thread safety: one writer at a time asks for pieces, from its own
// executor; the file reads and the makers run on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/folder_open.hpp"
#include "common/json.hpp"

struct stat;

namespace ax {

class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  // The body's length when it is known before its first piece (sent as
  // Content-Length); without it the body goes chunked (to an HTTP/1.0
  // reader: until the connection closes).
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece into `out` (replaced); empty once the body is done. A
  // failure (a read failed, the file ended short) ends the body there:
  // the writer closes the connection, so the reader sees it cut short.
  virtual Task<Status> next(std::string& out) = 0;
};

// At most this many bytes of a file go into one piece.
inline constexpr std::size_t kAnswerPieceBytes = 256u << 10;
// The pieces of a body made ahead of its reader that wait in memory.
inline constexpr std::size_t kAheadPieces = 4;
// A file served often and mostly small (the web client's) is read whole up
// to this size, in one trip to the pool; a larger one goes in pieces.
inline constexpr std::uint64_t kWholeFileAnswer = 1u << 20;

// How a file's bytes go into an answer: as they are; in base64 (standard
// alphabet, padded); or as what stands between the quotes of a JSON string
// of their text (UTF-8, each invalid sequence replaced by U+FFFD, escaped
// as dump_compact escapes it), decoded across the pieces as the whole
// would be.
enum class FileForm { bytes, base64, json_text };

// Makes a body a piece at a time: appends the next piece to `out` and
// gives true while more follow, false with the last piece (which may be
// empty). A failure ends the body there. Called on the blocking pool, one
// call at a time, so it may read files and take its time.
using PieceMaker = std::move_only_function<Result<bool>(std::string& out)>;
// A body of unknown length (chunked) made by `make` as the reader takes it.
std::shared_ptr<AnswerPieces> made_answer_pieces(PieceMaker make);

// Makes an array's items one at a time: appends the next item's compact
// JSON text to `out` and gives true, or appends nothing and gives false
// once none is left. Called as a PieceMaker is.
using JsonItemMaker = std::move_only_function<bool(std::string& out)>;
// The compact JSON text of the object `head` with one more member,
// `member`, whose array holds the items `items` makes, and after it the
// members of `tail`: the text json_answer would send for that object, in
// pieces of about kAnswerPieceBytes. For items made from a large source
// held in memory (a file's tree): the whole text is made on the blocking
// pool when its first piece is asked for, its first kAheadPieces pieces
// kept in memory and the rest in a spill file (common/spill_file.hpp), and
// the maker, with all it holds, is dropped there at once and the heap
// given back; so a reader that stops holds those few pieces, never the
// source nor the rest of the text.
std::shared_ptr<AnswerPieces> json_with_items_pieces(const Json& head, std::string_view member,
                                                     JsonItemMaker items, const Json& tail);

// One version of a file, from the status of its open descriptor: its
// bytes cannot change, nor another file take its place, without its
// change time (which no program sets), its size or its inode changing.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const struct ::stat& st);

// `length` bytes of an open regular file from `offset`, in their form,
// between the texts `before` and `after`. A text's length is known only
// once it is written (the body goes chunked); its file ending before
// `length` ends the text there, where the other forms fail, and with `cut`
// (the file goes on past `length`) a character the length cuts is left
// out rather than replaced.
//
// `identity` is the version whose status gave the length: once the last
// bytes are read the open file must still be it, and, when `sha256_prefix`
// is not empty, the SHA-256 of the bytes read must start with those hex
// digits; else the last piece fails with "file_changed" (no reader gets a
// whole body of mixed bytes).
struct FilePieces {
  UniqueFd fd;
  FileIdentity identity;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FileForm form = FileForm::bytes;
  std::string before;
  std::string after;
  bool cut = false;
  std::string sha256_prefix;
};
std::shared_ptr<AnswerPieces> file_answer_pieces(FilePieces parts);

// The compact JSON text of the object `head` with one more member last,
// `member`, whose string is the first `length` bytes of the open file (the
// version `identity`, checked as above) in `form` (base64 or json_text;
// `cut` as FilePieces has it): the text json_answer would send for the
// same object with the file's base64 or text in it, read from the file
// piece by piece.
struct FileMember {
  FileIdentity identity;
  std::uint64_t length = 0;
  FileForm form = FileForm::base64;
  bool cut = false;
  std::string sha256_prefix;
};
std::shared_ptr<AnswerPieces> json_with_file_pieces(const Json& head, std::string_view member, UniqueFd fd,
                                                    FileMember file);

}  // namespace ax
