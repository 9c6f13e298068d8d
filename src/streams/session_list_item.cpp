#include "streams/session_list_item.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/json_text.hpp"
#include "hubs/session_hubs.hpp"
#include "models/run_profile.hpp"
#include "store/machine_rows.hpp"
#include "store/session_record.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "tasks/stored_tasks.hpp"

namespace ax {

std::string model_display_name(const std::string& model) {
  if (model == "opus") return "Opus";
  if (model == "sonnet") return "Sonnet";
  if (model == "haiku") return "Haiku";
  if (model == "fable") return "Fable";
  return model;
}

namespace {

std::string model_label(const AgentChoice& choice, const ModelProfile* profile) {
  std::optional<std::string> taken;
  if (choice.model != "default") taken = choice.model;
  else if (profile && profile->model && !profile->model->empty()) taken = *profile->model;
  if (taken) return model_display_name(*taken);
  if (profile && profile->is_custom()) return profile->label;
  return "Default";
}

// The waits' `armed` is a whole number above 0.
bool armed_waits(const Json& waiting) {
  const Json* armed = waiting.is_object() ? json_member(waiting, "armed") : nullptr;
  if (armed == nullptr) return false;
  if (armed->is_number_unsigned()) return armed->get<std::uint64_t>() > 0;
  return armed->is_number_integer() && armed->get<std::int64_t>() > 0;
}

}  // namespace

std::shared_ptr<SessionListReads> read_for_session_list(SessionStore& store) {
  auto reads = std::make_shared<SessionListReads>();
  const std::string patch = "patch.", tasks = stored_tasks_key("");
  for (auto& [key, empty] : list_store_kv_emptiness_with_prefix(store, patch))
    reads->patches.emplace(key.substr(patch.size()), empty);
  for (auto& [key, text] : list_store_kv_with_prefix(store, tasks))
    reads->tasks.emplace(key.substr(tasks.size()), std::move(text));
  return reads;
}

namespace {

// What the item sets on the record, worked out from the session. The
// machine and the profile point into the list's reads, or into `own_*`.
struct ListItemFacts {
  std::optional<Machine> own_machine;
  const Machine* machine = nullptr;
  std::optional<ModelProfile> own_profile;
  const ModelProfile* profile = nullptr;
  std::string model_label;
  std::int64_t expires_at = 0;
  Json driver;
  Json live;
  std::optional<bool> patch_empty;  // none: no patch
  bool former = false;
  bool waiting_status = false;
  Json waiting;
  TaskSummary counts;
  const std::string* profile_label = &kNoText;

  static inline const std::string kNoText;
};

// A session keeps its machine's name and kind once the machine is removed.
std::optional<Machine> session_machine(SessionStore& store, const std::string& id) {
  auto row = get_machine_row(store, id);
  if (!row) return std::nullopt;
  return std::move(row->machine);
}

const Machine* machine_of(const SessionListDeps& deps, const std::string& id, std::optional<Machine>& own) {
  if (!deps.store || id.empty()) return nullptr;
  if (!deps.reads) {
    own = session_machine(*deps.store, id);
    return own ? &*own : nullptr;
  }
  auto it = deps.reads->machines.find(id);
  if (it == deps.reads->machines.end()) it = deps.reads->machines.emplace(id, session_machine(*deps.store, id)).first;
  return it->second ? &*it->second : nullptr;
}

const ModelProfile* profile_of(const SessionListDeps& deps, const Session& session, std::optional<ModelProfile>& own) {
  if (!deps.models) return nullptr;
  std::optional<SpaceTeam> space;
  if (session.space) space = SpaceTeam{session.space->id, session.space->name, session.space->slug};
  auto find = [&] {
    return deps.models_file ? find_profile_in(*deps.models_file, *deps.models, session.choice.profile, space)
                            : shown_profile(*deps.models, session.choice.profile, space);
  };
  if (!deps.reads) {
    own = find();
    return own ? &*own : nullptr;
  }
  // Sessions one after another mostly share their profile and space: the
  // last one found is asked first, without making a key.
  auto& last = deps.reads->last_profile;
  const auto same_space = [&](const std::optional<std::tuple<std::string, std::string, std::string>>& kept) {
    if (!kept || !space) return !kept && !space;
    return std::get<0>(*kept) == space->id && std::get<1>(*kept) == space->name && std::get<2>(*kept) == space->slug;
  };
  if (last != deps.reads->profiles.end() && last->first.first == session.choice.profile && same_space(last->first.second))
    return last->second ? &*last->second : nullptr;
  auto key = std::make_pair(session.choice.profile,
                            space ? std::optional(std::make_tuple(space->id, space->name, space->slug)) : std::nullopt);
  auto it = deps.reads->profiles.find(key);
  if (it == deps.reads->profiles.end()) it = deps.reads->profiles.emplace(std::move(key), find()).first;
  last = it;
  return it->second ? &*it->second : nullptr;
}

ListItemFacts list_item_facts(const SessionListDeps& deps, const Session& session) {
  ListItemFacts f;
  f.machine = machine_of(deps, session.machine_id, f.own_machine);
  f.profile = profile_of(deps, session, f.own_profile);
  if (f.profile) f.profile_label = &f.profile->label;
  else if (session.profile_label) f.profile_label = &*session.profile_label;
  else f.profile_label = &session.choice.profile;
  f.model_label = model_label(session.choice, f.profile);
  f.expires_at = session.last_activity_at + (session.is_pinned() ? kPinnedExpiryMs : kExpiryMs);

  if (auto hub = deps.hubs ? deps.hubs->find_session_hub(session.id) : nullptr) {
    if (auto run = hub->run_value(); run && run->is_object() && run->contains("editor")) f.driver = (*run)["editor"];
    // Set only once a link to the machine's host was tried: never for a
    // session of this computer.
    if (auto reached = hub->machine_reached()) f.live = *reached;
  }

  std::optional<std::string> own_tasks;
  const std::string* tasks_text = nullptr;
  if (deps.store && deps.reads) {
    if (auto it = deps.reads->patches.find(session.id); it != deps.reads->patches.end()) f.patch_empty = it->second;
    if (auto it = deps.reads->tasks.find(session.id); it != deps.reads->tasks.end()) tasks_text = &it->second;
  } else if (deps.store) {
    if (auto patch = get_store_kv(*deps.store, "patch." + session.id)) f.patch_empty = patch->empty();
    own_tasks = get_store_kv(*deps.store, stored_tasks_key(session.id));
    if (own_tasks) tasks_text = &*own_tasks;
  }
  // No text reads as no tasks.
  if (tasks_text && !tasks_text->empty()) f.counts = summarise_tasks(read_stored_tasks(*tasks_text));
  else f.counts = summarise_tasks(StoredTasks{});
  f.former = session.space.has_value() && deps.account.left_team(session.space->id);
  if (deps.waits && *deps.waits) {
    if (auto w = (*deps.waits)(session.id); w && w->is_object()) f.waiting = std::move(*w);
  }
  f.waiting_status = (session.status == "stopped" || session.status == "idle") && armed_waits(f.waiting);
  return f;
}

// Each member the item sets, in the order it sets them: `set(name, value)`.
template <class Set>
void each_item_member(const ListItemFacts& f, Set&& set) {
  static const std::string kNoMachine = "A machine";
  static const std::optional<std::string> kNoKind;
  set("machineName", f.machine ? f.machine->name : kNoMachine);
  set("machineKind", f.machine ? std::optional<std::string>(f.machine->kind) : kNoKind);
  set("profileLabel", *f.profile_label);
  set("modelLabel", f.model_label);
  set("expiresAt", f.expires_at);
  set("driver", f.driver);
  set("hasPatch", f.patch_empty.has_value() && !*f.patch_empty);
  set("patch", f.patch_empty ? Json{{"available", true}, {"applied", *f.patch_empty}} : Json(nullptr));
  set("live", f.live);
  set("former", f.former);
  if (f.waiting_status) set("status", std::string("waiting"));
  set("waiting", f.waiting);
  set("background", f.counts.running);
  set("tasksFailed", f.counts.unseen_failures);
  set("hasTasks", f.counts.has_tasks);
}

constexpr std::string_view kLeftOut = "owner";
// The record's field clock is the sync's own: no item carries it (a listing
// text never has it, store/session_fields.hpp).
constexpr std::string_view kSyncClock = "clock";

// The record's members the item sets or leaves out, by their place in the
// record's member list (found once from the names each_item_member sets).
const std::vector<std::size_t>& item_record_members() {
  static const std::vector<std::size_t> members = [] {
    ListItemFacts every;
    every.waiting_status = true;
    std::vector<std::string_view> names{kLeftOut};
    each_item_member(every, [&](std::string_view name, const auto&) { names.push_back(name); });
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < session_member_count(); ++i)
      if (std::find(names.begin(), names.end(), session_member_name(i)) != names.end()) out.push_back(i);
    return out;
  }();
  return members;
}

}  // namespace

Json session_list_item(const SessionListDeps& deps, const Json& stored) {
  Json item = stored.is_object() ? stored : Json::object();
  ListItemFacts facts = list_item_facts(deps, session_or_default(session_from_json(stored)));
  each_item_member(facts, [&](std::string_view name, const auto& value) {
    item[std::string(name)] = member_value_json(value);
  });
  item.erase(std::string(kLeftOut));
  item.erase(std::string(kSyncClock));
  return item;
}

namespace {

// A value the item sets, as compact JSON text.
void append_value(std::string& out, const std::string& text) { append_json_string(out, text); }
void append_value(std::string& out, const std::optional<std::string>& text) {
  if (text) append_json_string(out, *text);
  else out += "null";
}
void append_value(std::string& out, const Json& value) {
  // Most items' values are null or a flag: written as dump_compact writes them.
  if (value.is_null()) out += "null";
  else if (value.is_boolean()) out += value.get<bool>() ? "true" : "false";
  else out += dump_compact(value);
}
void append_value(std::string& out, bool flag) { out += flag ? "true" : "false"; }
template <class Number>
  requires std::is_integral_v<Number>
void append_value(std::string& out, Number n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

void append_session_list_item(std::string& out, const SessionListDeps& deps, const Session& session,
                              const ListedText& listed) {
  if (!listed.text) {
    out += dump_compact(session_list_item(deps, listed.record != nullptr ? *listed.record : Json::object()));
    return;
  }
  ListItemFacts facts = list_item_facts(deps, session);
  // The members the item sets, each written once: in the record's place
  // when the record has it, else after the record's members. Their texts
  // are kept in one buffer, reused from item to item.
  struct Set {
    std::string_view name;
    std::size_t begin, end;
    bool written;
  };
  thread_local std::string texts;
  thread_local std::vector<Set> sets;
  texts.clear();
  sets.clear();
  each_item_member(facts, [&](std::string_view name, const auto& value) {
    const std::size_t begin = texts.size();
    append_value(texts, value);
    sets.push_back(Set{name, begin, texts.size(), false});
  });
  // Where the record's text changes: a member the item sets gets its new
  // value, the member it leaves out goes with one comma beside it.
  struct Cut {
    std::size_t start, end;  // of the text replaced or left out
    const Set* value;        // none: left out
  };
  const std::string_view text = *listed.text;
  std::array<Cut, 8> cuts;
  std::size_t count = 0;
  for (std::size_t index : item_record_members()) {
    auto span = listed.member_span(index);
    if (!span || count == cuts.size()) continue;
    const std::string_view name = session_member_name(index);
    if (name == kLeftOut) {
      std::size_t start = span->first, end = span->second;
      if (start > 0) --start;
      else if (end < text.size()) ++end;
      cuts[count++] = Cut{start, end, nullptr};
      continue;
    }
    for (Set& one : sets) {
      if (one.name != name) continue;
      one.written = true;
      cuts[count++] = Cut{span->first + name.size() + 3, span->second, &one};  // after "name":
      break;
    }
  }
  std::sort(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(count),
            [](const Cut& a, const Cut& b) { return a.start < b.start; });
  const std::size_t opened = out.size();
  out += '{';
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(text.substr(at, cuts[i].start - at));
    if (cuts[i].value) out.append(texts, cuts[i].value->begin, cuts[i].value->end - cuts[i].value->begin);
    at = cuts[i].end;
  }
  out.append(text.substr(at));
  for (const Set& one : sets) {
    if (one.written) continue;
    if (out.size() > opened + 1) out += ',';
    out += '"';
    out += one.name;
    out += "\":";
    out.append(texts, one.begin, one.end - one.begin);
  }
  out += '}';
}

}  // namespace ax
