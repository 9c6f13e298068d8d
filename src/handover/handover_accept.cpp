// The receiving side: opening offers sealed to this device, the inbox with
// its suggested folders and the sender's records, and accepting an offer
// into a folder of a machine.
#include <fmt/format.h>

#include <map>
#include <set>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/not_saved.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/write_behind.hpp"
#include "handover/handover.hpp"
#include "machines/machine_records.hpp"
#include "models/run_profile.hpp"
#include "remote_kit/seal.hpp"
#include "server/shared_state.hpp"
#include "store/checked_writes.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_asks.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace rk = remote_kit;

namespace {

// Counted in UTF-16 units, as cut_utf16 does when the new session's preview is cut from the
// summary.
constexpr std::size_t kPreviewUnits = 200;
constexpr std::size_t kSeedTurns = 8000;
// What a choice that could not be made from models.json refuses.
constexpr std::string_view kNotAccepted = "The hand-over could not be accepted";

std::string inbox_path(const HandoverDeps& deps) {
  return "/v1/handovers?device=" + percent_encode_uri_component(deps.device->id);
}

// `what` becomes the last part of the path: "package" to fetch, "accept" to tell the relay. The id
// is encoded so that it stays one path segment.
std::string offer_path(const std::string& id, std::string_view what) {
  return "/v1/handovers/" + percent_encode_uri_component(id) + "/" + std::string(what);
}

// Gives a copy, where json_member_or_null gives a reference into the object, so the result can be
// stored in an answer that outlives it.
Json or_null(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

// The accepted offers {id: "sent"|"unsent"} as stored; blocks.
Json read_stored_accepted(SessionStore& store) {
  // A missing key, text that does not parse and a value that is not an object all read as an empty
  // list, so callers can look up ids without checking first.
  auto text = get_store_kv(store, kAcceptedHandoversKey);
  auto parsed = text ? parse_lenient(*text) : std::nullopt;
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// The stored ones with those whose write did not take yet; blocks.
Json read_accepted(HostHandover& h, SessionStore& store) {
  // Held over both the store's read and the merge. Without it a save in between could move a mark
  // from memory to the store after the store was read, and the mark would show in neither. A mark
  // in memory wins: stored "unsent" with "sent" in memory reads as "sent".
  std::lock_guard lock(h.accepted_lock());
  Json accepted = read_stored_accepted(store);
  for (const auto& [id, how] : h.unsaved_accepted().items()) accepted[id] = how;
  return accepted;
}

// Declared ahead because it and save_accepted refer to each other.
Task<Status> save_accepted_again(std::weak_ptr<HostHandover> weak, std::weak_ptr<SessionStore> store);

// Writes the list with the marks not saved yet and, when `id` is given,
// it as `how`. A write that does not take is logged and its marks stay in
// memory, a save owed: the next write (a mark, an inbox listing, the
// host's stop) stores them. Blocks.
Status save_accepted(HostHandover& h, const std::shared_ptr<SessionStore>& store, const std::string& id = {},
                     std::string_view how = {}) {
  // The list is read, merged and written back under one lock, so two accepts that finish together
  // cannot overwrite each other's mark.
  std::lock_guard lock(h.accepted_lock());
  Json& unsaved = h.unsaved_accepted();
  // The mark enters memory before the write is tried; if the write fails, it is already where the
  // next save looks for it.
  if (!id.empty()) unsaved[id] = std::string(how);
  // Without an id and with nothing owed there is no write, so an inbox listing can call this each
  // time.
  if (unsaved.empty()) return {};
  Json accepted = read_stored_accepted(*store);
  for (const auto& [key, value] : unsaved.items()) accepted[key] = value;
  auto written = put_store_kv_checked(*store, kAcceptedHandoversKey, dump_compact(accepted));
  if (written) {
    // Cleared only once the store has taken the list; the owed save is then settled too.
    unsaved = Json::object();
    note_save_settled(&h);
    return {};
  }
  log_line("handover: the accepted hand-overs could not be saved (" + written.error().message +
           "); they are kept and saved with the next change");
  // The owed save holds weak pointers, so it keeps neither the hand-over service nor the store
  // alive. weak_from_this needs `h` to be owned by a shared_ptr, or the save would find nothing to
  // lock.
  note_owed_save(&h, "the accepted hand-overs",
                 [weak = h.weak_from_this(), held = std::weak_ptr<SessionStore>(store)] {
                   return save_accepted_again(weak, held);
                 });
  return std::unexpected(written.error());
}

Task<Status> save_accepted_again(std::weak_ptr<HostHandover> weak, std::weak_ptr<SessionStore> store) {
  auto h = weak.lock();
  auto held = store.lock();
  // With either one gone there is nothing left to save from or to, which counts as done rather
  // than as a failure.
  if (!h || !held) co_return Status{};
  auto save = [&h, &held] { return save_accepted(*h, held); };
  co_return co_await run_blocking(save);
}

// Accept notices the relay never took, sent again.
Task<void> resend_accept_notices(HostHandover& h, std::shared_ptr<VqState> vq) {
  // Marks still in memory are stored first. The result can be dropped because read_accepted merges
  // the ones that did not take.
  auto read = [&h, &vq] {
    (void)save_accepted(h, vq->store_handle());
    return read_accepted(h, vq->store());
  };
  const Json accepted = co_await run_blocking(read);
  for (const auto& [id, how] : accepted.items()) {
    if (how != "unsent") continue;
    auto told = co_await post_team_service_json(h.deps(), "POST", offer_path(id, "accept"));
    // No answer, a 5xx or a 401 leaves the offer "unsent" for the next listing. Other answers
    // settle it, a refusal such as 410 too, since asking again would bring nothing new.
    if (!told || told->status >= 500 || told->status == 401) continue;
    auto mark = [&h, &vq, id] { (void)save_accepted(h, vq->store_handle(), id, "sent"); };
    co_await run_blocking(mark);
  }
}

// The code is worked out from the sealing key, not from the name beside it, so it changes when the
// key does. A key that does not decode to exactly kPublicKeySize bytes gives none, and the item
// then shows null.
std::optional<std::string> sender_code(const Json& offer) {
  const Json& pk = json_member_or_null(json_member_or_null(offer, "from"), "pk");
  if (!pk.is_string()) return std::nullopt;
  auto bytes = rk::decode_base64url(pk.get<std::string>());
  if (!bytes || bytes->size() != rk::kPublicKeySize) return std::nullopt;
  return rk::fingerprint_groups(*bytes);
}

// The path of an entry named `name` in the listing of `path` on this
// computer, or none.
Task<std::optional<Json>> list_here(std::shared_ptr<VqState> vq, std::string path) {
  MachineAnswer a = co_await call_machine_api(vq, vq->this_machine_id(), "GET",
                                              "/api/fs?path=" + percent_encode_uri_component(path), std::nullopt);
  const Json entries = json_member_or_null(answer_json(a), "entries");
  // None means the listing failed; an empty folder gives an empty array instead.
  if (a.status != 200 || !entries.is_array()) co_return std::nullopt;
  co_return entries;
}

std::optional<std::string> entry_named(const Json& entries, const std::string& name) {
  // The name must match exactly, letter case included, and the first match wins.
  for (const Json& e : entries)
    if (text_member_of(e, "name") == name) return text_member_of(e, "path");
  return std::nullopt;
}

// Looks in the home folder first, then one level down in those of its folders whose names pass
// is_code_folder_name. For "shop", an entry "shop" directly in home wins over one inside a code
// folder, and among code folders the listing's order decides. An inner folder that cannot be
// listed is passed over; null means no suggestion.
Task<Json> suggest_folder(std::shared_ptr<VqState> vq, std::string folder_name) {
  auto home = co_await list_here(vq, "~");
  if (!home) co_return Json();
  if (auto hit = entry_named(*home, folder_name)) co_return Json(*hit);
  for (const Json& e : *home) {
    if (!is_code_folder_name(text_member_of(e, "name"))) continue;
    auto inside = co_await list_here(vq, text_member_of(e, "path"));
    if (!inside) continue;
    if (auto hit = entry_named(*inside, folder_name)) co_return Json(*hit);
  }
  co_return Json();
}

Json offer_item(const Json& offer, const std::optional<Json>& package, Json suggested) {
  const Json& from = json_member_or_null(offer, "from");
  // An offer that did not open is described from an empty object: its counts come out as 0, its
  // texts as null and its flags as false, so the item has the same shape either way and `readable`
  // tells them apart.
  const Json pkg = package ? *package : Json::object();
  auto count = [&pkg](std::string_view key) {
    const Json& v = json_member_or_null(pkg, key);
    return v.is_array() ? v.size() : std::size_t{0};
  };
  auto nonempty_text = [&pkg](std::string_view key) {
    const Json& v = json_member_or_null(pkg, key);
    return v.is_string() && !v.get_ref<const std::string&>().empty();
  };
  Json item = Json::object();
  item["id"] = or_null(offer, "id");
  auto code = sender_code(offer);
  item["from"] = Json{{"name", or_null(from, "name")}, {"email", or_null(from, "email")},
                      {"code", code ? Json(*code) : Json(nullptr)}};
  for (const char* key : {"team", "at", "expiresAt", "state"}) item[key] = or_null(offer, key);
  for (const char* key : {"title", "summary", "note"}) item[key] = or_null(pkg, key);
  Json includes = Json::object();
  includes["transcript"] = count("entries");
  includes["jsonl"] = nonempty_text("jsonl");
  // "git" says whether the package names a branch and "patch" whether it carries a git member, so
  // one can be true without the other.
  includes["git"] = nonempty_text("branch");
  includes["branch"] = or_null(pkg, "branch");
  includes["patch"] = !or_null(pkg, "git").is_null();
  includes["attachments"] = count("attachments");
  item["includes"] = std::move(includes);
  item["folderName"] = or_null(pkg, "folderName");
  item["readable"] = package.has_value();
  item["suggestedFolder"] = std::move(suggested);
  return item;
}

// The sender's records follow the service's state of their offers.
void follow_sent_states(SessionStore& store, const Json& outbox) {
  // Offer id to new state, with pending ones left out because they change nothing. When none is
  // left, the sessions are not read at all.
  std::map<std::string, std::string> states;
  for (const Json& o : outbox) {
    const Json& state = json_member_or_null(o, "state");
    if (state.is_string() && state != "pending") states[text_member_of(o, "id")] = state.get<std::string>();
  }
  if (states.empty()) return;
  for (const Session& s : list_session_records(store)) {
    if (!s.handovers) continue;
    Json list = Json::array();
    bool changed = false;
    // Each record is copied and the list rebuilt whole, because the patch below sets the entire
    // `handovers` member. Records that do not match go into the new list as they were.
    for (Json r : *s.handovers) {
      auto it = states.find(text_member_of(r, "offerId"));
      // A record already in that state is not touched. One at "sent" whose offer is "accepted" is
      // written once; the next pass finds them equal and writes nothing.
      if (it != states.end() && r.is_object() && json_member_or_null(r, "state") != it->second) {
        r["state"] = it->second;
        changed = true;
      }
      list.push_back(std::move(r));
    }
    if (changed) patch_session_record(store, s.id, Json{{"handovers", std::move(list)}});
  }
}

// Builds the first prompt of a session that cannot continue the transcript. The empty strings
// become blank lines between the parts, and the note's part is left out when there is no note.
std::string seed_prompt(const std::string& sender, const Json& package) {
  std::vector<std::string> lines;
  lines.push_back("This session was handed over to me by " + sender + ". Their summary:");
  lines.push_back(text_member_of(package, "summary"));
  lines.emplace_back();
  const std::string note = text_member_of(package, "note");
  if (!note.empty()) {
    lines.push_back("Their note: " + note);
    lines.emplace_back();
  }
  lines.push_back("The recent turns:");
  std::vector<Json> entries;
  const Json& listed = json_member_or_null(package, "entries");
  if (listed.is_array())
    for (const Json& e : listed) entries.push_back(e);
  lines.push_back(render_entries_as_transcript(entries, kSeedTurns));
  lines.emplace_back();
  lines.push_back("Continue from here.");
  std::string out;
  // The line break goes before each line but the first, so the text does not end in one: "a", ""
  // and "b" give "a", a blank line and "b".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Where the sender's folders go on the target: the working folders to the
// chosen one, the attachment folders to where the target saved them (kept
// as they are when it said nothing).
std::vector<PathMove> sender_path_moves(const SenderPaths& paths, std::string_view folder,
                                        const std::optional<std::string>& attachment_dir) {
  std::vector<PathMove> moves;
  if (attachment_dir) add_folder_moves(moves, paths.attachment_folders, *attachment_dir);
  add_folder_moves(moves, paths.folders, folder);
  return moves;
}

// The package's entries with the sender's folders moved, in order.
std::vector<Json> moved_entries(const Json& entries, const std::vector<PathMove>& moves) {
  std::vector<Json> out;
  if (!entries.is_array()) return out;
  out.reserve(entries.size());
  for (const Json& e : entries) {
    // With nothing to move, the entries are copied without the cost of writing and parsing each
    // one.
    if (moves.empty()) {
      out.push_back(e);
      continue;
    }
    // The paths are replaced in the entry's JSON text, which reaches them at whatever depth they
    // stand. If the result no longer parses, the entry is kept unmoved, so the number and order of
    // entries stay the same.
    auto moved = parse_lenient(move_paths(dump_compact(e), moves));
    out.push_back(moved ? std::move(*moved) : e);
  }
  return out;
}

// The member of the team whose device key sealed the offer.
std::optional<Json> sending_member(const Json& members, const std::string& pk) {
  // Without this, an offer that has no key would match a device that has none, since a missing
  // text member reads as empty.
  if (pk.empty()) return std::nullopt;
  for (const Json& m : members) {
    const Json& devices = json_member_or_null(m, "devices");
    if (!devices.is_array()) continue;
    // The whole member is returned, so the name and email used later come from the team's list and
    // not from the offer.
    for (const Json& d : devices)
      if (text_member_of(d, "pk") == pk) return m;
  }
  return std::nullopt;
}

}  // namespace

// Goes from the cache to the sealed key, then to the relay for the package. The key is opened
// before the fetch, so an offer that is not for this device costs no download.
Task<std::expected<Json, std::string>> open_handover_offer(HostHandover& h, const Json& offer) {
  const std::string id = text_member_of(offer, "id");
  if (auto cached = h.offers().get(id)) co_return std::move(*cached);
  const Json& key = json_member_or_null(offer, "key");
  if (!offer.is_object() || !key.is_string()) co_return std::unexpected(std::string("This offer was not sealed to this device."));
  auto pk = rk::decode_base64url(text_member_of(json_member_or_null(offer, "from"), "pk"));
  if (!pk) co_return std::unexpected(pk.error());
  // The label is made from the offer's id and has to be the same here and for the package below,
  // so both openings are bound to this one offer.
  const std::vector<std::uint8_t> label = handover_label(id);
  auto content_key = rk::open_sealed_message(h.deps().device->key, *pk, key.get<std::string>(), label);
  if (!content_key) co_return std::unexpected(content_key.error());
  const rk::SecretBytes kept(*content_key);
  // The key now lives in `kept`; the plain copy is wiped before the fetch is awaited, so it does
  // not lie in memory while the relay answers.
  rk::wipe_value(*content_key);
  auto fetched = co_await post_team_service_json(h.deps(), "GET", offer_path(id, "package"));
  if (!fetched) co_return std::unexpected(fetched.error().message);
  if (fetched->status != 200) co_return std::unexpected("package: " + std::to_string(fetched->status));
  // Decoding, decrypting and parsing may cover many megabytes, so they run as one job on the
  // blocking pool. The captured locals stay in this coroutine's frame until the job is done.
  auto open = [&]() -> std::expected<Json, std::string> {
    auto sealed = rk::decode_base64url(text_member_of(fetched->body, "package"));
    if (!sealed) return std::unexpected(sealed.error());
    auto plain = rk::open_with_key(kept.view(), *sealed, label);
    if (!plain) return std::unexpected(plain.error());
    auto package = parse_lenient(*plain);
    if (!package || !package->is_object()) return std::unexpected(std::string("The package is not readable."));
    // The cache gets its copy before the package is moved out on the next line. Its cost is given
    // as the size of the decrypted text.
    h.offers().put(id, *package, plain->size());
    return std::move(*package);
  };
  co_return co_await run_blocking(open);
}

Task<Answer> list_handover_inbox(HostHandover& h, std::shared_ptr<VqState> vq) {
  co_await resend_accept_notices(h, vq);
  auto listed = co_await post_team_service_json(h.deps(), "GET", inbox_path(h.deps()));
  // A failed listing still answers 200 with empty lists, plus either signedIn false or an error
  // text, so a screen can draw the inbox in each case.
  if (!listed || listed->status != 200) {
    // The sender look-up may block, so it goes to the pool, and only once the listing has failed.
    auto signed_in = [&h] { return h.deps().sender && !h.deps().sender().is_null(); };
    Json out{{"offers", Json::array()}, {"sent", Json::array()}, {"pending", 0}};
    if (!co_await run_blocking(signed_in)) out["signedIn"] = false;
    else out["error"] = "The relay did not answer.";
    co_return json_answer(200, std::move(out));
  }
  const Json& inbox_value = json_member_or_null(listed->body, "inbox");
  const Json& outbox_value = json_member_or_null(listed->body, "outbox");
  const Json inbox = inbox_value.is_array() ? inbox_value : Json::array();
  const Json outbox = outbox_value.is_array() ? outbox_value : Json::array();

  std::vector<std::string> kept;
  Json offers = Json::array();
  int pending = 0;
  for (const Json& offer : inbox) {
    const std::string id = text_member_of(offer, "id");
    const Json& state = json_member_or_null(offer, "state");
    // The ids in `kept` are the ones whose packages may stay cached after this listing. A declined
    // offer is not among them.
    if (state == "declined") h.offers().remove(id);
    else kept.push_back(id);
    // An offer that does not open is still listed, with `readable` false, so one bad package does
    // not hide the rest.
    auto opened = co_await open_handover_offer(h, offer);
    std::optional<Json> package;
    if (opened) package = std::move(*opened);
    Json suggested;
    const Json folder_name = package ? json_member_or_null(*package, "folderName") : Json();
    if (folder_name.is_string() && !folder_name.get_ref<const std::string&>().empty())
      suggested = co_await suggest_folder(vq, folder_name.get<std::string>());
    if (state == "pending") ++pending;
    offers.push_back(offer_item(offer, package, std::move(suggested)));
  }
  // Has to follow the loop, because opening the offers puts packages into the cache.
  h.offers().keep_only(kept);
  // The outbox just fetched also brings the sender's own session records up to date, with no
  // further request.
  auto follow = [&vq, &outbox] { follow_sent_states(vq->store(), outbox); };
  co_await run_blocking(follow);
  Json sent = Json::array();
  for (const Json& o : outbox) {
    Json item = Json::object();
    for (const char* key : {"id", "to", "at", "expiresAt", "state"}) item[key] = or_null(o, key);
    sent.push_back(std::move(item));
  }
  co_return json_answer(200, Json{{"offers", std::move(offers)}, {"sent", std::move(sent)}, {"pending", pending}});
}

namespace {

// The offers of the records the store holds as "sent". Blocks.
std::set<std::string> sent_offer_ids(SessionStore& store) {
  // A set, because two records may name the same offer. Records in another state have their
  // outcome already and need no following.
  std::set<std::string> out;
  for (const Session& s : list_session_records(store)) {
    if (!s.handovers) continue;
    for (const Json& r : *s.handovers)
      if (json_member_or_null(r, "state") == "sent" && !text_member_of(r, "offerId").empty())
        out.insert(text_member_of(r, "offerId"));
  }
  return out;
}

bool stopping(const VqState& vq) {
  auto shared = vq.shared();
  // No shared state counts as stopping too, so the loop ends instead of working on a host that is
  // gone.
  return !shared || shared->stop.stop_requested();
}

}  // namespace

// The loop owns the hand-over service but holds the state only weakly: `vq` is locked anew in each
// round and let go at its end, so the waits between rounds do not keep the state alive.
Task<void> follow_sent_handovers(std::shared_ptr<HostHandover> h, std::weak_ptr<VqState> weak) {
  if (auto vq = weak.lock()) {
    auto scan = [vq] { return sent_offer_ids(vq->store()); };
    const std::set<std::string> sent = co_await run_blocking(std::move(scan));
    // Added to the set rather than assigned, since an offer sent while the store was being read
    // may be in it already.
    h->followed().update([&](std::set<std::string>& ids) { ids.insert(sent.begin(), sent.end()); });
  }
  for (;;) {
    // Waits without polling while no offer is followed.
    co_await h->followed().wait_until([](const std::set<std::string>& ids) { return !ids.empty(); });
    // Stands before the request, so a failed listing, which goes back to the top of the loop, also
    // waits its turn before the next try.
    co_await sleep_for(kFollowSentEvery);
    auto vq = weak.lock();
    if (!vq || stopping(*vq)) co_return;
    auto listed = co_await post_team_service_json(h->deps(), "GET", inbox_path(h->deps()));
    if (!listed || listed->status != 200) continue;
    const Json& outbox = json_member_or_null(listed->body, "outbox");
    const std::int64_t now = vq->now_ms();
    Json answered = Json::array();
    std::set<std::string> done;
    for (const std::string& id : h->followed().get()) {
      const Json* offer = outbox.is_array() ? find_json_by_id(outbox, id) : nullptr;
      if (!offer) {
        done.insert(id);
        continue;
      }
      const Json& state = json_member_or_null(*offer, "state");
      const Json& expires = json_member_or_null(*offer, "expiresAt");
      if (state.is_string() && state != "pending") answered.push_back(*offer);
      else if (!expires.is_number() || expires.get<double>() > static_cast<double>(now)) continue;
      done.insert(id);
    }
    if (!answered.empty()) {
      auto follow = [&vq, &answered] { follow_sent_states(vq->store(), answered); };
      co_await run_blocking(follow);
    }
    // Only the finished ids are taken out of the live set. Replacing it with a list from before
    // the waits would lose offers added in the meantime.
    h->followed().update([&](std::set<std::string>& ids) {
      for (const std::string& id : done) ids.erase(id);
    });
  }
}

// Refusals come first, before anything changes on the target. Then the attachments are uploaded,
// the transcript is imported and the session is stored, each step using what the one before gave
// back. The relay is told last, when the session exists.
Task<Answer> accept_handover(HostHandover& h, std::shared_ptr<VqState> vq, std::string offer_id, Json request_body,
                             TreeBudget::Lease body_room) {
  // What it reads of the body: the machine, the folder, the space's id and
  // the agent choice.
  Json body = Json::object();
  // Only strings are taken over; a member of another type is left out and then reads as not given.
  for (const char* key : {"machineId", "folder"})
    if (const Json& v = json_member_or_null(request_body, key); v.is_string()) body[key] = v;
  if (const Json& id = json_member_or_null(json_member_or_null(request_body, "space"), "id"); id.is_string())
    body["space"] = Json{{"id", id}};
  if (const Json* agent = json_member(request_body, "agent")) body["agent"] = *agent;
  let_tree_go(request_body, body_room);
  // Uses the merged list, so an accept whose mark is still only in memory also counts.
  auto was_accepted = [&h, &vq, &offer_id] { return read_accepted(h, vq->store()).contains(offer_id); };
  if (co_await run_blocking(was_accepted))
    co_return json_error_message_answer(410, "accepted", "This hand-over was accepted.");
  auto listed = co_await post_team_service_json(h.deps(), "GET", inbox_path(h.deps()));
  if (!listed) co_return answer_bad_request(listed.error().message);
  const Json* offer = find_json_by_id(json_member_or_null(listed->body, "inbox"), offer_id);
  if (!offer) co_return json_error_answer(404, "not_found");
  const std::string state = text_member_of(*offer, "state");
  // The state serves as the error code and as a word of the sentence: "declined" gives "This
  // hand-over was declined."
  if (state != "pending") co_return json_error_message_answer(410, state, "This hand-over was " + state + ".");
  auto opened = co_await open_handover_offer(h, *offer);
  if (!opened) co_return json_error_message_answer(409, "unreadable", opened.error());
  const Json package = std::move(*opened);

  std::string machine_id = text_member_of(body, "machineId");
  // No machine named means this computer.
  if (machine_id.empty()) machine_id = vq->this_machine_id();
  // Trimmed first, so a folder of nothing but spaces counts as none chosen.
  const std::string folder(trim_unicode(text_member_of(body, "folder")));
  if (folder.empty()) co_return json_error_message_answer(400, "bad_cwd", "Choose a folder on that machine.");

  const Json& team_value = json_member_or_null(*offer, "team");
  const std::string team_id = text_member_of(team_value, "id");
  std::string team_name = text_member_of(team_value, "name");
  if (team_name.empty()) team_name = "the team";
  // The space the body names (only the offer's team may be named), else
  // Personal.
  std::optional<SpaceRef> space;
  const Json& asked_space = json_member_or_null(json_member_or_null(body, "space"), "id");
  // Set only when the body names the offer's own team. For an offer of "t1", naming "t1" gives the
  // team's space, naming nothing gives Personal, and "t2" leaves this empty and is refused as
  // other_team in the check below.
  if (!team_id.empty() && asked_space.is_string() && asked_space == team_id)
    space = SpaceRef{team_id, team_name, team_id};
  // The account snapshot is handed on with the verdict because the stored session later takes its
  // owner from it.
  struct Checked {
    std::optional<Answer> refusal;
    AccountSnapshot account;
  };
  // The store and account reads are done in one blocking job. Membership is checked before the
  // space, so a person outside the team hears that first.
  auto check = [&]() -> Checked {
    Checked out;
    out.account = vq->read_account_snapshot();
    if (!team_id.empty()) {
      if (!out.account.in_team(team_id)) {
        out.refusal = json_error_message_answer(
            409, "not_in_team",
            fmt::format("This hand-over is for {0}, and you're not in {0}: ask the sender to hand it to someone there, "
                        "or ask {0}'s admins to add you.",
                        team_name));
        return out;
      }
      const Json& asked = json_member_or_null(json_member_or_null(body, "space"), "id");
      if (asked.is_string() && asked.get<std::string>() != team_id) {
        out.refusal = json_error_message_answer(
            409, "other_team",
            fmt::format("This hand-over is for {0}: it can only be accepted into {0}.", team_name));
        return out;
      }
    }
    std::optional<Machine> row = get_machine(vq->store(), machine_id);
    // Without a chosen space the machine is judged by whether it is used in Personal, since that
    // is where the session will go.
    if (row && !machine_in_space(*row, space ? team_id : std::string(kPersonalSpace))) {
      const std::string place = space ? team_name : std::string("Personal");
      const std::string name = row->name.empty() ? std::string("A machine") : row->name;
      out.refusal = json_error_message_answer(
          409, "not_in_space",
          fmt::format("{0} isn't used in {1}: add {1} to it in Settings → Machines (Used in), or choose another machine.",
                      name, place));
    }
    return out;
  };
  Checked checked = co_await run_blocking(check);
  if (checked.refusal) co_return std::move(*checked.refusal);

  // The sender is who the team says holds the sealing key.
  const std::string from_pk = text_member_of(json_member_or_null(*offer, "from"), "pk");
  // Stays empty for an offer without a team, which the test below then refuses in the same way as
  // an unknown key.
  std::optional<Json> sender;
  if (!team_id.empty()) {
    auto members = co_await list_team_members(*h.deps().share, team_id);
    if (!members) co_return answer_team_service_failure(members.error());
    sender = sending_member(*members, from_pk);
  }
  if (!sender)
    co_return json_error_message_answer(409, "unreadable", "The sender of this hand-over is not in its team.");

  // Made this early because the upload path needs it; the attachments, the record and the patch's
  // key all have to carry the same id.
  const std::string session_id = uuid_v4();
  // The choice, and the identity the record keeps of it.
  auto choose = [&]() -> Result<std::pair<AgentChoice, std::string>> {
    AgentChoice base;
    if (vq->models()) {
      // The stored default of the session's space is the base, and what the body's agent names is
      // laid over it. A default that cannot be read ends the accept here, before anything is sent
      // to the machine.
      auto stored = default_choice(*vq->models(), space_team_of(space));
      if (!stored) return std::unexpected(stored.error());
      base = *stored;
    }
    AgentChoice choice = agent_choice_over(json_member_or_null(body, "agent"), base);
    // Follows the merge because it depends on the profile that was finally chosen.
    auto identity = session_identity_label(*vq, choice.profile, space);
    if (!identity) return std::unexpected(identity.error());
    return std::pair{std::move(choice), std::move(*identity)};
  };
  const auto chosen = co_await run_blocking(choose);
  // The session runs on no choice the person did not make.
  if (!chosen) co_return not_read_answer(kNotAccepted, chosen.error());
  const AgentChoice choice = chosen->first;
  const std::string identity = chosen->second;

  // The attachments go first, so the transcript and the entries can name
  // the folder the target keeps them in.
  const Json& attachments = json_member_or_null(package, "attachments");
  std::optional<std::string> attachment_dir;
  if (attachments.is_array() && !attachments.empty()) {
    Json upload = Json::object();
    upload["attachments"] = attachments_for_import(attachments);
    MachineAnswer a = co_await call_machine_api(vq, machine_id, "POST", "/api/attachments/" + session_id, std::move(upload));
    const Json dir = json_member_or_null(answer_json(a), "dir");
    // A failed upload does not end the accept: the folder stays unknown, and the sender's
    // attachment paths are then left as they are.
    if (a.status == 200 && dir.is_string() && !dir.get_ref<const std::string&>().empty())
      attachment_dir = dir.get<std::string>();
  }

  const std::string jsonl = text_member_of(package, "jsonl");
  const Json& package_entries = json_member_or_null(package, "entries");
  // Both the transcript and the entries are searched, so a folder named in only one of them is
  // still moved in both.
  auto scan = [&] {
    SenderPaths paths;
    collect_transcript_paths(jsonl, paths);
    if (package_entries.is_array())
      for (const Json& e : package_entries) collect_sender_paths(e, paths);
    return paths;
  };
  const SenderPaths sender_paths = co_await run_blocking(scan);

  std::optional<std::string> claude_session;
  // The machine may answer the import with another form of the folder. The transcript is rewritten
  // before that and uses `folder`; the entries and the record come after and use this value.
  std::string used_folder = folder;
  if (!jsonl.empty()) {
    auto rewrite = [&] { return move_paths(jsonl, sender_path_moves(sender_paths, folder, attachment_dir)); };
    Json import = Json::object();
    import["cwd"] = folder;
    import["jsonl"] = co_await run_blocking(rewrite);
    import["title"] = or_null(package, "title");
    // What the sender's host kept for the session's next turn, its folders
    // moved as the transcript's are.
    if (const Json& kept = json_member_or_null(package, "kept"); kept.is_array()) {
      // `kept` gets the same moves as the transcript, so the two name the same folders. If the
      // moved text does not parse, the import goes without it.
      auto moved = [&] { return parse_lenient(move_paths(dump_compact(kept), sender_path_moves(sender_paths, folder, attachment_dir))); };
      if (auto read = co_await run_blocking(moved)) import["kept"] = std::move(*read);
    }
    // The profile as the session's runs will name it to that host (a
    // custom one in full for another machine, so the transcript goes where
    // its runs look), without its key: the import needs none.
    Result<Json> agent = co_await agent_options_for_host(vq, machine_id, choice, space);
    if (!agent) co_return not_read_answer(kNotAccepted, agent.error());
    agent->erase("agentSecret");
    for (auto& [key, value] : agent->items()) import[key] = std::move(value);
    MachineAnswer a = co_await call_machine_api(vq, machine_id, "POST", "/api/sessions/import", std::move(import));
    const Json& reply = answer_json(a);
    const Json& made = json_member_or_null(reply, "session");
    // Another status, or a reply without a session id, leaves claude_session empty. The accept
    // goes on, and the session then starts from its seed instead.
    if (a.status == 201 && made.is_string()) {
      claude_session = made.get<std::string>();
      const Json& cwd = json_member_or_null(reply, "cwd");
      if (cwd.is_string() && !cwd.get_ref<const std::string&>().empty()) used_folder = cwd.get<std::string>();
    }
  }

  // The name falls back to the email and then to a fixed phrase, so the seed's first sentence
  // reads whole in each case.
  std::string sender_name = text_member_of(*sender, "name");
  if (sender_name.empty()) sender_name = text_member_of(*sender, "email");
  if (sender_name.empty()) sender_name = "a teammate";
  const Json& git = json_member_or_null(package, "git");
  // The session and all it comes with are kept together, or the accept
  // ends here: the offer stays pending for a later try.
  auto write = [&]() -> Status {
    Json fields = Json::object();
    fields["id"] = session_id;
    fields["title"] = text_member_of(package, "title");
    fields["space"] = session_space_json(space);
    fields["machineId"] = machine_id;
    fields["folder"] = used_folder;
    fields["choice"] = agent_choice_json(choice);
    fields["identity"] = identity;
    fields["status"] = "idle";
    fields["preview"] = std::string(cut_utf16(text_member_of(package, "summary"), kPreviewUnits));
    fields["claudeSessionId"] = claude_session ? Json(*claude_session) : Json(nullptr);
    // Name and email come from the team member found by key; only the time is the package's own.
    fields["handedOverBy"] = Json{{"name", or_null(*sender, "name")},
                                  {"email", or_null(*sender, "email")},
                                  {"at", or_null(package, "at")}};
    // Stored whether or not the transcript was imported; claudeSessionId tells the two cases
    // apart.
    fields["seed"] = seed_prompt(sender_name, package);
    fields["owner"] = checked.account.user_id;
    NewSessionContents contents;
    // Moved to the folder the machine reported, so the stored entries agree with the session's
    // `folder`.
    contents.entries = moved_entries(package_entries, sender_path_moves(sender_paths, used_folder, attachment_dir));
    if (attachments.is_array()) {
      const std::int64_t now = vq->now_ms();
      for (const Json& a : attachments) {
        auto bytes = decode_base64_lenient(text_member_of(a, "data"));
        // An attachment whose data does not decode is left out, and the others are still stored.
        if (!bytes) continue;
        std::string type = text_member_of(a, "type");
        if (type.empty()) type = "application/octet-stream";
        const Json& at = json_member_or_null(a, "at");
        const auto size = static_cast<std::int64_t>(bytes->size());
        // The members of a braced list are evaluated from left to right, so the hash is taken
        // before the last member moves the bytes away. A time that is not a whole number is
        // replaced by the current one.
        contents.blobs.push_back(NewSessionBlob{sha256_hex(as_text(*bytes)), text_member_of(a, "name"), type, size,
                                                at.is_number_integer() ? at.get<std::int64_t>() : now,
                                                std::move(*bytes)});
      }
    }
    if (!git.is_null()) {
      Json patch = Json::object();
      patch["patch"] = json_member_or_null(git, "patch");
      patch["untracked"] = json_member_or_null(git, "untracked");
      // The key carries the session's id, so each session has a patch of its own; it is handed
      // over with the contents to be stored in the same write.
      contents.kv.emplace_back("patch." + session_id, dump_compact(patch));
    }
    auto made = create_session_with_checked(vq->store(), fields, contents);
    if (!made) return std::unexpected(made.error());
    return {};
  };
  if (auto kept = co_await run_blocking(write); !kept) co_return not_saved_answer("The handed-over session", kept.error());

  auto told = co_await post_team_service_json(h.deps(), "POST", offer_path(offer_id, "accept"));
  // The rule resend_accept_notices uses: a 200 or a 404 counts as delivered, while a 503, a 401 or
  // no answer marks the offer "unsent", and the next inbox listing tells the relay again.
  const bool delivered = told && told->status < 500 && told->status != 401;
  // Marked as accepted even when the relay was not reached, since the session exists by now; a
  // second accept is then refused at the top of this function.
  auto mark = [&] { (void)save_accepted(h, vq->store_handle(), offer_id, delivered ? "sent" : "unsent"); };
  co_await run_blocking(mark);
  // The package is no longer needed, so its room in the cache is given back.
  h.offers().remove(offer_id);
  Json item = co_await session_json_on_pool(vq, session_id);
  const bool resumed = claude_session.has_value();
  Json out = Json::object();
  out["session"] = std::move(item);
  out["resumed"] = resumed;
  // Says that the package came with git state and that it was stored; nothing here applies it to
  // the folder.
  out["patch"] = !git.is_null();
  out["note"] = resumed ? "Its Claude Code transcript was copied there: your next message continues it with your model and account."
                        : "Its transcript could not be resumed there: your next message starts it fresh, with the summary and the recent turns as context.";
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
