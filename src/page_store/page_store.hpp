// The pages store: the SQLite database `pages.db` in the data folder. One
// `PageStore` is opened at start-up and shared (std::shared_ptr) for the
// whole run. This header holds the opening (schema and migrations), the
// connection lock and the change channel; the pages' operations build on
// `lock_db()`.
//
// Blocking: operations are plain synchronous calls under the store's one
// mutex and may wait up to the 5 s busy timeout when another process holds
// the file. Code on an io_context thread calls them through
// `co_await run_blocking([&] { ... })` (common/blocking.hpp); never hold the
// lock across a co_await.
//
// Failures: only opening can fail. Afterwards reads give none or an empty
// list and writes drop their error; each distinct failure is logged once
// to standard error.
//
// Change channel: page identifiers, 256 places; sending never waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace ax {

inline constexpr std::size_t kPageChangeCapacity = 256;

class PageStore {
 public:
  explicit PageStore(SqliteDb db);
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // The connection under the store's mutex, for the store's operations and
  // the statements other modules run on it.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    SqliteDb& db;
  };
  Locked lock_db();

  // Announces that a page changed (after the statements, outside the lock).
  void notify_page_changed(std::string_view page_id);
  BroadcastReceiver<std::string> subscribe();

 private:
  std::mutex db_mu_;
  SqliteDb db_;
  BroadcastChannel<std::string> changes_{kPageChangeCapacity};
};

// Opens `data_dir/pages.db` (folder 0700, file and its -wal/-shm 0600, busy
// timeout 5000 ms, write-ahead logging, every table and the index created
// when missing), then migrates on every open: `pages` gains `holder`
// (owner-only pages get their owner as holder), `versions` and `drafts`
// gain `ds`, each only when missing. Error code "store_open" with
// "the pages store could not be opened: <reason>".
Result<std::shared_ptr<PageStore>> open_pages_store(const std::filesystem::path& data_dir);

// The key of a page for one generation; none when the store holds none or
// the query fails.
std::optional<std::vector<std::uint8_t>> get_page_key_by_gen(PageStore& store, std::string_view page_id,
                                                             std::int64_t gen);

// A key lookup bound to one page, handed to the reader of sealed page
// records: gives `get_page_key_by_gen` for the held page unchanged (it
// never makes a key; page_key_for_gen in page_records.hpp does).
class PageKeyLookup {
 public:
  PageKeyLookup(std::shared_ptr<PageStore> store, std::string page_id)
      : store_(std::move(store)), page_id_(std::move(page_id)) {}
  std::optional<std::vector<std::uint8_t>> operator()(std::int64_t gen) const {
    return get_page_key_by_gen(*store_, page_id_, gen);
  }

 private:
  std::shared_ptr<PageStore> store_;
  std::string page_id_;
};

}  // namespace ax
