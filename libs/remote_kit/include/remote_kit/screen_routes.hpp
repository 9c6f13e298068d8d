// A paired screen's relayed requests: the checks of a "req", the task that
// answers it (the screens' own routes under "/_remote", every other path
// through the remote host's `RequestHandler`) and the "res" it sends back.
//
// The "/_remote" routes: GET /_remote/info (who this computer is), GET
// /_remote/screens and /_remote/log, PUT /_remote/screen (the sender's
// name, platform, signing key and push registration) and DELETE
// /_remote/screens/<id> (itself, or another screen with a decision the
// person signed on the sending screen).
//
// A screen runs at most kRequestsInFlight of its requests for the host at
// once, over all its channels (each keeps its answer in memory while the
// relay carries it away; one answered at once, below, takes no place);
// the others wait, in the order they came, for one
// of those to end, each counted as held for the screen with all it keeps
// (its path, body, headers, id and the copy of the screen's record). The
// "/_remote" routes answer from memory and wait for their saves holding
// no thread, so they run at once. While the channel or its screen holds
// its limit (channel.hpp), a request that comes, or whose place comes, is
// answered 503 "busy" instead: a screen that asks faster than its relay
// carries the answers away is told so, and the computer holds no more for
// it. No request holds a thread while its answer goes: the answer is sent
// in the channel's pieces as the relay connection takes them
// (answer_stream.hpp).
//
// Each request outside "/_remote" is started on the relay connection's
// thread with the host's handler (RequestHandler::start_request, loopback.hpp):
// an answer the host makes at once, needing no wait (its checks'
// refusals, the host summary), is sealed and queued there and then,
// taking no place and no hop to another thread. Any other runs where the
// host's request executor puts it (host.hpp), so the work of a screen's
// requests is spread over the host's threads and the relay connection's
// thread only opens frames, checks each "req" and starts it, in the order
// they came. The requests
// that one read of the relay socket brought are handed over together
// (`RequestBatch`): one wake-up of one thread for all of them, where a
// wake-up for each took a third of the relay connection's thread. A
// request that waited for its screen's place runs where the request that
// gave it the place ran. One heavy answer holds at most requests of its
// own screen, never the relay connection's thread nor another screen's
// requests.
// Answers come back as each is made, in any order, as they always might;
// what one channel sends keeps its order all the same (channel.hpp: each
// message's frames sealed and queued under the channel's key lock, a
// message in pieces holding the turn).
//
// Thread safety: requests run in parallel tasks on any thread; each route
// takes the host state's or the log's lock for its own short step only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/blocking.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/loopback.hpp"

namespace ax::remote_kit {

// One checked "req": a copy of the sender's record as it was when the
// request came, the request itself, its id and whether the screen takes a
// base64 answer body.
struct RelayedCall {
  Screen screen;
  RelayedRequest request;
  HeaderList headers;
  Json id;
  bool rb64 = false;
  // The task the handler's start gave (RequestHandler::start_request),
  // which holds the request and its headers from then on; none before
  // the start.
  std::optional<Task<RelayedAnswer>> started;
};

struct RouteAnswer {
  RelayedAnswer answer;
  bool remove_sender = false;  // the screen removed itself: after the answer
};

inline constexpr std::size_t kRequestsInFlight = 4;  // of one screen

// The relayed requests read and checked on the relay connection's thread
// and not yet handed over: its loop gathers them while it takes what one
// read of the socket brought, and hands them over together before it
// waits for the next read. Used on that thread only.
class RequestBatch {
 public:
  // Requests in one batch at most: past it the batch is handed over.
  static constexpr std::size_t kLimit = 16;

  bool empty() const { return ready_.empty(); }
  std::size_t size() const { return ready_.size(); }
  // A request that has its screen's place.
  void add(std::shared_ptr<ScreenChannel> channel, RelayedCall call);
  // Every request gathered, in the order they came: those of one screen
  // in one hand-over to the executor the host gives for requests
  // (passing over the relay connection's), each screen's to the next;
  // the batch is empty after.
  void hand_over(const std::shared_ptr<RemoteHost>& host);

 private:
  struct Ready {
    std::shared_ptr<ScreenChannel> channel;
    RelayedCall call;
  };
  std::vector<Ready> ready_;
};

// Reads and checks a "req" in order (method, body, headers, sender); the
// refusal answer when one fails. The method `m` is taken as the front door
// takes a request line's: a token as sent, case kept, else answered as it
// answers such a line, 400 {"error":"bad_request"} (a number, null, a
// list, a text with a blank); GET when the record has no `m`.
std::variant<RelayedCall, RelayedAnswer> read_relayed_request(RemoteHost& host, const ScreenChannel& channel,
                                                               const Json& message);
// Runs a checked request now (with `batch`, once the batch is handed
// over), or once a place is free, or refuses it "busy" (above).
void start_relayed_request(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                           RelayedCall call, RequestBatch* batch = nullptr);
// A closing channel's waiting requests are dropped unanswered; none
// starts after.
void drop_waiting_requests(ScreenChannel& channel);
// The task of one checked request; its answer goes back on `channel`.
Task<void> run_relayed_request(std::shared_ptr<RemoteHost> host, std::shared_ptr<ScreenChannel> channel,
                               RelayedCall call);
// The "/_remote" routes; their saves are written behind (host.hpp).
RouteAnswer serve_remote_screens_route(RemoteHost& host, const Screen& sender, std::string_view method,
                                       std::string_view path, const std::optional<std::string>& body);
// The "res" message of an answer.
Json relayed_answer_message(const Json& id, const RelayedAnswer& answer, bool rb64);
// Sends it on the channel; dropped when the channel or relay has gone.
void send_relayed_answer(RemoteHost& host, ScreenChannel& channel, const Json& id, const RelayedAnswer& answer,
                         bool rb64);
// Whether a path (with its query) is one of the screens' own routes.
bool is_remote_route_path(std::string_view path);

}  // namespace ax::remote_kit
