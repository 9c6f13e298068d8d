/*
 * Decides which design kit a space's new pages get, and which notice goes with it. A team space
 * follows its recorded default whatever the hint says, while the personal space tries the hint
 * first and then its own setting. The kit comes from page_design_kit, or is the built-in one when
 * that fails or nothing is set. When a space's own design fails, the notice is stored as well as
 * returned, and a later success deletes it; notices about a hint are returned without being
 * stored.
 */
#include "page_ds/design_resolve.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_ds/design_choice.hpp"
#include "page_store/page_records.hpp"

namespace ax {

namespace {

std::string error_text(const DesignError& error) { return without_full_stops(error.message); }

std::string lower(std::string_view text) { return to_lower_unicode(text); }

// What the hint asks for: by identifier (without "vlch:") or by name.
struct Wanted {
  // The trimmed text as the person wrote it, for messages and for the test of built-in names.
  std::string hint;
  std::string id;
  std::string name;
};

// The id keeps its letter case because identifiers are compared exactly, while names are compared
// in lower case. "vlch:Ab1" gives the id "Ab1" and the name "vlch:ab1"; "Ink" gives "Ink" and
// "ink".
Wanted wanted_of(std::string hint) {
  Wanted w;
  w.name = lower(hint);
  w.id = hint.size() > 4 && hint.starts_with("vlch:") ? hint.substr(5) : hint;
  // Moved last, because the name and the id are both made from hint.
  w.hint = std::move(hint);
  return w;
}

ResolvedDesign builtin(std::optional<std::string> notice = std::nullopt) {
  return ResolvedDesign{builtin_page_design_system(), std::move(notice)};
}

// The parameters are references, so the caller must await this task while its own link and space
// are alive; the job in turn refers to them from the blocking pool.
Task<void> forget_notice(const std::shared_ptr<VellichordLink>& link, const std::string& space) {
  auto job = [&link, &space] { set_design_notice(link->store(), space, std::nullopt); };
  co_await run_blocking(job);
}

Task<void> keep_notice(const std::shared_ptr<VellichordLink>& link, const std::string& space, const std::string& text,
                       const std::string& design) {
  Json record = Json::object();
  record["text"] = text;
  record["design"] = design;
  record["at"] = now_ms();
  auto job = [&link, &space, &record] { set_design_notice(link->store(), space, record); };
  co_await run_blocking(job);
}

// The personal space's own design system.
Task<ResolvedDesign> personal_design(std::shared_ptr<VellichordLink> link, std::string space) {
  struct Setting {
    Json setting;
    std::optional<DesignKit> cached;
  };
  // Setting and cached kit are read in one trip to the blocking pool. The cached kit serves here
  // as a source for the name in a notice, not as the result.
  auto read = [&link, &space] {
    Setting out{space_design_setting(link->store(), space), std::nullopt};
    if (json_string_field(out.setting, "kind") == "vellichord")
      out.cached = read_cached_design_kit(link->store(), json_string_field(out.setting, "design"));
    return out;
  };
  Setting s = co_await run_blocking(read);
  if (json_string_field(s.setting, "kind") != "vellichord") co_return builtin();
  const std::string design = json_string_field(s.setting, "design");
  const Json* named = json_member(s.setting, "name");
  // The setting's own name comes first, then the cached kit's, then a fixed phrase, so that a
  // notice has something to call the design.
  const std::string name = named != nullptr && named->is_string() ? named->get<std::string>()
                           : s.cached                             ? s.cached->name
                                                                  : std::string("The Vellichord design system");
  auto kit = co_await page_design_kit(link, space, design);
  if (kit) {
    // A notice left by an earlier failure would no longer be true once the kit has been had.
    co_await forget_notice(link, space);
    co_return ResolvedDesign{std::move(*kit), std::nullopt};
  }
  // Gone asks the person to choose again, while other failures may pass. The setting is left as it
  // is in both cases, so the next call tries the same design again.
  const std::string notice =
      kit.error().kind == DesignErrorKind::Gone
          ? fmt::format("\u201c{}\u201d is no longer available in Vellichord (deleted, no longer ready for pages, or "
                        "you can't open it any more): new pages use Pelorcast (built-in) until you choose again in "
                        "Settings \u2192 Pages.",
                        name)
          : fmt::format("\u201c{}\u201d could not be fetched from Vellichord ({}): new pages use Pelorcast (built-in) "
                        "until it can.",
                        name, error_text(kit.error()));
  co_await keep_notice(link, space, notice, design);
  co_return builtin(notice);
}

// The personal space with a hint.
Task<ResolvedDesign> personal_design_for(std::shared_ptr<VellichordLink> link, std::string space, Wanted wanted) {
  if (is_builtin_design_name(wanted.hint)) co_return builtin();
  // Kits already stored are searched first, so a known design needs no list call. A name match on
  // a kit without a design identifier gives nullopt, and the search goes on to the list.
  auto cached = [&link, &wanted]() -> std::optional<std::string> {
    for (const auto& [key, text] : list_page_kv_by_prefix(link->store(), "ds.kit.")) {
      auto kit = parse_design_kit_text(text);
      if (!kit) continue;
      if ((kit->design && *kit->design == wanted.id) || lower(kit->name) == wanted.name) return kit->design;
    }
    return std::nullopt;
  };
  std::optional<std::string> design = co_await run_blocking(cached);
  if (!design) {
    auto list = co_await list_space_designs(link, space, false);
    // A failed listing is treated like one without a match: both lead to the space's own design.
    if (list) {
      for (const Json& d : *list) {
        const std::string id = json_string_field(d, "id");
        if (id == wanted.id || lower(json_string_field(d, "name")) == wanted.name) {
          design = id;
          break;
        }
      }
    }
    if (!design) {
      ResolvedDesign own = co_await personal_design(link, space);
      // A notice from personal_design is kept, since it tells why the built-in design is in use;
      // the unknown hint is reported when there is none.
      if (!own.notice)
        own.notice = fmt::format("There is no design system \u201c{}\u201d you can use: used {}.", wanted.hint,
                                 design_kit_label(own.kit));
      co_return own;
    }
  }
  auto kit = co_await page_design_kit(link, space, *design);
  if (kit) co_return ResolvedDesign{std::move(*kit), std::nullopt};
  ResolvedDesign own = co_await personal_design(link, space);
  // Here the message about the hint replaces the returned notice, though one that personal_design
  // stored for the space stays in the store.
  own.notice = fmt::format("The design system \u201c{}\u201d can't be used ({}): used {}.", wanted.hint,
                           error_text(kit.error()), design_kit_label(own.kit));
  co_return own;
}

// A record without a usable "at" counts as stale, which makes team_design ask for the list.
bool is_fresh_team_record(const Json& record) {
  const Json* at = json_member(record, "at");
  auto when = at ? json_i64(*at) : std::nullopt;
  return record.is_object() && when && now_ms() - *when < design_recheck_ms();
}

Task<ResolvedDesign> team_design(std::shared_ptr<VellichordLink> link, std::string space,
                                 std::optional<Wanted> wanted) {
  auto read = [&link, &space] { return read_team_design_record(link->store(), space); };
  Json record = co_await run_blocking(read);
  std::optional<DesignErrorKind> listing;
  if (!is_fresh_team_record(record)) {
    auto list = co_await list_space_designs(link, space, false);
    if (!list) listing = list.error().kind;
    // Read again because a list answered by the service rewrites the record. If the listing
    // failed, the earlier record is used, so a known team design outlives an outage of the list.
    record = co_await run_blocking(read);
  }
  ResolvedDesign out;
  const Json* design = json_member(record, "design");
  if (design != nullptr && design->is_string() && !design->get_ref<const std::string&>().empty()) {
    const Json* named = json_member(record, "name");
    const std::string name =
        named != nullptr && named->is_string() ? named->get<std::string>() : std::string("The team's design system");
    const std::string id = design->get<std::string>();
    auto kit = co_await page_design_kit(link, space, id);
    if (kit) {
      co_await forget_notice(link, space);
      out = ResolvedDesign{std::move(*kit), std::nullopt};
    } else {
      const std::string notice = fmt::format(
          "\u201c{}\u201d, this team's design system in Vellichord, could not be had ({}): new pages use Pelorcast "
          "(built-in) until it can.",
          name, error_text(kit.error()));
      co_await keep_notice(link, space, notice, id);
      out = builtin(notice);
    }
  } else if (listing == DesignErrorKind::NotConnected && !(record.is_object() && record.contains("at"))) {
    out = builtin(
        "This team's pages use the design system its admins set in Vellichord: connect Vellichord in this space "
        "(Settings \u2192 Connectors) to get it. Until then: Pelorcast (built-in).");
  } else {
    out = builtin();
  }
  // A notice about a failed team design takes precedence over one about a hint that was not
  // followed.
  if (wanted && !out.notice) {
    // The hint agrees by name, by identifier or, for the built-in kit, by one of its other names:
    // "Default" raises no notice when the team's pages use the built-in design.
    const bool agrees = wanted->name == lower(out.kit.name) || (out.kit.design && *out.kit.design == wanted->id) ||
                        (out.kit.source == "builtin" && is_builtin_design_name(wanted->hint));
    if (!agrees)
      out.notice = fmt::format("This team's pages use {}, set by the team's admins in Vellichord: \u201c{}\u201d isn't "
                               "used here.",
                               design_kit_label(out.kit), wanted->hint);
  }
  co_return out;
}

}  // namespace

Task<ResolvedDesign> page_guide_for_space(std::shared_ptr<VellichordLink> link, std::optional<std::string> hint,
                                          std::string space) {
  space = design_space(space);
  std::optional<Wanted> wanted;
  if (hint) {
    std::string trimmed(trim_unicode(*hint));
    // A blank hint and "auto" in any letter case count as no hint, so the space's own design is
    // used without a remark.
    if (!trimmed.empty() && !equals_ascii_ci(trimmed, "auto")) wanted = wanted_of(std::move(trimmed));
  }
  // Team spaces are sorted out first, so a hint there can add a notice but cannot change the
  // design.
  if (!is_personal_design_space(space)) co_return co_await team_design(std::move(link), std::move(space), std::move(wanted));
  if (wanted) co_return co_await personal_design_for(std::move(link), std::move(space), std::move(*wanted));
  co_return co_await personal_design(std::move(link), std::move(space));
}

}  // namespace ax
