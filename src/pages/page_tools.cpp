/*
 * Answers the four page tools of a session. run_page_tool picks the tool by name; the tool does
 * its store work through run_blocking and gives back a JSON object, or a sentence as the error.
 * page_list and page_get pass pages through claim_page_holder, so reading can also take a page for
 * the person. page_get notes in the session's link which version it read, and page_publish hands
 * its arguments to publish_page_version, which falls back on that link's base when none is named.
 */
#include "pages/page_tools.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/relay_address.hpp"
#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "pages/page_forms.hpp"
#include "pages/page_sync.hpp"
#include "pages/page_views.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

using ToolAnswer = std::expected<Json, std::string>;

// An empty string counts as a missing argument, so page "" makes page_get go by the slug instead
// of failing on an id.
std::optional<std::string> opt_text_arg(const Json& args, std::string_view key) {
  auto v = json_text_member(args, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Two missing spaces are the same one, the personal space. Only ids are compared, so a renamed
// space still matches.
bool same_space(const std::optional<PageSpace>& a, const std::optional<PageSpace>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id;
}

Task<ToolAnswer> page_list(std::shared_ptr<PagesService> pages, PageToolSession session) {
  auto job = [&] {
    std::set<std::string> mine;
    for (const Page& p : list_session_pages(pages->store(), session.id)) mine.insert(p.id);
    std::vector<Page> kept;
    for (Page& p : list_pages(pages->store())) {
      // The space check comes before the claim because claim_page_holder can write: a page nobody
      // holds must not be taken just because a listing for another space passed over it.
      if (!same_space(p.space, session.space) && !mine.contains(p.id)) continue;
      if (!claim_page_holder(*pages, p)) continue;
      kept.push_back(std::move(p));
    }
    // Sorted before the cut at 100, so the entries dropped are the ones updated longest ago; equal
    // times keep the store's order.
    std::stable_sort(kept.begin(), kept.end(), [](const Page& a, const Page& b) { return a.updated_at > b.updated_at; });
    Json list = Json::array();
    for (const Page& p : kept) {
      if (list.size() >= 100) break;
      Json e = Json::object();
      e["slug"] = p.slug;
      e["id"] = p.id;
      e["title"] = p.title;
      e["role"] = p.role;
      e["latest"] = p.latest;
      e["access"] = p.access == "owner" ? "yours" : p.access == "edit" ? "shared with you, can edit"
                                                                        : "shared with you, can view";
      e["owner"] = p.access == "owner" || !p.owner_name ? Json(nullptr) : Json(*p.owner_name);
      e["thisSession"] = mine.contains(p.id);
      e["updated"] = format_ms_as_utc_datetime(p.updated_at);
      list.push_back(std::move(e));
    }
    return Json{{"pages", std::move(list)}};
  };
  co_return co_await run_blocking(job);
}

Task<ToolAnswer> page_get(std::shared_ptr<PagesService> pages, Json args, PageToolSession session) {
  PageStore& store = pages->store();
  const std::string slug = json_string_field(args, "slug");
  const auto page_id = opt_text_arg(args, "page");
  struct Found {
    std::optional<Page> page;
    std::optional<std::string> failure;
  };
  auto find = [&]() -> Found {
    const PageUser me = current_page_user(*pages);
    PublishTarget t = find_publish_target(store, me.id, page_id, slug, session.id);
    if (t.failure) return {std::nullopt, t.failure};
    // A slug that finds nothing may still be a page id, so the argument is tried once more as one.
    if (!t.page) t.page = get_live_page(store, slug);
    if (!t.page || !claim_page_holder(*pages, *t.page))
      return {std::nullopt, fmt::format("There is no page “{}”. page_list shows the pages you can read.", slug)};
    return {t.page, std::nullopt};
  };
  Found found = co_await run_blocking(find);
  if (found.failure) co_return std::unexpected(*found.failure);
  Page page = std::move(*found.page);
  if (page.at_relay) {
    (void)co_await download_page(pages, page.id);
    // The download may have changed the row, including latest, from which the default version
    // below is taken. If the page is gone by now, the row found earlier stays in use.
    auto again = [&] { return get_live_page(store, page.id); };
    if (auto fresh = co_await run_blocking(again)) page = std::move(*fresh);
  }
  const auto asked = page_number_arg(args, "version");
  // Zero, negative and non-number versions all mean the latest: with latest 7, version 3 reads v3,
  // while 0, -2 or the string "3" read v7.
  const std::int64_t n = asked && *asked > 0 ? *asked : page.latest;
  bool editing = false;
  auto read = [&]() -> ToolAnswer {
    auto version = get_page_version(store, page.id, n);
    if (!version) {
      if (page.latest != 0)
        return std::unexpected(fmt::format("“{}” has no v{}: the latest is v{}.", page.title, n, page.latest));
      return std::unexpected(
          fmt::format("“{}” has no version on this device yet (its key may still be on its way).", page.title));
    }
    std::string text = get_page_blob(store, version->source).value_or("");
    (void)upsert_page_link(store, page.id, session.id, version->n);
    // The session's link is marked as editing as soon as it reads a page it can publish to, and
    // finish_publish clears the mark. A view-only page gets none, as prepare_publish would refuse
    // its publish.
    if (page.access != "view") {
      set_page_link_editing_at(store, page.id, session.id, true);
      editing = true;
    }
    const PageUser me = current_page_user(*pages);
    Json out = Json::object();
    out["page"] = page_json(*pages, page, me.id);
    out["n"] = version->n;
    out["latest"] = page.latest;
    out["format"] = version->format;
    out["text"] = std::move(text);
    out["title"] = version->title;
    return out;
  };
  ToolAnswer answer = co_await run_blocking(read);
  if (editing) schedule_page_sync(pages, 500);
  co_return answer;
}

Task<ToolAnswer> page_guide(std::shared_ptr<PagesService> pages, Json args, PageToolSession session) {
  const std::string space = session.space ? session.space->id : "personal";
  // Goes through the same choose_page_design_kit as design_step, so the guide describes the kit a
  // Markdown publish with the same space and design argument would get.
  auto [kit, notice] = co_await choose_page_design_kit(*pages, space, opt_text_arg(args, "design"));
  co_return describe_space_design_system(kit, notice);
}

Task<ToolAnswer> page_publish(std::shared_ptr<PagesService> pages, Json args, PageToolSession session) {
  PublishRequest r = page_publish_request(args, session);
  PublishOutcome out = co_await publish_page_version(pages, std::move(r));
  if (out.kind == PublishOutcome::Kind::failed) co_return std::unexpected(out.message.value_or("The page was not published."));
  auto shape = [&]() -> Json {
    const PageUser me = current_page_user(*pages);
    const Json page = out.page ? page_json(*pages, *out.page, me.id) : Json(nullptr);
    Json answer = Json::object();
    switch (out.kind) {
      case PublishOutcome::Kind::published:
        answer["ok"] = true;
        answer["created"] = out.created;
        answer["page"] = page;
        answer["n"] = out.n;
        answer["link"] = fmt::format("{}/p/{}", relay_base_url(), out.page ? out.page->id : std::string());
        answer["ds"] = design_record_with_label(out.ds);
        answer["dsNotice"] = out.notice ? Json(*out.notice) : Json(nullptr);
        break;
      case PublishOutcome::Kind::pending:
        answer["pending"] = true;
        answer["base"] = out.base;
        answer["why"] = out.message.value_or("");
        answer["page"] = page;
        break;
      default:
        answer["conflict"] = true;
        answer["latest"] = out.latest;
        answer["base"] = out.base;
        answer["byName"] = out.by_name ? Json(*out.by_name) : Json(nullptr);
        answer["page"] = page;
        break;
    }
    return answer;
  };
  co_return co_await run_blocking(shape);
}

}  // namespace

std::optional<std::int64_t> page_number_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // Without this check a number above INT64_MAX would wrap when read as signed:
    // 18446744073709551615 would come out as -1.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<std::int64_t>();
  }
  const double d = it->get<double>();
  // NaN fails both range comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(d)) return 0;
  // 2^63 is the first double past the range and casting it would be undefined, so both ends are
  // clamped before the cast. In between, 2.9 gives 2 and -2.9 gives -2.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

PublishRequest page_publish_request(const Json& args, std::optional<PublishSession> session) {
  PublishRequest r;
  r.page = opt_text_arg(args, "page");
  r.slug = opt_text_arg(args, "slug");
  r.title = opt_text_arg(args, "title");
  r.role = opt_text_arg(args, "role");
  r.note = json_string_field(args, "note");
  r.base = page_number_arg(args, "base");
  // Left unset without a format, which makes prepare_publish judge by the text itself whether it
  // is HTML.
  if (auto format = opt_text_arg(args, "format")) r.html = is_html_format(*format);
  r.source = json_string_field(args, "text");
  r.req = opt_text_arg(args, "req");
  r.design = opt_text_arg(args, "design");
  // Reads the session, so it has to come before the move into r.session. author_object adds the
  // person's id and name later.
  r.by = Json{{"kind", "agent"}, {"session", session ? Json(session->id) : Json(nullptr)}};
  r.session = std::move(session);
  return r;
}

Task<std::expected<Json, std::string>> run_page_tool(std::shared_ptr<PagesService> pages, std::string name,
                                                     Json arguments, PageToolSession session) {
  if (!arguments.is_object()) arguments = Json::object();
  if (name == "page_get") co_return co_await page_get(pages, std::move(arguments), std::move(session));
  if (name == "page_list") co_return co_await page_list(pages, std::move(session));
  if (name == "page_guide") co_return co_await page_guide(pages, std::move(arguments), std::move(session));
  if (name == "page_publish") co_return co_await page_publish(pages, std::move(arguments), std::move(session));
  co_return std::unexpected(fmt::format("Pelorcast does not know \"{}\".", name));
}

}  // namespace ax
