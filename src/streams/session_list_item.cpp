#include "streams/session_list_item.hpp"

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

std::string model_label(const AgentChoice& choice, const std::optional<ModelProfile>& profile) {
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

Json session_list_item(const SessionListDeps& deps, const Json& stored) {
  Json item = stored.is_object() ? stored : Json::object();
  Session session = session_or_default(session_from_json(stored));

  std::optional<Machine> machine;
  if (deps.store && !session.machine_id.empty()) machine = get_machine(*deps.store, session.machine_id);
  item["machineName"] = machine ? Json(machine->name) : Json("A machine");
  item["machineKind"] = machine ? Json(machine->kind) : Json(nullptr);

  std::optional<ModelProfile> profile;
  if (deps.models) {
    std::optional<SpaceTeam> space;
    if (session.space) space = SpaceTeam{session.space->id, session.space->name, session.space->slug};
    profile = deps.models_file ? find_profile_in(*deps.models_file, *deps.models, session.choice.profile, space)
                               : find_profile(*deps.models, session.choice.profile, space);
  }
  if (profile) item["profileLabel"] = profile->label;
  else if (session.profile_label) item["profileLabel"] = *session.profile_label;
  else item["profileLabel"] = session.choice.profile;
  item["modelLabel"] = model_label(session.choice, profile);
  item["expiresAt"] = session.last_activity_at + (session.is_pinned() ? kPinnedExpiryMs : kExpiryMs);

  Json driver = nullptr;
  Json live = nullptr;
  if (auto hub = deps.hubs ? deps.hubs->find_session_hub(session.id) : nullptr) {
    if (auto run = hub->run_value(); run && run->is_object() && run->contains("editor")) driver = (*run)["editor"];
    // Set only once a link to the machine's host was tried: never for a
    // session of this computer.
    if (auto reachable = hub->reachable()) live = *reachable;
  }
  item["driver"] = std::move(driver);

  std::optional<std::string> patch;
  StoredTasks tasks;
  if (deps.store) {
    patch = get_store_kv(*deps.store, "patch." + session.id);
    tasks = read_stored_tasks(get_store_kv(*deps.store, stored_tasks_key(session.id)).value_or(""));
  }
  item["hasPatch"] = patch && !patch->empty();
  item["patch"] = patch ? Json{{"available", true}, {"applied", patch->empty()}} : Json(nullptr);
  item["live"] = std::move(live);
  item["former"] = session.space.has_value() && deps.account.left_team(session.space->id);
  Json waiting = nullptr;
  if (deps.waits && *deps.waits) {
    if (auto w = (*deps.waits)(session.id); w && w->is_object()) waiting = std::move(*w);
  }
  if ((session.status == "stopped" || session.status == "idle") && armed_waits(waiting)) item["status"] = "waiting";
  item["waiting"] = std::move(waiting);

  TaskSummary counts = summarise_tasks(tasks);
  item["background"] = counts.running;
  item["tasksFailed"] = counts.unseen_failures;
  item["hasTasks"] = counts.has_tasks;
  item.erase("owner");
  return item;
}

}  // namespace ax
