// Handing a session over: the checks against the team's member list, the
// package gathered from the store and the session's machine, the sealing
// and the post.
#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/not_saved.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "handover/handover.hpp"
#include "remote_kit/seal.hpp"
#include "store/checked_writes.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_helpers.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace rk = remote_kit;

namespace {

constexpr std::size_t kSummaryUnits = 4000;
constexpr std::size_t kNoteUnits = 2000;
constexpr std::int64_t kAttachmentBudget = 25'165'824;  // 24 MiB of package text
constexpr std::string_view kToSelf =
    "You can't hand a session over to yourself. This session is already in your list on your other computers: "
    "open it there and press Drive.";
constexpr std::string_view kToSelfAlone =
    "You can't hand a session over to yourself. To carry on with it on another of your computers, pair that "
    "computer with this one (Settings → Devices): the session is then in your list there too.";

// Whether the store holds the own record of another of the person's
// computers: sync brought it, so this session is in that computer's list
// too. Blocks.
bool has_other_computer(VqState& vq) {
  for (const Machine& m : list_machines(vq.store()))
    if (m.kind == "local" && m.device_id != vq.device_id()) return true;
  return false;
}

std::string member_display(const Json& member) {
  std::string name = text_member_of(member, "name");
  if (name.empty()) name = text_member_of(member, "email");
  return name;
}

// The devices of the person the request chose, in the request's order,
// those the member list does not know dropped.
std::vector<Json> receiving_devices(const Json& member, const Json& body, const std::string& to) {
  const Json& listed = json_member_or_null(member, "devices");
  const Json devices = listed.is_array() ? listed : Json::array();
  std::vector<std::string> chosen;
  const Json& asked = json_member_or_null(json_member_or_null(body, "devices"), to);
  if (asked.is_array()) {
    for (const Json& id : asked)
      if (id.is_string()) chosen.push_back(id.get<std::string>());
  } else {
    for (const Json& d : devices) chosen.push_back(text_member_of(d, "id"));
  }
  std::vector<Json> out;
  for (const std::string& id : chosen) {
    if (const Json* d = find_json_by_id(devices, id)) out.push_back(*d);
  }
  return out;
}

std::optional<Answer> changed_code(const std::vector<Json>& devices, const Json& body) {
  const Json& codes = json_member_or_null(body, "codes");
  if (!codes.is_object()) return std::nullopt;
  for (const Json& d : devices) {
    const Json& shown = json_member_or_null(codes, text_member_of(d, "id"));
    if (!shown.is_string() || shown.get<std::string>() == text_member_of(d, "code")) continue;
    std::string name = text_member_of(d, "name");
    if (name.empty()) name = "a device";
    return json_error_message_answer(
        409, "key_changed",
        fmt::format("The safety code of {} changed while this was open: look again before handing over.", name));
  }
  return std::nullopt;
}

// What send_handover reads of its request, as it reads it: the texts, the
// flag, a numeric lifetime, the ids chosen for the person it goes to and
// the safety codes shown as texts.
Json send_request_fields(const Json& body) {
  Json out = Json::object();
  for (const char* key : {"team", "to", "summary", "note"})
    if (const Json& v = json_member_or_null(body, key); v.is_string()) out[key] = v;
  if (json_member_or_null(body, "includeGit") == true) out["includeGit"] = true;
  if (const Json& ttl = json_member_or_null(body, "ttlMs"); ttl.is_number()) out["ttlMs"] = ttl;
  const std::string to = text_member_of(body, "to");
  if (const Json& asked = json_member_or_null(json_member_or_null(body, "devices"), to); asked.is_array()) {
    Json ids = Json::array();
    for (const Json& id : asked)
      if (id.is_string()) ids.push_back(id);
    out["devices"] = Json{{to, std::move(ids)}};
  }
  if (const Json& codes = json_member_or_null(body, "codes"); codes.is_object()) {
    Json shown = Json::object();
    for (const auto& [id, code] : codes.items())
      if (code.is_string()) shown[id] = code;
    out["codes"] = std::move(shown);
  }
  return out;
}

struct Gathered {
  Json jsonl;
  Json kept;  // what its host keeps for the session's next turn
  Json git;
  Json branch;
};

// Why the session's transcript did not come from its machine: the
// machine's own sentence, else what came in its place.
std::string transcript_failure(const MachineAnswer& a) {
  const Json& message = json_member_or_null(answer_json(a), "message");
  if (message.is_string() && !message.get_ref<const std::string&>().empty()) return message.get<std::string>();
  if (a.status == 200) return "its machine's answer was cut short.";
  return fmt::format("its machine answered {}.", a.status);
}

// The session's transcript (a claude session that has none there carries
// none), its branch and, asked for, its changes. A transcript expected
// that did not come whole refuses the hand-over: the person would be
// handed a fresh conversation in place of theirs.
Task<std::expected<Gathered, Answer>> gather_from_machine(std::shared_ptr<VqState> vq, const Session& session,
                                                          bool include_git) {
  Gathered out;
  if (session.claude_session_id) {
    MachineAnswer a = co_await call_machine_api(vq, session.machine_id, "GET",
                                                host_session_path(*session.claude_session_id, "/jsonl"), std::nullopt);
    const Json& reply = answer_json(a);
    const bool none = a.status == 404 && json_member_or_null(reply, "error") == "not_found";
    // Another device that gives no answer (not on the relay yet, say) does
    // not stop the hand-over, which goes without the transcript; this
    // computer's own transcript that does not come whole, or a machine that
    // answers that it cannot read it, refuses it.
    const bool away = !a.answered && !machine_is_this_computer(*vq, session.machine_id);
    if (a.status == 200 && json_member_or_null(reply, "jsonl").is_string()) {
      out.jsonl = json_field_to_text(reply, "jsonl");
      out.kept = json_member_or_null(reply, "kept");
    } else if (!none && !away)
      co_return std::unexpected(json_error_message_answer(
          500, "read_failed",
          fmt::format("The session's conversation could not be read, so it was not handed over: {}",
                      transcript_failure(a))));
  }
  const std::string folder = percent_encode_uri_component(session.folder);
  if (include_git) {
    MachineAnswer a = co_await call_machine_api(vq, session.machine_id, "GET", "/api/git/package?cwd=" + folder,
                                                std::nullopt);
    const Json& reply = answer_json(a);
    if (a.status == 200 && reply.is_object()) {
      const Json& untracked = json_member_or_null(reply, "untracked");
      out.git = Json{{"patch", json_field_to_text(reply, "patch")},
                     {"untracked", untracked.is_null() ? Json::array() : untracked}};
      out.branch = json_member_or_null(reply, "branch");
    }
  } else {
    MachineAnswer a = co_await call_machine_api(vq, session.machine_id, "GET", "/api/git?cwd=" + folder, std::nullopt);
    const Json& reply = answer_json(a);
    if (reply.is_object()) out.branch = json_member_or_null(reply, "branch");
  }
  co_return out;
}

struct Sealed {
  Json offer;
  std::string id;
};

// The sender's note, with what the package leaves out of the session's
// entries said after it.
std::string package_note(std::string note, std::size_t left_out) {
  if (left_out == 0) return note;
  if (!note.empty()) note += "\n\n";
  if (left_out == 1) return note + "One stored entry of this session could not be read and is left out of this hand-over.";
  return note + std::to_string(left_out) +
         " stored entries of this session could not be read and are left out of this hand-over.";
}

// The package's text: its members, then its entries as the store holds
// their texts (as a screen's history carries them, never read again).
std::string package_text(const Json& package, const std::vector<std::string>& entries) {
  std::string text = dump_compact(package);
  text.pop_back();  // its closing brace
  if (text.size() > 1) text += ',';
  text += R"("entries":)";
  append_entry_texts_array(text, entries);
  text += '}';
  return text;
}

std::expected<Sealed, Answer> seal_offer(const HandoverDeps& deps, const std::string& text,
                                         const std::vector<Json>& devices, const std::string& to,
                                         const std::string& team, const Json& body) {
  Sealed out;
  out.id = uuid_v4();
  const rk::SecretBytes content_key(make_random_bytes(32));
  const std::vector<std::uint8_t> label = handover_label(out.id);
  auto encrypted = rk::seal_with_key(content_key.view(), as_bytes(text), label);
  if (!encrypted) return std::unexpected(answer_bad_request(encrypted.error()));
  Json keys = Json::array();
  for (const Json& d : devices) {
    auto pub = rk::decode_base64url(text_member_of(d, "pk"));
    if (!pub) return std::unexpected(answer_bad_request("A device of theirs has a bad key."));
    auto env = rk::seal_to_device_key(deps.device->key, *pub, content_key.view(), label);
    // A key that decodes but is no point of the curve is as bad.
    if (!env && env.error() == "bad public key")
      return std::unexpected(answer_bad_request("A device of theirs has a bad key."));
    if (!env) return std::unexpected(answer_bad_request(env.error()));
    keys.push_back(Json{{"device", text_member_of(d, "id")}, {"env", *env}});
  }
  Json offer = Json::object();
  offer["id"] = out.id;
  offer["to"] = to;
  offer["team"] = team;
  offer["keys"] = std::move(keys);
  offer["fromPk"] = deps.device->pub;
  offer["package"] = rk::encode_base64url(as_bytes(*encrypted));
  const Json& ttl = json_member_or_null(body, "ttlMs");
  if (ttl.is_number()) offer["ttlMs"] = ttl;
  out.offer = std::move(offer);
  return out;
}

Answer relay_refusal(const TeamCallAnswer& answer) {
  const Json& error = json_member_or_null(answer.body, "error");
  const Json& message = json_member_or_null(answer.body, "message");
  const std::string code = error.is_null() ? std::string("relay") : json_value_text(error);
  std::string text;
  if (!message.is_null()) text = json_value_text(message);
  else if (!error.is_null()) text = json_value_text(error);
  else text = "The relay answered " + std::to_string(answer.status);
  return json_error_message_answer(static_cast<std::uint16_t>(answer.status), code, text);
}

}  // namespace

// The blobs that fit in what is left of the budget, smaller later ones too.
Json package_attachments(SessionStore& store, const std::string& session_id, std::int64_t budget) {
  Json out = Json::array();
  for (const SessionBlob& listed : list_session_blobs(store, session_id)) {
    const std::int64_t cost = static_cast<std::int64_t>(utf16_length(listed.name)) + 4 * ((listed.size + 2) / 3) + 200;
    if (budget < cost) continue;
    auto blob = find_blob_by_sha_prefix(store, session_id, listed.sha);
    if (!blob) continue;
    Json one = Json::object();
    one["sha"] = listed.sha;
    one["name"] = listed.name;
    one["type"] = listed.type;
    one["size"] = listed.size;
    one["at"] = listed.at;
    one["data"] = base64_encode(blob->data);
    out.push_back(std::move(one));
    budget -= cost;
  }
  return out;
}

std::string json_value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : dump_compact(value); }

Task<Answer> send_handover(HostHandover& h, std::shared_ptr<VqState> vq, std::string session_id, Json request_body,
                           TreeBudget::Lease body_room) {
  const Json body = send_request_fields(request_body);
  let_tree_go(request_body, body_room);
  auto found = co_await read_session_on_pool(vq, session_id);
  if (!found) co_return json_error_answer(404, "not_found");
  const Session session = std::move(*found);
  const std::string team = text_member_of(body, "team");
  const std::string to = text_member_of(body, "to");
  if (session.space && team != session.space->id) {
    const std::string& name = session.space->name;
    co_return json_error_message_answer(
        409, "other_team",
        fmt::format("This session is in {}: it can only be handed over to someone in {}.", name, name));
  }
  if (team.empty()) co_return json_error_message_answer(400, "no_team", "Choose the team of the person to hand it to.");
  auto members = co_await list_team_members(*h.deps().share, team);
  if (!members) co_return answer_team_service_failure(members.error());
  const Json* member = nullptr;
  for (const Json& m : *members) {
    if (text_member_of(m, "user") == to) {
      member = &m;
      break;
    }
  }
  if (!member) {
    // The list leaves the person out: their own other computers list the
    // session already, so there is nothing to hand over; without one, the
    // way to have it on another computer is to pair that one.
    auto me = co_await signed_in_user_id(*h.deps().share);
    if (me && *me == to) {
      auto look = [&vq] { return has_other_computer(*vq); };
      const bool others = co_await run_blocking(look);
      co_return json_error_message_answer(400, "to_self", std::string(others ? kToSelf : kToSelfAlone));
    }
    co_return json_error_message_answer(400, "not_member",
                                        "That person is not in the team (or has not opened Pelorcast yet).");
  }
  const std::vector<Json> devices = receiving_devices(*member, body, to);
  if (auto changed = changed_code(devices, body)) co_return std::move(*changed);
  const std::string display = member_display(*member);
  if (devices.empty())
    co_return json_error_message_answer(
        400, "no_devices", (display.empty() ? std::string("They") : display) + " has no device with Pelorcast yet.");

  auto got = co_await gather_from_machine(vq, session, json_member_or_null(body, "includeGit") == true);
  if (!got) co_return std::move(got.error());
  Gathered gathered = std::move(*got);
  auto build = [&]() -> std::expected<Sealed, Answer> {
    Json sender = h.deps().sender ? h.deps().sender() : Json();
    if (!sender.is_object()) sender = Json{{"name", nullptr}, {"email", nullptr}};
    Json package = Json::object();
    package["v"] = 1;
    package["title"] = session.title;
    package["summary"] = std::string(cut_utf16(text_member_of(body, "summary"), kSummaryUnits));
    // The entries the receiver could not read inside the package are left
    // out and counted.
    EntryTexts stored = load_last_session_entry_texts(vq->store(), session.id, kNewestEntries);
    const std::vector<std::string>& entries = stored.texts;
    package["note"] = package_note(std::string(cut_utf16(text_member_of(body, "note"), kNoteUnits)), stored.left_out);
    package["sender"] = std::move(sender);
    package["at"] = vq->now_ms();
    package["folderName"] = folder_name_of(session.folder);
    package["branch"] = gathered.branch;
    package["jsonl"] = gathered.jsonl;
    // The messages kept for its next turn are handed on with its next turn there.
    if (gathered.kept.is_array() && !gathered.kept.empty()) package["kept"] = gathered.kept;
    package["git"] = gathered.git;
    std::int64_t so_far = static_cast<std::int64_t>(dump_compact(package).size()) + 13;  // ,"entries":[]
    for (const std::string& e : entries) so_far += static_cast<std::int64_t>(e.size()) + 1;
    Json attachments = package_attachments(vq->store(), session.id, kAttachmentBudget - so_far);
    if (!attachments.empty()) package["attachments"] = std::move(attachments);
    if (auto refused = guard_handover_package(package)) return std::unexpected(std::move(*refused));
    return seal_offer(h.deps(), package_text(package, entries), devices, to, team, body);
  };
  auto sealed = co_await run_blocking(build);
  if (!sealed) co_return std::move(sealed.error());

  auto posted = co_await post_team_service_json(h.deps(), "POST", "/v1/handovers", sealed->offer);
  if (!posted) co_return answer_bad_request(posted.error().message);
  if (posted->status != 201) co_return relay_refusal(*posted);

  Json record = Json::object();
  record["to"] = to;
  record["toName"] = display.empty() ? Json(nullptr) : Json(display);
  record["at"] = vq->now_ms();
  record["state"] = "sent";
  record["offerId"] = sealed->id;
  auto keep = [&]() -> Status {
    auto now = get_session(vq->store(), session.id);
    Json list = Json::array();
    if (now && now->handovers)
      for (const Json& r : *now->handovers) list.push_back(r);
    list.push_back(record);
    auto patched = patch_session_record_checked(vq->store(), session.id, Json{{"handovers", std::move(list)}});
    if (!patched && is_write_failure(patched.error())) return std::unexpected(patched.error());
    return {};
  };
  if (auto kept = co_await run_blocking(keep); !kept)
    co_return not_saved_answer("The hand-over was sent, but its record in this session", kept.error());
  h.follow_offer(sealed->id);
  co_return json_answer(201, Json{{"offer", {{"id", sealed->id}, {"state", "pending"}}}});
}

}  // namespace ax
