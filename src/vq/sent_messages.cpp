/*
 * Tracks messages per session from the moment they are sent until an entry echoes them, their send
 * fails, or they are collected as answered. `SentMessageGoing` ties `going` and `ended` to one
 * scope, so a send that is left early is still closed. One mutex guards the lists, and a session
 * without messages is dropped from the map. `ends_` counts finished sends and wakes
 * `wait_none_going`, which a caller awaits before `take_answered`.
 */
#include "vq/sent_messages.hpp"

#include <algorithm>
#include <string_view>

namespace ax {

namespace {

// Whether the message is a run of whole lines of the entry's text: one of
// the messages a prompt that joined several holds.
bool joined_in(std::string_view entry, std::string_view message) {
  // An empty message would match a blank line. The added line feeds force whole lines: "a\nb\nc"
  // holds "b\nc", but neither "a\nc" nor part of a line.
  if (message.empty()) return false;
  const std::string lines = "\n" + std::string(entry) + "\n";
  return lines.find("\n" + std::string(message) + "\n") != std::string::npos;
}

}  // namespace

std::uint64_t SentMessages::going(const std::string& session_id, std::string machine_id, std::string text,
                                  std::int64_t at) {
  std::lock_guard lock(mu_);
  auto& list = sessions_[session_id];
  list.push_back(Sent{++counter_, std::move(machine_id), std::move(text), at, false});
  if (list.size() > kSentKeptMost) list.pop_front();
  // Returned under the lock, so a concurrent `going` cannot change the number first.
  return counter_;
}

void SentMessages::ended(const std::string& session_id, std::uint64_t number, bool taken) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
      auto& list = it->second;
      // Finding nothing is normal: the echo may arrive before the send ends, or the limit may have
      // pushed the message out.
      auto sent = std::ranges::find(list, number, &Sent::number);
      if (sent != list.end() && taken) sent->answered = true;
      if (sent != list.end() && !taken) list.erase(sent);
      if (list.empty()) sessions_.erase(it);
    }
  }
  // Raised after the list has changed and the lock is released, so a woken waiter sees the new
  // state.
  ends_.update([](std::uint64_t& n) { ++n; });
}

void SentMessages::echoed(const std::string& session_id, const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  auto& list = it->second;
  for (const std::string& text : texts) {
    // An entry holds the oldest message of its text; else it is a prompt
    // that joined several, and holds each of them.
    if (auto same = std::ranges::find(list, text, &Sent::text); same != list.end()) {
      // One entry uses up one message: "ok" sent twice needs two echoes.
      list.erase(same);
      continue;
    }
    std::erase_if(list, [&text](const Sent& s) { return joined_in(text, s.text); });
  }
  if (list.empty()) sessions_.erase(it);
}

std::vector<SentMessages::Sent> SentMessages::take_answered(const std::string& session_id) {
  std::lock_guard lock(mu_);
  std::vector<Sent> out;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return out;
  auto& list = it->second;
  for (Sent& s : list)
    if (s.answered) out.push_back(std::move(s));
  // `answered` is a plain bool and survives the move above, so it still tells which items to
  // erase.
  std::erase_if(list, [](const Sent& s) { return s.answered; });
  if (list.empty()) sessions_.erase(it);
  return out;
}

bool SentMessages::going_to(const std::string& machine_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, list] : sessions_)
    for (const Sent& s : list)
      if (!s.answered && s.machine_id == machine_id) return true;
  return false;
}

Task<bool> SentMessages::wait_none_going(std::string machine_id, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Must be read before the check. A send that ends between the two then makes the count differ,
    // and the wait returns at once instead of sleeping through it.
    const std::uint64_t seen = ends_.get();
    if (!going_to(machine_id)) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the limit.
    co_await ends_.wait_until([seen](std::uint64_t n) { return n != seen; },
                              std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

SentMessageGoing::SentMessageGoing(SentMessages& sent, std::string session_id, std::string machine_id,
                                   std::string text, std::int64_t at)
    : sent_(sent), session_id_(std::move(session_id)) {
  number_ = sent_.going(session_id_, std::move(machine_id), std::move(text), at);
}

// Also runs on an early return or an exception, where `taken_` is still false and the message is
// forgotten.
SentMessageGoing::~SentMessageGoing() { sent_.ended(session_id_, number_, taken_); }

}  // namespace ax
