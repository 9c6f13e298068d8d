// The stand-in relay (tests/fakes/relay/relay.js) for tests that reach the
// maker's relay service: started on a loopback port, ended when dropped.
// Point the host at it with PELORCAST_RELAY = url(). Modes (answers it
// injects) are set per test; its request log and record logs are read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class FakeRelay {
 public:
  FakeRelay() : node_(fakes_dir() / "relay" / "relay.js", {}) {}
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string url() const { return node_.url(); }
  std::uint16_t port() const { return node_.port(); }
  // The stand-in's process (benches read its CPU time).
  pid_t pid() const { return node_.pid(); }

  // The rules of injected answers (see relay.js), replacing earlier ones.
  void set_modes(const Json& modes) { control("POST", "/_fake/modes", Json{{"modes", modes}}); }
  // Lets the requests a "hold" rule keeps under `name` go on, and those
  // that come later pass.
  void release(const std::string& name) { control("POST", "/_fake/release", Json{{"hold", name}}); }
  // The accepted bearers; empty: any.
  void set_tokens(const Json& tokens) { control("POST", "/_fake/tokens", Json{{"tokens", tokens}}); }
  // Records put straight into a bearer's log: [{id, body (base64), deleted?}].
  void seed(const std::string& bearer, const Json& records) {
    control("POST", "/_fake/seed", Json{{"bearer", bearer}, {"records", records}});
  }
  // The bearer's log, oldest seq first: [{id, seq, deleted, size, body}].
  Json log(const std::string& bearer) const {
    return control("GET", "/_fake/log?bearer=" + bearer, nullptr)["records"];
  }
  // Every request under /v1 so far: [{method, path, query, bearer, size,
  // status, x-rev?, x-base?, x-gen?}].
  Json requests() const { return control("GET", "/_fake/requests", nullptr); }
  void clear_requests() { control("DELETE", "/_fake/requests", nullptr); }

  // How the next WebSocket upgrades are answered: {"status": 403},
  // {"hang": true}, with "times" to limit them; {"trickle": {"declare",
  // "size"}} (a screen's socket told its computer is online, then sent the
  // head of a frame of `declare` bytes and only `size` of them); {} for
  // the usual upgrade.
  void set_upgrade(const Json& mode) { control("POST", "/_fake/upgrade", mode); }
  // The socket log: [{event, hostId, cid, code, reason, text, size,
  // headers, protocols, path, query}], in arrival order.
  Json events() const { return control("GET", "/_fake/events", nullptr); }
  // The events of one kind.
  std::vector<Json> events_of(std::string_view kind) const {
    std::vector<Json> out;
    for (const Json& e : events()) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
  void clear_events() { control("DELETE", "/_fake/events", nullptr); }
  // The reason of each "kick" the computer sent, by connection.
  std::map<std::uint32_t, std::string> kicks() const {
    std::map<std::uint32_t, std::string> out;
    for (const Json& e : events_of("host-text")) {
      auto m = parse_lenient(e.value("text", ""));
      if (m && m->is_object() && m->value("op", "") == "kick") out[(*m)["cid"].get<std::uint32_t>()] = (*m)["reason"];
    }
    return out;
  }
  // How pushes are answered: {"gone": [ids]}, {"silent": true},
  // {"delayMs": n}; {} for every target ok.
  void set_push(const Json& script) { control("POST", "/_fake/push", script); }
  // The computers' push requests so far, in order.
  std::vector<Json> pushes() const {
    std::vector<Json> out;
    for (const Json& e : events_of("host-text")) {
      auto m = parse_lenient(e.value("text", ""));
      if (m && m->is_object() && m->value("op", "") == "push") out.push_back(*m);
    }
    return out;
  }
  // The registered computers: [{hostId, pk, secret, owner, online,
  // forwarded, queued}] (the screens' frames passed on to it so far, and
  // the bytes of them its socket has yet to take).
  Json hosts() const { return control("GET", "/_fake/hosts", nullptr); }
  // To a computer's open socket: {"text"} or {"size"} (a binary of that
  // many bytes), or {"declare", "size"} (the head of a binary frame of
  // `declare` bytes and only `size` of them); a close frame; the end of the connection without one; the
  // id made unknown.
  void host_send(const std::string& id, const Json& what) { control("POST", "/_fake/hosts/" + id + "/send", what); }
  // `count` connections under fresh numbers that no screen socket holds,
  // as peers of the relay that claim a device id and never shake hands
  // (opens: {count, device?, distinct?, hs1?, frames?, frameBytes?,
  // texts?, textBytes?}, see relay.js): their numbers.
  std::vector<std::uint32_t> open_unshaken(const std::string& id, const Json& opens) {
    return control("POST", "/_fake/hosts/" + id + "/send", Json{{"opens", opens}})["cids"]
        .get<std::vector<std::uint32_t>>();
  }
  void host_close(const std::string& id, int code, const std::string& reason) {
    control("POST", "/_fake/hosts/" + id + "/close", Json{{"code", code}, {"reason", reason}});
  }
  void host_drop(const std::string& id) { control("POST", "/_fake/hosts/" + id + "/drop", Json::object()); }
  // Stops (false) or starts again reading what the computer sends, as a
  // relay that stalls; its screens' messages still reach the computer.
  void host_reading(const std::string& id, bool reading) {
    control("POST", "/_fake/hosts/" + id + "/read", Json{{"reading", reading}});
  }
  // Reads what the computer sends once every `every_ms` only, pausing
  // between, as a relay that carries little.
  void host_trickling(const std::string& id, int every_ms) {
    control("POST", "/_fake/hosts/" + id + "/read", Json{{"reading", "trickle"}, {"everyMs", every_ms}});
  }
  // Stops the relay's process whole (SIGSTOP: it reads and writes nothing,
  // answers no control request) or lets it go on (SIGCONT).
  void set_stopped(bool stopped) const { node_.signal(stopped ? SIGSTOP : SIGCONT); }
  void host_forget(const std::string& id) { control("POST", "/_fake/hosts/" + id + "/forget", Json::object()); }
  // What "ready" calls the computer to its screens.
  void set_host_name(const std::string& id, const std::string& name) {
    control("POST", "/_fake/hosts/" + id + "/name", Json{{"name", name}});
  }
  // Rules that change the computer's texts to its screens on the way:
  // [{op, set?, remove?, times?}]; `drop_client_binary` drops the screens'
  // frames to their computer.
  void set_tamper(const Json& rules, bool drop_client_binary = false) {
    control("POST", "/_fake/tamper", Json{{"rules", rules}, {"dropClientBinary", drop_client_binary}});
  }
  // Frames carried as a relay in service carries them and nothing more
  // (no socket log of them, each socket's writes of one turn gathered
  // into one), or as before.
  void carry_plainly(bool plain) { control("POST", "/_fake/carry", Json{{"plain", plain}}); }
  // Every new screen socket given the connection number of the one opened
  // last (the older socket closed, the computer told no "close"), or
  // numbered anew again.
  void reuse_connection_numbers(bool reuse) { control("POST", "/_fake/cids", Json{{"reuse", reuse}}); }
  // The published devices: [{id, bearer, user, body}].
  Json devices() const { return control("GET", "/_fake/devices", nullptr); }
  // A published device's key replaced.
  void set_device_key(const std::string& id, const std::string& pk) {
    control("POST", "/_fake/devices/" + id, Json{{"pk", pk}});
  }
  // Who bearers stand for: {bearer: person}, added to the table (otherwise
  // a ticket's "sub", else the bearer itself).
  void set_people(const Json& people) { control("POST", "/_fake/people", Json{{"people", people}}); }
  // The team fixture {team: {members: [{user, name, email, devices?}]}};
  // a member without `devices` has those its person published.
  void set_teams(const Json& teams) { control("POST", "/_fake/teams", Json{{"teams", teams}}); }
  // The teams' connection records: {team: {connections: [...], pausedAll}}
  // (replacing every team, their received calls and forgets too).
  void set_conns(const Json& teams) { control("POST", "/_fake/conns", Json{{"teams", teams}}); }
  // {teams: {team: {connections, pausedAll, calls (as received), pauses}},
  // forgets: [{user, body}]}.
  Json conns() const { return control("GET", "/_fake/conns", nullptr); }
  // The key the relay lists for a registered computer.
  void set_host_key(const std::string& id, const std::string& pk) {
    control("POST", "/_fake/hosts/" + id + "/key", Json{{"pk", pk}});
  }
  // The shared secrets' rooms as stored: {room: {owner, team, gen, members,
  // everyone, headRev, headGen, latest, deleted, envelopes: {device:
  // [{gen, user}]}, usage: [{seq, device, by, fromPk}], head, versions}}
  // (bodies as base64).
  Json rooms() const { return control("GET", "/_fake/rooms", nullptr); }
  // The hand-over offers as posted, with the sender `from`, `state`, `at`.
  Json handovers() const { return control("GET", "/_fake/handovers", nullptr); }
  // An offer stored as if `from` had posted it, unchecked.
  void put_handover(const Json& offer, const std::string& from) {
    control("POST", "/_fake/handovers", Json{{"offer", offer}, {"from", from}});
  }
  // Changes members of a stored offer (`state` its state).
  void change_handover(const std::string& id, const Json& set) {
    control("POST", "/_fake/handovers", Json{{"id", id}, {"set", set}});
  }
  // The computer registered again, same key and owner, under a new id.
  std::string clone_host(const std::string& id) {
    return control("POST", "/_fake/hosts/" + id + "/clone", Json::object())["hostId"].get<std::string>();
  }
  // Every page it keeps and the presence log: {pages: [...], presence}.
  Json pages() const { return control("GET", "/_fake/pages", nullptr); }
  Json page(const std::string& id) const {
    const Json all = pages();
    for (const Json& p : all["pages"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  // Changes a page as sharing would: {members?, everyone?, sharedBy?, gen?, deleted?}.
  void set_page(const std::string& id, const Json& change) { control("POST", "/_fake/pages/" + id, change); }
  // The names versions are published under: {user: name}.
  void set_names(const Json& names) { control("POST", "/_fake/names", Json{{"names", names}}); }
  // Publishes a device of the bearer's person, as a computer does.
  void publish_device(const std::string& bearer, const std::string& id, const std::string& pk) {
    auto r = http_request(node_.port(), "PUT", "/v1/me/devices/" + id, dump_compact(Json{{"name", id}, {"pk", pk}}),
                          "Content-Type: application/json\r\nAuthorization: Bearer " + bearer + "\r\n");
    if (!r || r->status != 200) throw std::runtime_error("the stand-in relay refused the device");
  }
  // A ticket whose "sub" is `sub`, as the relay reads tickets.
  static std::string ticket_for(const std::string& sub) {
    std::string claims = dump_compact(Json{{"sub", sub}});
    return "x." + base64url_encode(as_bytes(claims)) + ".y";
  }

 private:
  Json control(std::string_view method, const std::string& target, const Json& body) const {
    std::string text = body.is_null() ? std::string() : dump_compact(body);
    auto r = http_request(node_.port(), method, target, text, "Content-Type: application/json\r\n");
    if (!r || r->status != 200) throw std::runtime_error("the stand-in relay refused " + target);
    return Json::parse(r->body);
  }

  NodeFake node_;
};

}  // namespace ax::test
