// The pages store's records and operations: pages, their numbered
// versions, drafts, links to sessions, keys, handled request identifiers,
// the small kv table, comments, and content stored once per text under its
// SHA-256 (blobs).
//
// Every operation takes the store's mutex for its own statements only and
// releases it before it announces the page on the change channel; several
// steps of one operation (read then delete then clean up) take it again in
// between. The version insert with its texts and its raise of latest, the
// draft with its texts, and the rows of a page being deleted, each go in
// one transaction; the blob clean-up runs under the same lock hold as the
// delete before it. Statements are prepared on each call and
// take their values only as bound parameters.
//
// Failures: reads give none or an empty list (a row that does not read as
// its record is skipped; an error while stepping ends the list with what
// was read). Writes report their failure as an Error (code "store_write")
// so the publish path can refuse to call a version published when its
// blob or version row did not go in; callers that need no answer may drop
// it. SQLite's reason is also logged once per statement.
//
// Blocking: plain synchronous calls; from an io_context thread go through
// run_blocking (see page_store.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/space_ref.hpp"
#include "page_store/page_store.hpp"

namespace ax {

// Stored in `pages.space` as its compact JSON, read by read_space_ref's rule
// (common/space_ref.hpp).
using PageSpace = SpaceRef;

struct Page {
  std::string id;
  std::string owner;
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_email;
  std::optional<PageSpace> space;  // none: the personal space
  std::string slug;
  std::string title;
  std::string role = "other";
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t latest = 0;
  std::string access = "owner";
  Json shared;  // null: not shared
  std::int64_t gen = 1;
  bool at_relay = false;
  std::int64_t head_rev = 0;
  bool head_dirty = false;
  bool deleted = false;
  std::optional<std::int64_t> shared_at;
  std::optional<std::string> shared_by;
  bool seen = true;
  Json presence;
  std::string holder;  // "" : nobody
  friend bool operator==(const Page&, const Page&) = default;
};

struct PageVersion {
  std::string page;
  std::int64_t n = 0;
  std::int64_t at = 0;
  Json author;
  std::string note;
  std::int64_t size = 0;
  std::optional<std::int64_t> restored_from;
  std::string format;  // "md" or "html"
  std::string source;  // blob sha
  std::string html;    // blob sha
  std::optional<std::int64_t> base;
  std::string title;
  bool uploaded = false;
  std::string by;
  Json ds;
  friend bool operator==(const PageVersion&, const PageVersion&) = default;
};

struct PageDraft {
  std::string id;
  std::string page;
  std::int64_t base = 0;
  std::int64_t at = 0;
  std::string format;
  std::string source;
  std::string html;
  std::string title;
  std::string note;
  Json author;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> restored_from;
  std::string state;  // "conflict", "pending" or "merging"
  Json conflict;
  std::optional<std::string> req;
  Json ds;
  friend bool operator==(const PageDraft&, const PageDraft&) = default;
};

struct PageComment {
  std::string id;
  std::string page;
  std::int64_t n = 0;
  std::int64_t at = 0;
  std::string body;
  Json anchor;
  Json author;
  std::string state = "open";
  std::optional<std::int64_t> sent_at;
  std::optional<std::string> session;
  friend bool operator==(const PageComment&, const PageComment&) = default;
};

struct PageLink {
  std::string page;
  std::string session;
  std::int64_t at = 0;
  std::optional<std::int64_t> base;
  std::optional<std::int64_t> editing_at;
  friend bool operator==(const PageLink&, const PageLink&) = default;
};

// The column lists the statements use, in record order.
inline constexpr std::string_view kPageColumns =
    "id, owner, owner_name, owner_email, space, slug, title, role, session_id, session_title, created_at, "
    "updated_at, latest, access, shared, gen, at_relay, head_rev, head_dirty, deleted, shared_at, shared_by, seen, "
    "presence, holder";
inline constexpr std::string_view kVersionColumns =
    "page, n, at, author, note, size, restored_from, format, source, html, base, title, uploaded, by, ds";
inline constexpr std::string_view kDraftColumns =
    "id, page, base, at, format, source, html, title, note, author, session_id, restored_from, state, conflict, req, "
    "ds";
inline constexpr std::string_view kCommentColumns = "id, page, n, at, body, anchor, author, state, sent_at, session";

// Readers of one result row, for the statements other modules run with
// lock_db() (columns in the lists above).
std::optional<Page> read_page_row(Statement& s);
std::optional<PageVersion> read_page_version_row(Statement& s);
std::optional<PageDraft> read_page_draft_row(Statement& s);
std::optional<PageComment> read_page_comment_row(Statement& s);

// A space's name for people: the name when given, "Personal" for the
// personal space, else "this team".
std::string space_name_for_people(const std::optional<std::string>& name, std::string_view space_id);

// Pages. list_pages: live pages, newest update first.
std::optional<Page> get_page(PageStore& store, std::string_view id);
std::optional<Page> get_live_page(PageStore& store, std::string_view id);
std::vector<Page> list_pages(PageStore& store);
// Live pages a session works on (linked, or made by it), in list_pages order.
std::vector<Page> list_session_pages(PageStore& store, std::string_view session_id);
Status put_page(PageStore& store, const Page& page);
// Every row, removed ones included, in the store's order.
std::vector<Page> list_all_pages(PageStore& store);
// The page and its versions, drafts, links, keys and comments, in one
// transaction; then the blob clean-up. kv and reqs rows stay.
void delete_page_row(PageStore& store, std::string_view id);

// A version's or draft's two texts. They are stored as blobs in the same
// transaction as the row that names them, and the row's `source` and
// `html` are their shas (page_blob_sha), whatever the record held.
struct PageTexts {
  std::string_view source;
  std::string_view html;
};

// True when the row and its texts went in (then the page's latest and
// updated_at are raised, never lowered, in the same transaction, and the
// page is announced); false when that (page, n) existed already (nothing is
// written).
Result<bool> insert_page_version(PageStore& store, PageVersion version, PageTexts texts);
std::optional<PageVersion> get_page_version(PageStore& store, std::string_view page, std::int64_t n);
std::vector<PageVersion> list_page_versions(PageStore& store, std::string_view page);
void mark_page_version_uploaded(PageStore& store, std::string_view page, std::int64_t n);

// The draft row and its texts, in one transaction.
Status put_page_draft(PageStore& store, PageDraft draft, PageTexts texts);
std::optional<PageDraft> get_page_draft(PageStore& store, std::string_view id);
std::vector<PageDraft> list_page_drafts(PageStore& store, std::string_view page);
void delete_page_draft(PageStore& store, std::string_view id);
// Drafts waiting for the team service, oldest first.
std::vector<PageDraft> list_pending_page_drafts(PageStore& store);
// Removes the session's conflict and merging drafts of the page (pending
// ones stay); when one went, the unreferenced blobs go under the same hold
// of the lock and the page is announced. True when one went.
bool delete_session_open_page_drafts(PageStore& store, std::string_view page, std::string_view session);

// The sha (64 lower-case hex digits) a text is stored under.
std::string page_blob_sha(std::string_view bytes);
// The bytes as text; invalid UTF-8 comes back with replacement characters.
std::optional<std::string> get_page_blob(PageStore& store, std::string_view sha);
// Removes every blob no version or draft names. Deletes of drafts and pages
// run it under the same hold of the lock as their own statements.
void delete_unreferenced_page_blobs(PageStore& store);

Status upsert_page_link(PageStore& store, std::string_view page, std::string_view session,
                        std::optional<std::int64_t> base);
void set_page_link_editing_at(PageStore& store, std::string_view page, std::string_view session, bool editing);
std::vector<PageLink> list_page_links(PageStore& store);

// True when the key went in; false when the generation had one, or on error.
bool insert_page_key(PageStore& store, std::string_view page, std::int64_t gen, std::span<const std::uint8_t> key,
                     bool synced);
// The page's key of `gen`, made (32 random bytes, unsynced) when there is
// none. The look-up and the insert run under one hold of the lock, so two
// callers asking for the same missing generation get the same key. An
// empty result only when the store cannot be written.
std::vector<std::uint8_t> page_key_for_gen(PageStore& store, std::string_view page, std::int64_t gen);
// Pages that have a key row not yet in the person's sync log.
std::vector<std::string> list_pages_with_unsynced_keys(PageStore& store);
// Every key row of a page, lowest generation first.
std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> list_page_keys(PageStore& store, std::string_view page);
// Marks exactly these generations of the page synced.
void mark_page_keys_synced(PageStore& store, std::string_view page, std::span<const std::int64_t> gens);

// Request identifiers are kept 30 days; every remember expires older ones.
inline constexpr std::int64_t kPageRequestKeepMs = 2'592'000'000;
void remember_page_request(PageStore& store, std::string_view req);
bool is_page_request_seen(PageStore& store, std::string_view req);

std::optional<std::string> get_page_kv(PageStore& store, std::string_view key);
Status put_page_kv(PageStore& store, std::string_view key, std::string_view value);
void delete_page_kv(PageStore& store, std::string_view key);
// Keys that start with the prefix, taken literally ("_" and "%" included).
std::vector<std::pair<std::string, std::string>> list_page_kv_by_prefix(PageStore& store, std::string_view prefix);

Status put_page_comment(PageStore& store, const PageComment& comment);
std::optional<PageComment> get_page_comment(PageStore& store, std::string_view id);
// Oldest first; comments of the same time in the order they were written.
std::vector<PageComment> list_page_comments(PageStore& store, std::string_view page);
// Replaces an open comment's body (a sent one stays); true when it changed.
// The page is announced when it did.
Result<bool> set_open_page_comment_body(PageStore& store, std::string_view id, std::string_view body);
// Removes the comment; true when a row went (then its page is announced).
Result<bool> delete_page_comment_row(PageStore& store, std::string_view id);
// Removes the page's sent comments; the number removed. The page is
// announced in every case.
Result<std::int64_t> delete_sent_page_comments(PageStore& store, std::string_view page);
// Marks these comments of the page sent to the session at `at`, in one
// transaction (all or none); a comment that is no longer open (or of
// another page) stays as it is. The page is announced.
Status mark_page_comments_sent(PageStore& store, std::string_view page, std::span<const std::string> ids,
                               std::string_view session, std::int64_t at);
// The number of the page's comments waiting to be sent.
std::int64_t count_open_page_comments(PageStore& store, std::string_view page);

// Sets a draft's state; the page is announced when the draft was there.
void set_page_draft_state(PageStore& store, std::string_view id, std::string_view state);

}  // namespace ax
