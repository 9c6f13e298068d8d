/*
 * Answers the requests under /api/agent, with which a screen sees, pairs and forgets the hosts a
 * relay lists. The handler set up by install_agent_routes fetches the AgentHosts registry for the
 * request and passes method, path and body to route_agent_hosts, which picks a coroutine or a
 * pairing call. Reads and changes of trust.json go through run_blocking, and the coroutines keep
 * the registry alive by a shared_ptr of their own. A relay failure comes back as a LinkError for
 * agent_failure_answer. Requests share the pairing attempts: pairings_mu is held to look at the
 * map, an attempt's own mu to copy its status.
 */
#include "agent/agent_routes.hpp"

#include <re2/re2.h>

#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account_file.hpp"
#include "agent/agent_hosts.hpp"
#include "common/regex.hpp"
#include "remote_kit/crypto.hpp"
#include "server/screen_identity.hpp"

namespace ax {

namespace rk = remote_kit;
using rk::LinkError;
using rk::LinkResult;

namespace {

ApiAnswer no_pairing() { return json_error_answer(404, "no_pairing"); }

// Gives "" alike for a value that is no object, a missing member and one that is not a string, so
// callers can read relay data without checking its shape first.
std::string text_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The fallback stands in only for a missing member or a value that is no object; a member that is
// present is copied as it is, null or of another type included.
Json copied_or(const Json& value, std::string_view key, Json fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it == value.end() ? fallback : *it;
}

// The job carries its own copy of the folder path to the blocking pool. The hosts reference is
// read before the first suspension, yet callers hold the shared_ptr across the wait anyway.
Task<bool> is_signed_in(const AgentHosts& hosts) {
  auto job = [dir = hosts.data_dir] { return require_account_token(dir).has_value(); };
  co_return co_await run_blocking(std::move(job));
}

// {"fingerprint", "fingerprintDigits"} of a base64url key; both "" when it
// does not decode.
std::pair<std::string, std::string> fingerprints_of(const std::string& key_text) {
  auto key = rk::decode_base64url(key_text);
  if (!key) return {"", ""};
  return {rk::fingerprint_groups(*key), rk::fingerprint_digits(*key)};
}

Task<ApiAnswer> agent_information(std::shared_ptr<AgentHosts> hosts) {
  // This reference points into the registry and is used again after the co_await; the shared_ptr
  // parameter in the coroutine frame keeps it valid.
  const ScreenIdentity& me = *hosts->identity;
  auto [groups, digits] = fingerprints_of(me.pub);
  bool signed_in = co_await is_signed_in(*hosts);
  auto self = hosts->own_host_id();
  Json device{{"id", me.id}, {"name", me.name}, {"platform", me.platform}, {"fingerprint", groups},
              {"fingerprintDigits", digits}};
  co_return json_answer(200, Json{{"device", std::move(device)},
                                  {"relay", hosts->relay},
                                  {"mount", hosts->mount},
                                  {"signedIn", signed_in},
                                  {"selfHostId", self ? Json(*self) : Json(nullptr)}});
}

// Signed in or not, the list is empty. The call matters for its side effect:
// ensure_device_published runs once a token is found, and without one the answer says "signedIn":
// false instead.
Task<ApiAnswer> shared_hosts(std::shared_ptr<AgentHosts> hosts) {
  const bool signed_in = co_await is_signed_in(*hosts);
  if (!signed_in) co_return json_answer(200, Json{{"shared", Json::array()}, {"signedIn", false}});
  ensure_device_published(hosts);
  co_return json_answer(200, Json{{"shared", Json::array()}});
}

// A computer that registered again under a new id with the same key: its
// trusted record moves to the new id when the old one is no longer listed.
// Gives the old ids whose links must go. Blocks.
std::vector<std::string> move_rekeyed_hosts(AgentHosts& hosts, const Json& relay_hosts) {
  static const RE2 host_id_form(R"(^[A-Za-z0-9_-]{6,64}$)");
  std::set<std::string> listed;
  // An entry without a usable id adds "" to the set, which does no harm: the set is only asked
  // whether a trusted old id is still listed.
  for (const Json& h : relay_hosts) listed.insert(text_of(h, "id"));
  std::vector<std::string> moved_from;
  // The whole search runs inside the change of the trust file, so the records compared are the
  // ones being changed. The callback's result says whether any record moved.
  change_trust_file(hosts.data_dir, [&](Trust& trust) {
    bool moved = false;
    for (const Json& h : relay_hosts) {
      if (!h.is_object()) continue;
      auto id = h.find("id");
      auto pk = h.find("pk");
      if (id == h.end() || !id->is_string() || pk == h.end() || !pk->is_string()) continue;
      const std::string& new_id = id->get_ref<const std::string&>();
      // The id goes into the link's relay address: only a host id's form.
      if (!regex_search(host_id_form, new_id) || trust.hosts.contains(new_id)) continue;
      for (auto& [old_id, record] : collect_trusted_hosts(trust)) {
        // The key ties the two ids together, and the old id must be gone from the list; while both
        // are listed, the record stays where it is. Example: "old-id-1" is trusted with key K and
        // the relay lists only "new-id-2" with key K. The record goes to "new-id-2", and
        // "old-id-1" is returned.
        if (record.pub != pk->get_ref<const std::string&>() || listed.contains(old_id)) continue;
        put_trusted_host(trust, new_id, record);
        put_trusted_host(trust, old_id, std::nullopt);
        moved_from.push_back(old_id);
        moved = true;
        // One new id takes over one record. Leaving the loop here also means that nothing more is
        // visited after trust was changed.
        break;
      }
    }
    return moved;
  });
  return moved_from;
}

// What the list reads of the files, on the blocking pool: the moves made,
// then the trusted hosts and the removed notes; the notes of the paired
// hosts forgotten.
struct KnownHosts {
  std::map<std::string, TrustedHost> trusted;
  RemovedNotes notes;
};

// "not_read" when trust.json or the removal notes did not read: no
// computer is shown unpaired that may be paired, nor without the note of
// its removal.
Result<KnownHosts> read_known_hosts(AgentHosts& hosts, const Json& relay_hosts) {
  // The moves come first, so that the trust file read below already has the new ids. Links opened
  // under an old id are dropped here, as the record they belonged to is gone.
  for (const std::string& old_id : move_rekeyed_hosts(hosts, relay_hosts)) drop_host_link(hosts, old_id);
  auto trust = read_trust_file(hosts.data_dir);
  if (!trust) return std::unexpected(trust.error());
  KnownHosts out;
  for (auto& [id, host] : collect_trusted_hosts(*trust)) out.trusted.emplace(id, std::move(host));
  auto notes = load_removed_notes(hosts.data_dir);
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  for (const Json& h : relay_hosts) {
    std::string id = text_of(h, "id");
    // Only the stored notes are forgotten; out.notes was loaded before and may still hold them.
    // That does not show in the list, because list_agent_hosts looks for a note only when a host
    // has no trusted record.
    if (out.trusted.contains(id)) forget_removed_notes(hosts.data_dir, id, std::nullopt);
  }
  return out;
}

// Two passes, so that a note under the same id wins over one that merely has the same key,
// wherever they stand in the notes. The second pass finds the note of a computer that came back
// under a new id. The pointer leads into notes and is valid only as long as they are.
const RemovedNote* note_for(const RemovedNotes& notes, const std::string& id, const std::string& pk) {
  for (const auto& [host_id, note] : notes)
    if (host_id == id) return &note;
  for (const auto& [host_id, note] : notes)
    if (note.pub == pk) return &note;
  return nullptr;
}

// Devices from the relay's /v1/me that the host list does not already show. Any failure of that
// call gives an empty array, so the main list is still answered without them.
Json legacy_devices(const std::optional<rk::LinkResult<RelayApiAnswer>>& answer, const std::string& own_key,
                    const Json& relay_hosts) {
  Json out = Json::array();
  // The order of the tests matters: first that there is an answer, then that it is no error, and
  // only then its status and body may be read.
  if (!answer || !*answer || (*answer)->status != 200 || !(*answer)->body) return out;
  // Keys and not ids decide what is a repeat: this computer's own key and the key of each listed
  // host are left out.
  std::set<std::string> skipped{own_key};
  for (const Json& h : relay_hosts) {
    if (h.is_object())
      if (auto pk = h.find("pk"); pk != h.end() && pk->is_string()) skipped.insert(pk->get<std::string>());
  }
  const Json& body = *(*answer)->body;
  if (!body.is_object() || !body.contains("hosts") || !body["hosts"].is_array()) return out;
  for (const Json& device : body["hosts"]) {
    if (!device.is_object()) continue;
    auto pk = device.find("pk");
    if (pk == device.end() || !pk->is_string() || skipped.contains(pk->get<std::string>())) continue;
    Json entry = Json::object();
    for (const char* key : {"id", "name", "platform", "online", "lastSeen"}) entry[key] = copied_or(device, key, nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

// Asks the relay for its hosts, joins them with the trusted records, removal notes and running
// pairings, and adds the legacy devices. A call that fails outright is returned as an error; a
// relay that answers with a bad status gets its answer here.
Task<LinkResult<ApiAnswer>> list_agent_hosts(std::shared_ptr<AgentHosts> hosts) {
  auto listed = co_await call_relay_api(hosts->data_dir, hosts->mount, "GET", "/me", std::nullopt);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->status != 200 || !listed->body) {
    // A 401 is passed on, so that a missing sign-in can be told from a relay in trouble. Anything
    // else becomes 502: a relay status of 503, or a 200 without a body, both end as 502.
    const std::uint16_t status = listed->status == 401 ? 401 : 502;
    co_return json_error_message_answer(status, "relay", "The relay did not answer.");
  }
  ensure_device_published(hosts);
  const Json& body = *listed->body;
  Json relay_hosts = body.is_object() && body.contains("hosts") && body["hosts"].is_array() ? body["hosts"] : Json::array();

  // The job owns a shared_ptr and a copy of the list, so it depends on nothing in this frame while
  // it runs on the blocking pool.
  auto read = [hosts, relay_hosts] { return read_known_hosts(*hosts, relay_hosts); };
  Result<KnownHosts> read_hosts = co_await run_blocking(std::move(read));
  if (!read_hosts) co_return json_error_message_answer(500, read_hosts.error().code, read_hosts.error().message);
  const KnownHosts& known = *read_hosts;
  const std::optional<std::string> self = hosts->own_host_id();
  std::optional<LinkResult<RelayApiAnswer>> devices =
      co_await call_relay_api(hosts->data_dir, hosts->relay, "GET", "/v1/me", std::nullopt);
  Json legacy = legacy_devices(devices, hosts->identity->pub, relay_hosts);

  Json entries = Json::array();
  // Taken after the last co_await and held to the end of the function, so the coroutine never
  // suspends with the lock. Keep it that way when adding calls below.
  std::lock_guard lock(hosts->pairings_mu);
  for (const Json& h : relay_hosts) {
    const std::string id = text_of(h, "id"), pk = text_of(h, "pk");
    auto trusted = known.trusted.find(id);
    const TrustedHost* record = trusted == known.trusted.end() ? nullptr : &trusted->second;
    // A trusted record rules out a note: a host that is paired again must not be shown as removed.
    const RemovedNote* note = record ? nullptr : note_for(known.notes, id, pk);
    Json name = nullptr, platform = nullptr, removed = nullptr;
    if (record) {
      if (!record->name.empty()) name = record->name;
      if (record->platform) platform = *record->platform;
    } else if (note) {
      if (!note->name.empty()) name = note->name;
      if (note->platform) platform = *note->platform;
      removed = Json{{"at", note->at}, {"by", note->by ? Json(*note->by) : Json(nullptr)}, {"source", note->source}};
    }
    Json pairing = nullptr;
    // The status is copied under the attempt's own lock, taken while pairings_mu is held. Code
    // that needs both must keep this order, or two threads could wait for each other.
    if (auto attempt = hosts->pairings.find(id); attempt != hosts->pairings.end()) {
      std::lock_guard status_lock(attempt->second->mu);
      pairing = attempt->second->status;
    }
    auto [groups, digits] = fingerprints_of(pk);
    // "keyChanged" compares the key stored at pairing with the one the relay lists now, so it can
    // be true only for a paired host. Name and platform come from the record or the note, never
    // from the relay, and stay null when neither has them.
    entries.push_back(Json{{"id", id},
                           {"name", std::move(name)},
                           {"platform", std::move(platform)},
                           {"online", copied_or(h, "online", false)},
                           {"lastSeen", copied_or(h, "lastSeen", nullptr)},
                           {"fingerprint", groups},
                           {"fingerprintDigits", digits},
                           {"self", self && id == *self},
                           {"paired", record != nullptr},
                           {"keyChanged", record != nullptr && record->pub != pk},
                           {"pairing", std::move(pairing)},
                           {"removed", std::move(removed)}});
  }
  co_return json_answer(200, Json{{"hosts", std::move(entries)},
                                  {"legacy", std::move(legacy)},
                                  {"user", copied_or(body, "user", nullptr)}});
}

// The host's link told to forget this screen (10 s, outcome ignored), the
// link dropped and the host taken out of trust.json.
Task<ApiAnswer> remove_agent_host(std::shared_ptr<AgentHosts> hosts, std::string host_id) {
  auto find = [hosts, host_id] { return get_or_open_link(*hosts, host_id); };
  auto link = co_await run_blocking(std::move(find));
  // Without a link the host is not told, and the removal here goes on all the same: a computer
  // that is switched off can still be forgotten.
  if (link) {
    rk::LinkRequest request{"DELETE", "/_remote/screens/" + hosts->identity->id, std::string("{}"),
                            std::string("application/json")};
    (void)co_await rk::request_over_link(*link, std::move(request), std::chrono::seconds(10));
  }
  // The link goes before the record does. When saving fails, the answer is 500 and the link is
  // already dropped, while the host may still be in trust.json.
  auto forget = [hosts, host_id] {
    drop_host_link(*hosts, host_id);
    return save_agent_host(*hosts, host_id, std::nullopt);
  };
  if (auto forgotten = co_await run_blocking(std::move(forget)); !forgotten)
    co_return json_error_message_answer(500, "not_saved",
                                        "This computer could not forget it: " + forgotten.error().message);
  co_return json_answer(200, Json{{"ok", true}});
}

}  // namespace

ApiAnswer agent_failure_answer(const LinkError& failure) {
  return json_error_message_answer(failure.status.value_or(502), failure.code.value_or("agent"), failure.message);
}

Task<LinkResult<ApiAnswer>> route_agent_hosts(std::shared_ptr<AgentHosts> hosts, std::string method, std::string path,
                                              Json body) {
  // The patterns are anchored at both ends and an id cannot hold a slash, so a path matches at
  // most one of them. "/api/agent/hosts/abcdef/pair" is not taken for a host id.
  static const RE2 one_host(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})$)");
  static const RE2 pairing(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})/pair$)");
  static const RE2 steering(R"(^/api/agent/hosts/([A-Za-z0-9_-]{6,64})/pair/(confirm|cancel)$)");
  const std::string& m = method;
  if (m == "GET" && path == "/api/agent") co_return co_await agent_information(std::move(hosts));
  if (m == "GET" && path == "/api/agent/shared") co_return co_await shared_hosts(std::move(hosts));
  if (m == "GET" && path == "/api/agent/hosts") co_return co_await list_agent_hosts(std::move(hosts));
  // Any method but POST reads the status of the pairing, and only POST starts one.
  if (auto g = regex_find(pairing, path)) {
    std::string host_id((*g)[1]);
    if (m == "POST") {
      std::string name;
      if (body.is_object())
        if (auto it = body.find("name"); it != body.end() && it->is_string()) name = it->get<std::string>();
      // A screen paired on an identity of this start alone is lost at the next.
      if (auto refused = identity_refusal(*hosts->identity, "Pairing"))
        co_return json_error_message_answer(500, "not_read", *refused);
      auto status = start_agent_pairing(*hosts, host_id, name);
      co_return json_answer(200, pair_status_json(*status, false));
    }
    auto status = find_pairing(*hosts, host_id);
    if (!status) co_return no_pairing();
    co_return json_answer(200, pair_status_json(*status, true));
  }
  if (auto g = regex_find(steering, path)) {
    // Other methods on confirm and cancel fall through to the "no_route" answer at the end.
    if (m == "POST") {
      std::string host_id((*g)[1]);
      // The pattern lets only the two words through, so what is not "confirm" is "cancel".
      auto status = (*g)[2] == "confirm" ? confirm_pairing(*hosts, host_id) : cancel_pairing(*hosts, host_id);
      if (!status) co_return no_pairing();
      // The woken pairing task runs before the answer is read.
      auto ex = co_await boost::asio::this_coro::executor;
      // Posting to the coroutine's own executor suspends it here and queues its continuation,
      // which gives work queued earlier its turn.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_return json_answer(200, pair_status_json(*status, true));
    }
  } else if (auto g = regex_find(one_host, path)) {
    if (m == "DELETE") co_return co_await remove_agent_host(hosts, std::string((*g)[1]));
  }
  co_return json_error_answer(404, "no_route");
}

void install_agent_routes(HostView& view, std::function<std::shared_ptr<AgentHosts>()> hosts) {
  view.api_handlers().install(
      ApiFamily::agent,
      [hosts](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        // The shared_ptr is taken before anything else and moved into the route, so the registry
        // outlives the request even if the callback gives another one later.
        auto h = hosts();
        if (!h) co_return json_error_answer(503, "starting");
        // A pairing's name is all the routes read of the body.
        request.keep_body_members({"name"});
        auto answer = co_await route_agent_hosts(std::move(h), request.method, request.path, std::move(request.body));
        if (!answer) co_return agent_failure_answer(answer.error());
        co_return std::move(*answer);
      });
}

}  // namespace ax
