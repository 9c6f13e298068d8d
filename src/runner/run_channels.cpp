/*
 * Both channels are one block shared by the two ends: a mutex, the data it guards and a doorbell.
 * A sending end changes the data under the mutex and rings after releasing it. A receiving end
 * loops, looking at the data under the mutex and waiting on the bell only when there is nothing to
 * give, so a ring that brings nothing new just leads to another look. No lock is held across a
 * wait.
 */
#include "runner/run_channels.hpp"

#include <deque>
#include <mutex>

#include "common/async_signal.hpp"

namespace ax {

struct InputSender::Shared {
  explicit Shared(boost::asio::any_io_executor ex) : bell(ex) {}
  std::mutex mutex;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
  Doorbell bell;
};

std::pair<InputSender, InputReceiver> make_input_queue(boost::asio::any_io_executor ex) {
  auto shared = std::make_shared<InputSender::Shared>(ex);
  return {InputSender(shared), InputReceiver(shared)};
}

void InputSender::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  shared_->bell.ring();
  shared_.reset();
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed first: merely dropping its block would leave `sender_gone` false
    // and its receiver waiting for an end that never comes.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

InputSender::~InputSender() { close(); }

bool InputSender::send(std::string text) {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_gone) return false;
    shared_->lines.push_back(std::move(text));
  }
  shared_->bell.ring();
  return true;
}

InputReceiver::~InputReceiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_gone = true;
  shared_->lines.clear();
}

Task<std::optional<std::string>> InputReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      // Lines are looked at before `sender_gone`, so "a" and "b" queued before a close come out as
      // "a", "b", then nothing.
      if (!shared_->lines.empty()) {
        std::string text = std::move(shared_->lines.front());
        shared_->lines.pop_front();
        co_return text;
      }
      if (shared_->sender_gone) co_return std::nullopt;
    }
    co_await shared_->bell.wait();
  }
}

struct KillSender::Shared {
  explicit Shared(boost::asio::any_io_executor ex) : bell(ex) {}
  std::mutex mutex;
  std::optional<KillResult> result;
  Doorbell bell;
};

std::pair<KillSender, KillReceiver> make_kill_switch(boost::asio::any_io_executor ex) {
  auto shared = std::make_shared<KillSender::Shared>(ex);
  return {KillSender(shared), KillReceiver(shared)};
}

void KillSender::settle(KillResult r) {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // The first result stands: a cancel() that came before fire() leaves `cancelled`. After
    // settling, the sender lets go of the block, so the destructor that follows fire() cannot add
    // `dropped`.
    if (!shared_->result) shared_->result = r;
  }
  shared_->bell.ring();
  shared_.reset();
}

KillSender& KillSender::operator=(KillSender&& other) noexcept {
  if (this != &other) {
    settle(KillResult::dropped);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

KillSender::~KillSender() { settle(KillResult::dropped); }

void KillSender::fire() { settle(KillResult::fired); }

Task<KillResult> KillReceiver::wait() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->result) co_return *shared_->result;
    }
    co_await shared_->bell.wait();
  }
}

void KillReceiver::cancel() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->result) shared_->result = KillResult::cancelled;
  }
  shared_->bell.ring();
}

}  // namespace ax
