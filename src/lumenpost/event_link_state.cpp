#include "lumenpost/event_link_state.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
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

struct LoadedFile {
  EventTables tables;
  bool unreadable = false;
};

LoadedFile load_file(const fs::path& file) {
  LoadedFile out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  auto text = read_file(file);
  if (!text) {
    out.unreadable = true;
    return out;
  }
  auto value = parse_lenient(*text);
  if (!value) {
    out.unreadable = true;
    return out;
  }
  out.tables = read_event_tables(*value);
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
      if (!list.is_array() || list.empty()) continue;
      t.pending[session] = std::vector<Json>(list.begin(), list.end());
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

EventLinkState::EventLinkState(EventLinkDeps deps, EventTables tables, bool file_unreadable)
    : deps_(std::move(deps)),
      file_(deps_.data_dir / kFileName),
      tables_(std::move(tables)),
      file_unreadable_(file_unreadable) {
  if (!deps_.run_link) deps_.run_link = run_lumenpost_link;
}

std::int64_t EventLinkState::now_ms() const { return deps_.now ? deps_.now() : ax::now_ms(); }

Task<void> EventLinkState::save() {
  Json snapshot;
  std::uint64_t sequence = 0;
  {
    auto lock = lock_tables();
    snapshot = event_tables_json(tables_);
    sequence = ++snapshots_;
  }
  std::string text = dump_compact(snapshot);
  snapshot = Json();
  auto self = shared_from_this();
  auto job = [self, sequence, text = std::move(text)] { self->write_snapshot(sequence, text); };
  co_await run_blocking(std::move(job));
}

void EventLinkState::write_snapshot(std::uint64_t sequence, const std::string& text) {
  std::lock_guard lock(save_mu_);
  if (sequence <= written_) return;  // a later snapshot is on disk already
  written_ = sequence;
  if (file_unreadable_) {
    const fs::path aside = file_.parent_path() / ("lumenpost.unreadable-" + std::to_string(now_ms()) + ".json");
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec && fs::exists(file_)) {
      log_once("lumenpost.aside", "lumenpost.json could not be read and could not be kept aside (" + ec.message() +
                                      "): the event link's changes stay in memory");
      return;
    }
    log_line("lumenpost.json could not be read: kept as " + aside.filename().string());
    file_unreadable_ = false;
  }
  auto written = write_file_atomically(file_, text);
  if (!written) log_once("lumenpost.save", "lumenpost.json could not be saved: " + written.error().message);
}

Task<std::shared_ptr<EventLinkState>> open_event_link_state(EventLinkDeps deps) {
  auto job = [file = deps.data_dir / kFileName] { return load_file(file); };
  LoadedFile loaded = co_await run_blocking(std::move(job));
  co_return std::make_shared<EventLinkState>(std::move(deps), std::move(loaded.tables), loaded.unreadable);
}

void announce_session_change(const EventLinkState& state, const std::string& session_id) {
  auto shared = state.shared();
  auto store = shared ? shared->sessions_store.get() : nullptr;
  if (store) notify_change(*store, "session", session_id);
}

}  // namespace ax
