#include "server/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ax {

// A socket that only receives whole messages hands them out in pieces.
Task<std::optional<SocketPiece>> WebSocketConnection::receive_some(std::span<char> into) {
  if (!piece_rest_) {
    piece_rest_ = co_await receive_message();
    piece_at_ = 0;
    if (!piece_rest_) co_return std::nullopt;
  }
  const std::string& data = piece_rest_->data;
  std::size_t n = std::min(into.size(), data.size() - piece_at_);
  std::memcpy(into.data(), data.data() + piece_at_, n);
  piece_at_ += n;
  SocketPiece piece{n, piece_rest_->binary, piece_at_ == data.size()};
  if (piece.last) piece_rest_.reset();
  co_return piece;
}

}  // namespace ax
