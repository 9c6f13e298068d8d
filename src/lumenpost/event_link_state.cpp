/*
 * Loads, merges and saves the event link's tables. Each save request gets a number under the
 * tables' lock; the write then takes the newest tables under a separate save lock, so one write
 * can settle several requests. Where both locks are needed, the save lock is taken first. A failed
 * save is noted as owed and, given an executor, starts a timed retry that calls save again.
 */
#include "lumenpost/event_link_state.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_signal.hpp"
#include "common/files.hpp"
#include "common/state_file.hpp"
#include "common/stored_lists.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "common/write_behind.hpp"
#include "lumenpost/event_stream.hpp"
#include "server/shared_state.hpp"
#include "store/session_store.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "lumenpost.json";

template <class Map>
Json map_json(const Map& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

template <class Map>
Json lists_json(const Map& map) {
  Json out = Json::object();
  for (const auto& [key, list] : map) out[key] = Json(list);
  return out;
}

template <class Queue>
Json queue_json(const Queue& queue) {
  Json out = Json::array();
  for (const auto& item : queue) out.push_back(item);
  return out;
}

constexpr StateFileForm kFileForm{false, 64u << 20};

struct LoadedFile {
  EventTables tables;
  std::optional<std::string> problem;  // why a file that is there did not read
  bool left = false;                   // its read did not finish
};

// Keeps two failures apart: a read that did not finish sets left, so the file must be read again
// before it is replaced, while a finished read of damaged content sets problem, so the file is
// moved aside instead.
LoadedFile load_file(const fs::path& file) {
  LoadedFile out;
  auto read = read_json_state_file(file, kFileForm);
  if (!read) {
    out.left = true;
    return out;
  }
  out.problem = std::move(read->damage);
  if (read->value) out.tables = read_event_tables(*read->value);
  return out;
}

}  // namespace

EventTables read_event_tables(const Json& file) {
  EventTables t;
  if (!file.is_object()) return t;
  auto member = [&](const char* key) -> const Json* { return json_member(file, key); };
  for (const char* key : {"subs", "outbox"}) {
    const Json* m = member(key);
    if (m == nullptr || !m->is_object()) continue;
    auto& table = std::string_view(key) == "subs" ? t.subs : t.outbox;
    for (const auto& [id, value] : m->items()) table[id] = value;
  }
  if (const Json* m = member("pending"); m != nullptr && m->is_object()) {
    for (const auto& [session, list] : m->items()) {
      // Empty lists are skipped, so a session gets no batch timing without a delivery to go with
      // it.
      if (!list.is_array() || list.empty()) continue;
      t.pending[session] = std::vector<Json>(list.begin(), list.end());
      // Zero lies so far before the present clock that every batch wait has passed, which lets
      // restored deliveries go out without waiting again.
      t.batch_timing[session] = BatchTiming{0, 0};
    }
  }
  if (const Json* m = member("notes"); m != nullptr && m->is_object()) {
    for (const auto& [session, list] : m->items())
      t.notes[session] = list.is_array() ? std::vector<Json>(list.begin(), list.end()) : std::vector<Json>{};
  }
  if (const Json* m = member("seen"); m != nullptr && m->is_array()) {
    for (const Json& id : *m)
      if (id.is_string()) t.seen.push_back(id.get<std::string>());
  }
  if (const Json* m = member("log"); m != nullptr && m->is_array()) t.log.assign(m->begin(), m->end());
  if (const Json* m = member("cards"); m != nullptr && m->is_array()) t.cards.assign(m->begin(), m->end());
  return t;
}

Json event_tables_json(const EventTables& t) {
  Json out = Json::object();
  out["subs"] = map_json(t.subs);
  out["pending"] = lists_json(t.pending);
  out["notes"] = lists_json(t.notes);
  out["seen"] = queue_json(t.seen);
  out["outbox"] = map_json(t.outbox);
  out["log"] = queue_json(t.log);
  out["cards"] = queue_json(t.cards);
  return out;
}

// Runs when a file that could not be read at the start reads at last, while into already holds
// newer records. For example, if both sides have subscription A and stored alone has B, into keeps
// its own A and gains B.
void join_stored_event_tables(EventTables& into, EventTables stored) {
  for (auto& [id, value] : stored.subs) into.subs.try_emplace(id, std::move(value));
  for (auto& [id, value] : stored.outbox) into.outbox.try_emplace(id, std::move(value));
  for (auto& [session, list] : stored.pending) {
    // A timing already running in into is kept; otherwise the stored zero timing makes the list
    // ready at once.
    into.batch_timing.try_emplace(session, stored.batch_timing[session]);
    // No limit here, unlike the lists below: these deliveries have not reached their session yet,
    // so none may be dropped.
    put_stored_before(into.pending[session], std::move(list), std::numeric_limits<std::size_t>::max());
  }
  for (auto& [session, list] : stored.notes) put_stored_before(into.notes[session], std::move(list), kNotesKept);
  // Drops ids that into has already, so none is listed twice and takes up room under the limit:
  // stored a, c joined under c gives a, c.
  std::erase_if(stored.seen, [&](const std::string& id) {
    return std::find(into.seen.begin(), into.seen.end(), id) != into.seen.end();
  });
  put_stored_before(into.seen, std::move(stored.seen), kSeenKept);
  put_stored_before(into.log, std::move(stored.log), kLogKept);
  put_stored_before(into.cards, std::move(stored.cards), kCardsKept);
}

// The path is built from deps_, not from deps, which has been moved from by then. This relies on
// deps_ being declared before file_, since members are initialised in declaration order.
EventLinkState::EventLinkState(EventLinkDeps deps, EventTables tables, std::optional<std::string> file_problem,
                               bool file_left)
    : deps_(std::move(deps)),
      file_(deps_.data_dir / kFileName),
      tables_(std::move(tables)),
      file_problem_(std::move(file_problem)),
      file_left_(file_left) {
  if (!deps_.run_link) deps_.run_link = run_lumenpost_link;
}

std::int64_t EventLinkState::now_ms() const { return deps_.now ? deps_.now() : ax::now_ms(); }

namespace {

// The owed save's try at the host's stop; an event link gone meanwhile
// owes nothing.
Task<Status> save_again(std::weak_ptr<EventLinkState> weak) {
  auto state = weak.lock();
  if (!state) co_return Status{};
  co_return co_await state->save();
}

}  // namespace

// The owed save is noted under this object's address, so the note must go before the address can
// belong to something else.
EventLinkState::~EventLinkState() { note_save_settled(this); }

Task<Status> EventLinkState::save() {
  std::uint64_t sequence = 0;
  {
    auto lock = lock_tables();
    // The number is given under the tables' lock, so changes made before the call are in any
    // snapshot whose number reaches it.
    sequence = ++snapshots_;
  }
  // Keeps the state alive until the blocking job has run, even if every other owner lets go.
  auto self = shared_from_this();
  auto job = [self, sequence] { return self->write_snapshot(sequence); };
  Status written = co_await run_blocking(std::move(job));
  if (written) {
    note_save_settled(this);
  } else {
    // Owed until a save works: the stop tries it once more too.
    note_owed_save(this, "the event link's records (lumenpost.json)",
                   [weak = weak_from_this()] { return save_again(weak); });
    start_save_retry();
  }
  co_return written;
}

// The tables and their number are read under one lock, so the number never claims more than the
// text holds. Turning the copy into text happens after the lock is released, which keeps the
// locked step short.
std::string EventLinkState::take_snapshot(std::uint64_t& through) {
  Json snapshot;
  {
    auto lock = lock_tables();
    snapshot = event_tables_json(tables_);
    through = snapshots_;
  }
  return dump_compact(snapshot);
}

// If saves 1, 2 and 3 are asked for before the first write runs, that write takes number 3 along
// with the tables; the jobs for 2 and 3 then find their number covered and return its result, a
// failure included.
Status EventLinkState::write_snapshot(std::uint64_t sequence) {
  std::lock_guard lock(save_mu_);
  if (sequence <= written_) return newest_;  // a later snapshot, which holds this one, went first
  // The tables as they are now, under the saves' lock: no snapshot taken
  // before the stored tables joined them is ever written over the joined
  // file.
  std::string text = take_snapshot(written_);
  if (file_left_) {
    // Nothing is written over the file before it has been read.
    auto read = read_json_state_file(file_, kFileForm);
    // file_left_ stays set on this path, so the next save tries the read again.
    if (!read) {
      newest_ = std::unexpected(read.error());
      return newest_;  // the changes stay in memory
    }
    file_left_ = false;
    file_problem_ = std::move(read->damage);
    if (read->value) {
      // Held from the join through the new text, so no change can slip in between. The text taken
      // earlier lacks the stored records and is replaced.
      auto tables = lock_tables();
      join_stored_event_tables(tables_, read_event_tables(*read->value));
      text = dump_compact(event_tables_json(tables_));
      log_line("lumenpost.json reads again: what it holds is kept with the event link's records since the start");
    }
  }
  if (file_problem_) {
    // Kept aside once; a file that has gone meanwhile needs nothing, and
    // one that cannot be looked at is not written over.
    auto there = look_at_state_file(file_);
    if (!there) {
      newest_ = std::unexpected(there.error());
      return newest_;  // the changes stay in memory
    }
    if (*there != fs::file_type::not_found) {
      if (auto aside = set_unreadable_aside(file_, *file_problem_); !aside) {
        newest_ = std::unexpected(aside.error());
        return newest_;  // the changes stay in memory
      }
    }
    // Reached once the old file is aside or gone. The returns above leave the problem set, so the
    // next save tries to move the file again.
    file_problem_.reset();
  }
  // Read before newest_ is overwritten, as the two log lines report a change between failing and
  // working, not each attempt.
  const bool was_failing = !newest_;
  newest_ = write_file_atomically(file_, text);
  if (!newest_ && !was_failing)
    log_line("lumenpost.json could not be saved (" + newest_.error().message +
             "): the event link's records are kept in memory and saved again in a few seconds");
  if (newest_ && was_failing) log_line("lumenpost.json is saved again");
  return newest_;
}

void EventLinkState::start_save_retry() {
  // The exchange lets one retry wait at a time: failures during its sleep find true and start no
  // second one.
  if (!deps_.ex || retrying_.exchange(true)) return;
  std::weak_ptr<EventLinkState> weak = weak_from_this();
  auto retry = [weak]() -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(kEventSaveRetryMs));
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared before the save: if it were still true, a failure in that save could not start the
    // next retry and the chain would end.
    self->retrying_ = false;
    (void)co_await self->save();  // a failure starts the next one
  };
  // The function itself, kept by the spawn: a coroutine of the lambda
  // called here would outlive the lambda and its capture.
  boost::asio::co_spawn(deps_.ex, std::move(retry), boost::asio::detached);
}

Task<std::shared_ptr<EventLinkState>> open_event_link_state(EventLinkDeps deps) {
  // The path is copied into the job here, before deps is moved into the new state.
  auto job = [file = deps.data_dir / kFileName] { return load_file(file); };
  LoadedFile loaded = co_await run_blocking(std::move(job));
  co_return std::make_shared<EventLinkState>(std::move(deps), std::move(loaded.tables), std::move(loaded.problem),
                                             loaded.left);
}

void announce_session_change(const EventLinkState& state, const std::string& session_id) {
  auto shared = state.shared();
  auto store = shared ? shared->sessions_store.get() : nullptr;
  if (store) notify_change(*store, "session", session_id);
}

}  // namespace ax
