// What the person sent a session for a turn that its host's stream has not
// brought back yet as an entry of the person: each message from just before
// it goes to the host until such an entry holds it (`echoed`), or until its
// send ends with anything but 200. When the session's machine is removed,
// those answered 200 are written into its history above the removal's note
// (`take_answered`), after the sends still under way to that machine have
// ended (`wait_none_going`): a message answered 200 is never dropped by the
// removal.
//
// An entry of the person holds the oldest message of its very text; else
// it is taken for a prompt that joined several (claude joins messages that
// wait together, a line feed between them) and holds each message that is
// a run of its whole lines. At most kSentKeptMost are kept per session, the
// oldest going: a message whose entry reads otherwise (a slash command,
// say) is forgotten so.
//
// Thread safety: every member may be called from any thread (one lock,
// held for in-memory work only).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"

namespace ax {

inline constexpr std::size_t kSentKeptMost = 64;

class SentMessages {
 public:
  struct Sent {
    std::uint64_t number = 0;
    std::string machine_id;
    std::string text;
    std::int64_t at = 0;    // when it was sent, ms since the epoch
    bool answered = false;  // its send ended with 200
  };

  // A message of the session goes to its machine now; gives its number.
  std::uint64_t going(const std::string& session_id, std::string machine_id, std::string text, std::int64_t at);
  // Its send ended: answered 200 (`taken`), else it is forgotten.
  void ended(const std::string& session_id, std::uint64_t number, bool taken);
  // Entries of the person with these texts came from the session's host.
  void echoed(const std::string& session_id, const std::vector<std::string>& texts);
  // The session's messages answered 200 that no entry held, oldest first,
  // taken out (those still going stay).
  std::vector<Sent> take_answered(const std::string& session_id);
  // Until no message to the machine is still going (true), or past the
  // limit (false).
  Task<bool> wait_none_going(std::string machine_id, std::chrono::milliseconds limit);

 private:
  bool going_to(const std::string& machine_id) const;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Sent>> sessions_;
  std::uint64_t counter_ = 0;
  // Raised at each end of a send: what the waits wake on.
  Watch<std::uint64_t> ends_{0};
};

// The mark of one message going: ended as not taken unless `taken` was
// called before it goes.
class SentMessageGoing {
 public:
  SentMessageGoing(SentMessages& sent, std::string session_id, std::string machine_id, std::string text,
                   std::int64_t at);
  SentMessageGoing(const SentMessageGoing&) = delete;
  SentMessageGoing& operator=(const SentMessageGoing&) = delete;
  ~SentMessageGoing();
  void taken() { taken_ = true; }

 private:
  SentMessages& sent_;
  std::string session_id_;
  std::uint64_t number_;
  bool taken_ = false;
};

}  // namespace ax
