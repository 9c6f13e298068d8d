#include "remote_kit/stream_window.hpp"

#include <algorithm>

#include "remote_kit/channel.hpp"

namespace ax::remote_kit {

std::optional<std::uint64_t> window_of(const Json& message) {
  auto w = message.find("w");
  if (w == message.end() || !w->is_number_unsigned() || w->get<std::uint64_t>() == 0) return std::nullopt;
  return w->get<std::uint64_t>();
}

Json more_message(std::uint32_t sid, std::uint64_t taken) { return Json{{"t", "more"}, {"sid", sid}, {"n", taken}}; }

StreamWindow::StreamWindow(std::uint64_t window, std::shared_ptr<Doorbell> bell)
    : bell(std::move(bell)), window_(std::min(window, kWidestWindow)), let_(window_) {}

bool StreamWindow::has_room() const {
  std::lock_guard lock(mu_);
  return sent_ < let_;
}

void StreamWindow::sent(std::size_t bytes) {
  std::lock_guard lock(mu_);
  sent_ += bytes;
}

void StreamWindow::credit(const Json& more) {
  auto n = more.find("n");
  if (n == more.end() || !n->is_number_unsigned()) return;
  {
    std::lock_guard lock(mu_);
    // let_ never passes sent_ + window_, so neither sum wraps.
    const std::uint64_t most = sent_ + window_;
    let_ += std::min(n->get<std::uint64_t>(), most - let_);
  }
  bell->ring();
}

std::optional<SocketMessage> LocalPieces::next(SocketReceiver& from_local) {
  if (rest_.empty()) {
    auto item = from_local.try_take();
    if (!item || !item->is_binary() || item->data.size() <= kPieceLimit) return item;
    rest_ = std::move(item->data);
    at_ = 0;
  }
  const std::size_t n = std::min(kPieceLimit, rest_.size() - at_);
  SocketMessage piece = SocketMessage::binary(rest_.substr(at_, n));
  at_ += n;
  if (at_ == rest_.size()) {
    rest_.clear();
    at_ = 0;
  }
  return piece;
}

std::optional<std::uint64_t> StreamCredits::taken(const SocketSender& toward_local,
                                                  const std::shared_ptr<Doorbell>& bell) {
  const std::uint64_t received = received_.load();
  const std::size_t queued = toward_local.queued_bytes();
  const std::uint64_t taken = received > queued ? received - queued : 0;
  const std::uint64_t told = told_.load();
  std::optional<std::uint64_t> out;
  if (taken >= told + step_) {
    out = taken - told;
    told_.store(taken);
  }
  if (asked_ && queued <= *asked_) asked_.reset();
  const std::uint64_t untold = received - told_.load();
  if (untold < step_) return out;  // the bytes still to come ring the bell
  // The queue's bytes at which a quarter of the window more has been taken.
  const std::size_t due = untold - step_;
  if (!asked_ || due > *asked_) {
    toward_local.ring_on_room(due, bell);
    asked_ = due;
  }
  return out;
}

}  // namespace ax::remote_kit
