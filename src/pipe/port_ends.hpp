// How the two sides of a forwarded port carry each direction's end on its
// own, so a program that shuts its sending side still gets the whole
// answer (as a TCP connection does). It travels in the frames every side
// of /ws/port/<p> already speaks: binary bytes, text messages (which an
// older side drops) and the close.
//
// - The side that opens the socket asks for it with `ends=1` in the
//   query. A serving side that carries ends answers with the text "ends"
//   as its first message. A socket opened without the query, or a serving
//   side that says nothing of it (bytes or a close come first), is an
//   older side's. An older opener's serving side closes the socket at the
//   first end, as it always did; an opener whose serving side is older
//   keeps carrying that side's bytes after its own end, until that side
//   closes (its program's answer comes whole, as it did before ends were
//   carried).
// - When a side's connection ends its sending (its program shut its
//   sending side, or closed), that side sends the text "end" after its
//   last bytes; the other side then shuts the sending side of its own
//   connection and goes on carrying the other way.
// - The second end closes the socket 1000: the side whose own end comes
//   after the other's closes instead of saying "end", and a side that
//   hears "end" after its own end closes. A failed read or write still
//   closes 1011 "port closed" at once, and a close from the other side
//   ends both directions.
//
// Thread safety: a PortEnds is used by the two directions of one pipe on
// one strand; only its word may be waited on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"

namespace ax {

inline constexpr std::string_view kPortEndsQuery = "ends=1";
inline constexpr std::string_view kPortEndsWord = "ends";  // the serving side carries ends
inline constexpr std::string_view kPortEndText = "end";    // this side sends nothing more
// The longest text a side reads for its words; longer ones are dropped.
inline constexpr std::size_t kPortWordBytes = 8;
// How long a side whose connection ended waits for the serving side to
// say whether it carries ends, before taking it for an older one.
inline constexpr std::chrono::seconds kPortWordLimit{30};

// `target` ("/ws/port/<p>" or a whole socket address) with the query that
// asks for ends.
std::string with_port_ends(std::string target);

class PortEnds {
 public:
  enum class Peer { unknown, carries, older };
  // `unknown` for the opening side (the serving side's word is still to
  // come); for the serving side `carries` when the opener asked, else
  // `older`.
  explicit PortEnds(Peer peer) : word_(peer), opener_(peer == Peer::unknown) {}

  Peer peer() const { return word_.get(); }

  // What a direction does at the end of its connection's bytes: say
  // "end", close the socket, or (an opener whose serving side is older)
  // keep carrying the other way until the other side closes.
  enum class AtEnd { send_end, close, carry_on };
  // Waits, while the other side's word has not come, until it comes (or
  // kPortWordLimit passes, or the socket ends); then records this side's
  // end.
  Task<AtEnd> local_ended();

  // What a text message from the other side asks of this side, given as
  // it comes: each piece, `last` for the one that ends the message (the
  // pieces before it ask nothing).
  enum class Heard { nothing, shut_sending, shut_sending_and_close };
  Heard text_piece(std::string_view piece, bool last);
  // Bytes came from the other side: a serving side that says nothing
  // first is an older one.
  void bytes_came();
  // The socket ended: nothing more will be said.
  void socket_ended();

  // Both ends came (the socket is closed or closing).
  bool both_ended() const { return local_ended_ && peer_ended_; }
  bool peer_ended() const { return peer_ended_; }

 private:
  void settle(Peer peer);
  Heard text(std::string_view message);

  Watch<Peer> word_;
  bool opener_;  // this side opened the socket
  bool local_ended_ = false;
  bool peer_ended_ = false;
  std::string text_;            // the text message so far
  bool text_too_long_ = false;  // longer than any word
};

}  // namespace ax
