// This computer as a screen of another: the Link's own rules, and pairing,
// the channel and requests against the library's own computer side through
// the stand-in relay, on a clock the test moves.
#include "remote_kit/screen_link.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/streams.hpp"
#include "relay_rig.hpp"

namespace ax::remote_kit {
namespace {

using std::chrono::milliseconds;

// Every link of the rig gets this fixed ticket. The first pairing test finds it again in the
// upgrade's protocols as "ticket.screen-ticket".
Task<LinkResult<std::string>> a_ticket() { co_return std::string("screen-ticket"); }

struct LinkRig : RelayRig {
  std::shared_ptr<RemoteHost> computer;
  std::string host_id;
  // Shared by every link the rig makes. That is why a link made after pairing is the same screen
  // the computer allowed, and why revoking me->id hits it.
  std::shared_ptr<const LinkIdentity> me =
      std::make_shared<const LinkIdentity>(LinkIdentity{"kscreen-one", "linux", generate_key_pair()});
  std::shared_ptr<ScriptedRequests> requests = std::make_shared<ScriptedRequests>();

  // The order matters: the handler is set before the host starts, the relay link is resumed once
  // the connection runs, and host_id is read only after the link reports ready. Failures throw,
  // because ASSERT macros cannot be used in a constructor.
  LinkRig() {
    auto with_handler = config();
    with_handler.handler = requests;
    auto made = start_remote_host(std::move(with_handler));
    if (!made) throw std::runtime_error(made.error());
    computer = *made;
    start_relay_connection(computer, io.io.get_executor());
    hosts.push_back(computer);
    resume_relay_link(*computer);
    if (!eventually([&] { return relay_link_view(*computer).ready; })) throw std::runtime_error("not ready");
    host_id = *remote_kit::host_id(*computer);
  }

  // An empty `host` means the rig's own computer, and no `peer` means a link that was never
  // paired. The link gets the manual clock, so its timeouts pass only when a test advances it.
  std::shared_ptr<Link> link(std::optional<PublicKeyBytes> peer, std::string host = {}) {
    return create_link(LinkSettings{relay.url() + "/v1/remote", host.empty() ? host_id : host, me,
                                    [] { return a_ticket(); }, peer, io.io.get_executor(), clock});
  }

  // The pending request's id once the computer has its code.
  std::optional<std::string> revealed_pairing() {
    // The lock is taken anew on each poll, so the computer can go on between polls. With several
    // coded requests the last one wins. Nothing is returned if no code turns up before
    // eventually() gives up.
    std::optional<std::string> id;
    eventually([&] {
      std::lock_guard lock(computer->link.mutex);
      for (auto& p : computer->link.value.pending)
        if (p.code) id = p.id;
      return id.has_value();
    });
    return id;
  }

  // A link the computer knows, as the registry makes one after pairing.
  std::shared_ptr<Link> paired_link() {
    // Pairs with one link and returns another made with the key that pairing gave, so callers
    // start from a link that knows its computer but has no connection yet.
    auto pairing = link(std::nullopt);
    auto control = std::make_shared<PairingControl>();
    // Confirmed before the pairing starts, so only the computer's yes is still awaited and no wake
    // is needed.
    control->confirmed = true;
    // Runs on the io threads with a future, because this thread has to play the person at the
    // computer while the pairing waits.
    auto done = co_spawn(io.io, pair_link_as_screen(pairing, control, {}), boost::asio::use_future);
    auto id = revealed_pairing();
    if (!id || !allow_pairing(*computer, *id)) throw std::runtime_error("no pairing");
    auto paired = done.get();
    if (!paired) throw std::runtime_error(paired.error().message);
    return link(paired->key);
  }

  // An empty `text` counts every event of the kind. Otherwise the event's "text" must contain it,
  // and an event without that field counts as having an empty one.
  std::size_t count_events(std::string_view kind, std::string_view text = {}) {
    std::size_t n = 0;
    for (const Json& e : relay.events_of(kind))
      if (text.empty() || e.value("text", "").find(text) != std::string::npos) ++n;
    return n;
  }

  // The manual clock has a wait of exactly `length` under way.
  bool waits_for(milliseconds length) {
    // Call this before advancing the clock: a wait that starts only after the advance would not
    // have that time counted towards it.
    return eventually([&] {
      for (auto p : clock->pending())
        if (p == length) return true;
      return false;
    });
  }
};

// Walks one pairing from start to end, giving the two approvals one at a time to show that the
// computer's alone does not finish it.
TEST(ScreenPairing, TheCodeMatchesAndTheComputerAndThePersonMustBothSayYes) {
  LinkRig rig;
  rig.relay.set_host_name(rig.host_id, "studio");
  auto link = rig.link(std::nullopt);
  auto control = std::make_shared<PairingControl>();
  // The code and its mutex are held by shared pointers that the callback copies, as the callback
  // runs on an io thread and a failed ASSERT may leave this function while the pairing is still
  // going.
  auto code = std::make_shared<std::string>();
  auto codes = std::make_shared<std::mutex>();
  auto on_code = [code, codes](const std::string& c) {
    std::lock_guard lock(*codes);
    *code = c;
  };
  auto done = co_spawn(rig.io.io, pair_link_as_screen(link, control, on_code), boost::asio::use_future);
  auto id = rig.revealed_pairing();
  ASSERT_TRUE(id);
  std::string computer_code;
  {
    std::lock_guard lock(rig.computer->link.mutex);
    // The rig has one pairing under way, so the first pending request is the one whose id was just
    // found.
    computer_code = *rig.computer->link.value.pending[0].code;
  }
  // The computer having its code does not mean the screen's callback has run yet, so that is
  // awaited separately before the two codes are compared.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(*codes);
    return !code->empty();
  }));
  EXPECT_EQ(*code, computer_code);
  EXPECT_EQ(link_phase(*link), LinkPhase::pairing);

  ASSERT_TRUE(allow_pairing(*rig.computer, *id));
  // The computer said yes; the person has not confirmed yet.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The flag is set before the wake is raised, so the pairing finds it when it looks again. The
  // cancelling case below keeps the same order.
  control->confirmed = true;
  control->wake.raise();
  auto paired = done.get();
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(paired->key, rig.computer->key.pub);
  EXPECT_EQ(paired->name, "studio");
  // Success leaves the link idle, not closed as a failure does, and with the computer's key stored
  // in its state, although the connection used for pairing has ended.
  EXPECT_EQ(link_phase(*link), LinkPhase::idle);
  {
    auto lock = lock_link_state(*link);
    EXPECT_EQ(link->state.peer_key, rig.computer->key.pub);
  }
  // The relay logs the close in its own time, after the pairing has already returned, so it is
  // waited for.
  ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("client-close").empty(); }));
  EXPECT_EQ(rig.relay.events_of("client-close")[0]["reason"], "paired");
  auto upgrades = rig.relay.events_of("upgrade");
  // The query names only the role and the device. The ticket travels in the protocols list beside
  // the protocol's name.
  ASSERT_EQ(upgrades.back()["query"], "?role=client&device=kscreen-one");
  EXPECT_EQ(upgrades.back()["path"], "/v1/remote/hosts/" + rig.host_id + "/connect");
  EXPECT_EQ(upgrades.back()["protocols"], (Json{"pelorcast.v1", "ticket.screen-ticket"}));
}

// Copies the id out under the lock and lets go of it before calling deny_pairing, so that call is
// not made with the mutex held. The control is unused; it is there to fit Case::during.
void deny_first(LinkRig& r, PairingControl&) {
  std::string id;
  {
    std::lock_guard lock(r.computer->link.mutex);
    id = r.computer->link.value.pending[0].id;
  }
  deny_pairing(*r.computer, id);
}

// Each row breaks the pairing at a different point. All of them must end the same way: an error
// with its code and message, a closed link, the relay told "pairing ended", and nothing left
// pending on the computer.
TEST(ScreenPairing, FailuresEndTheLinkClosedWithTheirCodes) {
  // A well-formed nonce of the usual kind but not the one committed to, so the pairing fails on
  // the comparison and not on decoding.
  const std::string other_nonce = encode_base64url(make_random_bytes(32));
  struct Case {
    std::string name;
    std::function<void(LinkRig&)> before;                   // set up the relay
    std::function<void(LinkRig&, PairingControl&)> during;  // once the code is known (or at once)
    // False for rows where the tampering alone ends the pairing. They need no step from the test,
    // so the outcome is awaited directly.
    bool wait_for_code;
    std::string code;
    // For a denial this is the reason the computer sent. The second row strips "reason" from
    // pair-denied to reach the sentence used when there is none.
    std::string message;
  } cases[] = {
      {"denied with the computer's reason", {}, deny_first, true, "denied", "Not allowed on the computer."},
      {"denied without a reason",
       [](LinkRig& r) { r.relay.set_tamper(Json::array({{{"op", "pair-denied"}, {"remove", {"reason"}}}})); },
       deny_first, true, "denied", "The computer did not allow this screen."},
      {"cancelled by the person", {},
       [](LinkRig&, PairingControl& c) {
         c.cancelled = true;
         c.wake.raise();
       },
       true, "cancelled", "Pairing cancelled."},
      {"a changed nonce", [&](LinkRig& r) { r.relay.set_tamper(Json::array({{{"op", "pair-reveal"}, {"set", {{"n", other_nonce}}}}})); },
       {}, false, "commit_mismatch", "The computer could not be verified. Try again."},
      {"a key that is not a point",
       [](LinkRig& r) { r.relay.set_tamper(Json::array({{{"op", "pair-commit"}, {"set", {{"pk", "AAAA"}}}}})); }, {},
       false, "pairing", "bad public key"},
  };
  // One rig serves all rows, so whatever a row leaves behind has to be undone before the next one.
  LinkRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list drops the previous row's tampering. Clearing the log makes client-close number
    // 0 below belong to this row.
    rig.relay.set_tamper(Json::array());
    rig.relay.clear_events();
    if (c.before) c.before(rig);
    auto link = rig.link(std::nullopt);
    auto control = std::make_shared<PairingControl>();
    auto done = co_spawn(rig.io.io, pair_link_as_screen(link, control, {}), boost::asio::use_future);
    if (c.wait_for_code) {
      ASSERT_TRUE(rig.revealed_pairing());
    }
    if (c.during) c.during(rig, *control);
    auto outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(link_phase(*link), LinkPhase::closed);
    ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("client-close").empty(); }));
    EXPECT_EQ(rig.relay.events_of("client-close")[0]["reason"], "pairing ended");
    // Whatever the computer still holds of it goes with the connection.
    ASSERT_TRUE(eventually([&] {
      // The next row relies on this too: deny_first takes pending[0], which must not be a request
      // left from an earlier row.
      std::lock_guard lock(rig.computer->link.mutex);
      return rig.computer->link.value.pending.empty();
    }));
  }
}

// Here the relay itself turns the screen away, so no code is ever shown and neither side is asked
// anything.
TEST(ScreenPairing, AnAbsentOrOfflineComputerEndsItAtTheRelaysFirstWord) {
  LinkRig rig;
  // An unconfirmed control and an empty code callback are enough, since each of these attempts
  // ends before either would be used. Each attempt gets a fresh link.
  auto run = [&](std::shared_ptr<Link> link) {
    return rig.io.run(pair_link_as_screen(link, std::make_shared<PairingControl>(), {}));
  };
  auto unknown = run(rig.link(std::nullopt, "host-9999"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "no_host");
  EXPECT_EQ(unknown.error().message, "unknown host");

  stop_relay_link(*rig.computer);
  // The relay notices the computer leaving only after a moment. Without this wait the next pairing
  // could still find it online.
  ASSERT_TRUE(eventually([&] { return !rig.relay.hosts()[0]["online"].get<bool>(); }));
  auto nameless = run(rig.link(std::nullopt));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().code, "host_offline");
  EXPECT_EQ(nameless.error().message, "The computer is offline.");
  // With a name known to the relay the sentence uses it; the nameless attempt before fell back to
  // "The computer".
  rig.relay.set_host_name(rig.host_id, "studio");
  auto named = run(rig.link(std::nullopt));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "studio is offline.");

  // A refused upgrade is reported as an unreachable relay, and the 403 does not show in the
  // message.
  rig.relay.set_upgrade(Json{{"status", 403}});
  auto refused = run(rig.link(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "relay_unreachable");
  EXPECT_EQ(refused.error().message, "The relay cannot be reached.");
}

// Sets the link's state by hand and keeps the other end of its relay queue, so its rules can be
// checked one by one without a connection.
TEST(ScreenLink, KeepsItsRulesAboutSendingClosingAndPipes) {
  LinkRig rig;
  rig.relay.clear_events();
  auto link = rig.link(std::nullopt);
  std::vector<std::string> closed;
  std::mutex closed_mu;
  link->set_closed_callback([&](const std::string& reason) {
    std::lock_guard lock(closed_mu);
    closed.push_back(reason);
  });
  // What the link writes to the relay lands in this queue, where the test takes it out as the
  // relay would.
  auto relay_queue = std::make_shared<SocketQueue>(rig.io.io.get_executor());
  SocketReceiver relay_side(relay_queue);
  // Any 32-byte key will do, and one cipher can serve both directions, because nothing here
  // decrypts the frame; only its being binary is checked.
  auto cipher = new_aes256_gcm(std::vector<std::uint8_t>(32, 7));
  {
    auto lock = lock_link_state(*link);
    link->state.channel = ChannelKeys{"c2h", "h2c", *cipher, *cipher, 0, 0};
    link->state.relay_writer = SocketSender(relay_queue);
    // In this phase the keys exist but the link is not open yet. An ordinary message is refused,
    // while one sent with `true` as the last argument goes out.
    set_link_phase(*link, link->state, LinkPhase::connecting);
  }
  auto refused = send_link_message(*link, Json{{"t", "req"}}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "closed");
  EXPECT_EQ(refused.error().message, "Not connected to the computer.");
  EXPECT_TRUE(send_link_message(*link, Json{{"t", "ping"}}, true));
  auto frame = relay_side.try_take();
  ASSERT_TRUE(frame && frame->is_binary());

  // Events of an older connection never reach the newer one's consumer.
  auto events = std::make_shared<LinkEvents>();
  {
    // The state now belongs to connection 3, so an event marked 2 is dropped and one marked 3 is
    // passed on.
    auto lock = lock_link_state(*link);
    link->state.generation = 3;
    link->state.incoming = events;
  }
  deliver_link_incoming(*link, 2, LinkEvent{LinkEvent::Kind::message, Json{{"op", "old"}}, std::nullopt, {}});
  deliver_link_incoming(*link, 3, LinkEvent{LinkEvent::Kind::message, Json{{"op", "new"}}, std::nullopt, {}});
  auto taken = events->take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message["op"], "new");
  // Nothing else is queued, which shows that the old event was dropped and not merely put behind
  // the new one.
  EXPECT_FALSE(events->take());

  // Pipe ids run 1, 2, ... and after the last one comes 1 again.
  auto first = add_link_pipe(*link).ends;
  auto second = add_link_pipe(*link).ends;
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  {
    auto lock = lock_link_state(*link);
    // With the largest 32-bit value in the counter the next pipe gets 1; 0 is not handed out.
    link->state.next_pipe_id = 0xFFFFFFFFu;
  }
  auto wrapped = add_link_pipe(*link).ends;
  EXPECT_EQ(wrapped.id, 1u);
  close_link_pipe(*link, 2, 1011, "gone");
  auto ended = second.from_host.try_take();
  ASSERT_TRUE(ended && ended->is_close());
  EXPECT_EQ(ended->code, 1011);

  // Closed while pairing: everything waiting ends, the owner is not told.
  auto slot = make_reply_slot<LinkResult<LinkAnswer>>(rig.io.io.get_executor());
  {
    auto lock = lock_link_state(*link);
    // Stands for a request still waiting for its answer, so that closing the link has a waiter to
    // release.
    link->state.pending.emplace(9, std::move(slot.first));
    set_link_phase(*link, link->state, LinkPhase::pairing);
  }
  close_link(*link, "The computer went offline.");
  auto reply = rig.io.run(slot.second.wait());
  // The slot ends with a value, and that value is an error. A waiter thus learns the reason and is
  // not simply abandoned.
  ASSERT_EQ(reply.end, ReplyEnd::value);
  ASSERT_FALSE(*reply.value);
  EXPECT_EQ(reply.value->error().code, "closed");
  EXPECT_EQ(reply.value->error().message, "The computer went offline.");
  auto pipe_end = wrapped.from_host.try_take();
  ASSERT_TRUE(pipe_end && pipe_end->is_close());
  // Pipes that end because the link closed get 1012 and the link's reason, unlike the 1011 given
  // to close_link_pipe above.
  EXPECT_EQ(pipe_end->code, 1012);
  EXPECT_EQ(pipe_end->data, "The computer went offline.");
  EXPECT_EQ(link_phase(*link), LinkPhase::closed);
  {
    auto lock = lock_link_state(*link);
    EXPECT_FALSE(link->state.channel);
    EXPECT_TRUE(link->state.pipes.empty());
  }
  // A second close does nothing more. The next opening starts from
  // scratch: this link was never paired, so it says that, before any
  // connection is made.
  close_link(*link, "again");
  {
    auto lock = lock_link_state(*link);
    // The first reason stays; "again" must not replace it.
    EXPECT_EQ(link->state.close_reason, "The computer went offline.");
  }
  EXPECT_TRUE(closed.empty());
  auto reopened = rig.io.run(open_link_channel(link));
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().code, "not_paired");
  // The log was cleared at the start and this link never dialled, so the count is exactly 0.
  EXPECT_EQ(rig.count_events("upgrade"), 0u);

  // Closing an open link tells the owner; disconnecting says "bye" first.
  auto other = rig.link(std::nullopt);
  other->set_closed_callback([&](const std::string& reason) {
    std::lock_guard lock(closed_mu);
    closed.push_back(reason);
  });
  auto other_queue = std::make_shared<SocketQueue>(rig.io.io.get_executor());
  SocketReceiver other_side(other_queue);
  {
    auto lock = lock_link_state(*other);
    // Only the writer is set. The phase stays as create_link left it, which is not pairing, so
    // this time the owner is told.
    other->state.relay_writer = SocketSender(other_queue);
  }
  disconnect_link(*other);
  auto bye = other_side.try_take();
  ASSERT_TRUE(bye && bye->is_close());
  EXPECT_EQ(bye->code, 1000);
  EXPECT_EQ(bye->data, "bye");
  // The relay hears "bye" while the owner hears "closed". The one entry also shows that the first
  // link, closed while pairing, reported nothing.
  EXPECT_EQ(closed, (std::vector<std::string>{"closed"}));
}

// GET /api/one and GET /api/two over the link, started by one handler of a
// strand they run on: the second waits for the opening before the first's
// attempt can go on, however the threads (this one too) are scheduled.
std::pair<std::future<LinkResult<LinkAnswer>>, std::future<LinkResult<LinkAnswer>>> two_requests_at_once(
    LinkRig& rig, const std::shared_ptr<Link>& link) {
  // A strand runs one handler at a time, so neither coroutine can resume after waiting until the
  // handler that starts both has finished.
  auto strand = boost::asio::make_strand(rig.io.io);
  std::future<LinkResult<LinkAnswer>> a, b;
  std::promise<void> started;
  boost::asio::post(strand, [&] {
    a = co_spawn(strand, request_over_link(link, LinkRequest{"GET", "/api/one", std::nullopt, std::nullopt}),
                 boost::asio::use_future);
    b = co_spawn(strand, request_over_link(link, LinkRequest{"GET", "/api/two", std::nullopt, std::nullopt}),
                 boost::asio::use_future);
    started.set_value();
  });
  // The handler captures this function's locals by reference, so it must have finished before they
  // are moved out and the function returns.
  started.get_future().wait();
  return {std::move(a), std::move(b)};
}

TEST(ScreenLinkRequests, TwoAtOnceShareOneConnectionAndOneHandshake) {
  LinkRig rig;
  // Answering with the path shows that each reply went to the request it belongs to and the two
  // were not swapped.
  rig.requests->set_answer([](const RelayedRequest& request) { return text_answer(request.path); });
  auto link = rig.paired_link();
  // Pairing made a connection and events of its own. They are cleared so that the counts of 1
  // below cover only the two requests.
  rig.relay.clear_events();
  auto [a, b] = two_requests_at_once(rig, link);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "/api/one");
  EXPECT_EQ(second->body, "/api/two");
  EXPECT_EQ(first->content_type, "text/plain");
  EXPECT_EQ(link_phase(*link), LinkPhase::open);
  EXPECT_EQ(rig.count_events("client-open"), 1u);
  EXPECT_EQ(rig.count_events("host-text", "\"hs2\""), 1u);
}

TEST(ScreenLinkRequests, BodiesThatAreNotTextTravelAsBase64BothWays) {
  LinkRig rig;
  // Echoes the body, so one request exercises the encoding in both directions.
  rig.requests->set_answer([](const RelayedRequest& request) {
    RelayedAnswer out;
    out.status = 201;
    out.content_type = "application/octet-stream";
    out.body = request.body.value_or("");
    return out;
  });
  auto link = rig.paired_link();
  // The length is given because the second byte is a NUL, which would otherwise end the string.
  // The bytes are not valid UTF-8: 0xff never occurs in it, and the final 0xc3 lacks the byte that
  // must follow.
  const std::string bytes("\xff\x00\x80 binary\xc3", 11);
  LinkRequest put{"PUT", "/api/blob?x=1", bytes, std::string("application/octet-stream")};
  auto answer = rig.io.run(request_over_link(link, put));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, bytes);
  EXPECT_EQ(answer->content_type, "application/octet-stream");
  auto seen = rig.requests->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request.method, "PUT");
  EXPECT_EQ(seen[0].request.path, "/api/blob?x=1");
  // The handler sees the decoded bytes, not the base64, and the binary flag tells it which way the
  // body came.
  EXPECT_EQ(seen[0].request.body, bytes);
  EXPECT_TRUE(seen[0].request.binary);
  ASSERT_TRUE(seen[0].headers.find("content-type"));
  EXPECT_EQ(*seen[0].headers.find("content-type"), "application/octet-stream");

  // A text body goes as it is.
  auto plain = rig.io.run(request_over_link(link, LinkRequest{"POST", "/api/x", std::string("{\"k\":1}"), std::nullopt}));
  ASSERT_TRUE(plain);
  // seen() keeps growing over the test, so the second request is at index 1.
  seen = rig.requests->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request.body, "{\"k\":1}");
  EXPECT_FALSE(seen[1].request.binary);
  EXPECT_EQ(plain->body, "{\"k\":1}");
}

TEST(ScreenLinkRequests, AnOfflineComputerFailsEveryWaiterFromOneAttempt) {
  LinkRig rig;
  auto link = rig.paired_link();
  // The computer goes offline only after pairing, so the link has a key and fails on reaching the
  // computer, not for being unpaired.
  stop_relay_link(*rig.computer);
  ASSERT_TRUE(eventually([&] { return !rig.relay.hosts()[0]["online"].get<bool>(); }));
  rig.relay.set_host_name(rig.host_id, "studio");
  rig.relay.clear_events();
  auto [a, b] = two_requests_at_once(rig, link);
  for (auto* f : {&a, &b}) {
    auto outcome = f->get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "host_offline");
    EXPECT_EQ(outcome.error().message, "studio is offline.");
  }
  // The second request took the result of the first's attempt. Had it tried again by itself, there
  // would be 2.
  EXPECT_EQ(rig.count_events("client-open"), 1u);
  EXPECT_EQ(link_phase(*link), LinkPhase::closed);
}

// Two silences with different outcomes: one right after the handshake closes the link, one after a
// request fails only that request.
TEST(ScreenLinkRequests, SilenceAfterTheHandshakeOrAfterARequestTimesOut) {
  {
    LinkRig rig;
    auto link = rig.paired_link();
    rig.relay.set_tamper(Json::array(), true);  // no frame of ours reaches the computer
    auto pending = co_spawn(rig.io.io, request_over_link(link, LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt}),
                            boost::asio::use_future);
    // The computer's part of the handshake has gone out, so the wait looked for next is the one
    // that follows it.
    ASSERT_TRUE(eventually([&] { return rig.count_events("host-text", "\"hs2\"") == 1; }));
    ASSERT_TRUE(rig.waits_for(milliseconds(20'000)));
    // One millisecond short of 20 000: the request must still be pending after 200 ms of real
    // time, and the last millisecond ends it.
    rig.clock->advance(milliseconds(19'999));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    rig.clock->advance(milliseconds(1));
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "timeout");
    EXPECT_EQ(outcome.error().message, "The computer did not answer.");
    EXPECT_EQ(link_phase(*link), LinkPhase::closed);
  }
  {
    LinkRig rig;
    // The handler gives no answer, so the channel opens normally and only this request stays
    // unanswered.
    rig.requests->set_answer([](const RelayedRequest&) { return std::nullopt; });
    auto link = rig.paired_link();
    auto pending = co_spawn(rig.io.io, request_over_link(link, LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt}),
                            boost::asio::use_future);
    ASSERT_TRUE(rig.waits_for(milliseconds(90'000)));
    rig.clock->advance(milliseconds(90'000));
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "timeout");
    EXPECT_EQ(outcome.error().message, "The computer did not answer in time.");
    // The channel stays open for the next request.
    EXPECT_EQ(link_phase(*link), LinkPhase::open);
    auto lock = lock_link_state(*link);
    // The request that timed out also left the table, so no stale entry is kept on a link that
    // stays open.
    EXPECT_TRUE(link->state.pending.empty());
  }
}

// The screen learns of its removal in two ways: at once when its link is open, or on its next
// attempt to connect. The source given to the callback tells them apart, "host" or "unpaired".
TEST(ScreenLinkRequests, TheComputerRemovingThisScreenClosesTheLinkAndSaysWho) {
  LinkRig rig;
  rig.requests->set_answer([](const RelayedRequest&) { return text_answer("ok"); });
  struct Told {
    std::mutex mu;
    std::vector<std::pair<std::optional<std::string>, std::string>> removed;
    std::vector<std::string> closed;
  };
  // Shared with the callbacks, which run on io threads and keep their own reference to it.
  auto told = std::make_shared<Told>();
  auto watch = [told](Link& link) {
    link.set_removed_callback([told](const std::optional<std::string>& by, const std::string& source) {
      std::lock_guard lock(told->mu);
      told->removed.emplace_back(by, source);
    });
    link.set_closed_callback([told](const std::string& reason) {
      std::lock_guard lock(told->mu);
      told->closed.push_back(reason);
    });
  };
  auto link = rig.paired_link();
  watch(*link);
  // A first request opens the channel, so that the removal has an open link to arrive on.
  ASSERT_TRUE(rig.io.run(request_over_link(link, LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt})));
  ASSERT_TRUE(revoke_screen(*rig.computer, rig.me->id, std::nullopt));
  ASSERT_TRUE(eventually([&] { return link_phase(*link) == LinkPhase::closed; }));
  {
    std::lock_guard lock(told->mu);
    EXPECT_EQ(told->closed, (std::vector<std::string>{"This screen was removed on the computer."}));
    ASSERT_EQ(told->removed.size(), 1u);
    EXPECT_EQ(told->removed[0].first, "computer");
    EXPECT_EQ(told->removed[0].second, "host");
    // Emptied so that the single entry expected further down can only come from the later link.
    told->removed.clear();
  }
  // A later link finds the computer does not know this screen any more.
  auto later = rig.link(rig.computer->key.pub);
  watch(*later);
  auto outcome = rig.io.run(request_over_link(later, LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "not_paired");
  EXPECT_EQ(outcome.error().message, "The computer does not know this screen any more. Pair again.");
  std::lock_guard lock(told->mu);
  ASSERT_EQ(told->removed.size(), 1u);
  // An attempt to connect cannot tell who did the removing, so no name is given.
  EXPECT_FALSE(told->removed[0].first);
  EXPECT_EQ(told->removed[0].second, "unpaired");
}

TEST(ScreenLinkRequests, RemovingItselfClosesTheLinkWithoutTellingTheOwner) {
  LinkRig rig;
  rig.requests->set_answer([](const RelayedRequest&) { return text_answer("ok"); });
  auto link = rig.paired_link();
  auto removed = std::make_shared<std::atomic<int>>(0);
  link->set_removed_callback([removed](const std::optional<std::string>&, const std::string&) { ++*removed; });
  ASSERT_TRUE(rig.io.run(request_over_link(link, LinkRequest{"GET", "/api/x", std::nullopt, std::nullopt})));
  // The last argument names who removed the screen. Here it is the screen itself, so the link
  // closes but the removed callback must stay silent.
  ASSERT_TRUE(revoke_screen(*rig.computer, rig.me->id, std::string_view(rig.me->id)));
  ASSERT_TRUE(eventually([&] { return link_phase(*link) == LinkPhase::closed; }));
  EXPECT_EQ(removed->load(), 0);
}

// What comes next from the computer on a pipe, waiting for it.
std::optional<SocketMessage> next_from(const SocketReceiver& from_host) {
  // Returns nothing if no message comes before eventually() gives up, so callers check the result
  // before using it.
  if (!eventually([&] { return from_host.ready(); })) return std::nullopt;
  return from_host.try_take();
}

TEST(ScreenPipes, CarryTextAndBytesBothWaysAndEndAsEitherSideSays) {
  LinkRig rig;
  auto link = rig.paired_link();
  // Sent before the computer opened its side: it waits, then goes.
  auto pipe = open_link_pipe(*link, "/ws/echo");
  // No request opened this link beforehand; opening the pipe does that, and the text is held until
  // the computer's side is ready.
  pipe.to_host.send(SocketMessage::text("hello"));
  auto echoed = next_from(pipe.from_host);
  ASSERT_TRUE(echoed && echoed->is_text()) << (echoed ? echoed->data : "nothing");
  EXPECT_EQ(echoed->data, "echo:hello");
  const std::string bytes("\x00\xff\xfe pipe \x80", 11);
  pipe.to_host.send(SocketMessage::binary(bytes));
  auto back = next_from(pipe.from_host);
  ASSERT_TRUE(back && back->is_binary());
  // The scripted computer sends bytes back reversed and text back with "echo:" in front, so the
  // reply also shows which kind it received.
  EXPECT_EQ(back->data, std::string(bytes.rbegin(), bytes.rend()));
  // The computer's close reaches the local side with its code and reason.
  pipe.to_host.send(SocketMessage::text("bye"));
  auto ended = next_from(pipe.from_host);
  ASSERT_TRUE(ended && ended->is_close());
  EXPECT_EQ(ended->code, 4001);
  EXPECT_EQ(ended->data, "later");

  // The local side's close reaches the computer; one without a code as 1000.
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    std::uint16_t seen;
  } cases[] = {{4000, "done", 4000}, {std::nullopt, "", 1000}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto second = open_link_pipe(*link, "/ws/echo");
    second.to_host.send(SocketMessage::text("x"));
    // The echo proves that the computer has opened its side before the close is sent.
    ASSERT_TRUE(next_from(second.from_host));
    second.to_host.send(SocketMessage::close(cases[i].code, cases[i].reason));
    // closes() gathers over the whole test but holds only closes that came from the screen, not
    // the computer's own 4001 above. So the first case waits for 1 and the second for 2.
    ASSERT_TRUE(eventually([&] { return rig.requests->closes().size() == i + 1; }));
    EXPECT_EQ(rig.requests->closes()[i].code, cases[i].seen);
    EXPECT_EQ(rig.requests->closes()[i].data, cases[i].reason);
    {
      auto lock = lock_link_state(*link);
      EXPECT_FALSE(link->state.pipes.contains(second.id));
    }
  }

  // A local side that simply goes away closes the pipe there as 1000.
  {
    auto dropped = open_link_pipe(*link, "/ws/echo");
    // Dropping the sender sends no close message; the link has to notice that the local side is
    // gone.
    dropped.to_host.reset();
    ASSERT_TRUE(eventually([&] { return rig.requests->closes().size() == std::size(cases) + 1; }));
    EXPECT_EQ(rig.requests->closes().back().code, 1000);
  }

  // The computer refusing the path closes the local side with its code.
  auto refused = open_link_pipe(*link, "/ws/refuse");
  auto no = next_from(refused.from_host);
  ASSERT_TRUE(no && no->is_close());
  EXPECT_EQ(no->code, 4404);
  EXPECT_EQ(no->data, "No such stream.");

  // Closing the link ends every open pipe 1012 with its reason.
  auto one = open_link_pipe(*link, "/ws/echo");
  auto two = open_link_pipe(*link, "/ws/echo");
  for (auto* p : {&one, &two}) {
    // Both pipes must be running at the computer before the link closes, and with the echoes taken
    // the next message on each can only be the close.
    p->to_host.send(SocketMessage::text("up"));
    ASSERT_TRUE(next_from(p->from_host));
  }
  close_link(*link, "The computer went offline.");
  for (auto* p : {&one, &two}) {
    auto gone = next_from(p->from_host);
    ASSERT_TRUE(gone && gone->is_close());
    EXPECT_EQ(gone->code, 1012);
    EXPECT_EQ(gone->data, "The computer went offline.");
  }
}

// A computer that gave the pipe a window (so keeps to this screen's) and
// then sends past it while the local side does not read: once it is a
// window past that window, the pipe is closed 1008 with why, to the local
// side and to the computer, and what came after is not queued.
TEST(ScreenPipes, AComputerThatSendsPastTheWindowHasThePipeClosed) {
  LinkRig rig;
  auto link = rig.paired_link();
  auto pipe = open_link_pipe(*link, "/ws/echo");
  // The echo shows that the stream exists at the computer, which the search below depends on.
  pipe.to_host.send(SocketMessage::text("up"));
  ASSERT_TRUE(next_from(pipe.from_host));
  std::shared_ptr<ScreenChannel> channel;
  {
    std::lock_guard lock(rig.computer->link.mutex);
    // Looks for the channel that holds this pipe's id, taking the link's mutex first and then the
    // channel's. The shared pointer keeps the channel alive after both are released.
    for (const auto& [cid, c] : rig.computer->link.value.channels) {
      std::lock_guard streams(c->streams_mutex);
      if (c->streams.contains(pipe.id)) channel = c;
    }
  }
  ASSERT_TRUE(channel);
  const std::string piece(kPieceLimit, 'x');
  // The pieces go straight into the channel, past the handler's stream, so the window does not
  // hold them back. Twenty must come to more than two windows, or the pipe would not be closed.
  for (int i = 0; i < 20; ++i) send_channel_pieces(*rig.computer, *channel, split_stream_data(pipe.id, piece));
  ASSERT_TRUE(eventually([&] { return !rig.requests->closes().empty(); }));
  EXPECT_EQ(rig.requests->closes().back().code, kOverrunCode);
  EXPECT_EQ(rig.requests->closes().back().data, kOverrunReason);
  // The local side reads now: two windows' worth of whole pieces, the close.
  std::size_t got = 0;
  std::optional<SocketMessage> m;
  while ((m = next_from(pipe.from_host)) && m->is_binary()) got += m->data.size();
  // The loop also ends when nothing more comes, so this tells a real close from silence and prints
  // how far the data got.
  ASSERT_TRUE(m && m->is_close()) << got << " bytes came, then nothing";
  EXPECT_EQ(m->code, kOverrunCode);
  EXPECT_EQ(m->data, kOverrunReason);
  // Integer division rounds down to whole pieces: if a window held two and a half pieces, two
  // windows would let exactly 5 through.
  EXPECT_EQ(got, 2 * kStreamWindow / kPieceLimit * kPieceLimit);
}

TEST(ScreenPipes, ALinkThatCannotOpenClosesThePipe1011WithItsSentence) {
  LinkRig rig;
  // Without a peer key the link fails before it connects. The pipe's ends are handed out all the
  // same, and the failure arrives on them as a close carrying the error's sentence.
  auto unpaired = rig.link(std::nullopt);
  auto pipe = open_link_pipe(*unpaired, "/ws/echo");
  auto ended = next_from(pipe.from_host);
  ASSERT_TRUE(ended && ended->is_close());
  EXPECT_EQ(ended->code, 1011);
  EXPECT_EQ(ended->data, "Pair this screen with the computer first.");
}

}  // namespace
}  // namespace ax::remote_kit
