// The one queue a screen's stream task waits on: the socket's reader, the
// store's change notices, the host's signals, a run's events and a
// transcript feed each push what they get into it, so the stream task
// handles one event at a time in arrival order and never waits on two
// things at once.
//
// The socket's reader takes a message only while few of those it took are
// not yet handled (`SocketBacklog`): a screen that sends faster than its
// stream handles is held back by its connection (its sends wait), so what
// it sent waits in the host a message or so at a time, never all of it;
// nothing taken is dropped and the socket stays open.
//
// `StreamPumps` are the tasks that feed an inbox from broadcast channels;
// they run on the stream's executor (the socket's strand) and stop together
// when the stream ends.
//
// Thread safety: pushing into an inbox may happen from any thread; the
// pumps are started and stopped from the stream's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_queue.hpp"
#include "common/async_signal.hpp"
#include "common/broadcast.hpp"
#include "common/json.hpp"
#include "common/shared_text.hpp"

namespace ax {

class WebSocketConnection;
class SessionStore;

struct StreamEvent {
  enum class Kind {
    socket_message,  // text: the message
    socket_closed,
    store_change,    // text: kind, id: id
    store_closed,
    signal,          // text: the signal's name, id: its argument
    notice,          // value: the notice
    open_notice,     // value: the notice
    windows,         // the window list changed
    hub_message,     // value: the message
    transcript,      // shared: the entries message, tag: the subscription
    wake,
    catch_up,        // a run's turn ended: its transcript's newest lines first
    caught_up,       // those lines are out: the turn's end follows
  };
  Kind kind = Kind::wake;
  std::string text;
  std::string id;
  Json value;
  SharedText shared;
  std::uint64_t tag = 0;
  // socket_message: its place in the socket's backlog, given back once
  // the event is gone (handled, or dropped with the inbox).
  std::shared_ptr<void> held;
};

// The socket's reader takes the next message while fewer than these wait
// unhandled.
inline constexpr std::size_t kSocketBacklogMessages = 8;
inline constexpr std::size_t kSocketBacklogBytes = 1u << 20;  // 1 MiB

// The messages a socket's reader has taken and its stream not yet handled.
class SocketBacklog {
 public:
  // Completes once another message may be taken (true) or the stream has
  // ended (false).
  Task<bool> room();
  // Counts a message of `bytes` taken until the hold returned is dropped.
  static std::shared_ptr<void> take(const std::shared_ptr<SocketBacklog>& backlog, std::size_t bytes);
  void end();

 private:
  struct State {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    bool ended = false;
  };
  Watch<State> state_;
};

class StreamInbox : public AsyncQueue<StreamEvent> {
 public:
  explicit StreamInbox(boost::asio::any_io_executor ex) : AsyncQueue(std::move(ex)) {}
  // Closes the queue and ends its socket's backlog (its reader stops).
  void close() {
    AsyncQueue::close();
    backlog_->end();
  }
  const std::shared_ptr<SocketBacklog>& backlog() const { return backlog_; }

 private:
  std::shared_ptr<SocketBacklog> backlog_ = std::make_shared<SocketBacklog>();
};

// Sends one JSON value as one text message.
void send_json_text(WebSocketConnection& socket, const Json& value);

// Reads the socket until it closes, each message while the inbox's backlog
// has room; each message becomes socket_message, the end socket_closed.
Task<void> pump_socket(std::shared_ptr<WebSocketConnection> socket, std::shared_ptr<StreamInbox> inbox);

class StreamPumps {
 public:
  explicit StreamPumps(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), stop_(std::make_shared<Watch<bool>>(false)) {}
  ~StreamPumps() { stop(); }
  StreamPumps(const StreamPumps&) = delete;
  StreamPumps& operator=(const StreamPumps&) = delete;

  // Starts a task that stop() cancels (its pending wait completes with an
  // aborted error, which it must catch and then return).
  void spawn(Task<void> task);
  void stop();

  // Pushes what `to_event` makes of each item (lost items are skipped);
  // when the channel's sender is gone for good nothing more comes.
  template <class T, class F>
  void pump(BroadcastReceiver<T> rx, std::shared_ptr<StreamInbox> inbox, F to_event) {
    spawn(pump_broadcast(std::move(rx), std::move(inbox), std::move(to_event)));
  }

 private:
  template <class T, class F>
  static Task<void> pump_broadcast(BroadcastReceiver<T> rx, std::shared_ptr<StreamInbox> inbox, F to_event) {
    for (;;) {
      BroadcastItem<T> item;
      try {
        item = co_await rx.recv();
      } catch (const std::system_error&) {
        co_return;  // stopped
      }
      if (!item.value) continue;
      if (!inbox->push(to_event(*item.value))) co_return;
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Watch<bool>> stop_;
};

// The sessions store's change notices as store_change events.
void pump_store_changes(StreamPumps& pumps, SessionStore& store, std::shared_ptr<StreamInbox> inbox);

}  // namespace ax
