// Relayed requests handed over as the relay connection's loop hands them:
// the requests of one read gathered in a batch and handed over together,
// on a host whose relay socket is a queue the test reads and whose
// requests run on connection threads of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>

#include "common/random.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/loopback.hpp"
#include "remote_kit/relay.hpp"
#include "remote_kit/screen_routes.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {
namespace {

// Answers each request with its path; "/hold" keeps its thread busy (as
// an answer whose making takes long does) until the test lets it go.
class HoldingRequests final : public RequestHandler {
 public:
  Task<RelayedAnswer> handle_request_with_headers(RelayedRequest request, HeaderList, Screen) override {
    if (request.path == "/hold") {
      held_.set_value();
      release_.wait();
    }
    RelayedAnswer out;
    out.status = 200;
    out.content_type = "text/plain";
    out.body = request.path;
    co_return out;
  }
  Task<RelayedSocket> open_websocket(std::string, Screen) override {
    co_return RelayedSocket::refused(4403, "Not allowed.");
  }
  // Once "/hold" holds its thread; false when it never came.
  bool wait_held() { return held_future_.wait_for(std::chrono::seconds(120)) == std::future_status::ready; }
  void release() { std::call_once(released_, [this] { release_promise_.set_value(); }); }

 private:
  std::once_flag released_;
  std::promise<void> held_;
  std::shared_future<void> held_future_ = held_.get_future().share();
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

struct PairedScreen {
  std::string device;
  std::uint32_t cid = 0;
  KeyPair key = generate_key_pair();
  std::optional<ChannelKeys> keys;
};

struct BatchRig {
  // The relay connection's thread, and two connection threads the
  // requests are handed to in turn.
  test::IoThreads relay_thread{1};
  test::IoThreads first{1};
  test::IoThreads second{1};
  std::shared_ptr<HoldingRequests> handler = std::make_shared<HoldingRequests>();
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<SocketQueue> to_relay = std::make_shared<SocketQueue>(relay_thread.executor());
  SocketReceiver from_host{to_relay};
  std::map<std::uint32_t, PairedScreen*> by_cid;
  // Every answer the screens got: cid, then id to body.
  std::map<std::uint32_t, std::map<std::string, std::string>> answers;

  BatchRig() {
    RemoteHostConfig c;
    c.computer_name = "desk";
    c.store = std::make_shared<MemoryStore>();
    c.handler = handler;
    auto turn = std::make_shared<std::atomic<unsigned>>(0);
    c.request_executor = [this, turn] { return (turn->fetch_add(1) % 2 == 0 ? first : second).executor(); };
    host = *start_remote_host(std::move(c));
    host->executor = relay_thread.executor();
    std::lock_guard link_lock(host->link.mutex);
    host->link.value.sender = SocketSender(to_relay);
  }
  // A held thread is let go before the threads end.
  ~BatchRig() { handler->release(); }
  // Pairs the screen, opens its channel and shakes hands on it.
  void add(PairedScreen& screen) {
    {
      std::lock_guard lock(host->state.mutex);
      Screen s;
      s.id = screen.device;
      s.name = screen.device;
      s.pub = encode_base64url(screen.key.pub);
      host->state.value.screens.push_back(s);
    }
    by_cid[screen.cid] = &screen;
    run_remote_host_session(*host, Json{{"op", "open"}, {"cid", screen.cid}, {"device", screen.device}});
    KeyPair ephemeral = generate_key_pair();
    Bytes nonce = make_random_bytes(16);
    run_remote_host_session(*host, Json{{"op", "hs1"},
                                        {"cid", screen.cid},
                                        {"e", encode_base64url(ephemeral.pub)},
                                        {"n", encode_base64url(nonce)}});
    Json reply;
    while (auto m = from_host.try_take()) {
      if (m->is_text() && Json::parse(m->data).value("op", "") == "hs2") reply = Json::parse(m->data);
    }
    auto keys = derive_channel_keys(
        ChannelKeyInputs{screen.key, host->key.pub, ephemeral, nonce, reply, "", screen.device, false});
    ASSERT_TRUE(keys.has_value());
    screen.keys.emplace(std::move(*keys));
  }
  // The screen's frame of `message`, as the relay hands it over.
  static std::string frame(PairedScreen& screen, const Json& message) {
    auto sealed = seal_channel_frame(*screen.keys, std::string(1, '\0') + dump_compact(message));
    EXPECT_TRUE(sealed.has_value());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(screen.cid >> (24 - 8 * i));
    return out + *sealed;
  }
  // The frames of one read: each handled into one batch, which is then
  // handed over, on the relay connection's thread as its loop does.
  void one_read(const std::vector<std::string>& frames) {
    auto read = [this, frames]() -> Task<void> {
      RequestBatch batch;
      for (const std::string& f : frames) co_await handle_channel_frame(*host, f, &batch);
      batch.hand_over(host);
      co_return;
    };
    relay_thread.run(read());
  }
  // Opens what the host sent (each screen's frames in their order, which
  // opening checks) until `done` holds of the answers; false when it
  // never does.
  bool answered_until(const std::function<bool()>& done) {
    return test::poll_until([&] {
      while (auto m = from_host.try_take()) {
        if (!m->is_binary() || m->data.size() < 4) continue;
        std::uint32_t cid = 0;
        for (int i = 0; i < 4; ++i) cid = (cid << 8) | static_cast<std::uint8_t>(m->data[i]);
        PairedScreen& screen = *by_cid.at(cid);
        auto plain = open_channel_frame(*screen.keys, std::string_view(m->data).substr(4));
        EXPECT_TRUE(plain.has_value()) << "a frame did not open in its order";
        if (!plain || plain->empty() || (*plain)[0] != 0) continue;
        Json res = Json::parse(std::string(as_text(*plain)).substr(1));
        if (res.value("t", "") != "res") continue;
        const std::string id = res["id"].get<std::string>();
        EXPECT_FALSE(answers[cid].contains(id)) << "answered twice: " << id;
        answers[cid][id] = res.value("b", "");
      }
      return done();
    });
  }
};

Json request(const std::string& id, const std::string& path) {
  return Json{{"t", "req"}, {"id", id}, {"m", "GET"}, {"p", path}};
}

// The requests of one read go over together, each screen's to a thread
// of their own: while one screen's request holds its thread, another
// screen's request of the same read is answered; the held screen's other
// requests, and those that waited for its places (four at once), are
// answered once it lets go, each once and in full.
TEST(RequestBatches, OneHeldAnswerHoldsOnlyItsOwnScreensRequests) {
  BatchRig rig;
  PairedScreen phone{"phone-1", 1};
  PairedScreen tablet{"tablet-2", 2};
  rig.add(phone);
  rig.add(tablet);
  std::vector<std::string> read{BatchRig::frame(phone, request("h", "/hold"))};
  for (int i = 0; i < 6; ++i) read.push_back(BatchRig::frame(phone, request("p" + std::to_string(i), "/p" + std::to_string(i))));
  read.push_back(BatchRig::frame(tablet, request("t", "/t")));
  rig.one_read(read);
  ASSERT_TRUE(rig.handler->wait_held());
  ASSERT_TRUE(rig.answered_until([&] { return rig.answers[2].contains("t"); }));
  EXPECT_EQ(rig.answers[2]["t"], "/t");
  EXPECT_FALSE(rig.answers[1].contains("h"));
  rig.handler->release();
  ASSERT_TRUE(rig.answered_until([&] { return rig.answers[1].size() == 7; }));
  EXPECT_EQ(rig.answers[1]["h"], "/hold");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.answers[1]["p" + std::to_string(i)], "/p" + std::to_string(i));
  EXPECT_EQ(rig.answers[2].size(), 1u);
  // The places are all given back: a later read of the screen runs.
  rig.one_read({BatchRig::frame(phone, request("later", "/later"))});
  EXPECT_TRUE(rig.answered_until([&] { return rig.answers[1].contains("later"); }));
}

}  // namespace
}  // namespace ax::remote_kit
