/*
 * Keeps the stored pages and the team service in step, in a run that can be scheduled, repeated by
 * a ticker or awaited directly. sync_pages holds one lock for the whole run, publishes waiting
 * requests and then hands over to sync_pages_pass, which pushes local changes, shares page keys,
 * pulls changed pages and reports presence. Pushing comes first, so that the pull meets rows whose
 * local changes have had their chance to go up. Records travel sealed with a key per page and
 * generation; a missing key therefore postpones work instead of failing it. Progress lives in the
 * store as dirty marks, uploaded marks and a cursor, which is how an interrupted run is picked up
 * by the next.
 */
#include "pages/page_sync.hpp"

#include <charconv>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "pages/page_drafts.hpp"
#include "pages/page_tools.hpp"
#include "pages/pages_service.hpp"
#include "pages/publish.hpp"
#include "sealed/sealed_record.hpp"
#include "remote_kit/seal.hpp"
#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"

namespace ax {

namespace {

// Subtracted from the service's clock when the cursor is stored, so that successive listings
// overlap by 30 seconds. A page listed twice costs one extra pull; a page that falls between two
// listings would be missed.
constexpr std::int64_t kCursorLagMs = 30'000;
constexpr std::int64_t kRefreshMs = 60'000;
// The shortest time between two "on" reports for the same page while work on it goes on.
constexpr std::int64_t kPresenceRepeatMs = 60'000;
// An editing mark older than this, two hours, no longer counts as work on the page, even if its
// session still looks active.
constexpr std::int64_t kEditingExpiryMs = 7'200'000;

using Answer = Result<TeamServiceAnswer>;

// An error in the result means that no answer came at all; an HTTP status of any kind is a value,
// which callers must check themselves.
Task<Answer> request(const std::shared_ptr<PagesService>& pages, std::string method, std::string path,
                     HttpHeaders headers = {}, TeamServiceBody body = {}) {
  TeamAccessToken access = pages->deps().access;
  if (!access) access = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
  co_return co_await team_service_request(std::move(access), std::move(method), std::move(path), std::move(headers),
                                          std::move(body));
}

// Keeps the bare code for a signed-out person, so that callers can recognise that case by
// comparing text, while other failures give their message.
std::string failure_text(const Error& e) { return e.code == "signed_out" ? "signed_out" : e.message; }

Json array_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return Json::array();
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : Json::array();
}

// Only a JSON true counts. The text "true", the number 1 and a missing member are all false, so an
// unclear mark never passes as set.
bool literal_true(const Json& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Sealing and opening must use exactly the same text, so both build it here. Page p1 at generation
// 3 gives the label followed by "p1 3", which ties an envelope to one page and one generation.
std::string key_context(std::string_view page, std::int64_t gen) {
  return fmt::format("{} {} {}", kPageKeyLabel, page, gen);
}

std::optional<Session> stored_session(const PagesService& pages, const std::optional<std::string>& id) {
  if (!id || id->empty() || !pages.deps().sessions) return std::nullopt;
  return get_session(*pages.deps().sessions, *id);
}

// Notices need a space to show, so a page without one is reported under the fixed id "personal".
Json space_json(const std::optional<PageSpace>& space) {
  if (!space) return Json{{"id", "personal"}, {"name", "Personal"}};
  return Json{{"id", space->id}, {"name", space->name}};
}

std::int64_t current_gen(std::int64_t gen) { return std::max<std::int64_t>(gen, 1); }

// Tells the service whether a session of this person works on the page;
// true when an answer came (any status).
Task<bool> put_presence(const std::shared_ptr<PagesService>& pages, const std::string& page, bool on) {
  // The status is not examined. Only a request without an answer gives false, and the caller then
  // leaves the page unstamped, so the next pass reports it again.
  HttpHeaders headers;
  Json body = Json::object();
  body["on"] = on;
  Answer told = co_await request(pages, "PUT", fmt::format("/v1/pages/{}/presence", page), std::move(headers),
                                 std::move(body));
  co_return told.has_value();
}

Task<Answer> send_json(const std::shared_ptr<PagesService>& pages, std::string method, std::string path, Json body) {
  HttpHeaders headers;
  co_return co_await request(pages, std::move(method), std::move(path), std::move(headers), std::move(body));
}

Task<void> run_delayed_page_sync(std::weak_ptr<PagesService> weak, std::int64_t delay_ms) {
  // Only a weak pointer is held during the wait, so a pending run does not keep the service alive.
  // A negative delay counts as zero.
  co_await sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(delay_ms, 0)));
  auto pages = weak.lock();
  if (!pages) co_return;
  // The flag is cleared before the run starts, so a change made during the run can schedule
  // another, which then waits for the sync lock. Clearing it afterwards would swallow that
  // request.
  pages->sync_scheduled().store(false);
  co_await sync_pages(std::move(pages));
}

}  // namespace

// HTML is the default: an empty or unknown format counts as HTML, and only the two Markdown names
// do not.
bool is_html_format(std::string_view format) { return format != "markdown" && format != "md"; }

// Ids that pass are placed into request paths without escaping. "Ab_9-x" passes, while an empty
// text, "a/b" and anything longer than 64 characters are refused.
bool is_service_page_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// --- scheduling -----------------------------------------------------------

void schedule_page_sync(const std::shared_ptr<PagesService>& pages, std::int64_t delay_ms) {
  if (!pages || !pages->executor()) return;
  // The exchange lets exactly one of several simultaneous callers go on. The delay of the waiting
  // run stands: a call with 0 while a run waits 5000 ms does not bring it forward.
  if (pages->sync_scheduled().exchange(true)) return;  // a run is already waiting
  // The shared pointer turns into a weak one for the coroutine's parameter, so the detached task
  // does not own the service.
  boost::asio::co_spawn(*pages->executor(), run_delayed_page_sync(pages, delay_ms), boost::asio::detached);
}

Task<void> page_sync_ticker(std::weak_ptr<PagesService> weak, std::int64_t period_ms) {
  // The first run is requested at once, and the wait follows. The inner block ends the strong
  // reference before the sleep; holding it would keep the service alive for as long as the ticker
  // runs.
  for (;;) {
    {
      auto pages = weak.lock();
      if (!pages) co_return;
      schedule_page_sync(pages, 0);
    }
    co_await sleep_for(std::chrono::milliseconds(period_ms));
  }
}

// --- the run --------------------------------------------------------------

Task<void> sync_pages(std::shared_ptr<PagesService> pages) {
  // The guard lives until the coroutine ends, across its requests as well, so two runs never push
  // or pull the same pages at the same time.
  auto guard = co_await pages->sync_lock().lock();
  pages->passes.fetch_add(1);
  // Publish requests are handled before the check for a signed-in person, so they are taken and
  // answered even when nobody is signed in.
  if (auto source = pages->request_source(); source && source->take) {
    std::vector<PageRequestBatch> batches = co_await source->take();
    for (const PageRequestBatch& batch : batches) {
      if (!batch.items.is_array()) continue;
      for (const Json& item : batch.items) {
        const std::string req = json_string_field(item, "req");
        if (req.empty()) continue;  // neither published nor answered
        // A request that was seen before is not published a second time, but it is still answered
        // below, so a repeated request gets its reply without creating another version.
        auto seen_job = [&] { return is_page_request_seen(pages->store(), req); };
        if (!co_await run_blocking(seen_job)) {
          const std::string claude_id = json_string_field(item, "claudeSessionId");
          // The request names a session by its claude_session_id, while the stored record has its
          // own id. When nothing matches, publishing goes on without a session.
          auto find_job = [&]() -> std::optional<Session> {
            if (claude_id.empty() || !pages->deps().sessions) return std::nullopt;
            for (Session& s : list_session_records(*pages->deps().sessions)) {
              if (s.claude_session_id == claude_id) return std::move(s);
            }
            return std::nullopt;
          };
          std::optional<Session> session = co_await run_blocking(find_job);
          const Json args = item.contains("args") && item["args"].is_object() ? item["args"] : Json::object();
          PublishRequest r = page_publish_request(args, session ? std::optional<PublishSession>(PublishSession{
                                                                      session->id, session->title, session->space})
                                                                : std::nullopt);
          r.req = req;
          PublishOutcome out = co_await publish_page_version(pages, std::move(r));
          // The notice is limited to a version that was really published. Other outcomes raise
          // none here, and the request is answered all the same.
          if (out.kind == PublishOutcome::Kind::published && out.page) {
            emit_page_notice(*pages, Json{{"id", fmt::format("page-up-{}-{}", out.page->id, out.n)},
                                          {"kind", "page-published"},
                                          {"page", out.page->id},
                                          {"title", out.page->title},
                                          {"n", out.n},
                                          {"at", now_ms()}});
          }
        }
        if (source->answer) co_await source->answer(batch.key, req);
      }
    }
  }
  auto me_job = [&] { return current_page_user(*pages); };
  const PageUser me = co_await run_blocking(me_job);
  // Without a signed-in person no pass is made, and the last stored sync error stays as it was.
  if (me.id.empty()) co_return;
  std::optional<std::string> failure = co_await sync_pages_pass(pages);
  // A completed pass returns none, which clears an earlier error.
  pages->set_last_sync_error(std::move(failure));
}

// Returns the text of the failure that ended the pass, or none when it ran through or nobody is
// signed in. Trouble with pulling a single page does not end it; the remaining pages are still
// pulled.
Task<std::optional<std::string>> sync_pages_pass(std::shared_ptr<PagesService> pages) {
  PageStore& store = pages->store();
  auto me_job = [&] { return current_page_user(*pages); };
  const PageUser me = co_await run_blocking(me_job);
  if (me.id.empty()) co_return std::nullopt;
  // Pages made while nobody was signed in become the person's.
  auto stamp = [&] {
    for (const Page& listed : list_pages(store)) {
      if (listed.access != "owner" || !listed.owner.empty()) continue;
      auto page = get_page(store, listed.id);
      if (!page) continue;
      page->owner = me.id;
      page->owner_name = me.name;
      page->owner_email = me.email;
      (void)put_page(store, *page);
    }
  };
  // This has to happen before push_pages, which takes up only pages whose owner is this person and
  // would pass over one without an owner.
  co_await run_blocking(stamp);

  // A failed push ends the pass before the pull, so the cursor does not move either.
  if (auto failure = co_await push_pages(pages, me.id)) co_return failure;
  co_await sync_page_keys(pages);

  // The stored text counts only if all of it is a number. "1700" gives 1700, while "1700x" or no
  // entry gives 0, which asks for the listing from the start.
  auto cursor_job = [&]() -> std::int64_t {
    auto text = get_page_kv(store, "pages.cursor");
    if (!text) return 0;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    return ec == std::errc() && end == text->data() + text->size() ? v : 0;
  };
  const std::int64_t cursor = co_await run_blocking(cursor_job);
  Answer listed = co_await request(pages, "GET", fmt::format("/v1/pages?since={}", cursor));
  if (!listed) co_return failure_text(listed.error());
  if (listed->status != 200) co_return fmt::format("The relay's page list answered {}.", listed->status);
  const Json body = json_from_body(listed->body);
  std::vector<std::string> fetch;
  for (const Json& entry : array_member(body, "pages")) {
    std::string id = json_string_field(entry, "page");
    // Ids from the answer end up in request paths, so those that fail the check are dropped here.
    if (is_service_page_id(id)) fetch.push_back(std::move(id));
  }
  const std::int64_t now = now_ms();
  // These pages still have somebody waiting for a key, as noted at the end of an earlier pull.
  // They are pulled again although nothing changed on the service, since a new device may have
  // appeared.
  for (std::string& id : pages->take_due_pending_keys(now, kRefreshMs)) fetch.push_back(std::move(id));
  // Finds pages known to the service whose key is held but whose versions are not. Versions are
  // skipped while their key is missing, so when the key arrives another way, the page has to be
  // pulled once more without being listed as changed.
  auto empty_job = [&] {
    std::vector<std::string> out;
    for (const Page& p : list_pages(store)) {
      if (p.at_relay && p.latest == 0 && get_page_key_by_gen(store, p.id, current_gen(p.gen))) out.push_back(p.id);
    }
    return out;
  };
  for (std::string& id : co_await run_blocking(empty_job)) fetch.push_back(std::move(id));
  // An id can come from the listing, the pending keys and the empty pages at once; the set makes
  // sure it is pulled once per pass.
  std::set<std::string> fetched;
  bool all_stored = true;
  for (const std::string& id : fetch) {
    if (!fetched.insert(id).second) continue;
    auto failure = co_await download_page(pages, id);
    if (failure && failure->code == "not_saved") all_stored = false;
  }
  // A page the store refused is listed again from the same cursor.
  const std::int64_t next = json_i64_field(body, "now") - kCursorLagMs;
  // The cursor only moves forward. With a service clock of 100000 the next value is 70000: a
  // stored 50000 is replaced, a stored 80000 stays.
  if (all_stored && next > cursor) {
    auto put = [&] { (void)put_page_kv(store, "pages.cursor", std::to_string(next)); };
    co_await run_blocking(put);
  }

  // Presence: on which shared pages a session of this person works now.
  const std::int64_t at = now_ms();
  auto links_job = [&] { return list_page_links(store); };
  const std::vector<PageLink> links = co_await run_blocking(links_job);
  std::set<std::string> editing;
  for (const PageLink& l : links) {
    if (l.editing_at) editing.insert(l.page);
  }
  std::vector<std::string> stale;
  {
    // The lock covers the map only. Ids are gathered under it and reported after it is released,
    // as it must not be held across an awaited request.
    std::lock_guard lock(pages->presence_lock());
    for (auto it = pages->presence().begin(); it != pages->presence().end();) {
      if (!editing.contains(it->first)) {
        stale.push_back(it->first);
        it = pages->presence().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& id : stale) {
    (void)co_await put_presence(pages, id, false);
  }
  for (const PageLink& l : links) {
    if (!l.editing_at) continue;
    auto look = [&]() -> std::pair<std::optional<Page>, std::optional<Session>> {
      return {get_live_page(store, l.page), stored_session(*pages, l.session)};
    };
    auto [page, session] = co_await run_blocking(look);
    // With the page removed or the session unknown, nothing can be said about this link, so it is
    // passed over.
    if (!page || !session) continue;
    bool off = false;
    // An expired mark is also cleared in the store, so the link no longer counts as editing on the
    // next pass.
    if (at - *l.editing_at > kEditingExpiryMs) {
      auto clear = [&] { set_page_link_editing_at(store, l.page, l.session, false); };
      co_await run_blocking(clear);
      off = true;
    } else if (session->status != "running" && session->status != "needs_you") {
      off = true;
    }
    if (!off) {
      if (!page->at_relay) continue;
      const Json& shared = page->shared;
      // Presence matters only when someone else can see the page: it has named members, a
      // whole-team sharing, or it belongs to another person. The owner's unshared page is skipped
      // without a request.
      const bool has_members = shared.is_object() && shared.contains("members") && shared["members"].is_array() &&
                               !shared["members"].empty();
      const bool has_everyone = shared.is_object() && shared.contains("everyone") && !shared["everyone"].is_null();
      if (!has_members && !has_everyone && page->access == "owner") continue;
      {
        std::lock_guard lock(pages->presence_lock());
        auto it = pages->presence().find(page->id);
        // Limits repeated reports. With the last one at 0, a pass at 45000 sends nothing and a
        // pass at 60000 sends again.
        if (it != pages->presence().end() && at - it->second < kPresenceRepeatMs) continue;
      }
      // The time is stamped only after an answer, so a failed report is tried again on the next
      // pass and not held back for a minute.
      if (co_await put_presence(pages, page->id, true)) {
        std::lock_guard lock(pages->presence_lock());
        pages->presence()[page->id] = at;
      }
      continue;
    }
    bool was_on = false;
    {
      std::lock_guard lock(pages->presence_lock());
      // Erasing tells whether "on" had been reported from this process. Without that there is
      // nothing to take back, and no "off" is sent.
      was_on = pages->presence().erase(page->id) > 0;
    }
    if (was_on && page->at_relay && page->access != "view") {
      (void)co_await put_presence(pages, page->id, false);
    }
  }
  co_return std::nullopt;
}

// --- the pull -------------------------------------------------------------

Task<std::optional<Error>> download_page(std::shared_ptr<PagesService> pages, std::string page_id) {
  // The result is none when the page was applied and also when it turned out to be gone. Otherwise
  // the error's code tells a relay failure from a row the store did not take, a difference that
  // sync_pages_pass and share_page act on.
  const std::string path =
      fmt::format("/v1/pages/{}?device={}", page_id, percent_encode_component(pages->deps().device_id));
  Answer got = co_await request(pages, "GET", path);
  if (!got) co_return Error{"relay", failure_text(got.error())};
  if (got->status == 403 || got->status == 404) {
    auto gone = [&]() -> std::optional<Page> {
      auto page = get_page(pages->store(), page_id);
      if (!page) return std::nullopt;
      // The service cannot know an own page that has not gone up yet, so a 404 is expected there.
      // Deleting the row would lose a page that exists only here.
      if (!page->at_relay && page->access == "owner") return std::nullopt;
      delete_page_row(pages->store(), page_id);
      return page;
    };
    // Only the loss of somebody else's page is announced; an own page disappears from the store
    // quietly.
    if (auto removed = co_await run_blocking(gone); removed && removed->access != "owner") {
      const std::int64_t now = now_ms();
      emit_page_notice(*pages, Json{{"id", fmt::format("page-gone-{}-{}", page_id, now)},
                                    {"kind", "page-gone"},
                                    {"pageId", page_id},
                                    {"title", removed->title},
                                    {"at", now}});
    }
    co_return std::nullopt;
  }
  if (got->status == 200) {
    if (auto applied = co_await apply_pulled_page(pages, page_id, json_from_body(got->body)); !applied)
      co_return std::move(applied.error());
    co_return std::nullopt;
  }
  co_return Error{"relay", fmt::format("The relay answered {} for a page.", got->status)};
}

// Applies one pulled answer in steps: the row with its keys and sharing, the head, the missing
// versions, the notices, and finally the key for people still waiting. Each step reads the store
// again where a request lay in between. A failure to store the row stops everything, while a later
// one is remembered and returned after the remaining steps.
Task<Status> apply_pulled_page(std::shared_ptr<PagesService> pages, std::string page_id, Json answer) {
  PageStore& store = pages->store();
  const Json pg = answer.is_object() && answer.contains("page") ? answer["page"] : Json(nullptr);
  if (literal_true(pg, "deleted")) {
    co_await remove_page_everywhere(pages, page_id);
    co_return Status{};
  }
  // What the store job hands back to the coroutine: whether to stop, whether the row was new, and
  // the head revision the service announced, which is not yet written to the row.
  struct Step {
    bool stop = false;
    std::optional<Error> not_saved;  // the row did not go in
    bool existed = false;
    Page row;
    std::int64_t head_rev = 0;
    std::string access;
  };
  auto write_row = [&]() -> Step {
    Step out;
    const PageUser me = current_page_user(*pages);
    auto stored = get_page(store, page_id);
    // A row marked deleted waits for push_pages to pass the deletion on. Writing the pulled state
    // over it would bring the page back.
    if (stored && stored->deleted) {
      out.stop = true;
      return out;
    }
    out.existed = stored.has_value();
    out.access = json_string_field(pg, "access");
    const std::int64_t gen = current_gen(json_i64_field(pg, "gen"));
    // Keys sealed to this device.
    for (const Json& e : array_member(pg, "envelopes")) {
      const std::int64_t egen = json_i64_field(e, "gen");
      // A key already held for a generation is left as it is, and without this device's own key no
      // envelope can be opened.
      if (get_page_key_by_gen(store, page_id, egen) || !pages->deps().device_key) continue;
      auto from = remote_kit::decode_base64url(json_string_field(e, "fromPk"));
      if (!from) continue;
      const std::string context = key_context(page_id, egen);
      auto key = remote_kit::open_sealed_message(*pages->deps().device_key, *from, json_string_field(e, "env"),
                                                 as_bytes(context));
      // Keys go in before the head and versions are fetched, so a page shared a moment ago can be
      // opened in this same pull. An opened value of another length than 32 bytes is not taken as
      // a key.
      if (key && key->size() == 32) insert_page_key(store, page_id, egen, *key, false);
    }
    // The page's space.
    std::optional<PageSpace> space;
    const Json everyone = pg.is_object() && pg.contains("everyone") ? pg["everyone"] : Json(nullptr);
    const std::string team = json_string_field(pg, "team");
    // True when the person is not among the named members, which means that access came through
    // the whole-team sharing.
    auto not_member = [&] {
      for (const Json& m : array_member(pg, "members")) {
        if (json_string_field(m, "user") == me.id) return false;
      }
      return true;
    };
    if (!team.empty()) {
      std::string name = json_string_field(pg, "teamName");
      space = PageSpace{team, name.empty() ? "Team" : name, team};
    } else if (!everyone.is_null() && out.access != "owner" && not_member() && pg.contains("sharedBy")) {
      space = PageSpace{json_string_field(everyone, "team"), json_string_field(everyone, "name"),
                        json_string_field(everyone, "team")};
    }
    Json shared = Json::object();
    shared["members"] = array_member(pg, "members");
    shared["everyone"] = everyone;
    shared["people"] = array_member(answer, "people");
    shared["team"] = array_member(answer, "team");
    Page row;
    // A known row keeps its local fields, and only what the service decides is replaced below. A
    // new row gets placeholders such as "Shared page", which stand until the head can be opened.
    if (stored) {
      row = std::move(*stored);
    } else {
      row.id = page_id;
      row.slug = page_id.substr(0, 8);
      row.title = "Shared page";
      row.role = "other";
      row.created_at = json_i64_field(pg, "createdAt");
      row.updated_at = json_i64_field(pg, "updatedAt");
      // An own page arriving on another device is not news, so it starts as seen; a page from
      // someone else starts as unseen.
      row.seen = out.access == "owner";
    }
    row.holder = me.id;
    // An answer without the owner's fields leaves what the row knows.
    if (json_member(pg, "owner") != nullptr) row.owner = json_string_field(pg, "owner");
    if (json_member(pg, "ownerName") != nullptr) row.owner_name = json_text_member(pg, "ownerName");
    if (json_member(pg, "ownerEmail") != nullptr) row.owner_email = json_text_member(pg, "ownerEmail");
    row.access = out.access;
    row.gen = gen;
    row.at_relay = true;
    row.shared = std::move(shared);
    row.presence = pg.is_object() && pg.contains("presence") ? pg["presence"] : Json::array();
    // The owner's row keeps the space it already has. For other people the space follows the
    // service, including back to none.
    if (out.access != "owner" || !row.space) row.space = space;
    if (pg.is_object() && pg.contains("sharedBy") && !pg["sharedBy"].is_null()) {
      row.shared_by = json_text_member(pg["sharedBy"], "name");
      row.shared_at = json_i64_field(pg["sharedBy"], "at");
    }
    // The revision is passed on and not stored yet. The row takes it only once the head has been
    // opened, so a head whose key is still missing is asked for again on the next pull.
    out.head_rev = json_i64_field(pg, "headRev");
    if (!put_page(store, row)) out.not_saved = store_write_error();
    out.row = std::move(row);
    return out;
  };
  Step step = co_await run_blocking(write_row);
  if (step.stop) co_return Status{};
  if (step.not_saved) co_return std::unexpected(std::move(*step.not_saved));
  // What else of the page the store refused: the next pull takes it again.
  std::optional<Error> not_saved;
  Page row = step.row;

  // The head, when the service has a newer one and nothing here waits to go up.
  if (step.head_rev > row.head_rev && !row.head_dirty) {
    Answer head = co_await request(pages, "GET", fmt::format("/v1/pages/{}/head", page_id));
    if (head && head->status == 200) {
      auto apply_head = [&] {
        PageKeyLookup keys(pages->store_handle(), page_id);
        // The page id and the announced revision are part of what the record is opened with, and
        // they must match what upload_page_head used when sealing.
        auto record = open_sealed_record(kPageHeadRecord, keys,
                                         record_associated_data(kPageHeadLabel, page_id, step.head_rev),
                                         as_bytes(head->body));
        if (!record) return;
        // The row is read again because a request has passed since it was written, and a copy from
        // before could undo a change made meanwhile.
        auto again = get_page(store, page_id);
        if (!again) return;
        again->title = std::string(cut_chars(json_string_field(*record, "title"), 200));
        if (std::string slug = json_string_field(*record, "slug"); !slug.empty()) again->slug = slug;
        const std::string role = json_string_field(*record, "role");
        // The head comes from another device, so only the four known roles are taken over; any
        // other value leaves the stored role.
        if (role == "plan" || role == "report" || role == "analysis" || role == "other") again->role = role;
        again->session_id = json_text_member(*record, "sessionId");
        again->session_title = json_text_member(*record, "sessionTitle");
        again->head_rev = step.head_rev;
        if (!put_page(store, *again)) not_saved = store_write_error();
      };
      co_await run_blocking(apply_head);
    }
  }

  // The versions this device has the key for and does not have yet.
  auto have_job = [&] {
    std::set<std::int64_t> have;
    for (const PageVersion& v : list_page_versions(store, page_id)) have.insert(v.n);
    return have;
  };
  std::set<std::int64_t> have = co_await run_blocking(have_job);
  int stored_versions = 0;
  for (const Json& listed : array_member(pg, "versions")) {
    const std::int64_t n = json_i64_field(listed, "n");
    const std::int64_t vgen = json_i64_field(listed, "gen");
    if (have.contains(n)) continue;
    auto key_job = [&] { return get_page_key_by_gen(store, page_id, vgen).has_value(); };
    // Without the key for its generation a version cannot be opened, so it is not requested. It
    // stays out of `have`, and a later pull finds it again.
    if (!co_await run_blocking(key_job)) continue;
    Answer got = co_await request(pages, "GET", fmt::format("/v1/pages/{}/versions/{}", page_id, n));
    if (!got) break;  // no answer at all: the rest waits for the next pull
    if (got->status != 200) continue;
    auto store_version = [&]() -> bool {
      PageKeyLookup keys(pages->store_handle(), page_id);
      auto record = open_sealed_record(kPageVersionRecord, keys,
                                       record_associated_data(kPageVersionLabel, page_id, n), as_bytes(got->body));
      // A record that does not open is not stored or counted, so it is tried again on the next
      // pull.
      if (!record) return false;
      PageVersion v;
      const std::string html = json_string_field(*record, "html");
      std::string source = html;
      v.format = "html";
      // For HTML the source and the page text are the same, so the record carries the text once.
      // Markdown brings its own source beside the rendered HTML, mirroring what
      // upload_page_version writes.
      if (json_string_field(*record, "format") == "md") {
        v.format = "md";
        source = json_string_field(*record, "source");
      }
      // The author's own data wins, and gaps are filled from the listing: a missing user from
      // "by", a missing or null name from "byName". The result is an object in either case.
      Json author = record->contains("author") ? (*record)["author"] : Json(nullptr);
      if (author.is_null()) author = Json::object();
      if (!author.is_object()) author = Json::object();
      if (!author.contains("user")) author["user"] = json_string_field(listed, "by");
      if (!author.contains("name") || author["name"].is_null()) {
        auto by_name = json_text_member(listed, "byName");
        author["name"] = by_name ? Json(*by_name) : Json(nullptr);
      }
      v.page = page_id;
      v.n = n;
      v.at = json_i64_field(listed, "at");
      v.by = json_string_field(listed, "by");
      v.author = std::move(author);
      v.note = json_string_field(*record, "note");
      v.title = json_string_field(*record, "title");
      if (record->contains("base") && (*record)["base"].is_number_integer()) v.base = (*record)["base"].get<std::int64_t>();
      if (record->contains("restoredFrom") && (*record)["restoredFrom"].is_number_integer())
        v.restored_from = (*record)["restoredFrom"].get<std::int64_t>();
      v.ds = record->contains("ds") && (*record)["ds"].is_object() ? (*record)["ds"] : Json(nullptr);
      v.size = static_cast<std::int64_t>(html.size());
      // The version came from the service, so it is marked as uploaded; push_pages would otherwise
      // try to send it back.
      v.uploaded = true;
      auto inserted = insert_page_version(store, v, PageTexts{source, html});
      if (!inserted) not_saved = store_write_error();
      // True only for a version that was newly inserted. A failed write and a version that was
      // already there both give false, so neither leads to an update notice.
      return inserted && *inserted;
    };
    if (co_await run_blocking(store_version)) ++stored_versions;
  }

  // Notices, then the hand-out of the page key to the readers' devices.
  auto reread = [&] { return get_live_page(store, page_id); };
  // Picks up the title from the head and the latest number from the versions stored above, which
  // the notices below report.
  if (auto fresh = co_await run_blocking(reread)) row = std::move(*fresh);
  const std::int64_t now = now_ms();
  // The first sight of someone else's page gives one "shared" notice, even if versions came along
  // with it. Later pulls give an "updated" notice, and only when at least one version was added.
  if (!step.existed && step.access != "owner") {
    auto ready_job = [&] { return get_page_key_by_gen(store, page_id, current_gen(row.gen)).has_value(); };
    const bool key_ready = co_await run_blocking(ready_job);
    emit_page_notice(*pages, Json{{"id", "page-shared-" + page_id},
                                  {"kind", "page-shared"},
                                  {"page", page_id},
                                  {"title", row.title},
                                  {"by", row.shared_by ? Json(*row.shared_by) : Json(nullptr)},
                                  {"access", step.access},
                                  {"latest", row.latest},
                                  {"keyReady", key_ready},
                                  {"at", now},
                                  {"space", space_json(row.space)}});
  } else if (stored_versions > 0) {
    emit_page_notice(*pages, Json{{"id", fmt::format("page-updated-{}-{}", page_id, row.latest)},
                                  {"kind", "page-updated"},
                                  {"page", page_id},
                                  {"title", row.title},
                                  {"n", row.latest},
                                  {"at", now},
                                  {"space", space_json(row.space)}});
  }
  // Moves the remembered error out, so it may be called once; each path to the end does so exactly
  // once.
  auto outcome = [&not_saved]() -> Status {
    if (not_saved) return std::unexpected(std::move(*not_saved));
    return {};
  };
  // A person who may only view does not hand the key on to others.
  if (step.access == "view") co_return outcome();
  const std::int64_t gen = current_gen(row.gen);
  struct HandOut {
    bool incomplete = false;
    Json envelopes = Json::array();
  };
  // (On the pool: the verified keys are read from their file.)
  auto seal_job = [&]() -> HandOut {
    HandOut out;
    // Without the page key or this device's own key nothing can be sealed. The page is noted as
    // incomplete, and a later pass tries again.
    const std::optional<Bytes> key = get_page_key_by_gen(store, page_id, gen);
    if (!key || !pages->deps().device_key) {
      out.incomplete = true;
      return out;
    }
    for (const char* list : {"people", "team"}) {
      for (const Json& person : array_member(answer, list)) {
        // The service marks people whose devices already have their envelopes, which keeps the key
        // from being sealed for them on each pull.
        if (literal_true(person, "sealed")) continue;
        const Json devices = array_member(person, "devices");
        // Somebody without a device yet cannot receive the key. The page stays pending, so they
        // get it after their first device shows up.
        if (devices.empty()) {
          out.incomplete = true;
          continue;
        }
        // Marks that did not read leave the person for the next pass.
        auto all = seal_page_key_for_person(*pages, page_id, gen, *key, json_string_field(person, "user"), devices,
                                            out.envelopes);
        if (!all || !*all) out.incomplete = true;
      }
    }
    return out;
  };
  HandOut hand_out = co_await run_blocking(seal_job);
  const bool incomplete = hand_out.incomplete;
  Json envelopes = std::move(hand_out.envelopes);
  if (!envelopes.empty()) {
    Json body = Json::object();
    body["gen"] = gen;
    body["envelopes"] = std::move(envelopes);
    body["from"] = pages->deps().device_pub;
    (void)co_await send_json(pages, "POST", fmt::format("/v1/pages/{}/keys", page_id), std::move(body));
  }
  // Records whether anyone is still waiting. take_due_pending_keys in a later pass reads these
  // notes to decide which unchanged pages to pull again.
  pages->note_pending_keys(page_id, incomplete, now);
  co_return outcome();
}

// Three results are possible: an error when the marks for changed keys could not be read, false
// when this device has no key of its own or a device was held back, and true otherwise. Of three
// devices with the second held back, two envelopes are added and the result is false.
Result<bool> seal_page_key_for_person(const PagesService& pages, std::string_view page_id, std::int64_t gen,
                                      std::span<const std::uint8_t> key, const std::string& user, const Json& devices,
                                      Json& envelopes) {
  if (!pages.deps().device_key) return false;
  const std::string context = key_context(page_id, gen);
  bool all = true;
  // Envelopes are gathered apart and handed over only at the end, so an error halfway through
  // leaves the caller's array without a partial set for this person.
  Json sealed = Json::array();
  for (const Json& device : devices) {
    const std::string id = json_string_field(device, "id");
    const std::string pk = json_string_field(device, "pk");
    // A device whose key the person verified as another one gets no key:
    // the hand-out waits for the person.
    if (pages.deps().key_changed) {
      auto changed = pages.deps().key_changed(user, id, pk);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) {
        all = false;
        continue;
      }
    }
    auto pub = remote_kit::decode_base64url(pk);
    if (!pub) continue;
    auto env = remote_kit::seal_to_device_key(*pages.deps().device_key, *pub, key, as_bytes(context));
    if (!env) continue;
    sealed.push_back(Json{{"user", user}, {"device", id}, {"env", *env}});
  }
  for (Json& e : sealed) envelopes.push_back(std::move(e));
  return all;
}

// --- the push -------------------------------------------------------------

Task<VersionUploadResult> upload_page_version(std::shared_ptr<PagesService> pages, Page page, PageVersion version,
                                              std::string source, std::string html) {
  // Paths that set only a message leave the kind at its initial value; the caller tells these
  // failures apart from a conflict or a moved key by the kind.
  VersionUploadResult out;
  const std::int64_t gen = current_gen(page.gen);
  auto key_job = [&] { return get_page_key_by_gen(pages->store(), page.id, gen); };
  const std::optional<Bytes> key = co_await run_blocking(key_job);
  // A missing key for the page's generation is treated like a stale one: the generation has moved
  // on, and its key has to arrive before this version can go up.
  if (!key) {
    out.kind = VersionUploadResult::Kind::key_moved;
    co_return out;
  }
  Json record = Json::object();
  record["v"] = 1;
  record["page"] = page.id;
  record["n"] = version.n;
  record["base"] = version.base ? Json(*version.base) : Json(nullptr);
  record["format"] = version.format;
  record["html"] = html;
  record["title"] = version.title;
  record["note"] = version.note;
  record["author"] = version.author;
  record["restoredFrom"] = version.restored_from ? Json(*version.restored_from) : Json(nullptr);
  record["at"] = version.at;
  record["size"] = version.size;
  record["ds"] = version.ds;
  // Written for Markdown alone, as an HTML page has its text in "html" already and the reader uses
  // that for both.
  if (version.format == "md") record["source"] = source;
  auto sealed = seal_record(kPageVersionRecord, *key, static_cast<std::uint64_t>(gen),
                            record_associated_data(kPageVersionLabel, page.id, version.n), record);
  if (!sealed) {
    out.message = sealed.error().message;
    co_return out;
  }
  // The base tells the service which version this one follows: version 5 claims 4. If another
  // device has already published a 5, the service can answer with a conflict.
  HttpHeaders headers{{"X-Base", std::to_string(version.n - 1)}, {"X-Gen", std::to_string(gen)}};
  Answer put = co_await request(pages, "PUT", fmt::format("/v1/pages/{}/versions/{}", page.id, version.n),
                                std::move(headers), std::move(*sealed));
  if (!put) {
    out.message = put.error().code == "signed_out" ? "Sign in to publish to a shared page." : put.error().message;
    co_return out;
  }
  switch (put->status) {
    case 201:
      out.kind = VersionUploadResult::Kind::uploaded;
      co_return out;
    case 403:
    case 404:
    case 410:
      out.message = "This page is no longer shared with you.";
      co_return out;
    // Two different cases share this status. A stale key means the page's generation changed,
    // whereas otherwise the number is taken, and the answer then tells the latest version and
    // possibly who published it.
    case 409: {
      const Json body = json_from_body(put->body);
      if (json_string_field(body, "error") == "stale_key") {
        out.kind = VersionUploadResult::Kind::key_moved;
        co_return out;
      }
      out.kind = VersionUploadResult::Kind::conflict;
      out.latest = json_i64_field(body, "latest");
      auto by = json_text_member(body, "byName");
      if (by && !by->empty()) out.by_name = by;
      co_return out;
    }
    default:
      out.message = fmt::format("The relay answered {}.", put->status);
      co_return out;
  }
}

// Uploads the title, slug, role and session of a page as its next revision. A returned text is a
// failure to report; none means it was stored or left for later, with the dirty mark telling the
// two apart.
Task<std::optional<std::string>> upload_page_head(std::shared_ptr<PagesService> pages, Page page) {
  PageStore& store = pages->store();
  const std::int64_t gen = current_gen(page.gen);
  auto key_job = [&] { return get_page_key_by_gen(store, page.id, gen); };
  const std::optional<Bytes> key = co_await run_blocking(key_job);
  // A missing key is no failure, as it may still arrive. The head stays dirty and is taken up
  // again by a later push.
  if (!key) co_return std::nullopt;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto now_job = [&] { return get_page(store, page.id); };
    // Each attempt starts from the row as it is now, since the previous one may have stored a
    // newer revision. The page passed in serves only when there is no row.
    Page current = (co_await run_blocking(now_job)).value_or(page);
    const std::int64_t rev = current.head_rev + 1;
    Json head = Json::object();
    head["v"] = 1;
    head["page"] = current.id;
    head["rev"] = rev;
    head["title"] = current.title;
    head["slug"] = current.slug;
    head["role"] = current.role;
    head["sessionId"] = current.session_id ? Json(*current.session_id) : Json(nullptr);
    head["sessionTitle"] = current.session_title ? Json(*current.session_title) : Json(nullptr);
    auto sealed = seal_record(kPageHeadRecord, *key, static_cast<std::uint64_t>(gen),
                              record_associated_data(kPageHeadLabel, current.id, rev), head);
    if (!sealed) co_return sealed.error().message;
    HttpHeaders headers{{"X-Rev", std::to_string(rev)},
                        {"X-Base", std::to_string(current.head_rev)},
                        {"X-Gen", std::to_string(gen)}};
    Answer put = co_await request(pages, "PUT", fmt::format("/v1/pages/{}/head", current.id), std::move(headers),
                                  std::move(*sealed));
    if (!put) co_return failure_text(put.error());
    if (put->status == 201) {
      auto done = [&] {
        // The row is read again before the mark is cleared, so fields changed during the request
        // are kept and not overwritten by the older copy.
        if (auto p = get_page(store, current.id)) {
          p->head_rev = rev;
          p->head_dirty = false;
          (void)put_page(store, *p);
        }
      };
      co_await run_blocking(done);
      co_return std::nullopt;
    }
    const Json body = json_from_body(put->body);
    // Only a conflict over the revision is worth repeating here. After any other status the head
    // stays dirty and no failure is reported.
    if (put->status != 409 || json_string_field(body, "error") != "conflict") co_return std::nullopt;
    auto take_rev = [&] {
      if (auto p = get_page(store, current.id)) {
        // Taking the service's revision makes the next attempt follow it. A row at 3 sends 4; if
        // the answer says 6, the next attempt sends 7 with base 6.
        p->head_rev = json_i64_field(body, "rev");
        (void)put_page(store, *p);
      }
    };
    co_await run_blocking(take_rev);
  }
  co_return std::nullopt;  // three conflicts: the head stays dirty for a later pass
}

Task<void> remove_page_everywhere(std::shared_ptr<PagesService> pages, std::string page_id) {
  auto remove = [&] { delete_page_row(pages->store(), page_id); };
  co_await run_blocking(remove);
  // The key record bears the same name that sync_page_keys gives it. The row is already gone when
  // this is asked for, and a failure is not reported.
  if (pages->deps().delete_sync_record) (void)co_await pages->deps().delete_sync_record("k." + page_id);
}

// Works in a fixed order: deletions, new pages and their versions, changed heads, then waiting
// drafts. A request without an answer for a deletion, a new page or a head ends the push with its
// text, while a refusal that concerns one page mostly lets the others continue.
Task<std::optional<std::string>> push_pages(std::shared_ptr<PagesService> pages, std::string me) {
  PageStore& store = pages->store();
  auto all_job = [&] { return list_all_pages(store); };
  const std::vector<Page> all = co_await run_blocking(all_job);
  for (const Page& listed : all) {
    if (listed.deleted) {
      // An own page known to the service must be deleted there before its row may go, since the
      // row is what remembers the task. Other deleted rows have nothing to tell the service and
      // are removed at once.
      if (listed.access == "owner" && listed.at_relay) {
        Answer del = co_await request(pages, "DELETE", "/v1/pages/" + listed.id);
        if (!del) co_return failure_text(del.error());
        // A 403 or 404 means there is nothing left to delete there, which counts as done. Any
        // other status keeps the row for a later push.
        if (del->status == 200 || del->status == 403 || del->status == 404)
          co_await remove_page_everywhere(pages, listed.id);
      } else {
        co_await remove_page_everywhere(pages, listed.id);
      }
      continue;
    }
    if (listed.access != "owner" || listed.owner != me) continue;
    Page page = listed;
    if (!page.at_relay) {
      Json body = page.space ? Json{{"team", page.space->id}} : Json::object();
      Answer put = co_await send_json(pages, "PUT", "/v1/pages/" + page.id, std::move(body));
      if (!put) co_return failure_text(put.error());
      // These answers concern this page alone, so the push goes on with the next one, and the page
      // stays marked as not uploaded.
      if (put->status == 409 || put->status == 410) continue;
      if (put->status == 403 && page.space) continue;
      if (put->status != 200 && put->status != 201)
        co_return fmt::format("The relay did not take a page ({}).", put->status);
      // The key is made sure of before the versions below are sealed with it. The head is marked
      // dirty because a newly registered page has none on the service yet.
      auto registered = [&]() -> std::optional<Page> {
        (void)page_key_for_gen(store, page.id, current_gen(page.gen));
        auto again = get_page(store, page.id);
        if (!again) return std::nullopt;
        again->at_relay = true;
        again->head_dirty = true;
        (void)put_page(store, *again);
        return again;
      };
      auto again = co_await run_blocking(registered);
      if (!again) continue;
      page = std::move(*again);
    }
    auto versions_job = [&] {
      std::vector<PageVersion> out;
      for (PageVersion& v : list_page_versions(store, page.id)) {
        if (!v.uploaded) out.push_back(std::move(v));
      }
      std::reverse(out.begin(), out.end());  // lowest number first
      return out;
    };
    for (const PageVersion& v : co_await run_blocking(versions_job)) {
      auto texts_job = [&] {
        // The page is read again for every version, as its generation may have changed while an
        // earlier one was on its way.
        auto now = get_page(store, page.id);
        return std::tuple<Page, std::string, std::string>{now.value_or(page),
                                                          get_page_blob(store, v.source).value_or(""),
                                                          get_page_blob(store, v.html).value_or("")};
      };
      auto [now_page, source, html] = co_await run_blocking(texts_job);
      VersionUploadResult up = co_await upload_page_version(pages, now_page, v, std::move(source), std::move(html));
      // Each version names the one before it as its base, so after a failure the later ones could
      // not be placed. They keep their order and wait for the next push.
      if (up.kind != VersionUploadResult::Kind::uploaded) break;
      auto mark = [&] { mark_page_version_uploaded(store, page.id, v.n); };
      co_await run_blocking(mark);
    }
  }
  // Heads are collected after the versions, so pages registered just now are included. Pages of
  // other people count too, provided the person may do more than view them.
  auto heads_job = [&] {
    std::vector<Page> out;
    for (Page& p : list_pages(store)) {
      if (p.head_dirty && p.at_relay && p.access != "view") out.push_back(std::move(p));
    }
    return out;
  };
  for (const Page& page : co_await run_blocking(heads_job)) {
    if (auto failure = co_await upload_page_head(pages, page)) co_return failure;
  }
  auto drafts_job = [&] { return list_pending_page_drafts(store); };
  for (const PageDraft& draft : co_await run_blocking(drafts_job)) {
    struct Texts {
      std::optional<std::string> source, html;
      std::optional<Session> session;
    };
    auto texts_job = [&] {
      return Texts{get_page_blob(store, draft.source), get_page_blob(store, draft.html),
                   stored_session(*pages, draft.session_id)};
    };
    Texts texts = co_await run_blocking(texts_job);
    // Without its source text a draft cannot be published, and it stays where it is.
    if (!texts.source) continue;
    PublishRequest r = draft_publish_request(draft, std::move(*texts.source), std::move(texts.html), texts.session);
    PublishOutcome out = co_await publish_page_version(pages, std::move(r));
    const std::int64_t now = now_ms();
    const std::string title = out.page ? out.page->title : draft.title;
    if (out.kind == PublishOutcome::Kind::published) {
      auto drop = [&] { delete_page_draft(store, draft.id); };
      co_await run_blocking(drop);
      emit_page_notice(*pages, Json{{"id", fmt::format("page-up-{}-{}", draft.page, out.n)},
                                    {"kind", "page-published"},
                                    {"page", draft.page},
                                    {"title", title},
                                    {"n", out.n},
                                    {"at", now}});
    } else if (out.kind == PublishOutcome::Kind::conflict) {
      // The waiting draft is dropped, and the notice carries the id from the outcome, so whoever
      // resolves the conflict is led to that draft.
      auto drop = [&] { delete_page_draft(store, draft.id); };
      co_await run_blocking(drop);
      emit_page_notice(*pages, Json{{"id", "page-conflict-" + out.draft_id},
                                    {"kind", "page-conflict"},
                                    {"page", draft.page},
                                    {"title", title},
                                    {"latest", out.latest},
                                    {"byName", out.by_name ? Json(*out.by_name) : Json(nullptr)},
                                    {"at", now}});
    } else if (out.kind == PublishOutcome::Kind::pending) {
      // The draft removed here is the one named by the outcome, unlike in the two branches above,
      // which drop the draft this loop took from the list.
      auto drop = [&] { delete_page_draft(store, out.draft_id); };
      co_await run_blocking(drop);
    }
  }
  co_return std::nullopt;
}

Json page_keys_record(std::string_view page,
                      const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>& keys) {
  Json record = Json::object();
  record["type"] = "pagekeys";
  record["page"] = std::string(page);
  Json by_gen = Json::object();
  // Generations become text, as JSON member names must be: keys for 1 and 2 give {"1": ..., "2":
  // ...}. Older generations are included because older versions are sealed with them.
  for (const auto& [gen, key] : keys) by_gen[std::to_string(gen)] = remote_kit::encode_base64url(key);
  record["keys"] = std::move(by_gen);
  return record;
}

Task<void> sync_page_keys(std::shared_ptr<PagesService> pages) {
  if (!pages->deps().put_sync_record) co_return;
  PageStore& store = pages->store();
  auto list_job = [&] { return list_pages_with_unsynced_keys(store); };
  for (const std::string& page : co_await run_blocking(list_job)) {
    auto keys_job = [&] { return list_page_keys(store, page); };
    const auto keys = co_await run_blocking(keys_job);
    if (keys.empty()) continue;
    auto put = co_await pages->deps().put_sync_record("k." + page, page_keys_record(page, keys));
    // A failed put leaves the keys marked as unsynced, so the page is listed again on the next
    // pass.
    if (!put) continue;
    // Only what the record carried: a generation made meanwhile goes next time.
    std::vector<std::int64_t> sent;
    for (const auto& [gen, key] : keys) sent.push_back(gen);
    auto mark = [&] { mark_page_keys_synced(store, page, sent); };
    co_await run_blocking(mark);
  }
}

}  // namespace ax
