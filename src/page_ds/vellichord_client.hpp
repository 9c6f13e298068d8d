// The host's client of the design-system service Vellichord: one MCP tool
// call per HTTP request (JSON-RPC "tools/call", no initialize, no session),
// answered as JSON or as an event stream; a design's file read page by
// page; a design's kit fetched (guide, artifact style sheet, example page,
// wrapper class) and kept in the pages store; and a kit answered from the
// store while it is fresh, its version checked with the service when not.
//
// Every failure is a DesignError with a sentence for a person. The access
// token of a space's connection goes only to the connection's own resource
// or, when it names none, to the configured endpoint, and only when that
// address is https or http on this computer.
//
// Thread safety: one `VellichordLink` per host, shared by every task; its
// design map has its own lock, held only to copy or insert one entry; kit
// fetches are serialised by the fetch lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "page_ds/design_kit.hpp"
#include "page_store/page_store.hpp"

namespace ax {

// A space's connection as the access lookup answers it.
struct VellichordAccess {
  std::string resource;  // the MCP endpoint the token is for; may be empty
  std::string token;
};

// Given a space ("personal" or a team id): nullopt when the service is not
// connected there, a sentence when the connection failed, else the access.
using VellichordAccessLookup =
    std::function<Task<std::expected<std::optional<VellichordAccess>, std::string>>(std::string space)>;

template <class T>
using DesignResult = std::expected<T, DesignError>;

// A space's design list as last made, with when (ms).
struct CachedDesignList {
  Json list;
  std::int64_t at = 0;
};

class VellichordLink {
 public:
  // `endpoint`: the MCP endpoint used when a connection names none
  // (trailing "/" removed here).
  VellichordLink(std::shared_ptr<PageStore> store, std::string endpoint);

  PageStore& store() const { return *store_; }
  const std::string& endpoint() const { return endpoint_; }

  // Installs the access lookup; only the first call counts. Until then
  // every call fails "Vellichord isn't connected." without a request.
  void install_access(VellichordAccessLookup lookup);
  std::shared_ptr<const VellichordAccessLookup> access() const;

  AsyncLock& fetch_lock() { return fetch_lock_; }

  // The design map: the last list per space (any age), replaced whole.
  std::optional<CachedDesignList> design_list(const std::string& space) const;
  void put_design_list(const std::string& space, CachedDesignList list);
  // A copy of the first entry of the space's list whose "id" is `design`.
  std::optional<Json> design_entry(const std::string& space, std::string_view design) const;

  // Requests sent so far (for tests and diagnostics).
  std::uint64_t requests_sent() const { return requests_.load(); }
  void count_request() { requests_.fetch_add(1); }

 private:
  std::shared_ptr<PageStore> store_;
  std::string endpoint_;
  mutable std::mutex mu_;
  std::shared_ptr<const VellichordAccessLookup> access_;
  std::map<std::string, CachedDesignList> designs_;
  AsyncLock fetch_lock_;
  std::atomic<std::uint64_t> requests_{0};
};

// One tool call: the tool's answer (structured content, else its text read
// as JSON) or the failure.
Task<DesignResult<Json>> call_vellichord_mcp(std::shared_ptr<VellichordLink> link, std::string space,
                                             std::string tool, Json arguments);

// The "design_guide" answer of one design, with the design it was for.
struct DesignGuideAnswer {
  std::string design;
  DesignResult<Json> result = std::unexpected(DesignError{});
};
Task<DesignGuideAnswer> ask_design_guide(std::shared_ptr<VellichordLink> link, std::string space, std::string design);

// A whole file through "design_read", at most 12 pages.
Task<DesignResult<std::string>> read_design_file(std::shared_ptr<VellichordLink> link, std::string space,
                                                 std::string design, std::string path, std::int64_t version);

// A fresh kit of the design, stored as "ds.kit.<design>".
Task<DesignResult<DesignKit>> fetch_page_design_guide(std::shared_ptr<VellichordLink> link, std::string space,
                                                      std::string design);

// The design's kit from the store while it was checked within the re-check
// interval; else checked (8 s at most) and refetched when newer.
Task<DesignResult<DesignKit>> page_design_kit(std::shared_ptr<VellichordLink> link, std::string space,
                                              std::string design);

// PELORCAST_DS_RECHECK_MS read at every call: a decimal signed 64-bit
// number (optional sign), else 120,000.
std::int64_t design_recheck_ms();

// The JSON text of an event stream: the rest of every "data:" line,
// trimmed, joined with nothing between.
std::string collect_event_stream_data(std::string_view body);

// The body of a tool call's answer decoded: the tool's value or the
// failure (steps after the HTTP status; exposed for tests).
DesignResult<Json> decode_vellichord_answer(std::string_view body);

}  // namespace ax
