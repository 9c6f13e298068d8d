// A session's entries: its stored events, one row each, keyed by
// (session, uuid) and ordered by `seq` (1 for the first, then increasing in
// the order of appending; gaps carry no meaning). Only JSON objects with a
// non-empty text `uuid` are stored, each uuid once per session; entries
// never change except for their dirty flag.
//
// All calls block (see session_store.hpp). None reports a store failure:
// lists come back empty and counts 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "store/session_store.hpp"

namespace ax {

inline constexpr std::int64_t kNewestEntries = 2000;
inline constexpr std::int64_t kEntryPageMax = 5000;

// Appends the events in order, skipping those without a non-empty text
// `uuid` and those already stored; returns the events stored, moved out of
// `events` (pass a copy to keep them). Nothing for a missing or deleted
// session. The check that the session lives and the inserts run under one
// hold of the connection lock, in one transaction; one ("entries", id)
// notice follows when something was stored. `texts`, when given, holds
// the text each event arrived as (texts[i] for events[i], empty where there
// is none), exactly its dump_compact (compact_member_element_texts finds
// them): that text is stored as it is, not written again.
std::vector<Json> append_session_entry(SessionStore& store, std::string_view session_id, std::vector<Json> events,
                                       bool dirty, std::span<const std::string_view> texts = {});

// The newest `n` entries, oldest first.
std::vector<Json> load_last_session_entries(SessionStore& store, std::string_view session_id, std::int64_t n);
// Readers take a message whole within kMaxJsonDepth: an entry spliced in
// sits two levels inside it ({..., "entries": [entry]}).
inline constexpr int kSplicedEntryDepth = kMaxJsonDepth - 2;

struct EntryTexts {
  std::vector<std::string> texts;  // oldest first
  std::size_t left_out = 0;        // rows among the newest `n` not in `texts`
};
// The same entries as their stored texts (the compact JSON this store
// wrote), to be spliced into a message without reading them again: a row
// whose text is not one JSON object within kSplicedEntryDepth (text another
// program wrote, cut short, not UTF-8, nested too deep) is left out and
// counted, checked without building it.
EntryTexts load_last_session_entry_texts(SessionStore& store, std::string_view session_id, std::int64_t n);
// Appends those texts to `out` as one JSON array ("[a,b,...]").
void append_entry_texts_array(std::string& out, const std::vector<std::string>& texts);
// How many entries lie beyond the newest 2000 (0 when there are no more).
std::int64_t count_earlier_session_entries(SessionStore& store, std::string_view session_id);

struct EntriesPage {
  std::vector<Json> entries;  // oldest first
  std::int64_t earlier = 0;   // entries before the page
};
// The page of at most `limit` entries just before the entry `before_uuid`
// (limit <= 0 means 2000; at most 5000). A uuid not stored gives an empty
// page and 0.
EntriesPage load_session_entries_page(SessionStore& store, std::string_view session_id,
                                      std::string_view before_uuid, std::int64_t limit);

// Every entry whose stored text holds "tool_use" in double quotes, oldest first.
std::vector<Json> list_tool_use_entries(SessionStore& store, std::string_view session_id);

// Sessions whose title or preview contains the text (Unicode lower case),
// in list order, then sessions whose entries' JSON text contains it
// literally ("%", "_" and "\" match only themselves; ASCII letters without
// regard to case), each once.
std::vector<std::string> search_session_ids(SessionStore& store, std::string_view text);

struct DirtyEntryGroup {
  std::string session_id;
  std::vector<std::pair<Json, std::int64_t>> entries;  // (event or null, seq)
};
// Up to `limit` dirty entries of all sessions, by session then seq, grouped
// by runs of one session.
std::vector<DirtyEntryGroup> load_dirty_entries_batch(SessionStore& store, std::int64_t limit);

// The LIKE pattern that matches `text` literally anywhere (escape "\").
std::string like_contains_pattern(std::string_view text);

}  // namespace ax
