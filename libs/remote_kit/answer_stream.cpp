/*
 * Writes a relayed answer as one JSON message and sends it on a screen's channel, in several
 * pieces when it is long. ResText builds the message as body bytes arrive and settles whether the
 * body is written as escaped text or base64. ChannelAnswerStream takes its finished stretches and
 * sends them once they pass kPieceLimit, holding the channel's turn from the first such piece
 * until the message ends, so no other message lands between its pieces. Calls go piece() one or
 * more times, then end(); after piece() returns false the stream is finished.
 */
#include "remote_kit/answer_stream.hpp"

#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "remote_kit/screen_routes.hpp"

namespace ax::remote_kit {

namespace {

// The answer's content type, as the message names it (its own, else the
// one among its headers), and its other headers.
struct AnswerHead {
  std::optional<std::string> type;
  HeaderList rest;
};

AnswerHead head_of(const RelayedAnswer& answer) {
  AnswerHead out{answer.content_type, answer.headers};
  std::optional<std::string> listed = take_content_type(out.rest);
  if (!out.type) out.type = std::move(listed);
  return out;
}

// The "ct" and "h" members as relayed_answer_message writes them.
std::string type_member(const AnswerHead& head) {
  std::string out;
  if (head.type) {
    out += ",\"ct\":";
    append_json_string(out, *head.type);
  }
  return out;
}

std::string headers_member(const AnswerHead& head) {
  if (head.rest.empty()) return {};
  std::string out = ",\"h\":{";
  bool first = true;
  for (const auto& [name, value] : head.rest.pairs()) {
    if (!std::exchange(first, false)) out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

// JSON text ("application/json", "...+json"): UTF-8 by its definition, and
// the host's own JSON answers are written so.
bool is_json_type(const std::optional<std::string>& type) {
  if (!type) return false;
  // Parameters and case are dropped first: "Application/JSON; charset=utf-8" compares as
  // "application/json". Without a ';', find gives npos and the whole type is kept.
  std::string essence = to_lower_ascii(trim_unicode(std::string_view(*type).substr(0, type->find(';'))));
  return essence == "application/json" || (essence.starts_with("application/") && essence.ends_with("+json"));
}

// A message that fits one piece, as its last.
void send_one_piece(RemoteHost& host, ScreenChannel& channel, std::string_view text) {
  // The leading byte is the piece's kind: 0 ends a message, 1 says that more follows.
  std::string last(1, '\0');
  last += text;
  send_channel_pieces(host, channel, {std::move(last)});
}

}  // namespace

ResText::ResText(const Json& id, const RelayedAnswer& answer, bool rb64) {
  const AnswerHead head = head_of(answer);
  // Only a screen that asked for rb64 can get base64. Its non-JSON bodies start as held, since the
  // choice depends on bytes not yet seen.
  form_ = rb64 && !is_json_type(head.type) ? Form::held : Form::text;
  // The text stops inside the open "b" string. The other members follow the body because "b64" is
  // known only at the end. With id 7, status 200, type text/plain and body "hi", finish() leaves
  // {"t":"res","id":7,"s":200,"b":"hi","ct":"text/plain"}.
  text_ = "{\"t\":\"res\",\"id\":" + dump_compact(id) + ",\"s\":" + std::to_string(answer.status) + ",\"b\":\"";
  type_member_ = type_member(head);
  headers_member_ = headers_member(head);
}

// The view returned may point into `joined`, which must outlive it. carry_ is left empty, so the
// caller can store the new tail there.
std::string_view ResText::with_carry(std::string_view bytes, std::string& joined) {
  if (carry_.empty()) return bytes;
  joined = std::move(carry_);
  carry_.clear();
  joined.append(bytes);
  return joined;
}

void ResText::add_text(std::string_view bytes, bool last) {
  std::string joined;
  bytes = with_carry(bytes, joined);
  // A character split between two calls must not be escaped in halves: of "é" (C3 A9), a C3 that
  // ends one call is carried and joined with the A9 of the next.
  const std::size_t tail = last ? 0 : incomplete_utf8_tail(bytes);
  append_json_escaped(text_, bytes.substr(0, bytes.size() - tail));
  carry_.assign(bytes.substr(bytes.size() - tail));
}

void ResText::add_base64(std::string_view bytes, bool last) {
  std::string joined;
  bytes = with_carry(bytes, joined);
  // Base64 is encoded in whole groups of three so that padding can appear only at the end: of 10
  // bytes, 9 become 12 characters and 1 is carried.
  const std::size_t whole = last ? bytes.size() : bytes.size() / 3 * 3;
  text_ += base64_encode(as_bytes(bytes.substr(0, whole)));
  carry_.assign(bytes.substr(whole));
}

void ResText::add_body(std::string_view bytes) {
  switch (form_) {
    case Form::text:
      add_text(bytes, false);
      return;
    case Form::base64:
      add_base64(bytes, false);
      return;
    case Form::held: {
      // Still UTF-8 so far? The cut-short sequence at the end is carried.
      std::string joined;
      const std::string_view all = with_carry(bytes, joined);
      const std::size_t tail = incomplete_utf8_tail(all);
      // held_ keeps every byte, the carried ones too; in this form carry_ is only a copy of its
      // tail, used to check UTF-8 across calls.
      held_.append(bytes);
      if (held_.size() <= kHeldBodyLimit && is_valid_utf8(all.substr(0, all.size() - tail))) {
        carry_.assign(all.substr(all.size() - tail));
        return;
      }
      // Reached on invalid UTF-8 and also when the body outgrows kHeldBodyLimit, which bounds what
      // is held back. with_carry has emptied carry_, so encoding held_ from its start repeats no
      // byte.
      form_ = Form::base64;
      std::string body = std::move(held_);
      held_.clear();
      add_base64(body, false);
      return;
    }
  }
}

void ResText::finish() {
  bool base64 = form_ == Form::base64;
  if (form_ == Form::held) {
    // Valid to the end unless it ends cut short.
    if (carry_.empty()) {
      form_ = Form::text;
      add_text(held_, true);
    } else {
      form_ = Form::base64;
      // These bytes are in held_ already; left here, add_base64 would put them before the body a
      // second time.
      carry_.clear();
      add_base64(held_, true);
      base64 = true;
    }
    held_.clear();
  } else if (form_ == Form::text) {
    add_text({}, true);
  } else {
    add_base64({}, true);
  }
  text_ += '"';
  text_ += type_member_;
  if (base64) text_ += ",\"b64\":true";
  text_ += headers_member_;
  text_ += '}';
}

ChannelAnswerStream::ChannelAnswerStream(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                                         Json id, bool rb64)
    : host_(std::move(host)), channel_(std::move(channel)), id_(std::move(id)), rb64_(rb64) {}

ChannelAnswerStream::~ChannelAnswerStream() {
  // Still set when the stream is dropped without end(), as after a failed piece(). Other messages
  // of the channel wait while the turn is taken, so it has to be given back here.
  if (!turn_) return;
  if (auto host = host_.lock()) release_channel_turn(*host, *channel_);
}

Task<bool> ChannelAnswerStream::send_full_pieces() {
  // Text of exactly kPieceLimit stays: it may be the whole message, which then needs no turn.
  if (text_->text().size() <= kPieceLimit) co_return true;
  if (!turn_) {
    turn_ = co_await take_channel_turn(*channel_);
    if (!turn_) {
      gone_ = true;
      co_return false;
    }
  }
  auto host = host_.lock();
  if (!host) {
    gone_ = true;
    co_return false;
  }
  std::string& text = text_->text();
  std::vector<PieceView> pieces;
  // With 2.5 limits of text two pieces go and half a limit stays; with exactly 2, one goes and a
  // full one stays. The remainder is thus never empty.
  std::size_t at = 0;
  // The last bytes stay: the message's final piece is sent at its end.
  for (; text.size() - at > kPieceLimit; at += kPieceLimit)
    pieces.push_back(PieceView{'\1', std::string_view(text).substr(at, kPieceLimit)});
  const bool sent = send_turn_pieces(*host, *channel_, std::span<const PieceView>(pieces));
  // The views in `pieces` point into this text, so it is cut only after they were sealed into
  // frames.
  text.erase(0, at);
  // The relay connection carries what it has before more is sealed.
  bool room = false;
  if (sent) room = co_await channel_room(*host, *channel_);
  if (!room) gone_ = true;
  co_return room;
}

Task<bool> ChannelAnswerStream::piece(const RelayedAnswer& head, std::string_view bytes) {
  if (gone_) co_return false;
  // The head is read on the first call only; later calls add just their bytes.
  if (!text_) text_ = std::make_unique<ResText>(id_, head, rb64_);
  text_->add_body(bytes);
  co_return co_await send_full_pieces();
}

Task<bool> ChannelAnswerStream::end(bool whole) {
  // Pieces leave only under the turn, so without it an unfinished answer has sent nothing. False
  // tells the caller that it may still answer the same id with an error.
  if (!text_ || (!whole && !turn_)) co_return false;  // nothing reached the screen
  auto host = host_.lock();
  if (!host) co_return true;
  if (!gone_ && !whole) {
    // An unterminated message: the screen cannot read it and drops it.
    const PieceView cut{'\0', {}};
    (void)send_turn_pieces(*host, *channel_, std::span<const PieceView>(&cut, 1));
  } else if (!gone_) {
    text_->finish();
    if (co_await send_full_pieces()) {
      // Under the turn the last piece must go by send_turn_pieces, as send_channel_pieces would
      // set it aside until the turn is released. Without the turn it goes the ordinary way and
      // waits behind another answer's turn.
      if (turn_) {
        const PieceView last{'\0', text_->text()};
        (void)send_turn_pieces(*host, *channel_, std::span<const PieceView>(&last, 1));
      } else {
        send_one_piece(*host, *channel_, text_->text());
      }
      text_->text().clear();
    }
  }
  // Cleared as it is released, so the destructor does not release a turn that another answer may
  // have taken since.
  if (std::exchange(turn_, false)) release_channel_turn(*host, *channel_);
  co_return true;
}

bool send_small_answer(RemoteHost& host, ScreenChannel& channel, const Json& id, const RelayedAnswer& answer,
                       bool rb64) {
  if (answer.pieces || answer.body.size() > kPieceLimit) return false;
  ResText text(id, answer, rb64);
  text.add_body(answer.body);
  text.finish();
  // Escaping or base64 can push a body within the limit past it. Nothing was sent and `answer` is
  // unchanged, so the caller can send it another way.
  if (text.text().size() > kPieceLimit) return false;
  send_one_piece(host, channel, text.text());
  return true;
}

Task<void> send_answer_on_channel(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel, Json id,
                                  RelayedAnswer answer, bool rb64) {
  // `id` is copied, as the error answer below may still need it.
  ChannelAnswerStream stream(host, channel, id, rb64);
  if (std::shared_ptr<AnswerPieces> pieces = std::move(answer.pieces)) {
    std::string piece;
    bool begun = false;
    for (;;) {
      Status made = co_await pieces->next(piece);
      if (!made) {
        if (!co_await stream.end(false))
          send_relayed_answer(*host, *channel, id, error_answer(500, made.error().code, made.error().message), rb64);
        co_return;
      }
      if (piece.empty()) break;
      begun = true;
      if (!co_await stream.piece(answer, piece)) co_return;
    }
    // An empty body is still a message.
    if (!begun) {
      if (!co_await stream.piece(answer, {})) co_return;
    }
    (void)co_await stream.end(true);
    co_return;
  }
  const std::string body = std::move(answer.body);
  answer.body.clear();
  std::string_view rest = body;
  // The loop runs once even for an empty body, so that the stream makes its message.
  do {
    const std::string_view piece = rest.substr(0, kPieceLimit);
    rest.remove_prefix(piece.size());
    if (!co_await stream.piece(answer, piece)) co_return;
  } while (!rest.empty());
  (void)co_await stream.end(true);
}

}  // namespace ax::remote_kit
