// The design-system routes of the pages API: the overview of a space's
// design systems (with a stale guide of the space's choice fetched again),
// the personal space's choice (carried to the person's other devices), and
// a sample page in the design system a space's pages would get.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/answer.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_ds/design_choice.hpp"
#include "page_ds/design_inline.hpp"
#include "page_ds/design_resolve.hpp"
#include "page_render/markdown.hpp"
#include "page_render/page_render.hpp"
#include "page_routes/pages_api.hpp"
#include "page_store/page_records.hpp"
#include "pages/page_forms.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

// An absent "space" and an empty one both mean the personal space.
std::string query_space(const ApiRequest& request) {
  auto space = page_query(request, "space");
  return space && !space->empty() ? *space : std::string("personal");
}

// Gives the refusals of choose one error code, so that a client tells them apart by status and
// message.
ApiAnswer design_refusal(int status, std::string message) {
  return json_error_message_answer(status, "design_system", std::move(message));
}

// Gathers the answer in order: connector status, list of designs, a refresh of the chosen design's
// guide if it is out of date, then the settings. Trouble with the list is reported in "error"
// within a 200 answer, so the settings and the built-in design are still shown.
Task<ApiAnswer> overview(PagesCall& call) {
  const std::string space = query_space(call.request);
  // The mere presence of "fresh" counts: "fresh=0" asks for a fresh list as well.
  const bool fresh = page_query(call.request, "fresh").has_value();
  const std::shared_ptr<VellichordLink>& link = call.pages->designs();
  std::optional<Json> status;
  if (call.deps.design_connector_status) status = co_await call.deps.design_connector_status(space);
  // Must be the JSON value true. With no status callback, or with "connected" missing or of
  // another type, the space counts as not connected and the list is not asked for.
  const bool connected = status && json_member_or_null(*status, "connected") == Json(true);

  Json designs = Json::array();
  Json error = nullptr;
  if (connected) {
    auto listed = co_await list_space_designs(link, space, fresh);
    if (listed) designs = std::move(*listed);
    else error = listed.error().message;
  }

  // A newer kit of the space's design system is fetched now.
  auto read_setting = [&call, &space] { return space_design_setting(call.pages->store(), space); };
  const Json setting = co_await run_blocking(read_setting);
  const std::string design = json_string_field(setting, "design");
  if (json_string_field(setting, "kind") == "vellichord" && !design.empty()) {
    // Stays empty when the design is not in the list, or its version is missing or negative; then
    // no fetch is tried. An empty list, as when not connected, ends the same way.
    std::optional<std::int64_t> listed_version;
    for (const Json& d : designs) {
      if (json_string_field(d, "id") != design) continue;
      if (auto k = json_i64(json_member_or_null(d, "kitVersion")); k && *k >= 0) listed_version = k;
      // Ends the search at the first entry with this id, even when its version was unusable.
      break;
    }
    if (listed_version) {
      auto read_kit = [&call, &design] { return read_cached_design_kit(call.pages->store(), design); };
      std::optional<DesignKit> cached = co_await run_blocking(read_kit);
      // With version 4 listed, a cached 3 or no cached kit leads to a fetch, while a cached 4 or 5
      // is used as it is.
      if (!cached || cached->version < *listed_version) {
        auto fetched = co_await fetch_page_design_guide(link, space, design);
        // A notice left on the space is cleared once the newer guide has arrived. A failed fetch
        // does not end the request: the answer is still built from what the store holds.
        if (fetched) {
          auto clear = [&call, &space] { set_design_notice(call.pages->store(), space, std::nullopt); };
          co_await run_blocking(clear);
        }
      }
    }
  }

  // Built after the refresh above, so that the settings are read from the store as the fetch left
  // it. It reads the store several times and therefore runs as one blocking job.
  auto answer = [&]() {
    PageStore& store = call.pages->store();
    Json out = Json::object();
    out["space"] = space;
    out["connected"] = connected;
    out["email"] = status ? json_member_or_null(*status, "email") : Json(nullptr);
    out["error"] = error;
    out["designs"] = designs;
    out["setting"] = space_design_answer(store, space);
    Json settings = Json::object();
    settings["personal"] = space_design_answer(store, "personal");
    for (const auto& [key, value] : list_page_kv_by_prefix(store, "ds.team.")) {
      // The team id is what follows the prefix: "ds.team.abc" gives "abc". A key that is just the
      // prefix names no team and is passed over.
      const std::string team = key.substr(std::string_view("ds.team.").size());
      if (!team.empty()) settings[team] = space_design_answer(store, team);
    }
    out["settings"] = std::move(settings);
    const DesignKit builtin = builtin_page_design_system();
    Json about = Json::object();
    about["name"] = builtin.name;
    about["version"] = builtin.version;
    about["label"] = design_kit_label(builtin);
    out["builtin"] = std::move(about);
    return out;
  };
  co_return json_answer(200, co_await run_blocking(answer));
}

// Checks the choice completely before storing it: the space, then the kind, then, for a Vellichord
// design, that its guide can be fetched. A refusal at one of these steps returns before the
// setting is written.
Task<ApiAnswer> choose(PagesCall& call) {
  const std::string space = call.groups.at(0);
  if (space != "personal")
    co_return design_refusal(409,
                             "A team's design system for pages is set by the team's admins in Vellichord (its default "
                             "design system): it can't be changed here.");
  const Json* kind_field = page_body_field(call.request, "kind");
  // A missing "kind" means the built-in design, but one that is not a string becomes empty and
  // ends in the 400 below instead of resetting the choice unasked.
  const std::string kind = kind_field == nullptr ? std::string("builtin")
                           : kind_field->is_string() ? kind_field->get<std::string>()
                                                     : std::string();
  const Json* design_field = page_body_field(call.request, "design");
  const std::string design = design_field != nullptr && design_field->is_string() ? design_field->get<std::string>()
                                                                                   : std::string();
  Json choice = Json::object();
  if (kind == "builtin") {
    choice["kind"] = "builtin";
    choice["at"] = now_ms();
  } else if (kind == "vellichord" && !design.empty()) {
    // Fetched before the choice is kept, so a design whose guide can't be had is not chosen. The
    // stored name comes from the kit, not from the request.
    auto kit = co_await fetch_page_design_guide(call.pages->designs(), space, design);
    if (!kit) {
      const std::string& message = kit.error().message;
      co_return design_refusal(400, !message.empty() ? message
                                                     : fmt::format("That design system can't be used for pages: {}",
                                                                   "Vellichord gave no reason."));
    }
    choice["kind"] = "vellichord";
    choice["design"] = design;
    choice["name"] = kit->name;
    choice["at"] = now_ms();
  } else {
    co_return design_refusal(400, "Choose Pelorcast (built-in) or a Vellichord design system.");
  }
  // Writes the choice, clears the old notice and reads both results back in one job. The order
  // matters: the answer and the record for the other devices are read after the write, so they
  // reflect what is stored.
  auto keep = [&call, &space, &choice] {
    PageStore& store = call.pages->store();
    (void)put_page_kv(store, "ds.setting." + space, dump_compact(choice));
    set_design_notice(store, space, std::nullopt);
    // The space was checked to be "personal" above, so this reads back the setting just written;
    // "type" marks the record for the sync log.
    Json record = space_design_setting(store, "personal");
    record["type"] = "pagedesign";
    return std::pair<Json, Json>{space_design_answer(store, space), std::move(record)};
  };
  auto [setting, record] = co_await run_blocking(keep);
  // The person's other devices take the choice from the sync log; the
  // answer does not wait for it.
  if (const auto& upload = call.pages->deps().upload_personal_design_choice) {
    // The upload runs on this coroutine's own executor and is detached, so its outcome does not
    // change the answer. The record is moved into the call, as nothing here needs it afterwards.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, upload(std::move(record)), boost::asio::detached);
  }
  Json body = Json::object();
  body["setting"] = std::move(setting);
  co_return json_answer(200, std::move(body));
}

// Uses the kit's own example page when it has one that is more than white space; otherwise the
// built-in sample Markdown is rendered in the kit's design. Both ways end in the same policy
// insertion, and a notice from resolving the design is passed along beside the page.
Task<ApiAnswer> sample(PagesCall& call) {
  const std::string space = query_space(call.request);
  ResolvedDesign resolved = co_await page_guide_for_space(call.pages->designs(), page_query(call.request, "design"), space);
  const DesignKit& kit = resolved.kit;
  std::string html;
  if (kit.example && !trim_unicode(*kit.example).empty()) {
    html = inline_design_system(*kit.example, kit);
  } else {
    html = build_markdown_page(kit, markdown_to_html(builtin_design_sample_markdown()), kDesignSampleTitle);
  }
  Json body = Json::object();
  body["html"] = inject_page_csp_meta(html);
  body["ds"] = design_record_with_label(design_kit_summary(kit));
  body["notice"] = resolved.notice ? Json(*resolved.notice) : Json(nullptr);
  co_return json_answer(200, std::move(body));
}

}  // namespace

void add_page_design_routes(PagesRoutes& routes) {
  routes.list.push_back({"GET", "/api/pages/designs", overview});
  // The pattern admits team spaces too, so that choose can answer 409 with the reason for them.
  routes.list.push_back({"PUT", R"(^/api/pages/designs/spaces/([A-Za-z0-9_.:-]{1,80})$)", choose});
  routes.list.push_back({"GET", "/api/pages/designs/sample", sample});
}

}  // namespace ax
