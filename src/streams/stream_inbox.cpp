/*
 * Feeds a stream's inbox from its socket and from the store, and holds the socket's reader back
 * while too much is unhandled. pump_socket waits for room, receives, counts the message and pushes
 * it; dropping the event's hold uncounts it, which can let the waiting reader go on.
 */
#include "streams/stream_inbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/first_of.hpp"
#include "server/websocket.hpp"
#include "store/session_store.hpp"

namespace ax {

void send_json_text(WebSocketConnection& socket, const Json& value) { socket.send_text(dump_compact(value)); }

Task<bool> SocketBacklog::room() {
  co_await state_.wait_until([](const State& s) {
    // The next message's size is not known yet, so the byte count can pass its limit by one
    // message: with 1,000,000 bytes held, one more of any size is taken.
    return s.ended || (s.messages < kSocketBacklogMessages && s.bytes < kSocketBacklogBytes);
  });
  co_return !state_.get().ended;
}

// The returned pointer compares equal to null although it holds a place, so don't test it. Its
// deleter shares the backlog, which therefore lives until the last hold is gone.
std::shared_ptr<void> SocketBacklog::take(const std::shared_ptr<SocketBacklog>& backlog, std::size_t bytes) {
  backlog->state_.update([bytes](State& s) {
    ++s.messages;
    s.bytes += bytes;
  });
  // The hold owns no object: its deleter gives the message's place back.
  return std::shared_ptr<void>(nullptr, [backlog, bytes](void*) {
    backlog->state_.update([bytes](State& s) {
      --s.messages;
      s.bytes -= bytes;
    });
  });
}

void SocketBacklog::end() {
  state_.update([](State& s) { s.ended = true; });
}

Task<void> pump_socket(std::shared_ptr<WebSocketConnection> socket, std::shared_ptr<StreamInbox> inbox) {
  const std::shared_ptr<SocketBacklog> backlog = inbox->backlog();
  for (;;) {
    if (!co_await backlog->room()) co_return;
    auto message = co_await socket->receive();
    if (!message) break;
    StreamEvent e;
    e.kind = StreamEvent::Kind::socket_message;
    // The size must be read before the next line moves the text away.
    e.held = SocketBacklog::take(backlog, message->size());
    e.text = std::move(*message);
    if (!inbox->push(std::move(e))) co_return;
  }
  inbox->push(StreamEvent{StreamEvent::Kind::socket_closed});
}

namespace {

Task<void> wait_for_stop(std::shared_ptr<Watch<bool>> stop) {
  co_await stop->wait_until([](bool stopped) { return stopped; });
}

// The task until it ends or the stop is set, whichever comes first; the
// other is cancelled and waited for.
Task<void> until_stopped(Task<void> task, std::shared_ptr<Watch<bool>> stop) {
  co_await first_of(std::move(task), wait_for_stop(std::move(stop)));
}

}  // namespace

void StreamPumps::spawn(Task<void> task) {
  // The task gets its own share of stop_, so the flag outlives this object while the task winds
  // down.
  boost::asio::co_spawn(ex_, until_stopped(std::move(task), stop_), boost::asio::detached);
}

void StreamPumps::stop() { stop_->set(true); }

void pump_store_changes(StreamPumps& pumps, SessionStore& store, std::shared_ptr<StreamInbox> inbox) {
  pumps.pump(store.subscribe(), std::move(inbox), [](const ChangeNotice& n) {
    StreamEvent e;
    e.kind = StreamEvent::Kind::store_change;
    e.text = n.kind;
    e.id = n.id;
    return e;
  });
}

}  // namespace ax
