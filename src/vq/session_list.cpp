#include "vq/session_list.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "streams/session_list_item.hpp"
#include "vq/session_checks.hpp"
#include "vq/vq_state.hpp"

namespace ax {

std::vector<StoredSession> sessions_visible_to(const std::vector<Json>& values, std::string_view user_id) {
  std::vector<StoredSession> out;
  for (const Json& v : values) {
    auto session = session_from_json(v);
    if (!session) continue;
    if (session->owner && !session->owner->empty() && *session->owner != user_id) continue;
    out.push_back(StoredSession{v, std::move(*session)});
  }
  return out;
}

void order_sessions_by_activity(std::vector<StoredSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const StoredSession& a, const StoredSession& b) {
    return a.session.last_activity_at > b.session.last_activity_at;
  });
}

namespace {

bool is_this_entry(const Json& entry) {
  const Json* v = entry.is_object() ? json_member(entry, "isThis") : nullptr;
  return v != nullptr && *v == true;
}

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
  if (int c = compare_bytes(to_lower_unicode(name_a), to_lower_unicode(name_b)); c != 0) return c < 0;
  return compare_bytes(name_a, name_b) < 0;
}

std::string space_id_text(const Session& s) { return s.space ? s.space->id : std::string("personal"); }

}  // namespace

void order_machines(std::vector<Json>& entries) { std::stable_sort(entries.begin(), entries.end(), machine_before); }

namespace {

std::vector<ListedSession> listed_sessions(SessionStore& store, SessionListRoad road) {
  if (road == SessionListRoad::fields) return list_session_listings(store);
  std::vector<ListedSession> out;
  for (Json& record : list_session_json(store)) {
    auto session = session_from_json(record);
    if (session) out.push_back(ListedSession{std::move(*session), std::nullopt, {}, std::move(record)});
  }
  return out;
}

}  // namespace

std::string list_space_sessions(VqState& vq, const AccountSnapshot& account, const SessionListQuery& query,
                                SessionListRoad road) {
  SessionStore& store = vq.store();
  if (account.signed_in()) claim_unowned_sessions(store, account.user_id);
  std::vector<ListedSession> visible = listed_sessions(store, road);

  std::erase_if(visible, [&](const ListedSession& s) {
    return s.session.owner && !s.session.owner->empty() && *s.session.owner != account.user_id;
  });

  Json former_teams = Json::array();
  std::map<std::string, std::size_t> former_index;
  for (const auto& s : visible) {
    if (!s.session.space || !account.left_team(s.session.space->id)) continue;
    auto [it, added] = former_index.try_emplace(s.session.space->id, former_teams.size());
    if (added) former_teams.push_back(Json{{"name", s.session.space->name}, {"sessions", 0}});
    auto& count = former_teams[it->second]["sessions"];
    count = count.get<std::int64_t>() + 1;
  }

  const std::string space = query.space && !query.space->empty() ? *query.space : std::string("personal");
  auto in_space = [&](const Session& s) {
    if (space == "personal") return !s.space.has_value();
    if (space == "former") return s.space.has_value() && account.left_team(s.space->id);
    return s.space.has_value() && s.space->id == space;
  };
  std::vector<const ListedSession*> chosen;
  std::int64_t active = 0, archived = 0;
  for (const auto& s : visible) {
    if (!in_space(s.session)) continue;
    (s.session.is_archived() ? archived : active) += 1;
    chosen.push_back(&s);
  }

  const bool archived_view = query.view == "archived";
  std::optional<std::set<std::string>> found;
  if (query.q && !trim_unicode(*query.q).empty()) {
    auto ids = search_session_ids(store, *query.q);
    found.emplace(ids.begin(), ids.end());
  }
  std::erase_if(chosen, [&](const ListedSession* s) {
    return s->session.is_archived() != archived_view || (found && !found->contains(s->session.id));
  });
  // Newest activity first, equal times in store order.
  std::stable_sort(chosen.begin(), chosen.end(), [](const ListedSession* a, const ListedSession* b) {
    return a->session.last_activity_at > b->session.last_activity_at;
  });

  SessionListDeps deps = vq.list_deps(account);
  if (deps.models && !chosen.empty()) deps.models_file = load_models_file(*deps.models);
  if (road == SessionListRoad::fields && !chosen.empty()) deps.reads = read_for_session_list(store);

  std::string out;
  out.reserve(256 + chosen.size() * 1024);  // about an item's size: one buffer for the whole answer
  out += R"({"sessions":[)";
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (i > 0) out += ',';
    append_session_list_item(out, deps, *chosen[i]);
  }
  out += R"(],"counts":)";
  out += dump_compact(Json{{"active", active}, {"archived", archived}});
  out += R"(,"retention":)";
  out += dump_compact(Json{{"archiveAfterDays", kArchiveAfterDays},
                           {"deleteAfterDays", kDeleteAfterDays},
                           {"pinnedDeleteAfterDays", kPinnedDeleteAfterDays}});
  out += R"(,"formerTeams":)";
  out += dump_compact(former_teams);
  out += '}';
  // The rows read are freed on the pool while the answer goes out.
  if (visible.size() >= 1000) BlockingPool::shared().post([rows = std::move(visible)] {});
  return out;
}

std::vector<std::string> list_recent_folders(VqState& vq, const AccountSnapshot& account,
                                             const std::string& machine_id, const std::optional<std::string>& space) {
  std::vector<StoredSession> sessions = sessions_visible_to(list_session_json(vq.store()), account.user_id);
  std::erase_if(sessions, [&](const StoredSession& s) {
    return s.session.machine_id != machine_id || (space && space_id_text(s.session) != *space);
  });
  order_sessions_by_activity(sessions);
  return first_distinct_texts(sessions, kRecentFolderLimit, [](const StoredSession& s) -> const std::string& {
    return s.session.folder;
  });
}

bool settle_ended_run(const VqState& vq, const Session& session) {
  // A session without its run's id is still being started.
  if (!session.claude_session_id || session.claude_session_id->empty()) return false;
  if (!is_active_status(session.status) || is_session_run_live(vq, session)) return false;
  // Asked again under the write lock: the mirror notes a new turn's state
  // in the hub before it writes "running", so a turn that began meanwhile
  // is seen here, or its own write comes after this one.
  auto ended = [&vq](const Json& stored) {
    auto now = session_from_json(stored);
    return now && now->claude_session_id && is_active_status(now->status) && !is_session_run_live(vq, *now);
  };
  return patch_session_record_if(vq.store(), session.id, Json{{"status", "idle"}, {"error", nullptr}}, ended)
      .has_value();
}

std::size_t refresh_session_lists(const VqState& vq, const std::string& name) {
  std::size_t told = 0;
  for (const Json& stored : list_session_json(vq.store())) {
    auto session = session_from_json(stored);
    if (!session || (name != "*" && space_id_text(*session) != name)) continue;
    const bool settled = settle_ended_run(vq, *session);  // the store told its screens
    if (!vq.find_session_hub(session->id)) continue;
    if (!settled) notify_change(vq.store(), "session", session->id);
    ++told;
  }
  notify_change(vq.store(), "session", name);
  return told;
}

namespace {

Task<void> refresh_after_quiet(std::shared_ptr<VqState> vq, std::string name, std::uint64_t generation) {
  co_await vq->sleep(kListRefreshDelay);
  if (!vq->is_list_generation(name, generation)) co_return;
  auto job = [&vq, &name] { vq->refresh_lists(name); };
  co_await run_blocking(job);
}

}  // namespace

void schedule_session_list_refresh(const std::shared_ptr<VqState>& vq, std::optional<std::string> name) {
  std::string key = name.value_or("*");
  std::uint64_t generation = vq->raise_list_generation(key);
  boost::asio::co_spawn(vq->executor(), refresh_after_quiet(vq, std::move(key), generation), boost::asio::detached);
}

}  // namespace ax
