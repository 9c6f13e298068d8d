// The pages side of the host as the rest of it reaches it: the pages store
// opened at start, shared for the whole run. Page routes, the print view
// and the sync listeners reach the store through here.
//
// Thread safety: the store does its own locking; the service is immutable.
#pragma once

#include <memory>

#include "page_store/page_store.hpp"

namespace ax {

class PagesService {
 public:
  explicit PagesService(std::shared_ptr<PageStore> store) : store_(std::move(store)) {}
  PageStore& store() const { return *store_; }
  const std::shared_ptr<PageStore>& store_handle() const { return store_; }

 private:
  std::shared_ptr<PageStore> store_;
};

}  // namespace ax
