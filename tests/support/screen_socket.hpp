// A screen's WebSocket to the running host for tests: a blocking client
// that sends the access token as a bearer header and whose reads give up
// after a time limit (30 s unless given; the read goes on at the next
// call). Beast stays in screen_socket.cpp, so the many tests that open
// sockets do not each compile it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax::test {

// One text message as a screen's single masked frame, made whole before
// it is sent (send_raw).
std::string masked_text_frame(std::string_view text);

class ScreenSocket {
 public:
  // `receive_buffer`: when not 0, the socket's receive buffer in bytes, set
  // before it connects (a small one makes the host's writes stall soon
  // when this screen stops reading). Throws when the handshake fails.
  ScreenSocket(std::uint16_t port, const std::string& token, const std::string& path, int receive_buffer = 0);
  // A read still under way ends with the socket.
  ~ScreenSocket();
  ScreenSocket(ScreenSocket&&) noexcept;
  ScreenSocket& operator=(ScreenSocket&&) noexcept;

  // The next message as JSON; "closed <code>" (a string) at the close,
  // "timeout" when none came within `limit`.
  Json next(std::chrono::seconds limit = std::chrono::seconds(30));
  // The next message's bytes; "closed <code> <reason>" at the close,
  // "timeout" when none came within `limit`.
  std::string next_bytes(std::chrono::seconds limit = std::chrono::seconds(30));
  // The next message's bytes, however long it takes; none once the socket
  // has ended.
  std::optional<std::string> read_message();
  // Whether the last message read was binary.
  bool last_was_binary() const;
  // The next message whose "t" is `kind`, or the close text; null when 50
  // other messages come first.
  Json next_of(std::string_view kind);
  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  // One frame of a message (binary or text, as its first frame says; the
  // last when `fin`): a message cut where the test chooses.
  void send_frame(bool binary, bool fin, std::string_view bytes);
  // Bytes written to the connection as they are (frames of
  // masked_text_frame): a client that sends as fast as the host takes.
  void send_raw(std::string_view frames);
  // Whether the host has read all this screen sent: none of it waits in
  // this end's send queue nor in the host's receive queue (IPv4).
  bool sent_all_read() const;
  // This screen's close, with its code and reason; waits for the host's.
  void close(std::uint16_t code, std::string_view reason = {});
  // The host's close, once a read has seen it: its code and reason.
  std::uint16_t close_code() const;
  std::string close_reason() const;

  enum class Read { message, closed, timeout };
  // One message into `out`. The wait is the event loop's own: a socket
  // receive timeout does not end a blocking read. A read that runs out of
  // time stays under way and the next call goes on with it, so a timeout
  // neither loses a message half read nor ends the stream (a cancelled
  // Beast read fails the stream for good: every later read would say
  // "closed").
  Read read(std::string& out, std::chrono::seconds limit);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The statuses a session's screen was shown in its "session" messages.
inline std::vector<std::string> shown_statuses(const std::vector<Json>& seen) {
  std::vector<std::string> out;
  for (const Json& m : seen)
    if (m.is_object() && m.value("t", "") == "session" && m["session"].is_object())
      out.push_back(m["session"].value("status", ""));
  return out;
}

// Each screen writes `frames` as they are (send_raw), all at once from
// threads of their own; true once the host has read all of them
// (sent_all_read), false when it has not within a minute.
bool send_raw_until_read(const std::vector<std::unique_ptr<ScreenSocket>>& screens, std::string_view frames);

}  // namespace ax::test
