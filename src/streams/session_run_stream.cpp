#include "streams/session_run_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/websocket.hpp"
#include "streams/socket_messages.hpp"
#include "streams/stream_inbox.hpp"
#include "transcripts/transcript_follow.hpp"

namespace ax {

std::uint64_t RunStreamWatchers::add(const std::string& session_id, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  std::uint64_t id = ++counter_;
  table_[session_id].emplace_back(id, std::move(wake));
  return id;
}

void RunStreamWatchers::remove(const std::string& session_id, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = table_.find(session_id);
  if (it == table_.end()) return;
  std::erase_if(it->second, [id](const auto& w) { return w.first == id; });
  if (it->second.empty()) table_.erase(it);
}

void RunStreamWatchers::wake(const std::string& session_id) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(session_id);
    if (it == table_.end()) return;
    for (const auto& w : it->second) wakes.push_back(w.second);
  }
  for (auto& w : wakes) w();
}

std::vector<std::string> history_pieces(const std::vector<Json>& entries, std::size_t piece_bytes) {
  std::vector<std::string> pieces;
  std::string piece = R"({"t":"history","entries":[)";
  bool first = true;
  for (const Json& entry : entries) {
    std::string text = dump_compact(entry);
    if (!first && piece.size() + text.size() + 3 > piece_bytes) {
      piece += "]}";
      pieces.push_back(std::move(piece));
      piece = R"({"t":"entries","entries":[)";
      first = true;
    }
    if (!first) piece += ',';
    piece += text;
    first = false;
  }
  piece += "]}";
  pieces.push_back(std::move(piece));
  return pieces;
}

namespace {

using Kind = StreamEvent::Kind;

class RunStream {
 public:
  RunStream(std::shared_ptr<WebSocketConnection> socket, std::string session_id, RunStreamServices services,
            std::shared_ptr<StreamInbox> inbox, boost::asio::any_io_executor ex)
      : socket_(std::move(socket)),
        id_(std::move(session_id)),
        services_(std::move(services)),
        inbox_(std::move(inbox)),
        ex_(std::move(ex)) {}

  ~RunStream() { drop_run(); }

  void send(const Json& v) { send_json_text(*socket_, v); }

  // The transcript as it is now; the history from its file and its feed,
  // or an empty history when there is no file yet.
  Task<void> open_transcript() {
    auto path = co_await find_transcript();
    if (!path) {
      send(Json{{"t", "history"}, {"entries", Json::array()}});
      co_return;
    }
    co_await send_history(*path);
  }

  // A run that is not the one followed: "run", "error", "moved", and the
  // subscription to its events.
  //
  // The run's events go from its thread straight into the socket's queue,
  // each as the one text every screen shares; the fan-out's lock keeps them
  // after the "run" message of their run and drops those of a run no longer
  // followed.
  void check_run() {
    if (!services_.find_live_run) return;
    auto run = services_.find_live_run(id_);
    if (!run || (run_ && run_->identity == run->identity)) return;
    drop_run();
    std::uint64_t tag = 0;
    {
      std::lock_guard lock(fan_->mu);
      tag = ++fan_->counter;
      fan_->current = tag;
      send(Json{{"t", "run"}, {"run", run->descriptor}});
      if (run->error) send(Json{{"t", "error"}, {"code", (*run->error).value("code", "")},
                                {"message", (*run->error).value("message", "")}});
      if (run->claude_session_id && *run->claude_session_id != id_)
        send(Json{{"t", "moved"}, {"session", *run->claude_session_id}});
    }
    if (run->subscribe) {
      std::weak_ptr<WebSocketConnection> weak = socket_;
      std::weak_ptr<StreamInbox> inbox = inbox_;
      run_subscription_ =
          run->subscribe([fan = fan_, weak, inbox, tag, id = id_](const Json& event, const OnceText& text) {
            std::lock_guard lock(fan->mu);
            if (fan->current != tag) return;  // a run no longer followed
            auto socket = weak.lock();
            if (!socket) return;
            if (!fan->held.empty() || ends_turn(event)) {
              fan->held.push_back(HeldEvent{event_session(event), text.get()});
              if (fan->held.size() == 1)
                if (auto in = inbox.lock()) {
                  StreamEvent e{Kind::catch_up};
                  e.tag = ++fan->holds;
                  in->push(std::move(e));
                }
              return;
            }
            send_run_event(*socket, id, event_session(event), text.get());
          });
    }
    run_ = std::move(run);
  }

  // A turn's end waits until the transcript's newest lines are on their
  // way: they are read now, and their batch goes into the inbox ahead of
  // the word that they are out.
  Task<void> catch_up(std::uint64_t hold) {
    if (followed_) {
      TranscriptSubscription* subscription = &subscription_;
      auto job = [subscription] { subscription->catch_up(); };
      co_await run_blocking(std::move(job));
    } else {
      co_await refollow_if_replaced(true);
    }
    StreamEvent e{Kind::caught_up};
    e.tag = hold;
    inbox_->push(std::move(e));
  }
  // The run's events held behind the turn's end, in order: those of the
  // hold that caught up (`hold`), or whatever is held (none).
  void send_held(std::optional<std::uint64_t> hold = std::nullopt) {
    std::lock_guard lock(fan_->mu);
    if (hold && *hold != fan_->holds) return;  // a hold that a change of run ended
    for (const HeldEvent& e : fan_->held) send_run_event(*socket_, id_, e.session, e.text);
    fan_->held.clear();
  }
  bool has_run() const { return run_.has_value(); }

  Task<void> send_external() {
    Json record = nullptr;
    if (services_.external_record) {
      auto look = services_.external_record;
      auto job = [look, id = id_] { return look(id); };
      record = co_await run_blocking(std::move(job));
    }
    send(Json{{"t", "external"}, {"running", record}});
  }

  // A wake-up: the run again, and the transcript when its file is new.
  Task<void> on_wake() {
    check_run();
    co_await refollow_if_replaced(true);
  }

  Task<void> on_tick() {
    check_run();
    co_await refollow_if_replaced(false);
    co_await send_external();
  }

  Task<void> on_socket_message(const std::string& text) {
    auto message = co_await read_answer_message(text);
    if (!message) co_return;
    if (!*message) co_return socket_refusal(*socket_, message->error());
    std::optional<RunLink> run = services_.find_live_run ? services_.find_live_run(id_) : std::nullopt;
    if (!run) run = run_;
    if (run && run->answer) run->answer((*message)->value);
  }

  void on_transcript(const StreamEvent& e) {
    if (e.tag != follow_tag_) return;  // from a subscription that was replaced
    socket_->send_shared(e.shared);
  }

 private:
  Task<std::optional<std::filesystem::path>> find_transcript() {
    if (!services_.find_transcript) co_return std::nullopt;
    auto look = services_.find_transcript;
    auto job = [look, id = id_] { return look(id); };
    std::optional<std::filesystem::path> found = co_await run_blocking(std::move(job));
    co_return found;
  }

  Task<void> send_history(std::filesystem::path path) {
    std::uint64_t tag = ++follow_tag_;
    std::weak_ptr<StreamInbox> weak = inbox_;
    auto sink = [weak, tag](const SharedText& text) {
      auto inbox = weak.lock();
      if (!inbox) return;
      StreamEvent e;
      e.kind = Kind::transcript;
      e.shared = text;
      e.tag = tag;
      inbox->push(std::move(e));
    };
    auto job = [feeds = services_.feeds, path, sink = std::move(sink)]() mutable {
      return feeds->join(path, std::move(sink));
    };
    JoinedTranscript joined = co_await run_blocking(std::move(job));
    for (std::string& piece : history_pieces(joined.history.entries)) socket_->send_text(std::move(piece));
    // The old subscription goes only now: its batches wait behind this
    // history in the socket's order and are dropped by their tag.
    subscription_ = std::move(joined.subscription);
    followed_ = joined.file ? joined.file : TranscriptFileId{path, 0, 0};
  }

  // Sends the history again when the transcript is now another file (or
  // the first file appeared). On a tick only a missing or replaced file is
  // looked at; a wake-up looks again in any case.
  Task<void> refollow_if_replaced(bool always_look) {
    std::optional<TranscriptFileId> current;
    if (followed_ && !always_look) {
      auto path = followed_->path;
      auto job = [path] { return transcript_file_id(path); };
      current = co_await run_blocking(std::move(job));
      if (current && *current == *followed_) co_return;
    }
    auto path = co_await find_transcript();
    if (!path) co_return;
    if (followed_) {
      auto p = *path;
      auto job = [p] { return transcript_file_id(p); };
      auto now = co_await run_blocking(std::move(job));
      if (now && *now == *followed_) co_return;
    }
    co_await send_history(*path);
  }

  void drop_run() {
    send_held();  // they came before what the next run sends
    {
      std::lock_guard lock(fan_->mu);
      fan_->current = 0;
    }
    if (run_ && run_subscription_ && run_->unsubscribe) run_->unsubscribe(*run_subscription_);
    run_subscription_.reset();
    run_.reset();
  }

  // A run's event held behind its turn's end; `session` is the session id
  // a "state" event names.
  struct HeldEvent {
    std::optional<std::string> session;
    SharedText text;
  };
  // Which run's events may reach the socket (0: none), and those held
  // until the transcript has caught up with the turn's end.
  struct FanOut {
    std::mutex mu;
    std::uint64_t counter = 0;
    std::uint64_t current = 0;
    std::vector<HeldEvent> held;
    std::uint64_t holds = 0;  // counts the holds begun
  };

  // A turn's end: its result, or the run idle or ended.
  static bool ends_turn(const Json& event) {
    const Json& kind = json_member_or_null(event, "t");
    if (kind == "result") return true;
    if (kind != "state") return false;
    const Json& state = json_member_or_null(event, "state");
    return state == "idle" || state == "exited";
  }
  static std::optional<std::string> event_session(const Json& event) {
    if (json_member_or_null(event, "t") != "state") return std::nullopt;
    const Json& sid = json_member_or_null(event, "sessionId");
    return sid.is_string() ? std::optional<std::string>(sid.get<std::string>()) : std::nullopt;
  }
  // The event, then "moved" when a state names another session id.
  static void send_run_event(WebSocketConnection& socket, const std::string& id,
                             const std::optional<std::string>& session, const SharedText& text) {
    socket.send_shared(text);
    if (session && *session != id) send_json_text(socket, Json{{"t", "moved"}, {"session", *session}});
  }

  std::shared_ptr<WebSocketConnection> socket_;
  std::string id_;
  RunStreamServices services_;
  std::shared_ptr<StreamInbox> inbox_;
  boost::asio::any_io_executor ex_;
  std::optional<RunLink> run_;
  std::optional<std::uint64_t> run_subscription_;
  std::shared_ptr<FanOut> fan_ = std::make_shared<FanOut>();
  TranscriptSubscription subscription_;
  std::optional<TranscriptFileId> followed_;
  std::uint64_t follow_tag_ = 0;
};

}  // namespace

std::shared_ptr<TranscriptFeeds> make_run_stream_feeds(boost::asio::any_io_executor ex) {
  return std::make_shared<TranscriptFeeds>(std::move(ex), [](const std::vector<Json>& entries) {
    Json list = Json::array();
    for (const auto& x : entries) list.push_back(x);
    return dump_compact(Json{{"t", "entries"}, {"entries", std::move(list)}});
  });
}

Task<void> stream_session_run_socket(std::shared_ptr<WebSocketConnection> socket, std::string session_id,
                                     RunStreamServices services) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!services.feeds) services.feeds = make_run_stream_feeds(ex);
  auto inbox = std::make_shared<StreamInbox>(ex);
  auto watchers = services.watchers;
  auto tick = services.tick;
  RunStream stream(socket, session_id, std::move(services), inbox, ex);
  co_await stream.open_transcript();

  std::optional<std::uint64_t> watcher;
  if (watchers) {
    std::weak_ptr<StreamInbox> weak = inbox;
    watcher = watchers->add(session_id, [weak] {
      if (auto in = weak.lock()) in->push(StreamEvent{Kind::wake});
    });
  }
  stream.check_run();
  if (!stream.has_run()) stream.send(Json{{"t", "norun"}});
  co_await stream.send_external();
  boost::asio::co_spawn(ex, pump_socket(socket, inbox), boost::asio::detached);

  auto next_tick = std::chrono::steady_clock::now() + tick;
  for (bool serving = true; serving;) {
    auto now = std::chrono::steady_clock::now();
    auto left = next_tick > now ? std::chrono::ceil<std::chrono::milliseconds>(next_tick - now)
                                : std::chrono::milliseconds(0);
    auto popped = co_await inbox->pop(left);
    if (popped.status == PopStatus::timed_out) {
      next_tick = std::chrono::steady_clock::now() + tick;
      co_await stream.on_tick();
      continue;
    }
    if (popped.status == PopStatus::closed) break;
    StreamEvent& e = *popped.value;
    // (No co_await inside a switch: g++ 12 mishandles it.)
    if (e.kind == Kind::socket_message) co_await stream.on_socket_message(e.text);
    else if (e.kind == Kind::socket_closed) serving = false;
    else if (e.kind == Kind::transcript) stream.on_transcript(e);
    else if (e.kind == Kind::wake) co_await stream.on_wake();
    else if (e.kind == Kind::catch_up) co_await stream.catch_up(e.tag);
    else if (e.kind == Kind::caught_up) stream.send_held(e.tag);
  }
  inbox->close();
  if (watchers && watcher) watchers->remove(session_id, *watcher);
}

}  // namespace ax
