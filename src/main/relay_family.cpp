#include "main/relay_family.hpp"

#include "account/account_file.hpp"
#include "common/blocking.hpp"
#include "common/not_saved.hpp"
#include "common/numbers.hpp"
#include "common/relay_address.hpp"
#include "relay/relay_events.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/relay.hpp"

namespace ax {

namespace {

namespace rk = remote_kit;

Json devices_json(rk::RemoteHost& host) {
  Json out = Json::array();
  for (const auto& s : rk::list_screens(host)) {
    out.push_back(Json{{"id", s.id},
                       {"name", s.name},
                       {"platform", s.platform},
                       {"pairedAt", s.paired_at},
                       {"lastSeen", s.last_seen ? Json(*s.last_seen) : Json(nullptr)},
                       {"online", s.online},
                       {"signing", s.signing},
                       {"push", s.push ? Json(*s.push) : Json(nullptr)}});
  }
  return out;
}

Json pairings_json(rk::RemoteHost& host) {
  rk::expire_pairings(host);
  std::vector<Json> views;
  {
    std::lock_guard lock(host.link.mutex);
    for (const auto& p : host.link.value.pending) {
      if (auto view = rk::pairing_view(p)) views.push_back(std::move(*view));
    }
  }
  Json out = Json::array();
  for (Json& v : views) {
    out.push_back(Json{{"id", v["id"]},
                       {"screenId", v["device"]},
                       {"name", v["name"]},
                       {"platform", v["platform"]},
                       {"code", v["code"]},
                       {"fingerprint", v["fingerprint"]},
                       {"fingerprintDigits", v["fingerprintDigits"]},
                       {"at", v["requestedAt"]}});
  }
  return out;
}

std::size_t log_limit(const QueryMap& query) {
  auto it = query.find("limit");
  std::optional<std::uint64_t> n;
  if (it != query.end()) n = parse_decimal<std::uint64_t>(it->second);
  if (!n) return 100;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 1000));
}

ApiAnswer no_pairing() {
  return json_error_message_answer(404, "no_pairing", "That request is gone (it was cancelled or timed out).");
}

// A change the disk refused: it holds in memory, and the person hears why.
ApiAnswer not_saved(const Error& why) { return json_error_message_answer(500, why.code, why.message); }

// The routes that change remote access.
bool is_relay_change(const std::string& method, const std::string& path) {
  return (path == "/api/relay" && method == "PUT") || path.starts_with("/api/pairing/") ||
         path.starts_with("/api/devices/");
}

// An answer, and whether it is for a change: one is sent once what the
// change asked to save is on the disk.
struct RelayRouteAnswer {
  ApiAnswer answer;
  bool change = false;
};

Task<ApiAnswer> relay_route(std::shared_ptr<RelayContext> context, ApiRequest& request,
                            std::vector<std::string> groups) {
  // Whether remote access is to be on is all a route reads of the body:
  // the body goes before anything waits.
  const Json& asked = request.body;
  const bool on = !(asked.is_object() && asked.contains("enabled") && asked["enabled"] == false);
  request.let_body_go();
  auto job = [context, method = request.method, path = request.path, on, query = request.query,
              groups = std::move(groups)]() -> RelayRouteAnswer {
    rk::RemoteHost& host = *context->host;
    if (path == "/api/relay/log") {
      Json entries = Json::array();
      for (const auto& e : rk::recent_log(host, log_limit(query))) entries.push_back(rk::log_entry_to_json(e));
      return {json_answer(200, Json{{"entries", std::move(entries)}})};
    }
    if (path == "/api/relay") {
      if (method != "PUT") return {json_answer(200, build_relay_status(*context))};
      rk::set_remote_access(host, on);
      if (on) resume_relay_if_signed_in(*context);
      return {json_answer(200, build_relay_status(*context)), true};
    }
    if (path.starts_with("/api/pairing/") && groups.size() == 2) {
      rk::expire_pairings(host);
      bool done = groups[1] == "allow" ? rk::allow_pairing(host, groups[0]) : rk::deny_pairing(host, groups[0]);
      if (!done) return {no_pairing()};
      return {json_answer(200, build_relay_status(*context)), true};
    }
    if (path.starts_with("/api/devices/") && groups.size() == 1) {
      if (!rk::revoke_screen(host, groups[0], std::nullopt)) return {json_error_answer(404, "not_found")};
      return {json_answer(200, build_relay_status(*context)), true};
    }
    return {json_error_answer(404, "no_route")};
  };
  // remote.json did not load: a change would hold in memory only, and the
  // next start would find the file as it was.
  if (context->in_memory && is_relay_change(request.method, request.path))
    co_return not_saved_answer("The remote access settings", context->not_loaded);
  // The person's changes are answered once they are on the disk; the wait
  // holds no thread.
  const rk::HostSaveMark mark = rk::host_save_mark(*context->host);
  RelayRouteAnswer out = co_await run_blocking(std::move(job));
  if (out.change) {
    if (Status saved = co_await rk::host_saves_since(*context->host, mark); !saved) co_return not_saved(saved.error());
  }
  co_return std::move(out.answer);
}

// What the person's screens are shown of a screen's record.
Json announced_screen(const Json& record) {
  Json out = Json::object();
  for (const char* key : {"id", "name", "platform"}) out[key] = record.contains(key) ? record[key] : Json("");
  auto key = record.find("signingKey");
  bool signing = key != record.end() && key->is_string();
  out["signing"] = signing;
  if (signing) out["signingKey"] = *key;
  return out;
}

}  // namespace

void install_relay_announcements(RelayContext& context, BroadcastChannel<Json> screen_events) {
  context.add_relay_listener([screen_events](const RelayEvent& event) {
    if (event.kind == RelayEvent::Kind::paired) {
      screen_events.send(Json{{"kind", "relay-paired"}, {"screen", announced_screen(event.detail)}});
    } else if (event.kind == RelayEvent::Kind::removed) {
      const Json screen = event.detail.contains("screen") ? event.detail["screen"] : Json::object();
      screen_events.send(Json{{"kind", "relay-removed"},
                              {"screen", announced_screen(screen)},
                              {"by", event.detail.contains("by") ? event.detail["by"] : Json(nullptr)}});
    }
  });
  context.add_screen_change_listener([screen_events] { screen_events.send(Json{{"kind", "relay-devices"}}); });
}

Json build_relay_status(RelayContext& context) {
  rk::RemoteHost& host = *context.host;
  auto link = rk::relay_link_view(host);
  auto id = rk::host_id(host);
  return Json{{"relay", context.relay_base},
              {"mount", relay_remote_url(context.relay_base)},
              {"enabled", !rk::remote_access_disabled(host)},
              {"signedIn", read_signed_in_user(context.data_dir).has_value()},
              {"connected", link.connected && link.ready},
              {"hostId", id ? Json(*id) : Json(nullptr)},
              {"error", context.in_memory ? Json(context.not_loaded)
                                          : link.last_error ? Json(*link.last_error) : Json(nullptr)},
              {"fingerprint", rk::fingerprint_groups(host.key.pub)},
              {"fingerprintDigits", rk::fingerprint_digits(host.key.pub)},
              {"hostName", rk::current_computer_name(host)},
              {"devices", devices_json(host)},
              {"pairings", pairings_json(host)}};
}

void install_relay_routes(HostView& view, std::function<std::shared_ptr<RelayContext>()> context) {
  view.api_handlers().install(
      ApiFamily::relay,
      [context](ApiRequest& request, const std::vector<std::string>& groups) -> Task<std::optional<ApiAnswer>> {
        auto c = context();
        if (!c) co_return json_error_answer(503, "starting");
        co_return co_await relay_route(std::move(c), request, groups);
      });
}

}  // namespace ax
