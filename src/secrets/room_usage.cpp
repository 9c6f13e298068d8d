/*
 * Carries word of a secret's use from the computer that used it to the owner's devices through the
 * team service. On the using side, `report_secret_use` asks the room for the owner's devices,
 * seals one report to each and posts them together. On the owner's side, `pull_usage_reports`
 * walks the person's own shared secrets, opens the new reports of each room and adds them to the
 * vault's usage log. The sides meet in two places that must change together: the context text, and
 * the fields `usage_report_text` writes and `row_of_report` reads. Vault work runs through
 * `run_blocking`, apart from the awaited requests.
 */
#include "secrets/room_usage.hpp"

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"

namespace ax {

namespace rk = remote_kit;

// Sealing and opening both build the context here, since a report opens only under the very bytes
// it was sealed with. It ties a report to its room: one sealed for room A does not open as a
// report of room B.
std::string usage_report_context(std::string_view room) { return fmt::format("{} {}", kUsageLabel, room); }

void collect_people_names(std::map<std::string, std::string>& names, const Json& people) {
  if (!people.is_array()) return;
  for (const Json& person : people) {
    std::string shown = json_string_field(person, "name");
    if (shown.empty()) shown = json_string_field(person, "email");
    if (shown.empty()) continue;
    names[json_string_field(person, "user")] = std::move(shown);
  }
}

namespace {

// `why` and `by` are written as null when there is none, not left out. The secret's value is not
// among the fields.
std::string usage_report_text(const SecretRow& secret, const UseRow& use, const std::optional<std::string>& by) {
  Json report = Json::object();
  report["name"] = secret.name;
  report["at"] = use.at;
  report["tool"] = use.tool;
  report["detail"] = use.detail;
  report["ok"] = use.ok;
  report["why"] = use.why ? Json(*use.why) : Json();
  report["by"] = by ? Json(*by) : Json();
  return dump_compact(report);
}

}  // namespace

Task<void> report_secret_use(std::shared_ptr<SecretsService> service, SecretRow secret, UseRow use) {
  // The room goes into the request paths below as it stands, unlike the device id, which is
  // percent-encoded; so its form is checked first.
  if (!secret.room || !is_room_id(*secret.room)) co_return;
  const std::string room = *secret.room;
  auto answer = co_await room_request(
      *service, "GET", "/v1/secrets/" + room + "?device=" + percent_encode_component(service->device_id()));
  if (!answer || answer->status != 200) co_return;
  const Json body = json_from_body(answer->body);
  auto person_job = [&] { return service->current_user(); };
  const CurrentUser person = co_await run_blocking(person_job);
  const std::string report = usage_report_text(secret, use, person.display);
  const std::string context = usage_report_context(room);
  Json envelopes = Json::array();
  const Json* owners = body.is_object() ? json_member(body, "ownerDevices") : nullptr;
  if (owners && owners->is_array()) {
    // A device whose key does not decode or whose sealing fails is skipped alone: with three
    // devices and one bad key, two envelopes are still posted.
    for (const Json& device : *owners) {
      auto pk = rk::decode_base64url(json_string_field(device, "pk"));
      if (!pk) continue;
      auto env = rk::seal_to_device_key(service->identity().key, *pk, as_bytes(report), as_bytes(context));
      if (!env) continue;
      Json e = Json::object();
      e["device"] = json_string_field(device, "id");
      e["env"] = std::move(*env);
      envelopes.push_back(std::move(e));
    }
  }
  if (envelopes.empty()) co_return;
  Json post = Json::object();
  post["envelopes"] = std::move(envelopes);
  // The reader needs this key beside its own to open the envelopes.
  post["fromPk"] = service->seal_to();
  HttpHeaders none;
  co_await room_request(*service, "POST", "/v1/secrets/" + room + "/usage", std::move(none),
                        json_body(std::move(post)));
}

namespace {

// The secret's id and name come from the owner's own record, so the report's `name` is not used.
// For the person, the name the room's lists give for `by_id` wins over the one the report carries:
// listed as "Bob" but reported as "Robert", the row says "Bob".
UseRow row_of_report(const SecretRow& secret, const Json& report, std::int64_t seq, const std::string& by_id,
                     const std::map<std::string, std::string>& names) {
  UseRow row;
  row.secret = secret.id;
  row.name = secret.name;
  row.at = json_i64_field(report, "at");
  row.tool = json_string_field(report, "tool");
  row.detail = json_string_field(report, "detail");
  const Json* ok = report.is_object() ? json_member(report, "ok") : nullptr;
  // Only a real boolean true counts as success; a missing `ok` or a text "true" gives false.
  row.ok = ok && ok->is_boolean() && ok->get<bool>();
  row.why = json_text_member(report, "why");
  if (auto it = names.find(by_id); it != names.end()) row.by = it->second;
  else row.by = json_text_member(report, "by").value_or("A teammate");
  row.device = fmt::format("report:{}", seq);
  return row;
}

// The reports of one room since its cursor.
Task<void> pull_room_usage(std::shared_ptr<SecretsService> service, SecretRow secret) {
  // The caller must have checked that `room` is set and well formed.
  const std::string room = *secret.room;
  const std::string cursor_key = "usage.cursor." + room;
  auto cursor_job = [&] { return parse_room_cursor(get_vault_kv(service->vault(), cursor_key)); };
  const std::int64_t cursor = co_await run_blocking(cursor_job);
  auto answer = co_await room_request(*service, "GET",
                                      "/v1/secrets/" + room + "/usage?device=" +
                                          percent_encode_component(service->device_id()) +
                                          "&since=" + std::to_string(cursor));
  if (!answer || answer->status != 200) co_return;
  const Json body = json_from_body(answer->body);
  std::map<std::string, std::string> names;
  // Later lists overwrite earlier ones, so a name in `team` wins over `people`, and that over
  // `members`.
  for (const char* list : {"members", "people", "team"})
    if (const Json* people = body.is_object() ? json_member(body, list) : nullptr) collect_people_names(names, *people);
  std::int64_t highest = cursor;
  std::vector<UseRow> rows;
  const Json* usage = body.is_object() ? json_member(body, "usage") : nullptr;
  if (usage && usage->is_array()) {
    for (const Json& entry : *usage) {
      const std::int64_t seq = json_i64_field(entry, "seq");
      // Raised before the entry is opened, so an unreadable one also moves the cursor. From cursor
      // 7, entry 8 that opens and entry 9 that does not give one row and cursor 9.
      highest = std::max(highest, seq);
      auto from = rk::decode_base64url(json_string_field(entry, "fromPk"));
      if (!from) continue;
      auto opened = rk::open_sealed_message(service->identity().key, *from, json_string_field(entry, "env"),
                                            as_bytes(usage_report_context(room)));
      if (!opened) continue;
      auto report = parse_lenient(as_text(*opened));
      if (!report) continue;
      rows.push_back(row_of_report(secret, *report, seq, json_string_field(entry, "by"), names));
    }
  }
  // Rows go in before the cursor moves: if the host stops between the two steps, the next pass
  // fetches the same reports again. With nothing new, neither write is made.
  auto store = [&] {
    if (!rows.empty()) (void)append_usage_rows(service->vault(), rows);
    if (highest > cursor) (void)set_vault_kv(service->vault(), cursor_key, std::to_string(highest));
  };
  co_await run_blocking(store);
}

}  // namespace

Task<void> pull_usage_reports(std::shared_ptr<SecretsService> service, std::string me) {
  auto list_job = [&] { return list_live_secret_records(service->vault()); };
  const std::vector<SecretRow> rows = co_await run_blocking(list_job);
  for (const SecretRow& row : rows) {
    // `pull_room_usage` relies on this check, as it reads `room` without one. Rooms are pulled one
    // after another.
    if (!row.mine || !row.room || !is_room_id(*row.room) || !record_belongs_to_user(row, me)) continue;
    co_await pull_room_usage(service, row);
  }
}

}  // namespace ax
