/*
 * Holds at most one open need per session and tells screens when needs from incoming notices
 * appear or are resolved. Needs enter through put, or through take_incoming_notice, which marks
 * its rows as tracked; that mark decides which rows later notices may replace or remove and which
 * ones list_current_needs prunes. The table, the said records and the callbacks each have their
 * own mutex, and the sink is called with none of them held. Notices of other kinds go to
 * HostNotices, which drops repeated ids before broadcasting.
 */
#include "needs/needs.hpp"

#include "needs/needs_prefs.hpp"

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "store/session_rows.hpp"

namespace ax {

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The members both messages begin with.
Json needs_message_head(std::string id, std::string_view kind, const Need& need) {
  Json m = Json::object();
  m["id"] = std::move(id);
  m["kind"] = std::string(kind);
  m["sessionId"] = need.session_id;
  m["sessionTitle"] = need.session_title;
  m["machineId"] = need.machine_id;
  m["space"] = need.space;
  return m;
}

}  // namespace

Json needs_you_message(const Need& need, bool quiet) {
  // The id depends only on session and item, so the same need gives the same id each time: session
  // "s1" and item "i7" give "needs-s1-i7". The resolved message uses "needs-done-", so the two
  // never share an id for one need.
  Json m = needs_message_head("needs-" + need.session_id + "-" + need.item, "needs-you", need);
  m["need"] = need.need;
  m["summary"] = need.summary;
  m["item"] = need.item;
  m["at"] = need.at;
  // The key is present only when true; a reader must take its absence as not quiet.
  if (quiet) m["quiet"] = true;
  return m;
}

Json needs_resolved_message(const Need& need, std::string_view why, std::int64_t now) {
  Json m = needs_message_head("needs-done-" + need.session_id + "-" + need.item, "needs-resolved", need);
  m["item"] = need.item;
  m["why"] = std::string(why);
  m["at"] = now;
  return m;
}

// --- notices to screens -------------------------------------------------------

HostNotices::HostNotices(BroadcastChannel<Json> screens, NowMs now)
    : now_(std::move(now)), channel_(std::move(screens)) {}

std::size_t HostNotices::publish(const Json& message) {
  std::string id;
  if (const Json* v = json_member(message, "id"); v != nullptr && v->is_string()) id = v->get<std::string>();
  std::int64_t now = now_();
  {
    // Lookup and insert share one lock, so two threads with the same id cannot both go on to send.
    std::lock_guard lock(mu_);
    if (recent_.contains(id)) return 0;
    recent_[id] = now;
    // Keeps the map from growing without end; the id just added has age 0 and stays.
    std::erase_if(recent_, [now](const auto& kv) { return now - kv.second > kNoticeRepeatWindowMs; });
  }
  // Counted before sending, so the result is the number of receivers at that moment, not confirmed
  // deliveries. A repeat returns 0 as well.
  std::size_t screens = channel_.receiver_count();
  channel_.send(message);
  return screens;
}

// --- the table ----------------------------------------------------------------

NeedsBoard::NeedsBoard(std::shared_ptr<SessionStore> store, std::shared_ptr<HostNotices> notices, NowMs now)
    : store_(std::move(store)), notices_(std::move(notices)), now_(std::move(now)) {}

// The caller must hold said_mu_. The map is created before the store is read, so the load happens
// once; absent or unparseable text, or no store, leaves it empty.
std::map<std::string, Json>& NeedsBoard::said_locked() {
  if (!said_) {
    said_.emplace();
    auto text = store_ ? get_store_kv(*store_, kNeedsSaidKey) : std::nullopt;
    auto parsed = text ? parse_lenient(*text) : std::nullopt;
    if (parsed && parsed->is_object()) {
      for (auto& [id, value] : parsed->items()) said_->emplace(id, value);
    }
  }
  return *said_;
}

// Needs said_mu_ held and said_locked called before, as it dereferences said_. The whole map is
// written each time, and doing so under the lock keeps saves in the order of the changes.
void NeedsBoard::save_said_locked() {
  if (!store_) return;
  Json all = Json::object();
  for (const auto& [id, value] : *said_) all[id] = value;
  save_needs_said(*store_, all);
}

void NeedsBoard::remember_said(const std::string& session_id, Json said) {
  std::lock_guard lock(said_mu_);
  said_locked().insert_or_assign(session_id, std::move(said));
  save_said_locked();
}

bool NeedsBoard::forget_said(const std::string& session_id) {
  std::lock_guard lock(said_mu_);
  if (said_locked().erase(session_id) == 0) return false;
  save_said_locked();
  return true;
}

std::optional<Json> NeedsBoard::said_about(const std::string& session_id) {
  std::lock_guard lock(said_mu_);
  auto& said = said_locked();
  auto it = said.find(session_id);
  if (it == said.end()) return std::nullopt;
  return it->second;
}

void NeedsBoard::set_sink(NeedsSink sink) {
  std::lock_guard lock(sink_mu_);
  // Replacing the pointer leaves a sink call already under way with the old function, which emit
  // keeps alive through its own copy.
  sink_ = std::make_shared<const NeedsSink>(std::move(sink));
}

void NeedsBoard::set_secrets_mask(SecretsMask mask) {
  std::lock_guard lock(sink_mu_);
  mask_ = std::make_shared<const SecretsMask>(std::move(mask));
}

std::string NeedsBoard::mask_secrets(std::string_view text) const {
  std::shared_ptr<const SecretsMask> mask;
  {
    std::lock_guard lock(sink_mu_);
    mask = mask_;
  }
  // Runs outside the lock, so a slow mask does not hold up setters or emit. With no mask set the
  // text comes back unchanged.
  return mask && *mask ? (*mask)(text) : std::string(text);
}

void NeedsBoard::emit(const Json& message, bool push) {
  std::shared_ptr<const NeedsSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink && *sink) (*sink)(message, push);
}

void NeedsBoard::put(Need need) {
  std::lock_guard lock(mu_);
  // Copied first, because the call below moves `need` along with its session_id.
  std::string key = need.session_id;
  table_.insert_or_assign(std::move(key), std::move(need));
}

std::optional<Need> NeedsBoard::remove(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = table_.find(session_id);
  if (it == table_.end()) return std::nullopt;
  Need out = std::move(it->second);
  table_.erase(it);
  return out;
}

std::optional<Need> NeedsBoard::find(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(session_id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<Need> NeedsBoard::list_current_needs() {
  std::int64_t now = now_();
  std::vector<Need> out;
  {
    std::lock_guard lock(mu_);
    if (store_) {
      // Rows added by put stay until they are removed or replaced. A tracked row goes when it is
      // too old, or when the store knows its session and that session is archived or no longer
      // waiting; a session the store does not know keeps its row until the age limit.
      std::erase_if(table_, [&](const auto& kv) {
        const Need& n = kv.second;
        if (!n.tracked) return false;
        if (now - n.at > kTrackedNeedMaxAgeMs) return true;
        auto session = get_session(*store_, n.session_id);
        if (!session) return false;
        return session->status != "needs_you" || session->is_archived();
      });
    }
    for (const auto& [_, n] : table_) out.push_back(n);
  }
  // Oldest first; needs with equal times keep their table order.
  std::stable_sort(out.begin(), out.end(), [](const Need& a, const Need& b) { return a.at < b.at; });
  return out;
}

Json NeedsBoard::needs_summary() {
  auto list = list_current_needs();
  Json needs = Json::array();
  std::map<std::string, std::int64_t> by_space;
  for (const auto& n : list) {
    needs.push_back(needs_you_message(n, true));
    std::string space = "personal";
    // A need without a string space id counts as personal. Two needs in "t1" and one without an id
    // give a count of 3 and bySpace {"personal":1,"t1":2}.
    if (const Json* id = json_member(n.space, "id"); id != nullptr && id->is_string()) space = id->get<std::string>();
    ++by_space[space];
  }
  Json spaces = Json::object();
  for (const auto& [k, v] : by_space) spaces[k] = v;
  Json out = Json::object();
  out["needs"] = std::move(needs);
  out["count"] = list.size();
  out["bySpace"] = std::move(spaces);
  return out;
}

void NeedsBoard::publish_without_push(const Json& message) { emit(message, false); }

void NeedsBoard::take_incoming_notice(const Json& message) {
  const Json* kind_v = json_member(message, "kind");
  std::string kind = kind_v != nullptr && kind_v->is_string() ? kind_v->get<std::string>() : std::string();
  if (!(message.is_object() && utf16_length(kind) > 5 && kind.starts_with("needs-"))) {
    if (notices_) notices_->publish(message);
    return;
  }
  const Json* sid = json_member(message, "sessionId");
  if (sid == nullptr || !sid->is_string() || sid->get_ref<const std::string&>().empty()) return;
  std::string session_id = sid->get<std::string>();
  const Json* item_v = json_member(message, "item");
  bool has_item = item_v != nullptr && item_v->is_string();
  std::string item = has_item ? item_v->get<std::string>() : std::string();

  if (kind == "needs-resolved") {
    bool removed = false;
    {
      std::lock_guard lock(mu_);
      auto it = table_.find(session_id);
      // Only a tracked row can be resolved by a notice. When an item is given it must match, so a
      // late message about an earlier item leaves the current need alone; without an item,
      // whichever tracked need the session has is removed.
      if (it != table_.end() && it->second.tracked && (!has_item || it->second.item == item)) {
        table_.erase(it);
        removed = true;
      }
    }
    // Passed on only when a row really went, and after mu_ is released, since the sink is outside
    // code.
    if (removed) publish_without_push(message);
    return;
  }
  if (kind != "needs-you") return;

  auto text_of = [&](std::string_view key) {
    const Json* v = json_member(message, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(session_id);
    // The same item again changes nothing and is not sent on, even when the row came from put.
    if (it != table_.end() && it->second.item == item) return;
    // A different item replaces a tracked row, but a row from put wins over the notice.
    if (it == table_.end() || it->second.tracked) {
      Need n;
      n.session_id = session_id;
      n.item = item;
      n.need = text_of("need") == "question" ? "question" : "approval";
      n.summary = std::string(cut_chars(text_of("summary"), 480));
      n.session_title = text_of("sessionTitle");
      n.machine_id = text_of("machineId");
      const Json* space = json_member(message, "space");
      n.space = space != nullptr ? *space : Json{{"id", "personal"}, {"name", "Personal"}};
      const Json* at = json_member(message, "at");
      auto at_i = at != nullptr ? json_i64(*at) : std::nullopt;
      // The sender's time is used when it reads as an integer; ordering and the age limit both
      // work from it.
      n.at = at_i ? *at_i : now_();
      n.tracked = true;
      table_.insert_or_assign(session_id, std::move(n));
      stored = true;
    }
  }
  // Sends the message as it arrived; the shortened summary and filled-in defaults exist only in
  // the table.
  if (stored) publish_without_push(message);
}

}  // namespace ax
