/*
 * Turns a publish request into a stored version, or into a draft when it meets a conflict or the
 * upload does not go through. publish_page_version holds the publish lock and moves one Prepared
 * through the steps: prepare_publish finds or makes the page, design_step produces the HTML,
 * finish_prepare settles the base and builds the version row, a page at the relay is uploaded, and
 * finish_publish stores the version. Store steps run as blocking jobs, with the design step and
 * the upload awaited between them. A prepare step that ends the publish sets Prepared::done, which
 * has to be checked before going on.
 */
#include "pages/publish.hpp"

#include <exception>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_ds/design_choice.hpp"
#include "page_ds/design_resolve.hpp"
#include "page_ds/design_inline.hpp"
#include "page_render/markdown.hpp"
#include "page_render/page_render.hpp"
#include "pages/page_forms.hpp"
#include "pages/page_sync.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace {

// 5 * 1024 * 1024 bytes, measured on the finished HTML with the design inlined, not on the text
// sent in.
constexpr std::size_t kMaxPageHtml = 5'242'880;
constexpr std::string_view kRenderingStopped = "Pelorcast is stopping.";
constexpr std::string_view kStaleKey = "This device does not have the page's new key yet.";

const RE2& design_meta_re() {
  static const RE2 re(R"re((?i)<meta\s[^>]*\bname\s*=\s*["']?(?:pelorcast|vellichord|wren)-ds["']?[^>]*>)re");
  return re;
}
// One group for each way to write the value: double quotes, single quotes or bare. At most one of
// them is non-empty in a match.
const RE2& meta_content_re() {
  static const RE2 re(R"re((?i)\bcontent\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re");
  return re;
}

bool is_page_role(std::string_view role) {
  return role == "plan" || role == "report" || role == "analysis" || role == "other";
}

// A title element's or heading's text: no tags, six entities, one space.
std::string plain_heading_text(std::string inner) {
  // Tags go before entities are decoded; the other way round, a title written as "&lt;b&gt;" would
  // turn into a tag and vanish.
  RE2::GlobalReplace(&inner, TAG_RE(), "");
  // "&amp;" has to come last: "&amp;lt;" then gives the text "&lt;", while decoding it first would
  // give "<".
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"},
                          {"&nbsp;", " "},
                          {"&amp;", "&"}}) {
    inner = replace_all(std::move(inner), from, to);
  }
  return collapse_unicode_white_space(inner);
}

struct Design {
  std::string html;
  Json ds = nullptr;
  std::optional<std::string> notice;
};

// The declared design of a meta tag: "auto" for an empty value, "auto" or
// "light"; nullopt without a meta tag.
std::optional<std::string> declared_design(std::string_view html) {
  static const RE2 wrapped("(" + design_meta_re().pattern() + ")");
  re2::StringPiece whole;
  if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), wrapped, &whole)) return std::nullopt;
  re2::StringPiece a, b, c;
  std::string value;
  if (RE2::PartialMatch(whole, meta_content_re(), &a, &b, &c)) {
    value = !a.empty() ? std::string(a) : !b.empty() ? std::string(b) : std::string(c);
  }
  value = to_lower_ascii(trim_unicode(value));
  if (value.empty() || value == "auto" || value == "light") return std::string("auto");
  return value;
}

// Whether an HTML page without a meta tag is written for the space's own
// Vellichord design system: it uses a class with the prefix of that kit's
// wrapper class ("hb-" of "hb-page").
Task<bool> uses_space_design_classes(std::shared_ptr<PagesService> pages, std::string space, std::string html) {
  auto read = [&pages, &space] { return space_design_setting(pages->store(), space); };
  const Json setting = co_await run_blocking(read);
  if (json_member_or_null(setting, "kind") != Json("vellichord")) co_return false;
  ResolvedDesign resolved = co_await page_guide_for_space(pages->designs(), std::nullopt, space);
  if (resolved.kit.source == "builtin" || !resolved.kit.wrapper) co_return false;
  const std::string& wrapper = *resolved.kit.wrapper;
  // The prefix runs up to the first hyphen: "hb-page" gives "hb-". A wrapper without a hyphen is
  // taken whole, "kit" giving "kit-".
  const std::string prefix = wrapper.substr(0, wrapper.find('-')) + "-";
  const RE2 re("(?i)\\bclass\\s*=\\s*[\"'][^\"']*\\b" + RE2::QuoteMeta(prefix));
  co_return re.ok() && RE2::PartialMatch(html, re);
}

// Markdown is always built into a page with a kit. HTML gets one only when the request, a meta tag
// or the classes it uses ask for it; otherwise it is passed through unchanged.
Task<Design> design_step(std::shared_ptr<PagesService> pages, const Page& page, const PublishRequest& r, bool html,
                         const std::string& source, const std::string& version_title) {
  const std::string space = page.space ? page.space->id : "personal";
  Design out;
  if (!html) {
    auto [kit, notice] = co_await choose_page_design_kit(*pages, space, r.design);
    out.html = build_markdown_page(kit, markdown_to_html(source), version_title);
    out.ds = design_kit_summary(kit);
    out.notice = std::move(notice);
    co_return out;
  }
  const std::optional<std::string> declared = declared_design(source);
  std::optional<std::string> detected;
  // Detection goes by class names alone, so it runs only when neither the meta tag nor the request
  // names a design. The built-in pattern is tried first, as it needs no await.
  if (!declared && !r.design) {
    if (RE2::PartialMatch(source, builtin_class_pattern())) detected = "pelorcast";
    else if (co_await uses_space_design_classes(pages, space, source)) detected = "auto";
  }
  if (!declared && !r.design && !detected) {
    out.html = source;
    co_return out;
  }
  // Left empty, it leaves the choice of kit to the space. The request wins over the meta tag:
  // request "a" with meta "b" gives "a", and meta "b" alone gives "b". Meta "auto" or a detected
  // "auto" keeps it empty.
  std::optional<std::string> use;
  if (r.design) {
    use = r.design;
  } else if (declared && *declared != "auto") {
    use = declared;
  } else if (detected == "pelorcast") {
    use = detected;
  }
  auto [kit, notice] = co_await choose_page_design_kit(*pages, space, use);
  out.html = inline_design_system(source, kit);
  out.ds = design_kit_summary(kit);
  out.notice = std::move(notice);
  co_return out;
}

// What a render on its own task leaves for the publish that waits for it.
struct RenderResult {
  Design design;
  std::exception_ptr error;
};

// Takes its inputs by value and the result by shared pointer because it can outlive the publish:
// after a stop nobody waits for it any more.
Task<void> run_render(std::shared_ptr<PagesService> pages, std::shared_ptr<RenderResult> out, Page page,
                      PublishRequest request, bool html, std::string source, std::string title) {
  out->design = co_await design_step(std::move(pages), page, request, html, source, title);
}

// The design step (which may wait for the design-system service) on a
// task of its own, so that the renderer's stop ends the wait for it: none
// at the stop, when the render's own answer, coming later, is dropped.
Task<std::optional<Design>> render_until_stop(std::shared_ptr<PagesService> pages, const Page& page,
                                              const PublishRequest& request, bool html, const std::string& source,
                                              const std::string& title) {
  using State = PagesService::RenderState;
  std::shared_ptr<PagesService::RenderWatch> watch = pages->begin_render();
  if (!watch) co_return std::nullopt;
  auto result = std::make_shared<RenderResult>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, run_render(pages, result, page, request, html, source, title),
                        [watch, result](std::exception_ptr error) {
                          // The error is stored before the state changes, since the change wakes
                          // the waiter that reads it. set_if changes only a running watch, so a
                          // render that ends after the stop cannot turn stopped into done.
                          result->error = error;
                          watch->set_if([](State s) { return s == State::running; }, State::done);
                        });
  co_await watch->wait_until([](State s) { return s != State::running; });
  // After a stop the render may still be writing to the result, so it is not touched here.
  if (watch->get() != State::done) co_return std::nullopt;
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(result->design);
}

PublishOutcome failed(std::string message) {
  PublishOutcome out;
  out.kind = PublishOutcome::Kind::failed;
  out.message = std::move(message);
  return out;
}

// Fills in only what is missing: an agent's object keeps its kind and session and gains the
// person's id and name. Anything other than an object is replaced by a plain person.
Json author_object(const Json& by, const PageUser& me) {
  Json author = by.is_object() ? by : Json{{"kind", "person"}};
  if (!author.contains("user")) author["user"] = me.id;
  if (!author.contains("name")) author["name"] = me.name ? Json(*me.name) : Json(nullptr);
  return author;
}

// Everything a publish decides before the version is stored or uploaded.
struct Prepared {
  std::optional<PublishOutcome> done;  // the publish ended here
  Page page;
  bool created = false;
  PageUser me;
  PageVersion version;
  std::string source;  // the version source
  std::string html;
  Design design;
  // Filled by finish_prepare; keep_conflict and keep_pending build their drafts from it, so they
  // can only run after that point.
  DraftFields draft;
  bool html_format = false;
  std::string version_title;
};

// Only the person's own pages and pages without an owner block a slug, so a page shared by someone
// else may have the same one. With "plan" and "plan-2" taken, the result is "plan-3".
std::string unique_slug(PageStore& store, const std::string& slug, const std::string& me) {
  std::set<std::string> taken;
  for (const Page& p : list_pages(store)) {
    if (p.owner == me || p.owner.empty()) taken.insert(p.slug);
  }
  if (!taken.contains(slug)) return slug;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", slug, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

Page new_page(PageStore& store, const PublishRequest& r, const PageUser& me, bool html) {
  Page p;
  std::string title;
  if (r.title && !trim_unicode(*r.title).empty()) {
    title = *r.title;
  } else if (auto derived = derived_page_title(html, r.source)) {
    title = *derived;
  } else {
    title = "Untitled page";
  }
  std::string slug;
  if (r.slug) {
    std::string trimmed(trim_unicode(*r.slug));
    if (!trimmed.empty()) {
      std::string s = page_slug(trimmed);
      // When page_slug gives "page" for some other text, that counts as no usable slug and the
      // title is used instead. Only a slug literally asked for as "page" is kept.
      if (s != "page" || equals_ascii_ci(trimmed, "page")) slug = std::move(s);
    }
  }
  if (slug.empty()) slug = page_slug(title);
  p.title = std::string(cut_chars(trim_unicode(title), 200));
  p.slug = unique_slug(store, slug, me.id);
  p.id = uuid_v4();
  p.owner = me.id;
  p.holder = me.id;
  p.owner_name = me.name;
  p.owner_email = me.email;
  if (r.session && r.session->space) p.space = r.session->space;
  p.role = r.role && is_page_role(*r.role) ? *r.role : "other";
  if (r.session) {
    p.session_id = r.session->id;
    p.session_title = r.session->title;
  }
  p.access = "owner";
  p.created_at = p.updated_at = now_ms();
  p.latest = 0;
  p.seen = true;
  return p;
}

// Keeps the text as a conflict draft with its data {latest, byName, at}
// and records the request.
PublishOutcome keep_conflict(PagesService& pages, const Prepared& p, std::int64_t latest,
                             std::optional<std::string> by_name, Json at) {
  PageStore& store = pages.store();
  Json conflict = Json::object();
  conflict["latest"] = latest;
  conflict["byName"] = by_name ? Json(*by_name) : Json(nullptr);
  conflict["at"] = std::move(at);
  PageDraft draft = make_publish_draft(p.draft, "conflict", std::move(conflict));
  // The draft is stored before the request is remembered. If storing fails, the request stays
  // unknown and can come in again without being refused as already taken in.
  if (auto stored = put_page_draft(store, draft, PageTexts{p.source, p.html}); !stored)
    return failed(stored.error().message);
  if (p.draft.req) remember_page_request(store, *p.draft.req);
  PublishOutcome out;
  out.kind = PublishOutcome::Kind::conflict;
  out.page = p.page;
  out.draft_id = draft.id;
  out.by_name = std::move(by_name);
  out.base = p.draft.base;
  out.latest = latest;
  return out;
}

// A conflict found on this computer: the newest version's author and time.
PublishOutcome local_conflict(PagesService& pages, const Prepared& p) {
  const auto newest = get_page_version(pages.store(), p.page.id, p.page.latest);
  if (!newest) return keep_conflict(pages, p, p.page.latest, std::nullopt, nullptr);
  return keep_conflict(pages, p, p.page.latest, version_author_label(newest->author, p.me.id), newest->at);
}

// Decides whether the publish may go ahead and for which page. A new page is only built in memory
// here; finish_prepare stores it, so giving up before then leaves no empty page behind.
Prepared prepare_publish(PagesService& pages, const PublishRequest& r) {
  PageStore& store = pages.store();
  Prepared p;
  if (r.req && is_page_request_seen(store, *r.req)) {
    p.done = failed("already taken in");
    return p;
  }
  p.me = current_page_user(pages);
  PublishTarget target = find_publish_target(store, p.me.id, r.page, r.slug,
                                             r.session ? std::optional<std::string>(r.session->id) : std::nullopt);
  if (target.failure) {
    p.done = failed(*target.failure);
    return p;
  }
  // A base of 1 or more says the caller is changing an existing page, so a missing target is an
  // error; without this check the text would quietly become a new page.
  if (!target.page && !r.from_person && r.base && *r.base >= 1) {
    std::string named = r.slug ? *r.slug : r.page ? *r.page : std::string();
    p.done = failed(fmt::format(
        "There is no page “{}” you can publish to here (it may no longer be shared with the person). page_list shows "
        "the pages you can edit; leave out base to make a new page.",
        named));
    return p;
  }
  const bool html = r.html ? *r.html : RE2::PartialMatch(r.source, HTML_DOC_RE());
  if (target.page) {
    p.page = std::move(*target.page);
  } else {
    p.page = new_page(store, r, p.me, html);
    p.created = true;
  }
  if (p.page.access == "view") {
    p.done = failed(fmt::format("“{}” is shared with you to view only: ask {} for edit access.", p.page.title,
                                p.page.owner_name.value_or("its owner")));
    return p;
  }
  std::string version_title = p.page.title;
  if (!p.created && r.title && !trim_unicode(*r.title).empty())
    version_title = std::string(cut_chars(trim_unicode(*r.title), 200));
  // design_step puts the design system into this text, so blocks already in it come out first; the
  // stored source stays without them as well.
  p.source = html ? strip_design_system_blocks(r.source) : r.source;
  p.html_format = html;
  p.version_title = std::move(version_title);
  return p;
}

// After the design step: the size check, the new page stored, the base
// and the version row (or the conflict draft).
void finish_prepare(PagesService& pages, Prepared& p, const PublishRequest& r) {
  PageStore& store = pages.store();
  const bool html = p.html_format;
  const std::string& version_title = p.version_title;
  p.html = p.design.html;
  // Checked before put_page, so an oversized first version leaves no page behind.
  if (p.html.size() > kMaxPageHtml) {
    p.done = failed(fmt::format(
        "The page is {}: a version can be 5 MB at most. Make it smaller (images as data: URIs count too).",
        human_size(p.html.size())));
    return;
  }
  if (p.created) {
    if (auto stored = put_page(store, p.page); !stored) {
      p.done = failed(stored.error().message);
      return;
    }
    if (page_key_for_gen(store, p.page.id, 1).empty()) {
      p.done = failed("the pages store could not save the page's key");
      return;
    }
  }
  std::optional<std::int64_t> link_base;
  if (r.session) {
    for (const PageLink& link : list_page_links(store)) {
      if (link.page == p.page.id && link.session == r.session->id) link_base = link.base;
    }
  }
  // The base is the version the text was written from: the request's number, else the session's
  // link, else the latest. With latest 5 and a link base of 3 the base is 3, which is a conflict
  // below. With from_person the base is always the latest, so that conflict cannot arise.
  std::int64_t base = p.page.latest;
  if (!r.from_person) {
    if (r.base) {
      base = *r.base;
    } else if (link_base) {
      base = *link_base;
    }
  }
  const Json author = author_object(r.by, p.me);
  p.draft = DraftFields{p.page.id, base, html, version_title, r.note, author,
                        r.session ? std::optional<std::string>(r.session->id) : std::nullopt,
                        r.restored_from, r.req, p.design.ds};
  if (base < p.page.latest) {
    p.done = local_conflict(pages, p);
    return;
  }
  // For a page kept only here, a base past the latest names nothing. At the relay there may be
  // versions that have not come down yet, so for such a page the upload decides.
  if (base > p.page.latest && !p.page.at_relay) {
    delete_unreferenced_page_blobs(store);
    p.done = failed(fmt::format("There is no v{} of “{}”: the latest is v{}.", base, p.page.title, p.page.latest));
    return;
  }
  PageVersion& v = p.version;
  v.page = p.page.id;
  v.n = base + 1;
  v.at = now_ms();
  v.author = author;
  v.note = std::string(cut_chars(r.note, 500));
  v.size = static_cast<std::int64_t>(p.html.size());
  v.restored_from = r.restored_from;
  v.format = html ? "html" : "md";
  v.source = page_blob_sha(p.source);
  v.html = page_blob_sha(p.html);
  v.base = base;
  v.title = version_title;
  // The row is built before the upload, but finish_publish stores it only after the upload went
  // through, so the flag holds by then.
  v.uploaded = p.page.at_relay;
  v.by = p.me.id;
  v.ds = p.design.ds;
}

// Keeps the text as a pending draft; `remember` records the request.
PublishOutcome keep_pending(PagesService& pages, const Prepared& p, std::string message, bool remember) {
  PageStore& store = pages.store();
  PageDraft draft = make_publish_draft(p.draft, "pending", nullptr);
  if (auto stored = put_page_draft(store, draft, PageTexts{p.source, p.html}); !stored)
    return failed(stored.error().message);
  if (remember && p.draft.req) remember_page_request(store, *p.draft.req);
  PublishOutcome out;
  out.kind = PublishOutcome::Kind::pending;
  out.page = p.page;
  out.draft_id = draft.id;
  out.base = p.draft.base;
  out.message = std::move(message);
  return out;
}

// Steps 22 to 24: the version stored, the page's title, the session's link
// and its open drafts.
PublishOutcome finish_publish(PagesService& pages, Prepared& p, const PublishRequest& r) {
  PageStore& store = pages.store();
  auto inserted = insert_page_version(store, p.version, PageTexts{p.source, p.html});
  if (!inserted) return failed(inserted.error().message);
  // False is not a store error: the number was taken in the meantime. The request is not
  // remembered yet, so it can be sent again.
  if (!*inserted) {
    return failed(fmt::format("v{} of “{}” came in meanwhile: page_get the latest and publish again.", p.version.n,
                              p.page.title));
  }
  if (r.req) remember_page_request(store, *r.req);
  Page page = p.page;
  // p.page was read before the version went in, so the row is read again; writing the old copy
  // back would undo what has changed in it since.
  if (auto again = get_page(store, p.page.id)) {
    if (p.version.title != again->title) {
      again->title = p.version.title;
      again->head_dirty = true;
    }
    (void)put_page(store, *again);
    page = std::move(*again);
  } else {
    page.latest = std::max(page.latest, p.version.n);
  }
  // The link moves to the new version, so the session's next publish without a base builds on this
  // one instead of conflicting with it. The session's open drafts of the page go, as this version
  // takes their place.
  if (r.session) {
    (void)upsert_page_link(store, page.id, r.session->id, p.version.n);
    set_page_link_editing_at(store, page.id, r.session->id, false);
    delete_session_open_page_drafts(store, page.id, r.session->id);
  }
  PublishOutcome out;
  out.kind = PublishOutcome::Kind::published;
  out.page = std::move(page);
  out.notice = p.design.notice;
  out.ds = p.version.ds;
  out.n = p.version.n;
  out.created = p.created;
  return out;
}

}  // namespace

std::string human_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} bytes", n);
  // Adding 0.5 before the cut rounds to the nearest whole: 1536 bytes are 1.5 KB and show as "2
  // KB". Megabytes keep one decimal, 5767168 giving "5.5 MB".
  if (n < 1048576) return fmt::format("{} KB", static_cast<std::uint64_t>(static_cast<double>(n) / 1024.0 + 0.5));
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

std::optional<std::string> derived_page_title(bool html, std::string_view source) {
  if (!html) return markdown_first_h1_text(source);
  // The title element is tried before the first heading; one that holds only tags or white space
  // counts as missing.
  for (const RE2* re : {&TITLE_RE(), &H1_RE()}) {
    std::string inner;
    if (!RE2::PartialMatch(source, *re, &inner)) continue;
    std::string text = plain_heading_text(std::move(inner));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

Task<std::pair<DesignKit, std::optional<std::string>>> choose_page_design_kit(const PagesService& pages,
                                                                             std::string space,
                                                                             std::optional<std::string> design) {
  ResolvedDesign resolved = co_await page_guide_for_space(pages.designs(), std::move(design), std::move(space));
  co_return std::pair<DesignKit, std::optional<std::string>>{std::move(resolved.kit), std::move(resolved.notice)};
}

PageDraft make_publish_draft(const DraftFields& f, std::string state, Json conflict) {
  PageDraft d;
  d.id = uuid_v4();
  d.page = f.page;
  d.base = f.base;
  d.at = now_ms();
  d.format = f.html ? "html" : "md";
  d.title = f.title;
  d.note = std::string(cut_chars(f.note, 500));
  d.author = f.author;
  d.session_id = f.session_id;
  d.restored_from = f.restored_from;
  d.state = std::move(state);
  d.conflict = std::move(conflict);
  d.req = f.req;
  d.ds = f.ds;
  return d;
}

// Gives a page, a failure, or neither, which prepare_publish takes as a new page unless a base was
// named. An id settles it alone and fails when unknown. A slug is looked for among the session's
// pages, then the person's own, then those shared by others, so the closest page wins when slugs
// repeat.
PublishTarget find_publish_target(PageStore& store, std::string_view me, const std::optional<std::string>& page,
                                  const std::optional<std::string>& slug,
                                  const std::optional<std::string>& session_id) {
  PublishTarget out;
  if (page && !page->empty()) {
    out.page = get_live_page(store, *page);
    if (!out.page) out.failure = "There is no page with that id here.";
    return out;
  }
  if (!slug) return out;
  std::string trimmed(trim_unicode(*slug));
  if (trimmed.empty()) return out;
  const std::string s = page_slug(trimmed);
  if (s == "page" && !equals_ascii_ci(trimmed, "page")) return out;
  if (session_id) {
    for (Page& p : list_session_pages(store, *session_id)) {
      if (p.slug == s) {
        out.page = std::move(p);
        return out;
      }
    }
  }
  const std::vector<Page> all = list_pages(store);
  for (const Page& p : all) {
    if (p.slug == s && p.access == "owner" && (p.owner == me || p.owner.empty())) {
      out.page = p;
      return out;
    }
  }
  for (const Page& p : all) {
    if (p.slug == s && p.access != "owner") {
      out.page = p;
      return out;
    }
  }
  return out;
}

Task<PublishOutcome> publish_page_version(std::shared_ptr<PagesService> pages, PublishRequest request) {
  // Held until this coroutine ends, through the design wait and the upload, so no other publish
  // can move latest or take the slug between the steps.
  auto guard = co_await pages->publish_lock().lock();
  auto prepare = [&] { return prepare_publish(*pages, request); };
  Prepared p = co_await run_blocking(prepare);
  if (p.done) co_return std::move(*p.done);
  if (request.rendered) {
    p.design.html = request.rendered->first;
    p.design.ds = request.rendered->second;
  } else {
    std::optional<Design> design =
        co_await render_until_stop(pages, p.page, request, p.html_format, p.source, p.version_title);
    if (!design) co_return failed(std::string(kRenderingStopped));
    p.design = std::move(*design);
  }
  // Nothing of the page is written once the host stops.
  if (pages->rendering_stopped()) co_return failed(std::string(kRenderingStopped));
  auto rest = [&] { finish_prepare(*pages, p, request); };
  co_await run_blocking(rest);
  if (p.done) co_return std::move(*p.done);
  if (p.page.at_relay) {
    // There is one retry: when the page's key moved, the page is downloaded, its row read again
    // and the same version sent once more. A second key_moved ends in a pending draft.
    for (int attempt = 1;; ++attempt) {
      // Copied for each attempt, since the copies are moved into the upload and p still needs the
      // texts for a retry, a draft or the stored version.
      std::string source = p.source;
      std::string html = p.html;
      VersionUploadResult up = co_await upload_page_version(pages, p.page, p.version, std::move(source), std::move(html));
      if (up.kind == VersionUploadResult::Kind::uploaded) break;
      if (up.kind == VersionUploadResult::Kind::key_moved) {
        if (attempt == 1) {
          (void)co_await download_page(pages, p.page.id);
          auto reread = [&] { return get_page(pages->store(), p.page.id); };
          if (auto fresh = co_await run_blocking(reread)) p.page = std::move(*fresh);
          continue;
        }
        // The request is not remembered, unlike with the pending draft further down, so it can
        // come in again without being refused as seen.
        auto keep = [&] { return keep_pending(*pages, p, std::string(kStaleKey), false); };
        co_return co_await run_blocking(keep);
      }
      if (up.kind == VersionUploadResult::Kind::conflict) {
        // Here the relay found the newer version, so its number and author come from the upload's
        // answer; local_conflict reads them from the store.
        auto keep = [&] { return keep_conflict(*pages, p, up.latest, up.by_name, now_ms()); };
        PublishOutcome out = co_await run_blocking(keep);
        schedule_page_sync(pages, 0);
        co_return out;
      }
      auto keep = [&] { return keep_pending(*pages, p, up.message, true); };
      co_return co_await run_blocking(keep);
    }
  }
  auto finish = [&] { return finish_publish(*pages, p, request); };
  PublishOutcome out = co_await run_blocking(finish);
  if (out.kind == PublishOutcome::Kind::published) schedule_page_sync(pages, 300);
  co_return out;
}

}  // namespace ax
