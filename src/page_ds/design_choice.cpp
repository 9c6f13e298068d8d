/*
 * Keeps design settings, team defaults and fall-back notices as JSON texts in the pages store's
 * key-value table, and reads, writes and reshapes them for callers. Listing a space's designs asks
 * the service for the list, then for the guide of each design it keeps, and caches the joined
 * result on the link. For a team space the listing also rewrites the team record, which the
 * setting and answer functions read later. The personal setting is replaced by the sync function
 * after it has compared timestamps.
 */
#include "page_ds/design_choice.hpp"

#include <vector>

#include "common/blocking.hpp"
#include "common/gather.hpp"
#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_store/page_records.hpp"

namespace ax {

namespace {

// The age must be strictly below this: a list cached 29,999 ms ago is served, one cached 30,000 ms
// ago is fetched again.
constexpr std::int64_t kDesignListFreshMs = 30'000;

// A missing key and a text that does not parse both give nullopt, so callers need one fallback for
// the two cases.
std::optional<Json> read_record(PageStore& store, const std::string& key) {
  auto text = get_page_kv(store, key);
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v ? *v : Json(nullptr);
}

std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v ? json_i64(*v) : std::nullopt;
}

// The order of the tests matters: the pointer is checked before use, and get_ref needs a value
// already known to be a string.
bool is_nonempty_string(const Json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The team's default design in a "design_list" answer, "" when none.
std::string default_design_id(const Json& answer) {
  // Earlier keys win, and each may hold the id itself or an object with an "id": {"default":
  // {"id": "d7"}} gives "d7". An empty or unusable value passes the search on to the next key.
  for (std::string_view key : {"defaultDesignSystem", "default", "teamDefault"}) {
    const Json* v = json_member(answer, key);
    if (is_nonempty_string(v)) return v->get<std::string>();
    if (v != nullptr && v->is_object()) {
      const Json* id = json_member(*v, "id");
      if (is_nonempty_string(id)) return id->get<std::string>();
    }
  }
  const Json* designs = json_member(answer, "designs");
  if (designs == nullptr || !designs->is_array()) return {};
  for (const Json& d : *designs) {
    const Json* a = json_member(d, "default");
    const Json* b = json_member(d, "teamDefault");
    // A flag counts when it is the JSON value true; the text "true" does not. The first flagged
    // design ends the search.
    if ((a != nullptr && *a == Json(true)) || (b != nullptr && *b == Json(true))) return json_string_field(d, "id");
  }
  return {};
}

}  // namespace

std::string design_space(std::string_view space) {
  return space.empty() ? std::string("personal") : std::string(space);
}

bool is_personal_design_space(std::string_view space) { return space.empty() || space == "personal"; }

Json space_design_setting(PageStore& store, std::string_view space) {
  if (is_personal_design_space(space)) {
    // The record is handed back without a check of its "kind", so callers must compare the kind
    // themselves.
    if (auto stored = read_record(store, "ds.setting.personal")) return std::move(*stored);
    return Json{{"kind", "builtin"}};
  }
  const Json record = read_team_design_record(store, space);
  const Json* design = json_member(record, "design");
  if (is_nonempty_string(design)) {
    Json out = Json::object();
    out["kind"] = "vellichord";
    out["design"] = *design;
    out["name"] = member_or_null(record, "name");
    out["team"] = true;
    return out;
  }
  // Reached both when no team record exists and when the last listing recorded a null design,
  // meaning the team has no default.
  Json out = Json::object();
  out["kind"] = "builtin";
  out["team"] = true;
  return out;
}

Json read_team_design_record(PageStore& store, std::string_view space) {
  auto record = read_record(store, "ds.team." + std::string(space));
  return record ? std::move(*record) : Json::object();
}

std::optional<Json> read_design_notice(PageStore& store, std::string_view space) {
  return read_record(store, "ds.notice." + design_space(space));
}

void set_design_notice(PageStore& store, std::string_view space, const std::optional<Json>& record) {
  const std::string key = "ds.notice." + design_space(space);
  // Deleting the key, instead of storing a null, makes read_design_notice give nullopt afterwards.
  if (record) (void)put_page_kv(store, key, dump_compact(*record));
  else delete_page_kv(store, key);
}

Task<DesignResult<Json>> list_space_designs(std::shared_ptr<VellichordLink> link, std::string space, bool fresh) {
  // Normalized first, so that the cache, the service call and the record key all use the same text
  // for one space.
  space = design_space(space);
  if (!fresh) {
    // A cache hit returns before the team record is touched, so its "at" tells when the service
    // last answered, not when someone last asked.
    if (auto cached = link->design_list(space); cached && now_ms() - cached->at < kDesignListFreshMs)
      co_return std::move(cached->list);
  }
  Json args = Json::object();
  args["kind"] = "system";
  auto answered = co_await call_vellichord_mcp(link, space, "design_list", std::move(args));
  // A failed call leaves here before anything is written: the earlier team record and cached list
  // stay as they were.
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  const Json& answer = *answered;
  const std::string default_id = default_design_id(answer);
  const Json* listed = json_member(answer, "designs");
  const Json designs = listed != nullptr && listed->is_array() ? *listed : Json::array();

  if (!is_personal_design_space(space)) {
    // Stays null when the team has no default, or when the default's id is not among the listed
    // designs.
    Json name = nullptr;
    if (!default_id.empty()) {
      for (const Json& d : designs)
        if (json_string_field(d, "id") == default_id) {
          name = json_string_field(d, "name");
          break;
        }
    }
    Json record = Json::object();
    // A team without a default is recorded too, with a null design, so that its "at" still marks
    // the check as done.
    record["design"] = default_id.empty() ? Json(nullptr) : Json(default_id);
    record["name"] = std::move(name);
    record["at"] = now_ms();
    // The lambda holds references into this coroutine's frame, which stays alive because the call
    // is awaited before the scope ends.
    auto store_record = [&link, &space, &record] {
      (void)put_page_kv(link->store(), "ds.team." + space, dump_compact(record));
    };
    co_await run_blocking(store_record);
  }

  // Both vectors grow in step, since guides are matched to designs by position. With designs A, a
  // project P, and B, kept is A, B and the guide of B is at index 1 in both.
  std::vector<Json> kept;
  std::vector<Task<DesignGuideAnswer>> guides;
  for (const Json& d : designs) {
    if (json_string_field(d, "kind") == "project") continue;
    kept.push_back(d);
    guides.push_back(ask_design_guide(link, space, json_string_field(d, "id")));
  }
  std::vector<DesignGuideAnswer> read = co_await gather(std::move(guides));

  Json list = Json::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Json& d = kept[i];
    const DesignGuideAnswer& guide = read[i];
    Json entry = Json::object();
    entry["id"] = json_string_field(d, "id");
    entry["name"] = json_string_field(d, "name");
    const Json* in_space = json_member(d, "space");
    entry["space"] = in_space != nullptr ? *in_space : Json("Personal");
    entry["team"] = member_or_null(d, "team");
    entry["latestVersion"] = member_or_null(d, "latestVersion");
    entry["updatedAt"] = member_or_null(d, "updatedAt");
    // A design whose guide could not be read stays in the list, with "read" false and the error's
    // message as its "problem".
    entry["read"] = guide.result.has_value();
    std::optional<std::int64_t> kit_version = guide.result ? integer_member(*guide.result, "version") : std::nullopt;
    entry["kitVersion"] = kit_version ? Json(*kit_version) : Json(nullptr);
    entry["problem"] = guide.result ? Json(nullptr) : Json(guide.result.error().message);
    // Without the empty test, a design with an empty id would equal the empty default_id and be
    // marked as default.
    entry["default"] = !default_id.empty() && entry["id"] == default_id;
    list.push_back(std::move(entry));
  }
  // Stored after the guides are in, with the time taken now, so the time spent reading them does
  // not count towards the list's age.
  link->put_design_list(space, CachedDesignList{list, now_ms()});
  co_return list;
}

Json space_design_answer(PageStore& store, std::string_view space_text) {
  const std::string space = design_space(space_text);
  const bool team = !is_personal_design_space(space);
  const Json setting = space_design_setting(store, space);
  const bool vellichord = json_string_field(setting, "kind") == "vellichord";
  std::optional<DesignKit> kit;
  // Reads the stored kit without asking the service; when there is none, the name below falls back
  // to the setting and the version becomes null.
  if (vellichord) kit = read_cached_design_kit(store, json_string_field(setting, "design"));
  else kit = builtin_page_design_system();

  Json out = Json::object();
  out["space"] = space;
  out["kind"] = vellichord ? "vellichord" : "builtin";
  out["team"] = team;
  out["setBy"] = team ? Json("admins") : Json(nullptr);
  out["design"] = member_or_null(setting, "design");
  const Json* name = json_member(setting, "name");
  out["name"] = kit ? Json(kit->name) : name != nullptr && name->is_string() ? *name : Json(nullptr);
  out["version"] = kit ? Json(kit->version) : Json(nullptr);
  out["vellichordSpace"] = kit && kit->space ? Json(*kit->space) : Json(nullptr);
  // A kit's fetched_at is 0 unless set, so values below 1 are shown as null and not as a date in
  // 1970.
  out["fetchedAt"] = kit && kit->fetched_at >= 1 ? Json(kit->fetched_at) : Json(nullptr);
  out["checkedAt"] = team ? member_or_null(read_team_design_record(store, space), "at") : Json(nullptr);
  auto notice = read_design_notice(store, space);
  out["notice"] = notice ? std::move(*notice) : Json(nullptr);
  return out;
}

void apply_page_design_sync(PageStore& store, const Json& record) {
  if (!record.is_object() || json_string_field(record, "type") != "pagedesign") return;
  const std::int64_t at = integer_member(record, "at").value_or(0);
  const std::int64_t mine = integer_member(space_design_setting(store, "personal"), "at").value_or(0);
  // Equal times keep the present choice, so applying the same record twice writes once. With a
  // stored "at" of 1700, a record at 1700 is ignored and one at 1701 replaces it; a missing "at"
  // reads as 0.
  if (!(mine < at)) return;
  const std::string kind = json_string_field(record, "kind");
  const std::string design = json_string_field(record, "design");
  if (kind != "builtin" && !(kind == "vellichord" && !design.empty())) return;
  // Built anew from the known members, so "type" and other extras of the incoming record are not
  // stored.
  Json choice = Json::object();
  choice["kind"] = kind;
  choice["at"] = at;
  if (kind == "vellichord") {
    choice["design"] = design;
    choice["name"] = member_or_null(record, "name");
  }
  (void)put_page_kv(store, "ds.setting.personal", dump_compact(choice));
}

}  // namespace ax
