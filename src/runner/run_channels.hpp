// The two channels between a run's state and the tasks that serve its
// process: the input queue (an unbounded first-in first-out queue of whole
// lines for `claude`'s standard input) and the kill switch (a one-shot
// signal without a value).
//
// Each has a sending end kept in the run's state and a receiving end owned
// by one task. Dropping the sending end closes the channel: the input
// writer then sees the end after the lines already queued, and the kill
// switch's receiver learns that it will never fire. Sending into a channel
// whose receiver is gone drops the text silently.
//
// Thread safety: each end is owned by one holder; the ends may live on
// different threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"

namespace ax {

class InputReceiver;

class InputSender {
 public:
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&& other) noexcept;
  ~InputSender();
  // False when the receiving end is gone (the text is dropped).
  bool send(std::string text);

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(boost::asio::any_io_executor ex);
  struct Shared;
  explicit InputSender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  void close();
  std::shared_ptr<Shared> shared_;
  friend class InputReceiver;
};

class InputReceiver {
 public:
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept = delete;
  ~InputReceiver();
  // The next text, or nothing once the sending end is gone and the queue
  // is empty.
  Task<std::optional<std::string>> next();

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(boost::asio::any_io_executor ex);
  explicit InputReceiver(std::shared_ptr<InputSender::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<InputSender::Shared> shared_;
};

std::pair<InputSender, InputReceiver> make_input_queue(boost::asio::any_io_executor ex);

enum class KillResult { fired, dropped, cancelled };

class KillReceiver;

class KillSender {
 public:
  KillSender(KillSender&&) noexcept = default;
  KillSender& operator=(KillSender&& other) noexcept;
  ~KillSender();
  void fire();

 private:
  friend std::pair<KillSender, KillReceiver> make_kill_switch(boost::asio::any_io_executor ex);
  struct Shared;
  explicit KillSender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  void settle(KillResult r);
  std::shared_ptr<Shared> shared_;
  friend class KillReceiver;
};

class KillReceiver {
 public:
  KillReceiver(KillReceiver&&) noexcept = default;
  // Completes when the switch fired, its sender went away, or cancel() was
  // called (the reader no longer races it).
  Task<KillResult> wait();
  void cancel();

 private:
  friend std::pair<KillSender, KillReceiver> make_kill_switch(boost::asio::any_io_executor ex);
  explicit KillReceiver(std::shared_ptr<KillSender::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<KillSender::Shared> shared_;
};

std::pair<KillSender, KillReceiver> make_kill_switch(boost::asio::any_io_executor ex);

}  // namespace ax
