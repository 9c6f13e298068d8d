/*
 * Turns stored page records into the JSON that screens and session tools receive, and comment
 * anchors into a cleaned form and a short phrase. A page's form takes two steps: the facts beyond
 * its row (draft counts, key, design system) are gathered, by page_list_facts for many pages at
 * once or by the shorter page_json for one, and the longer page_json then joins them to the row.
 * Version and draft items use the same author label, and all three forms the same labelled design
 * record. Nothing is kept between calls, so each form shows what the stores held when it was
 * built.
 */
#include "pages/page_forms.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "page_ds/design_kit.hpp"
#include "page_store/page_store.hpp"
#include "pages/pages_service.hpp"
#include "store/session_rows.hpp"
#include "store/sqlite.hpp"

namespace ax {

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Gives none without asking the store when the id is missing or empty or the service has no
// sessions store, so callers need only test the result.
std::optional<Session> stored_session(const PagesService& pages, const std::optional<std::string>& id) {
  if (!id || id->empty() || !pages.deps().sessions) return std::nullopt;
  return get_session(*pages.deps().sessions, *id);
}

struct ShareSummary {
  Json members = Json::array();
  Json everyone = nullptr;
  std::int64_t pending = 0;
};

// Copies members and everyone as they stand and counts as pending each entry of team and people
// without a true "sealed". With two team entries, one of them sealed, and one people entry lacking
// the member, pending is 2. A value that isn't an object leaves the defaults.
ShareSummary share_summary(const Json& shared) {
  ShareSummary out;
  if (!shared.is_object()) return out;
  if (auto it = shared.find("members"); it != shared.end() && it->is_array()) out.members = *it;
  if (auto it = shared.find("everyone"); it != shared.end()) out.everyone = *it;
  for (const char* list : {"team", "people"}) {
    auto it = shared.find(list);
    if (it == shared.end() || !it->is_array()) continue;
    for (const Json& entry : *it) {
      // The presence and type tests come first because get<bool> throws on another type and a
      // const value must not be indexed by a missing name. An entry that isn't an object counts as
      // pending.
      const bool sealed = entry.is_object() && entry.contains("sealed") && entry["sealed"].is_boolean() &&
                          entry["sealed"].get<bool>();
      if (!sealed) ++out.pending;
    }
  }
  return out;
}

// The first match wins: a page the viewer doesn't own, then everyone, then members, then private.
// A page shared with everyone that also has 3 members therefore shows the name from everyone, not
// "3 people".
Json badge(const Page& page, const ShareSummary& share) {
  if (page.access != "owner") {
    return Json{{"kind", "shared-with-me"},
                {"label", page.access == "view" ? "Shared with you · can view" : "Shared with you · can edit"}};
  }
  if (!share.everyone.is_null()) {
    return Json{{"kind", "team"}, {"label", "Shared · " + json_string_field(share.everyone, "name")}};
  }
  const std::size_t m = share.members.size();
  if (m > 0) {
    return Json{{"kind", "people"}, {"label", fmt::format("Shared · {} {}", m, m == 1 ? "person" : "people")}};
  }
  return Json{{"kind", "private"}, {"label", "Private"}};
}

// Trimmed, cut to `limit` characters; empty → null.
Json anchor_text(const Json& anchor, std::string_view key, std::size_t limit) {
  if (!anchor.is_object()) return nullptr;
  auto it = anchor.find(key);
  if (it == anchor.end() || !it->is_string()) return nullptr;
  // Trimming comes before the cut, so leading white space doesn't use up the limit. The view
  // points into the anchor's own string, hence the copy on return.
  std::string_view text = cut_chars(trim_unicode(it->get_ref<const std::string&>()), limit);
  if (text.empty()) return nullptr;
  return std::string(text);
}

std::optional<double> finite_number(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A point is kept whole or not at all: one missing, non-finite or out-of-range number makes it
// null. For x 12.6, y 300.2, fx 0.123456 and fy 1 the result is 13, 300, 0.1235 and 1.
Json anchor_point(const Json& anchor) {
  if (!anchor.is_object()) return nullptr;
  auto it = anchor.find("point");
  if (it == anchor.end() || !it->is_object()) return nullptr;
  const Json& p = *it;
  auto x = finite_number(p, "x");
  auto y = finite_number(p, "y");
  auto fx = finite_number(p, "fx");
  auto fy = finite_number(p, "fy");
  if (!x || !y || !fx || !fy) return nullptr;
  auto in = [](double v, double hi) { return v >= 0 && v <= hi; };
  if (!in(*x, 10'000'000) || !in(*y, 10'000'000) || !in(*fx, 1) || !in(*fy, 1)) return nullptr;
  auto four = [](double v) { return std::round(v * 10000.0) / 10000.0; };
  // A negative zero passes the range check and survives std::round; adding 0.0 makes it a plain
  // zero, so x and y are not written as -0.0.
  return Json{{"x", std::round(*x) + 0.0}, {"y", std::round(*y) + 0.0}, {"fx", four(*fx)}, {"fy", four(*fy)}};
}

}  // namespace

Json page_presence_others(const Json& presence, std::int64_t now, std::string_view me) {
  Json out = Json::array();
  if (!presence.is_array()) return out;
  for (const Json& entry : presence) {
    // An entry whose "until" equals now has already expired.
    if (json_i64_field(entry, "until") <= now) continue;
    if (json_string_field(entry, "user") == me) continue;
    out.push_back(entry);
  }
  return out;
}

// An author without a text "user" counts as the viewer, like one whose "user" equals me. An agent
// named Ana of user u2, in session Fix, reads "Ana’s agent in “Fix”" to u1 and "Agent in “Fix”" to
// u2.
std::string version_author_label(const Json& by, std::string_view me) {
  if (!by.is_object()) return "You";
  auto user = by.find("user");
  const bool mine = user == by.end() || !user->is_string() || user->get_ref<const std::string&>() == me;
  auto name = by.find("name");
  const bool has_name = name != by.end() && name->is_string();
  // Agents are handled before the test for the viewer's own work; otherwise the viewer's agent
  // would be shown as "You".
  if (json_string_field(by, "kind") == "agent") {
    std::string base = mine || !has_name ? "Agent" : fmt::format("{}’s agent", name->get<std::string>());
    auto session = by.find("session");
    if (session != by.end() && session->is_string()) return fmt::format("{} in “{}”", base, session->get<std::string>());
    return base;
  }
  if (mine) return "You";
  if (has_name) return name->get<std::string>();
  return "Someone";
}

Json design_record_with_label(const Json& ds) {
  if (!ds.is_object()) return nullptr;
  Json out = ds;
  out["label"] = design_kit_label(ds);
  return out;
}

std::map<std::string, PageJsonFacts, std::less<>> page_list_facts(PageStore& store) {
  std::map<std::string, PageJsonFacts, std::less<>> facts;
  // Held until the function returns, so the three queries run under one lock.
  auto c = store.lock_db();
  {
    Statement s = c.db.prepare("SELECT page, state FROM drafts");
    while (s.step() == Statement::Step::row) {
      auto page = s.column_text(0);
      auto state = s.column_text(1);
      if (!page || !state) continue;
      // Indexing creates the page's entry with zero counts on first use. Drafts in other states
      // create none, which is why callers must expect pages missing from the map.
      if (*state == "conflict") ++facts[*page].conflicts;
      if (*state == "pending") ++facts[*page].pending;
    }
  }
  {
    // MAX with two arguments is SQLite's scalar function: a page at gen 0 is matched with key 1.
    // The page_json that gathers its own facts applies the same minimum with std::max, and the two
    // must stay alike.
    Statement s = c.db.prepare(
        "SELECT p.id FROM pages p JOIN keys k ON k.page = p.id AND k.gen = MAX(p.gen, 1) WHERE p.deleted = 0");
    while (s.step() == Statement::Step::row) {
      if (auto page = s.column_text(0)) facts[*page].key_ready = true;
    }
  }
  {
    Statement s = c.db.prepare(
        "SELECT v.page, v.ds FROM versions v JOIN pages p ON v.page = p.id AND v.n = p.latest WHERE p.latest > 0");
    while (s.step() == Statement::Step::row) {
      auto page = s.column_text(0);
      if (!page) continue;
      auto ds = s.column_text(1);
      // Text that does not parse becomes null, and design_record_with_label passes null through,
      // so a damaged record costs only this member, not the list.
      facts[*page].ds = ds ? design_record_with_label(parse_lenient(*ds).value_or(Json(nullptr))) : Json(nullptr);
    }
  }
  return facts;
}

Json page_json(const PagesService& pages, const Page& page, std::string_view me) {
  PageStore& store = pages.store();
  PageJsonFacts facts;
  for (const PageDraft& d : list_page_drafts(store, page.id)) {
    if (d.state == "conflict") ++facts.conflicts;
    if (d.state == "pending") ++facts.pending;
  }
  const auto latest = page.latest > 0 ? get_page_version(store, page.id, page.latest) : std::nullopt;
  // A published page counts as ready without a key query. An unpublished one at gen 0 or 1 is
  // ready once key 1 is stored.
  facts.key_ready =
      page.latest > 0 || get_page_key_by_gen(store, page.id, std::max<std::int64_t>(page.gen, 1)).has_value();
  facts.ds = latest ? design_record_with_label(latest->ds) : Json(nullptr);
  return page_json(pages, page, me, facts);
}

Json page_json(const PagesService& pages, const Page& page, std::string_view me, const PageJsonFacts& facts) {
  const ShareSummary share = share_summary(page.shared);
  // The sessions store is asked only for owned pages; for others sessionExists is false even if
  // the id names a stored session.
  const bool session_exists = page.access == "owner" && stored_session(pages, page.session_id).has_value();

  Json out = Json::object();
  out["id"] = page.id;
  out["slug"] = page.slug;
  out["title"] = page.title;
  out["role"] = page.role;
  out["space"] = page.space ? Json{{"id", page.space->id}, {"name", page.space->name}, {"slug", page.space->slug}}
                            : Json(nullptr);
  // "me" follows the page's access, not a comparison of the owner's id with the viewer's.
  out["owner"] = Json{{"id", page.owner},
                      {"name", opt_text(page.owner_name)},
                      {"email", opt_text(page.owner_email)},
                      {"me", page.access == "owner"}};
  out["access"] = page.access;
  out["latest"] = page.latest;
  out["createdAt"] = page.created_at;
  out["updatedAt"] = page.updated_at;
  out["sessionId"] = opt_text(page.session_id);
  out["sessionTitle"] = opt_text(page.session_title);
  out["sessionExists"] = session_exists;
  out["badge"] = badge(page, share);
  out["share"] = Json{{"members", share.members}, {"everyone", share.everyone}, {"pending", share.pending}};
  out["conflicts"] = facts.conflicts;
  out["pendingDrafts"] = facts.pending;
  out["presence"] = page_presence_others(page.presence, now_ms(), me);
  // The list query reports only stored keys, so the rule that a published page is ready is applied
  // here too; both ways of gathering facts then give the same answer.
  out["keyReady"] = facts.key_ready || page.latest > 0;
  // With no viewer id the page is reported as synced whatever at_relay says.
  out["synced"] = page.at_relay || me.empty();
  out["sharedBy"] = page.shared_by ? Json{{"name", *page.shared_by}, {"at", opt_int(page.shared_at)}} : Json(nullptr);
  out["seen"] = page.seen;
  out["ds"] = facts.ds;
  return out;
}

Json page_version_item(const PageVersion& v, std::string_view me) {
  Json out = Json::object();
  out["n"] = v.n;
  out["at"] = v.at;
  out["author"] = v.author;
  out["authorLabel"] = version_author_label(v.author, me);
  out["note"] = v.note;
  out["size"] = v.size;
  out["restoredFrom"] = opt_int(v.restored_from);
  out["format"] = v.format;
  out["title"] = v.title;
  out["ds"] = design_record_with_label(v.ds);
  return out;
}

Json page_comment_json(const PagesService& pages, const PageComment& c) {
  const auto session = stored_session(pages, c.session);
  Json out = Json::object();
  out["id"] = c.id;
  out["n"] = c.n;
  out["at"] = c.at;
  out["body"] = c.body;
  out["anchor"] = c.anchor;
  out["state"] = c.state;
  out["sentAt"] = opt_int(c.sent_at);
  out["sessionId"] = opt_text(c.session);
  out["sessionTitle"] = session ? Json(session->title) : Json(nullptr);
  return out;
}

Json page_draft_item(const PagesService& pages, const PageDraft& d, std::string_view me) {
  const auto session = stored_session(pages, d.session_id);
  Json out = Json::object();
  out["id"] = d.id;
  out["base"] = d.base;
  out["at"] = d.at;
  out["state"] = d.state;
  out["conflict"] = d.conflict.is_object() ? d.conflict : Json(nullptr);
  out["note"] = d.note;
  out["title"] = d.title;
  out["author"] = d.author;
  out["authorLabel"] = version_author_label(d.author, me);
  // The id is sent even when its session is no longer stored; sessionExists is then false and
  // sessionTitle null.
  out["sessionId"] = opt_text(d.session_id);
  out["sessionTitle"] = session ? Json(session->title) : Json(nullptr);
  out["sessionExists"] = session.has_value();
  out["restoredFrom"] = opt_int(d.restored_from);
  out["ds"] = design_record_with_label(d.ds);
  return out;
}

Json normalize_comment_anchor(const Json& anchor) {
  Json out = Json::object();
  out["selector"] = anchor_text(anchor, "selector", 2000);
  out["label"] = anchor_text(anchor, "label", 120);
  Json crumbs = Json::array();
  if (anchor.is_object()) {
    if (auto it = anchor.find("crumbs"); it != anchor.end() && it->is_array()) {
      for (const Json& c : *it) {
        // The limit counts crumbs already kept, not entries read: with 15 entries of which 5 are
        // blank or not text, the other 10 are all kept.
        if (crumbs.size() >= 12) break;
        if (!c.is_string()) continue;
        std::string_view text = cut_chars(trim_unicode(c.get_ref<const std::string&>()), 120);
        if (!text.empty()) crumbs.push_back(std::string(text));
      }
    }
  }
  out["crumbs"] = std::move(crumbs);
  out["text"] = anchor_text(anchor, "text", 300);
  out["near"] = anchor_text(anchor, "near", 120);
  out["point"] = anchor_point(anchor);
  return out;
}

std::string describe_comment_anchor(const Json& anchor) {
  if (!anchor.is_object()) return "the page";
  std::string label = json_string_field(anchor, "label");
  std::string out = label.empty() ? "the page" : label;
  if (auto it = anchor.find("text"); it != anchor.end() && it->is_string()) {
    std::string words = collapse_unicode_white_space(it->get_ref<const std::string&>());
    if (!words.empty()) {
      // Sizes are in bytes, but the cut is by characters, so it is shorter only when characters
      // were dropped. A text of 80 characters stays whole; one of 81 becomes 79 and the ellipsis,
      // again 80.
      if (cut_chars(words, 80).size() < words.size()) {  // more than 80 characters
        words = std::string(cut_chars(words, 79)) + "…";
      }
      out += " “" + words + "”";
    }
  }
  if (auto it = anchor.find("crumbs"); it != anchor.end() && it->is_array()) {
    std::string joined;
    // A flag, not joined.empty(), tells whether a crumb came before: an empty first crumb still
    // gets its separator.
    bool any = false;
    for (const Json& c : *it) {
      if (!c.is_string()) continue;
      if (any) joined += " › ";
      joined += c.get<std::string>();
      any = true;
    }
    if (any) out += " (in " + joined + ")";
  }
  std::string near = json_string_field(anchor, "near");
  if (!near.empty()) out += " under the heading “" + near + "”";
  return out;
}

}  // namespace ax
