// What the pages hand other parts of the host to call later: the page keys
// that arrive in the person's sync log (records of type "pagekeys" that
// another of the person's computers wrote), and the space of an item that
// names a session or a page (the desktop app's link opening asks it).
//
// Thread safety: free functions; the stores do their own locking. They
// block on the stores: call them from the blocking pool (the sync applies
// its records there).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ax {

class PageStore;
class PagesService;
class SessionStore;

// Stores each key of the record ({"type":"pagekeys", "page", "keys": {gen:
// base64url of 32 bytes}}) that is not stored yet, as synced; a member
// whose name is not a signed decimal number, or whose value is not text
// that decodes to 32 bytes, is skipped. The number of keys added.
int store_pagekeys_record(PageStore& store, const Json& record);
// The same on the service's store; when a key was added, a page sync pass
// 200 ms later (the pages it unlocks come in).
void apply_pagekeys_record(const std::shared_ptr<PagesService>& pages, const Json& record);

// The space id of {"sessionId": ...} (the stored session's "/space/id",
// "personal" without one; none for a session not stored) or else of
// {"pageId": ...} (the live page's space, "personal" without one); none
// for anything else. A session item never falls back to its page.
std::optional<std::string> space_of_item(SessionStore* sessions, PageStore* pages, const Json& item);

}  // namespace ax
