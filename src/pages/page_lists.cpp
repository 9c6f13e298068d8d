/*
 * Builds the answers screens get about pages: lists, inbox, details, publish results, the outbox,
 * and files for download. The list answers read rows from the store, drop those the current user
 * may not hold, narrow and sort the rest, and only then build the JSON, with the facts of all
 * pages fetched once. The holder check can also take a page nobody holds, so reading a list may
 * change who holds a page. File answers come either as one JSON body or as pieces read from an
 * open file, with the same members and size limit.
 */
#include "pages/page_lists.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/answer_pieces.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "pages/page_forms.hpp"
#include "pages/pages_service.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::int64_t outbox_at(const Json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("at");
  if (it == item.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    // A value above INT64_MAX would turn negative in the cast and sort ahead of everything; it
    // counts as 0 instead, like a missing time.
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// Asking for no space means personal pages, not all pages: a page that belongs to a space is
// listed only when that space's id is given.
bool in_wanted_space(const Page& page, const std::optional<std::string>& space) {
  const bool personal = !space || space->empty() || *space == "personal";
  if (personal) return !page.space.has_value();
  return page.space.has_value() && page.space->id == *space;
}

// The pages the person may hold here, in the order given.
std::vector<Page> held_pages(const PagesService& pages, std::vector<Page> rows, const std::string& me) {
  // This test is more than a filter, since claim_page_holder takes unheld pages for the user; it
  // runs once for each row passed in.
  std::erase_if(rows, [&](const Page& p) { return !claim_page_holder(pages, p, me); });
  return rows;
}

Json page_array(const PagesService& pages, const std::vector<Page>& rows, const std::string& me) {
  Json out = Json::array();
  // Returning here spares the three queries of page_list_facts when there is nothing to show.
  if (rows.empty()) return out;
  const auto facts = page_list_facts(pages.store());
  const PageJsonFacts none;
  for (const Page& p : rows) {
    auto it = facts.find(p.id);
    out.push_back(page_json(pages, p, me, it == facts.end() ? none : it->second));
  }
  return out;
}

// Besides the reserved punctuation this refuses the control ranges 0x00 to 0x1f and 0x7f to 0x9f.
bool is_file_name_refused(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7f && c <= 0x9f);
  }
}

// Comparing single bytes is enough: in UTF-8 these values do not occur inside a longer character.
bool is_name_edge(char c) { return c == ' ' || c == '-' || c == '.'; }

}  // namespace

PageAnswer answer_page_list(const PagesService& pages, const PageListQuery& query) {
  const PageUser user = current_page_user(pages);
  const std::string& me = user.id;
  PageStore& store = pages.store();
  // Read once and used twice: for the rows when no session is named, and for the inbox count
  // below.
  const std::vector<Page> all = list_pages(store);

  std::vector<Page> rows;
  if (query.session && !query.session->empty()) {
    rows = list_session_pages(store, *query.session);
  } else {
    for (const Page& p : all)
      if (in_wanted_space(p, query.space)) rows.push_back(p);
  }
  rows = held_pages(pages, std::move(rows), me);

  const std::string filter = query.filter.value_or("all");
  if (filter == "mine") std::erase_if(rows, [](const Page& p) { return p.access != "owner"; });
  if (filter == "shared") std::erase_if(rows, [](const Page& p) { return p.access == "owner"; });

  const std::string q = to_lower_unicode(trim_unicode(query.q.value_or("")));
  // Query and title are both lower-cased, so "  PRIC " finds "Pricing table". A query of only
  // white space filters nothing.
  if (!q.empty()) {
    std::erase_if(rows, [&](const Page& p) {
      return to_lower_unicode(p.title).find(q) == std::string::npos && p.slug.find(q) == std::string::npos;
    });
  }

  const std::string sort = query.sort.value_or("");
  if (sort == "name") {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Page& a, const Page& b) { return cmp_text_casefold_then_raw(a.title, b.title) < 0; });
  } else if (sort == "created") {
    std::stable_sort(rows.begin(), rows.end(), [](const Page& a, const Page& b) { return a.created_at > b.created_at; });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const Page& a, const Page& b) { return a.updated_at > b.updated_at; });
  }

  // Counted over all pages, not the narrowed rows, so space, filter and search don't change it.
  // The holder check stands last and so runs only for unseen pages shared with the user.
  std::int64_t inbox = 0;
  for (const Page& p : all)
    if (p.access != "owner" && !p.seen && claim_page_holder(pages, p, me)) ++inbox;

  Json body = Json::object();
  body["pages"] = page_array(pages, rows, me);
  body["inbox"] = inbox;
  body["signedIn"] = !me.empty();
  return {200, std::move(body)};
}

PageAnswer answer_page_inbox(const PagesService& pages) {
  const std::string me = current_page_user(pages).id;
  std::vector<Page> rows = list_pages(pages.store());
  std::erase_if(rows, [](const Page& p) { return p.access == "owner"; });
  rows = held_pages(pages, std::move(rows), me);
  std::stable_sort(rows.begin(), rows.end(), [](const Page& a, const Page& b) {
    // A page without a share time is placed by its last update: one updated at 900 comes before
    // one shared at 800.
    return a.shared_at.value_or(a.updated_at) > b.shared_at.value_or(b.updated_at);
  });
  // The cut follows the sort, so the newest 50 remain, and precedes page_array, so no forms are
  // built for the rest.
  if (rows.size() > 50) rows.resize(50);
  return {200, Json{{"pages", page_array(pages, rows, me)}}};
}

PageAnswer answer_page_details(const PagesService& pages, std::string_view page_id) {
  const std::string me = current_page_user(pages).id;
  PageStore& store = pages.store();
  auto page = get_live_page(store, page_id);
  // A page held by another account gets the same answer as a missing one, and both leave before
  // versions, drafts or comments are read.
  if (!page || !claim_page_holder(pages, *page, me))
    return {404, Json{{"error", "not_found"}, {"message", "This page isn't on this device."}}};
  Json versions = Json::array();
  for (const PageVersion& v : list_page_versions(store, page_id)) versions.push_back(page_version_item(v, me));
  Json drafts = Json::array();
  for (const PageDraft& d : list_page_drafts(store, page_id)) drafts.push_back(page_draft_item(pages, d, me));
  Json comments = Json::array();
  for (const PageComment& c : list_page_comments(store, page_id)) comments.push_back(page_comment_json(pages, c));
  Json body = Json::object();
  body["page"] = page_json(pages, *page, me);
  body["versions"] = std::move(versions);
  body["drafts"] = std::move(drafts);
  body["comments"] = std::move(comments);
  return {200, std::move(body)};
}

PageAnswer answer_publish_result(const PagesService& pages, const PublishOutcome& outcome) {
  using Kind = PublishOutcome::Kind;
  // This must stay ahead of the switch: the code below dereferences outcome.page, which may be
  // empty.
  if (outcome.kind == Kind::failed || !outcome.page)
    return {400, Json{{"error", "bad_request"}, {"message", outcome.message.value_or("That could not be published.")}}};
  const std::string me = current_page_user(pages).id;
  Json page = page_json(pages, *outcome.page, me);
  Json body = Json::object();
  switch (outcome.kind) {
    case Kind::published:
      body["page"] = std::move(page);
      body["n"] = outcome.n;
      return {200, std::move(body)};
    case Kind::conflict:
      body["error"] = "conflict";
      body["message"] = fmt::format("{} published v{} since v{}.", outcome.by_name.value_or("Someone"), outcome.latest,
                                    outcome.base);
      body["draft"] = outcome.draft_id;
      body["latest"] = outcome.latest;
      body["page"] = std::move(page);
      return {409, std::move(body)};
    case Kind::pending:
      body["pending"] = true;
      body["draft"] = outcome.draft_id;
      body["message"] = outcome.message.value_or("");
      body["page"] = std::move(page);
      return {202, std::move(body)};
    // Already answered by the check at the top, so this case is not reached.
    case Kind::failed:
      break;
  }
  return {400, Json{{"error", "bad_request"}}};
}

PageOutbox list_page_outbox(const fs::path& dir) {
  PageOutbox out;
  std::vector<std::pair<std::int64_t, Json>> items;
  std::error_code ec;
  // The error-code forms don't throw for file system errors: a missing folder sets ec and the loop
  // never starts, and a failure to advance ends it with the items read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code for the type check, so one entry that can't be examined is skipped without
    // ending the loop through ec.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto text = read_state_file_text(it->path(), 16u << 20);
    // A failed read adds its message to the problems, while a read that gives no text is passed
    // over silently; the loop goes on in both cases.
    if (!text) out.problems.push_back(text.error().message);
    if (!text || !*text) continue;
    auto value = parse_lenient(**text);
    if (!value) continue;
    items.emplace_back(outbox_at(*value), std::move(*value));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, item] : items) out.items.push_back(std::move(item));
  return out;
}

std::string page_download_name(std::string_view title, std::int64_t n, std::string_view ext) {
  std::string cleaned;
  const std::string text = decode_utf8_lossy(title);
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    // Replacement comes before the split at white space, so a tab or line break, being a control
    // character, becomes "-" and not a space.
    append_utf8(cleaned, is_file_name_refused(c) ? U'-' : c);
  }
  std::string joined;
  for (std::string_view word : split_unicode_white_space(cleaned)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string_view name = joined;
  while (!name.empty() && is_name_edge(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_name_edge(name.back())) name.remove_suffix(1);
  // The cut can fall just after a space, so the end is trimmed again. The 120 characters cover the
  // title alone; version and extension come on top.
  std::string kept = name.empty() ? std::string("Page") : std::string(trim_unicode_end(cut_chars(name, 120)));
  return fmt::format("{} v{}.{}", kept, n, ext);
}

namespace {

std::optional<PageAnswer> too_big_for_screen(std::string_view name, std::uint64_t size) {
  // A file of exactly the limit is still accepted. The message gives whole MB, rounded down, so
  // 60,000,000 bytes reads as 57 MB; its 48 is written out and must change together with
  // kScreenFileLimit.
  if (size <= kScreenFileLimit) return std::nullopt;
  return PageAnswer{413, Json{{"error", "too_large"},
                              {"message", fmt::format("{} is {} MB — too big to send to this screen (at most {} MB).",
                                                      name, size / 1048576, 48)}}};
}

Json screen_file_head(std::string_view name, std::string_view mime, std::uint64_t size) {
  Json body = Json::object();
  body["name"] = name;
  body["mime"] = mime;
  body["size"] = size;
  return body;
}

}  // namespace

PageAnswer file_for_screen_answer(std::string_view name, std::string_view mime, std::string_view bytes) {
  // Refusing first avoids encoding an oversized file; base64 adds a third, so 48 MiB of bytes
  // already becomes 64 MiB of text.
  if (auto refused = too_big_for_screen(name, bytes.size())) return std::move(*refused);
  Json body = screen_file_head(name, mime, bytes.size());
  body["data"] = base64_encode(as_bytes(bytes));
  return {200, std::move(body)};
}

Answer file_for_screen_pieces(std::string_view name, std::string_view mime, UniqueFd file,
                              const FileIdentity& identity) {
  // The size is taken from identity, so a refusal needs no read of the file.
  if (auto refused = too_big_for_screen(name, identity.size))
    return json_answer(static_cast<std::uint16_t>(refused->status), std::move(refused->body));
  Answer a;
  a.body = nullptr;
  // Ownership of the open file moves into the pieces, which need it after this function has
  // returned. Size in the head and length of the data both come from identity and so agree.
  a.pieces = json_with_file_pieces(screen_file_head(name, mime, identity.size), "data", std::move(file),
                                   {.identity = identity, .length = identity.size});
  return a;
}

}  // namespace ax
