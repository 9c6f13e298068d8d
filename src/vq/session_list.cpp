/*
 * Writes the session list as JSON text directly into a reused buffer: one callback chooses and
 * counts the sessions, another writes the chosen ones, and the totals follow once the read is
 * over. The delayed tasks take a counter when they are scheduled, sleep, and end without work if
 * it has moved on; otherwise their store work goes to the blocking pool. A refresh first corrects
 * sessions stored as active whose run is gone, then sends its notices, so screens that read again
 * find the corrected state.
 */
#include "vq/session_list.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/heap_trim.hpp"
#include "common/text.hpp"
#include "store/session_entries.hpp"
#include "store/session_listing.hpp"
#include "store/session_rows.hpp"
#include "streams/session_list_item.hpp"
#include "vq/session_checks.hpp"
#include "vq/vq_state.hpp"

namespace ax {

void order_sessions_by_activity(std::vector<StoredSession>& sessions) {
  // The comparison has to stay strict: with ">=" equal times would each come before the other,
  // which std::stable_sort does not allow.
  std::stable_sort(sessions.begin(), sessions.end(), [](const StoredSession& a, const StoredSession& b) {
    return a.session.last_activity_at > b.session.last_activity_at;
  });
}

namespace {

bool is_this_entry(const Json& entry) {
  const Json* v = entry.is_object() ? json_member(entry, "isThis") : nullptr;
  return v != nullptr && *v == true;
}

// The view points into the entry and holds only as long as it does. An entry without a text name
// sorts as the empty name, before named ones.
std::string_view entry_name(const Json& entry) {
  const Json* v = entry.is_object() ? json_member(entry, "name") : nullptr;
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// Byte-wise, the shorter first when one is a prefix of the other.
int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool machine_before(const Json& a, const Json& b) {
  bool this_a = is_this_entry(a), this_b = is_this_entry(b);
  if (this_a != this_b) return this_a;
  std::string_view name_a = entry_name(a), name_b = entry_name(b);
  // Lower-casing puts "alpha" before "Beta", which raw bytes would reverse. "Box" and "box" tie
  // here and are settled by the raw bytes below, "Box" first.
  if (int c = compare_bytes(to_lower_unicode(name_a), to_lower_unicode(name_b)); c != 0) return c < 0;
  return compare_bytes(name_a, name_b) < 0;
}

// Gives sessions without a space the same word that callers pass as a space name, so one text
// comparison covers both kinds.
std::string space_id_text(const Session& s) { return s.space ? s.space->id : std::string("personal"); }

}  // namespace

void order_machines(std::vector<Json>& entries) { std::stable_sort(entries.begin(), entries.end(), machine_before); }

Result<std::string> list_space_sessions(VqState& vq, const AccountSnapshot& account, const SessionListQuery& query,
                                        SessionListRoad road) {
  SessionStore& store = vq.store();
  // Comes before the listing is read, so that a session claimed now is judged by its new owner
  // below.
  if (account.signed_in()) claim_unowned_sessions(store, account.user_id);
  const std::string space = query.space && !query.space->empty() ? *query.space : std::string("personal");
  const bool archived_view = query.view == "archived";
  // Unset means no search; set but empty means a search without hits, which must list nothing.
  std::optional<std::set<std::string, std::less<>>> found;
  if (query.q && !trim_unicode(*query.q).empty()) {
    auto ids = search_session_ids(store, *query.q);
    found.emplace(ids.begin(), ids.end());
  }
  SessionListDeps deps = vq.list_deps(account);
  if (deps.models) deps.models_file = show_models_file(*deps.models).file;
  if (road == SessionListRoad::fields) deps.reads = read_for_session_list(store);

  using L = SessionBrief;
  Json former_teams = Json::array();
  std::int64_t active = 0, archived = 0;
  // The order of the tests matters. Visibility comes first, so other people's sessions reach
  // neither the counts nor the former teams; former teams are gathered before the space test, so
  // they are complete whichever space is asked for.
  auto choose = [&](const SessionListing& l) {
    std::map<std::string, std::size_t, std::less<>> former_index;
    std::vector<std::size_t> chosen;
    chosen.reserve(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      const auto owner = l.has(i, L::owner) ? std::optional<std::string_view>(l.text(i, L::owner)) : std::nullopt;
      if (!is_visible_to(owner, account.user_id)) continue;
      const bool has_space = l.has(i, L::space_id);
      const std::string_view space_id = l.text(i, L::space_id);
      const bool former = has_space && account.left_team(std::string(space_id));
      if (former) {
        // Maps a team's id to its place in the array, taken from the size before the push.
        // Sessions of teams A, B, A give places 0 and 1 with counts 2 and 1; the name is that of
        // the first session met.
        auto [it, added] = former_index.try_emplace(std::string(space_id), former_teams.size());
        if (added) former_teams.push_back(Json{{"name", std::string(l.text(i, L::space_name))}, {"sessions", 0}});
        auto& count = former_teams[it->second]["sessions"];
        count = count.get<std::int64_t>() + 1;
      }
      // A left team's sessions are found under "former" and also under the team's own id.
      const bool in_space = space == "personal" ? !has_space : space == "former" ? former : has_space && space_id == space;
      if (!in_space) continue;
      // Counted before the view and search tests: with 5 active and 2 archived sessions, an
      // archived view whose search finds one still reports 5 and 2.
      const bool is_archived = l.is_archived(i);
      (is_archived ? archived : active) += 1;
      if (is_archived != archived_view || (found && !found->contains(l.text(i, L::id)))) continue;
      chosen.push_back(i);
    }
    // Newest activity first, equal times in store order.
    std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
      return l.brief(a).last_activity_at > l.brief(b).last_activity_at;
    });
    return chosen;
  };
  // Each item is written as its text is read, into the text the last list
  // was written into.
  std::string out = vq.list_texts().take();
  out += R"({"sessions":[)";
  Session session;
  bool first = true;
  auto write = [&](const SessionListing& l, std::size_t i, const ListedText& text) {
    if (!first) out += ',';
    first = false;
    l.read_into(i, session);
    append_session_list_item(out, deps, session, text);
  };
  const ListingSource source = road == SessionListRoad::fields ? ListingSource::fields : ListingSource::records;
  // On failure the text may hold part of a list, so it goes back to the kept ones and only the
  // error leaves.
  if (Status read = read_session_listing(store, source, choose, write); !read) {
    vq.list_texts().give_back(std::move(out));
    return std::unexpected(read.error());
  }
  // The counts and former teams are filled in by `choose` during the read, so they can be written
  // only after it.
  out += R"(],"counts":)";
  out += dump_compact(Json{{"active", active}, {"archived", archived}});
  out += R"(,"retention":)";
  out += dump_compact(Json{{"archiveAfterDays", kArchiveAfterDays},
                           {"deleteAfterDays", kDeleteAfterDays},
                           {"pinnedDeleteAfterDays", kPinnedDeleteAfterDays}});
  out += R"(,"formerTeams":)";
  out += dump_compact(former_teams);
  out += '}';
  return out;
}

namespace {

Task<void> release_after_quiet(std::shared_ptr<VqState> vq, std::uint64_t takes) {
  co_await vq->sleep(kListKeptFor);
  // A list taken during the sleep has changed the count; the release is then left to the call
  // scheduled after that list.
  if (vq->list_texts().takes() != takes) co_return;
  vq->list_texts().release();
  // Capturing by reference works because the coroutine's frame, which owns `vq`, stays until the
  // awaited job is done.
  auto job = [&vq] {
    release_session_list_reader(vq->store());
    trim_heap_soon();
  };
  co_await run_blocking(job);
}

}  // namespace

void schedule_list_release(const std::shared_ptr<VqState>& vq) {
  // The count is read here, at the call, and not when the task first runs, so it marks the moment
  // the quiet time begins.
  boost::asio::co_spawn(vq->executor(), release_after_quiet(vq, vq->list_texts().takes()), boost::asio::detached);
}

std::vector<std::string> list_recent_folders(VqState& vq, const AccountSnapshot& account,
                                             const std::string& machine_id, const std::optional<std::string>& space) {
  std::vector<StoredSession> sessions;
  for (Session& s : list_session_briefs(vq.store())) {
    if (is_visible_to(s, account.user_id) && s.machine_id == machine_id && (!space || space_id_text(s) == *space))
      sessions.push_back(StoredSession{Json(), std::move(s)});
  }
  // Sorting comes before the duplicates are dropped, so the newest use decides a folder's place:
  // A, B, A, C by time gives A, B, C.
  order_sessions_by_activity(sessions);
  return first_distinct_texts(sessions, kRecentFolderLimit, [](const StoredSession& s) -> const std::string& {
    return s.session.folder;
  });
}

bool settle_ended_run(const VqState& vq, const Session& session) {
  // A session without its run's id is still being started.
  if (!session.claude_session_id || session.claude_session_id->empty()) return false;
  // A first look at the caller's copy, which may be out of date; it spares the write lock for
  // sessions that are not active or still run.
  if (!is_active_status(session.status) || is_session_run_live(vq, session)) return false;
  // Asked again under the write lock: the mirror notes a new turn's state
  // in the hub before it writes "running", so a turn that began meanwhile
  // is seen here, or its own write comes after this one.
  auto ended = [&vq](const Json& stored) {
    // A stored record that does not parse as a session fails the test and is left unchanged.
    auto now = session_from_json(stored);
    return now && now->claude_session_id && is_active_status(now->status) && !is_session_run_live(vq, *now);
  };
  return patch_session_record_if(vq.store(), session.id, Json{{"status", "idle"}, {"error", nullptr}}, ended)
      .has_value();
}

std::size_t refresh_session_lists(const VqState& vq, const std::string& name) {
  std::size_t told = 0;
  for (const Session& session : list_session_briefs(vq.store())) {
    if (name != "*" && space_id_text(session) != name) continue;
    // Done before the hub is looked for, so a session no screen follows is corrected in the store
    // as well.
    const bool settled = settle_ended_run(vq, session);  // the store told its screens
    if (!vq.find_session_hub(session.id)) continue;
    // A settled session was already announced by its own write; a second notice would only repeat
    // it. Both cases are counted.
    if (!settled) notify_change(vq.store(), "session", session.id);
    ++told;
  }
  // Sent last, and even when no session matched, so a list that reads again on it sees the
  // statuses settled above.
  notify_change(vq.store(), "session", name);
  return told;
}

namespace {

Task<void> refresh_after_quiet(std::shared_ptr<VqState> vq, std::string name, std::uint64_t generation) {
  co_await vq->sleep(kListRefreshDelay);
  // Requests at 0 and 200 ms: the first task wakes at 300, finds a newer generation and ends; the
  // second refreshes at 500.
  if (!vq->is_list_generation(name, generation)) co_return;
  auto job = [&vq, &name] { vq->refresh_lists(name); };
  co_await run_blocking(job);
}

}  // namespace

void schedule_session_list_refresh(const std::shared_ptr<VqState>& vq, std::optional<std::string> name) {
  std::string key = name.value_or("*");
  // Raised before the task is spawned, which outdates the tasks already waiting under this name;
  // `key` is moved away only after this use.
  std::uint64_t generation = vq->raise_list_generation(key);
  boost::asio::co_spawn(vq->executor(), refresh_after_quiet(vq, std::move(key), generation), boost::asio::detached);
}

}  // namespace ax
