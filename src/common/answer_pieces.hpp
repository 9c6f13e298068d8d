// An answer's body handed to its reader piece by piece instead of held
// whole: the writer asks for a piece, sends it, and asks for the next once
// the reader has taken it, so a reader that stops holds one piece. A body
// read from a file holds the open file, never its bytes.
//
// Thread safety: one writer at a time asks for pieces, from its own
// executor; the file reads run on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/folder_open.hpp"
#include "common/json.hpp"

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
// A file served often and mostly small (the web client's) is read whole up
// to this size, in one trip to the pool; a larger one goes in pieces.
inline constexpr std::uint64_t kWholeFileAnswer = 1u << 20;

// `length` bytes of an open regular file from `offset`, as they are or in
// base64 (standard alphabet, padded), between the texts `before` and
// `after`.
struct FilePieces {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool base64 = false;
  std::string before;
  std::string after;
};
std::shared_ptr<AnswerPieces> file_answer_pieces(FilePieces parts);

// The compact JSON text of the object `head` with one more member last,
// `member`, whose string is the first `length` bytes of the open file in
// base64: the text json_answer would send for the same object with the
// file's base64 in it, read from the file piece by piece.
std::shared_ptr<AnswerPieces> json_with_file_pieces(const Json& head, std::string_view member, UniqueFd fd,
                                                    std::uint64_t length);

}  // namespace ax
