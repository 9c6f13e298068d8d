/*
 * Receives page keys from synced records and finds the space an item belongs to. A record goes
 * through apply_pagekeys_record to store_pagekeys_record, whose count of new keys decides whether
 * a page sync is scheduled. The space lookup is separate and only reads the stores it is given.
 */
#include "pages/page_hooks.hpp"

#include "common/numbers.hpp"
#include "page_store/page_records.hpp"
#include "page_store/page_store.hpp"
#include "pages/page_sync.hpp"
#include "pages/pages_service.hpp"
#include "remote_kit/crypto.hpp"
#include "store/session_rows.hpp"

namespace ax {

// The record's shape is checked in full before the first insert. After that each key stands alone:
// with members "1" and "x", both holding good keys, "1" is stored and "x" skipped.
int store_pagekeys_record(PageStore& store, const Json& record) {
  if (!record.is_object()) return 0;
  auto type = record.find("type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "pagekeys") return 0;
  auto page = record.find("page");
  if (page == record.end() || !page->is_string() || page->get_ref<const std::string&>().empty()) return 0;
  auto keys = record.find("keys");
  if (keys == record.end() || !keys->is_object()) return 0;
  const std::string& id = page->get_ref<const std::string&>();
  int added = 0;
  for (auto it = keys->begin(); it != keys->end(); ++it) {
    auto gen = parse_decimal<std::int64_t>(it.key());
    if (!gen || !it.value().is_string()) continue;
    auto key = remote_kit::decode_base64url(it.value().get_ref<const std::string&>());
    if (!key || key->size() != 32) continue;
    if (insert_page_key(store, id, *gen, *key, true)) ++added;
  }
  return added;
}

void apply_pagekeys_record(const std::shared_ptr<PagesService>& pages, const Json& record) {
  if (!pages) return;
  // Receiving the same record again adds nothing and so schedules no further sync.
  if (store_pagekeys_record(pages->store(), record) > 0) schedule_page_sync(pages, 200);
}

std::optional<std::string> space_of_item(SessionStore* sessions, PageStore* pages, const Json& item) {
  if (!item.is_object()) return std::nullopt;
  if (auto id = item.find("sessionId"); id != item.end() && id->is_string()) {
    if (!sessions) return std::nullopt;
    auto record = get_session_json(*sessions, id->get_ref<const std::string&>());
    if (!record) return std::nullopt;
    const Json::json_pointer at("/space/id");
    // The pointer is tested first because indexing a non-const value by a missing path would
    // create it. An id that isn't text also counts as "personal".
    if (record->contains(at) && (*record)[at].is_string()) return (*record)[at].get<std::string>();
    return std::string("personal");
  }
  if (auto id = item.find("pageId"); id != item.end() && id->is_string()) {
    if (!pages) return std::nullopt;
    auto page = get_live_page(*pages, id->get_ref<const std::string&>());
    if (!page) return std::nullopt;
    return page->space ? page->space->id : std::string("personal");
  }
  return std::nullopt;
}

}  // namespace ax
