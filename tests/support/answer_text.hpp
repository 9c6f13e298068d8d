// What an answer sends, for tests of the routes that give their body in
// pieces (common/answer_pieces.hpp): the pieces asked for one after
// another, as the connection's writer asks for them.
#pragma once

#include <stdexcept>
#include <string>

#include "common/answer.hpp"
#include "common/answer_pieces.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// Every piece, joined; throws when one cannot be made.
inline std::string piece_text(AnswerPieces& pieces) {
  return run_task([&]() -> Task<std::string> {
    std::string all, piece;
    for (;;) {
      Status made = co_await pieces.next(piece);
      if (!made) throw std::runtime_error(made.error().message);
      if (piece.empty()) co_return all;
      all += piece;
    }
  }());
}

// The answer's JSON body, read from its pieces when it has them.
inline Json answer_json(const Answer& answer) {
  if (answer.pieces) return Json::parse(piece_text(*answer.pieces));
  if (answer.text) return Json::parse(*answer.text);
  return answer.body;
}

}  // namespace ax::test
