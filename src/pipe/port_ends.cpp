#include "pipe/port_ends.hpp"

namespace ax {

std::string with_port_ends(std::string target) {
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += kPortEndsQuery;
  return target;
}

void PortEnds::settle(Peer peer) {
  word_.set_if([](Peer p) { return p == Peer::unknown; }, peer);
}

Task<PortEnds::AtEnd> PortEnds::local_ended() {
  if (word_.get() == Peer::unknown) {
    co_await word_.wait_until([](Peer p) { return p != Peer::unknown; }, kPortWordLimit);
    settle(Peer::older);  // nothing said in time
  }
  local_ended_ = true;
  if (word_.get() != Peer::carries) co_return opener_ ? AtEnd::carry_on : AtEnd::close;
  if (peer_ended_) co_return AtEnd::close;
  co_return AtEnd::send_end;
}

PortEnds::Heard PortEnds::text_piece(std::string_view piece, bool last) {
  if (text_.size() + piece.size() <= kPortWordBytes) text_ += piece;
  else text_too_long_ = true;
  if (!last) return Heard::nothing;
  Heard heard = text_too_long_ ? Heard::nothing : text(text_);
  text_.clear();
  text_too_long_ = false;
  return heard;
}

PortEnds::Heard PortEnds::text(std::string_view message) {
  if (word_.get() == Peer::unknown) {
    settle(message == kPortEndsWord ? Peer::carries : Peer::older);
    return Heard::nothing;
  }
  if (word_.get() != Peer::carries || message != kPortEndText || peer_ended_) return Heard::nothing;
  peer_ended_ = true;
  return local_ended_ ? Heard::shut_sending_and_close : Heard::shut_sending;
}

void PortEnds::bytes_came() { settle(Peer::older); }

void PortEnds::socket_ended() { settle(Peer::older); }

}  // namespace ax
