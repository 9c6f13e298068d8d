// A session's blobs: attachment files kept whole in the sessions store,
// keyed by (session, lower-case hex SHA-256 of the bytes), plus the parts of
// blobs still arriving from other devices (`blob_parts`).
//
// All calls block (see session_store.hpp). None reports a store failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_store.hpp"

namespace ax {

struct SessionBlob {
  std::string sha;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int64_t at = 0;
  std::vector<std::uint8_t> data;  // empty in listings
};

// Adds the blob unless the session already has one with that sha (the
// stored one then stays as it is). Nothing for a missing or deleted
// session; the check and the insert run under one hold of the lock. An
// ("attachment", session) notice follows when a row went in.
void insert_session_blob(SessionStore& store, std::string_view session_id, std::string_view sha,
                         std::string_view name, std::string_view type, std::int64_t size, std::int64_t at,
                         std::span<const std::uint8_t> data, bool dirty);

// Without their data, ordered by `at`, then `sha`.
std::vector<SessionBlob> list_session_blobs(SessionStore& store, std::string_view session_id);

// The first blob whose sha starts with `prefix` (16 to 64 lower-case hex
// digits, else nothing without a query), with its data.
std::optional<SessionBlob> find_blob_by_sha_prefix(SessionStore& store, std::string_view session_id,
                                                   std::string_view prefix);

void mark_blob_clean(SessionStore& store, std::string_view session_id, std::string_view sha);

// Every blob and every blob part of the session.
void delete_session_blobs(SessionStore& store, std::string_view session_id);

}  // namespace ax
