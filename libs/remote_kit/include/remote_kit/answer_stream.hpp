// A relayed answer passed on to the screen as it comes: its "res" message
// (screen_routes.hpp) written while the body is read, cut into the
// channel's pieces and sealed as each fills, so neither the body nor its
// message is ever held whole.
//
// `ResText` writes the message's text: the same text the whole answer's
// message has (relayed_answer_message, dumped compactly), made piece by
// piece. Its "b" comes before its other keys, so only the body's form has
// to be known early: text when the body is valid UTF-8, else base64 when
// the screen takes it (`rb64`), else text with U+FFFD for what is not
// UTF-8. Without `rb64`, and for JSON (UTF-8 by its definition), the text
// goes out as it comes. With it, any other body is held back while it is
// valid UTF-8, up to kHeldBodyLimit bytes: base64 from its first byte
// that is not, or from the first byte past the limit (base64 carries the
// same bytes, and nothing is held whole), the held bytes first; text at
// its end if neither came.
//
// `ChannelAnswerStream` sends that text on a channel: pieces of
// kPieceLimit bytes once more is known to follow, the channel's turn taken
// with the first of them (channel.hpp), the relay connection's queue let
// drain before more is sealed; it waits for both as a coroutine, holding
// no thread. An answer whose text fits one piece goes as one message at
// its end (`send_small_answer` sends such an answer without a task). An answer that fails after its first piece is ended unreadable,
// so the screen drops it rather than take a cut body for the whole.
// `send_answer_on_channel` sends a whole answer that way.
//
// Thread safety: one answer is written by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/loopback.hpp"

namespace ax::remote_kit {

// What a body with `rb64` is held back at most while it is valid UTF-8.
inline constexpr std::size_t kHeldBodyLimit = 4u << 20;

class ResText {
 public:
  ResText(const Json& id, const RelayedAnswer& head, bool rb64);
  void add_body(std::string_view bytes);
  // The rest of the body's form and the keys after it.
  void finish();
  // The text written so far that was not taken yet.
  std::string& text() { return text_; }

 private:
  enum class Form { text, held, base64 };
  // The carried bytes and `bytes` as one view (kept in `joined` when
  // there are carried bytes); the carry is taken.
  std::string_view with_carry(std::string_view bytes, std::string& joined);
  void add_text(std::string_view bytes, bool last);
  void add_base64(std::string_view bytes, bool last);
  std::string text_;
  std::string type_member_;     // ",\"ct\":..." or nothing
  std::string headers_member_;  // ",\"h\":{...}" or nothing
  Form form_;
  std::string carry_;  // bytes of a UTF-8 sequence or a base64 group cut short
  std::string held_;   // rb64: the body while it is valid UTF-8
};

class ChannelAnswerStream {
 public:
  ChannelAnswerStream(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel, Json id, bool rb64);
  // Gives back the channel's turn when it is still ours.
  ~ChannelAnswerStream();
  ChannelAnswerStream(const ChannelAnswerStream&) = delete;
  ChannelAnswerStream& operator=(const ChannelAnswerStream&) = delete;
  // The answer's head (status, content type, headers; no body), the same
  // at each call, and the next bytes of its body, which stay where they
  // are until it completes. False: the channel or the relay has gone, and
  // nothing more is sent.
  Task<bool> piece(const RelayedAnswer& head, std::string_view bytes);
  // After the last piece; `whole`: the answer came to its end. False when
  // nothing of it reached the screen: the caller answers instead.
  Task<bool> end(bool whole);

 private:
  // Sends every whole piece the text has while more follows.
  Task<bool> send_full_pieces();
  // Held weakly: a request that is kept keeps no host alive.
  std::weak_ptr<RemoteHost> host_;
  std::shared_ptr<ScreenChannel> channel_;
  Json id_;
  bool rb64_;
  std::unique_ptr<ResText> text_;
  bool turn_ = false;   // the channel's turn is ours
  bool gone_ = false;   // the channel or the relay went: nothing more is sent
};

// An answer whose body is whole (no pieces) and whose message fits one
// piece, sent now as a ChannelAnswerStream sends it, the same frame, with
// no wait: false, and nothing sent, for any other.
bool send_small_answer(RemoteHost& host, ScreenChannel& channel, const Json& id, const RelayedAnswer& answer,
                       bool rb64);

// The whole answer to the request `id` sent through a ChannelAnswerStream,
// its body fed in pieces of kPieceLimit bytes, or its pieces asked for one
// at a time as the channel takes them. A body whose pieces fail is ended
// unreadable, or answered 500 with why when none of it went yet.
Task<void> send_answer_on_channel(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel, Json id,
                                  RelayedAnswer answer, bool rb64);

}  // namespace ax::remote_kit
