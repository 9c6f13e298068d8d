#include "server/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/async_signal.hpp"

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

// A socket without a signal of its own looks again every 2 ms.
Task<void> WebSocketConnection::room(std::size_t limit) {
  while (is_open() && queued_bytes() > limit) co_await sleep_for(std::chrono::milliseconds(2));
}

}  // namespace ax
