// The stand-in screen (tests/fakes/screen/screen.js): a phone or tablet
// that reaches the host through the stand-in relay, pairs, shakes hands and
// seals channel frames with Node's WebCrypto. Started on a loopback port,
// ended when dropped; each call answers once its step is over.
#pragma once

#include <stdexcept>
#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class FakeScreen {
 public:
  FakeScreen() : node_(fakes_dir() / "screen" / "screen.js", {}) {}

  // Opens the relay socket as a screen with `device` for the computer
  // `host_id` of the relay at `relay_url` ("http://...").
  void connect(const std::string& relay_url, const std::string& host_id, const std::string& device) {
    std::string ws = "ws" + relay_url.substr(relay_url.find(':'));
    call("/connect", Json{{"url", ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + device}});
  }
  // Closes the relay socket; connect() opens another for the same screen.
  void disconnect() { call("/close", Json::object()); }
  // {commitOk, code, hostPub} or {denied}; options: name, platform,
  // badKey, badNonce.
  Json pair(const Json& options = Json::object()) { return call("/pair", options); }
  // The next relay text with this op, or {timeout: true}.
  Json wait(const std::string& op, int timeout_ms = 20000) {
    return call("/wait", Json{{"op", op}, {"timeoutMs", timeout_ms}});
  }
  Json handshake(const std::string& host_id) { return call("/handshake", Json{{"hostId", host_id}}); }
  // Seals one channel message; see screen.js for `extra` (counter, raw,
  // pieces).
  void send(const Json& message, const Json& extra = Json::object()) {
    Json body = extra;
    body["message"] = message;
    call("/send", body);
  }
  // One message in pieces of `piece_bytes`, as a screen sends one past a
  // frame; the frames sent.
  int send_in_pieces(const Json& message, std::size_t piece_bytes) {
    return call("/send", Json{{"message", message}, {"split", piece_bytes}})["frames"].get<int>();
  }
  // One message whose text is `text` byte for byte, JSON or not.
  void send_text_bytes(std::string_view text) { call("/send", Json{{"bytes", base64_encode(as_bytes(text))}}); }
  // `message` with a member "pad" (an array of 200-character texts) that
  // makes it about `bytes` long, sent `repeat` times one after another,
  // each in pieces as a screen sends a message past a frame; the frames
  // sent.
  int send_padded(const Json& message, std::size_t bytes, int repeat = 1) {
    return call("/send", Json{{"message", message}, {"padTo", bytes}, {"repeat", repeat}})["frames"].get<int>();
  }
  // A text to the relay as it stands, JSON or not (the relay passes on
  // what reads as an object, with the connection's number and device).
  void send_relay_text(const std::string& text) { call("/text", Json{{"text", text}}); }
  // Each message sealed and sent one after another, nothing between them.
  void send_all(const Json& messages) { call("/send", Json{{"messages", messages}}); }
  // Opens `count` more relay sockets as this paired screen, shaking hands
  // on each: {keyed, refused}. With `then`, {messages, until}: the
  // messages sealed on each right after its handshake, and the wait for
  // a channel message whose "t" is `until` before the next is opened.
  Json open_more_channels(const std::string& relay_url, const std::string& host_id, const std::string& device,
                          int count, const Json& then = Json::object()) {
    std::string ws = "ws" + relay_url.substr(relay_url.find(':'));
    Json body = then;
    body["url"] = ws + "/v1/remote/hosts/" + host_id + "/connect?role=client&device=" + device;
    body["hostId"] = host_id;
    body["count"] = count;
    return call("/channels", body);
  }
  // The messages sealed on each of those sockets still open.
  void send_all_on_more(const Json& messages) { call("/send", Json{{"messages", messages}, {"more", true}}); }
  // Those sockets: [{closed: {code, reason} or null, answers: ["res"...],
  // streams: [the stream messages]}].
  Json more_channels() const { return control("GET", "/channels", ""); }
  // From now on a channel message whose "b" is longer than `above` bytes
  // is kept with "bBytes" and "bSha256" (hex) instead.
  void digest_bodies_above(std::size_t above) { call("/digest", Json{{"above", above}}); }
  // One stream piece of binary data for stream `sid`.
  void send_binary(std::uint32_t sid, std::string_view bytes) {
    call("/send", Json{{"binary", {{"sid", sid}, {"data", base64_encode(as_bytes(bytes))}}}});
  }
  // `count` stream pieces of `size` bytes each for stream `sid`, one after
  // another, whatever window the stream has.
  void send_binary_pieces(std::uint32_t sid, std::size_t size, std::size_t count) {
    call("/send", Json{{"binary", {{"sid", sid}, {"size", size}, {"repeat", count}}}});
  }
  // The stream pieces received so far for `sid`, each as bytes.
  std::vector<std::string> binaries(std::uint32_t sid) const {
    std::vector<std::string> out;
    for (const Json& e : events()) {
      if (e["kind"] == "binary" && e["sid"] == sid) {
        auto bytes = base64_decode_lenient(e["data"].get<std::string>());
        out.emplace_back(bytes ? std::string(as_text(*bytes)) : std::string());
      }
    }
    return out;
  }
  // The stream messages ("opened", "text", "close") for `sid`, in order.
  std::vector<Json> stream_messages(std::uint32_t sid) const {
    std::vector<Json> out;
    for (const Json& m : channel_messages()) {
      if (m.contains("sid") && m["sid"] == sid) out.push_back(m);
    }
    return out;
  }
  Json events() const { return control("GET", "/events", ""); }
  std::string key() const { return control("GET", "/key", "")["pub"].get<std::string>(); }
  // The signing key's public point, base64url.
  std::string sign_pub() const { return control("GET", "/key", "")["signPub"].get<std::string>(); }
  // base64url of the signature (r || s) of `text` with the signing key.
  std::string sign(const std::string& text) { return call("/sign", Json{{"text", text}})["sig"].get<std::string>(); }
  // Sends `req` as a "req" with a fresh id (in pieces of `piece_bytes`
  // when given) and waits for its "res" (null when none came in time).
  Json request(Json req, std::chrono::seconds limit = std::chrono::seconds(60), std::size_t piece_bytes = 0) {
    std::string id = "r" + std::to_string(++last_id_);
    req["t"] = "req";
    req["id"] = id;
    if (piece_bytes != 0) (void)send_in_pieces(req, piece_bytes);
    else send(req);
    Json found = nullptr;
    poll_until(
        [&] {
          for (const Json& m : channel_messages()) {
            if (m.value("t", "") == "res" && m.value("id", "") == id) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // The channel messages received so far, in order.
  std::vector<Json> channel_messages() const {
    std::vector<Json> out;
    for (const Json& e : events()) {
      if (e["kind"] == "channel") out.push_back(e["message"]);
    }
    return out;
  }
  // The close of the relay socket, or null while open.
  Json closed() const {
    for (const Json& e : events()) {
      if (e["kind"] == "close") return e;
    }
    return nullptr;
  }

 private:
  Json call(const std::string& target, const Json& body) { return control("POST", target, dump_compact(body)); }
  Json control(std::string_view method, const std::string& target, const std::string& body) const {
    auto r = http_request(node_.port(), method, target, body, "Content-Type: application/json\r\n",
                          std::chrono::seconds(60));
    if (!r || r->status != 200) throw std::runtime_error("the stand-in screen refused " + target + ": " + (r ? r->body : ""));
    return Json::parse(r->body);
  }

  NodeFake node_;
  int last_id_ = 0;
};

}  // namespace ax::test
