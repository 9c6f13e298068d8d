// Keeping the pages here and at the team service in step: the scheduling of
// sync runs, the run itself (the publish requests waiting in the person's
// other machines' outboxes, then the pass with the team service), the push
// of what changed here (registrations, versions, heads, removals, pending
// drafts), the page keys sent to the person's own devices through their
// sync log, and the pull of pages that changed there (their keys, head,
// versions, notices, and the hand-out of the page key to readers' devices).
//
// Everything that leaves this computer is sealed under the page's key
// (sealed/sealed_record.hpp); the team service sees page ids, revision and
// generation numbers and sealed bytes.
//
// Failures: the pass ends with a failure text (kept as the last sync
// error) when the push or the page list fails; single pages that fail wait
// for the next pass. Nothing the service answers ends the host.
//
// Thread safety: runs take the sync lock, so they never overlap; store work
// goes through the blocking pool; lists of the service have their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "page_store/page_records.hpp"

namespace ax {

class PagesService;

inline constexpr std::string_view kPageKeyLabel = "vq-page-key-v1";

// Starts one delayed sync run unless one is already waiting. Returns at once.
void schedule_page_sync(const std::shared_ptr<PagesService>& pages, std::int64_t delay_ms);
// Asks for a run every `period_ms` (the first at once) while the service lives.
Task<void> page_sync_ticker(std::weak_ptr<PagesService> pages, std::int64_t period_ms = 10'000);

// One run: the outboxes' requests, then (signed in) the pass, whose failure
// becomes the last sync error. Runs never overlap.
Task<void> sync_pages(std::shared_ptr<PagesService> pages);
// The pass with the team service; a failure text ends it.
Task<std::optional<std::string>> sync_pages_pass(std::shared_ptr<PagesService> pages);

// Fetches one page and applies it here; 403/404 remove a page that is not
// an unregistered own page. Fails with "relay" and the text of a failed
// request, or with the store's "not_saved" when the page (its row, head or
// a version) did not go in: the pass then keeps its cursor, so the next
// pass fetches the page again.
Task<std::optional<Error>> download_page(std::shared_ptr<PagesService> pages, std::string page_id);
Task<Status> apply_pulled_page(std::shared_ptr<PagesService> pages, std::string page_id, Json answer);

struct VersionUploadResult {
  enum class Kind { uploaded, key_moved, conflict, failed };
  Kind kind = Kind::failed;
  std::int64_t latest = 0;              // conflict
  std::optional<std::string> by_name;   // conflict
  std::string message;                  // failed
};
Task<VersionUploadResult> upload_page_version(std::shared_ptr<PagesService> pages, Page page, PageVersion version,
                                              std::string source, std::string html);

Task<std::optional<std::string>> push_pages(std::shared_ptr<PagesService> pages, std::string me);
Task<std::optional<std::string>> upload_page_head(std::shared_ptr<PagesService> pages, Page page);
Task<void> remove_page_everywhere(std::shared_ptr<PagesService> pages, std::string page_id);
// Sends every page that has an unsynced key to the person's sync log, and
// marks synced exactly the generations the record carried.
Task<void> sync_page_keys(std::shared_ptr<PagesService> pages);

// Seals the page key of `gen` to each of the person's devices ({"id","pk"})
// and appends {"user","device","env"} for each to `envelopes`. Devices
// whose key the person verified as another one are skipped: false then.
// "not_read" when the marks did not read, and nothing is appended. Blocks
// (the verified keys are read from their file).
Result<bool> seal_page_key_for_person(const PagesService& pages, std::string_view page_id, std::int64_t gen,
                                      std::span<const std::uint8_t> key, const std::string& user, const Json& devices,
                                      Json& envelopes);

// The key record of the log key "k.<page>".
Json page_keys_record(std::string_view page, const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>& keys);

bool is_html_format(std::string_view format);
// Service ids that may go into a path: [A-Za-z0-9_-]{1,64}.
bool is_service_page_id(std::string_view id);

}  // namespace ax
