#include "remote_kit/state.hpp"

#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/stored_lists.hpp"

namespace ax::remote_kit {

namespace fs = std::filesystem;

namespace {
// Overwrites every text in a JSON tree that held secrets before it is dropped.
void wipe_texts(Json& value) {
  if (value.is_string()) {
    wipe_value(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}
}  // namespace

std::int64_t now_unix_millis() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// --- readers -------------------------------------------------------------

namespace {

// One record being read: members by name (object) or by position (array).
class Record {
 public:
  Record(const Json& value, std::string where) : value_(value), where_(std::move(where)) {}

  KitStatus shape() const {
    if (value_.is_object() || value_.is_array()) return {};
    return kit_fail(where_ + " is not an object");
  }
  // nullptr when absent (or null, for members that may be left out).
  const Json* get(std::size_t index, const char* name) const {
    const Json* v = nullptr;
    if (value_.is_object()) {
      auto it = value_.find(name);
      if (it != value_.end()) v = &*it;
    } else if (value_.is_array() && index < value_.size()) {
      v = &value_[index];
    }
    return v;
  }
  std::string fault(const char* name, const char* what) const {
    return fmt::format("{}: \"{}\" {}", where_, name, what);
  }
  KitResult<bool> flag(std::size_t index, const char* name, bool fallback) const {
    const Json* v = get(index, name);
    if (!v) return fallback;
    if (!v->is_boolean()) return kit_fail(fault(name, "is not true or false"));
    return v->get<bool>();
  }
  const std::string& where() const { return where_; }

 private:
  const Json& value_;
  std::string where_;
};

#define KIT_TRY(var, expr)                                  \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(var##_r.error());    \
  auto var = std::move(*var##_r)

// A record read through its member table, its fault worded as the state's
// readers word them: `where: "member" is missing`, `where.push: "token" is
// not text`, `where is not an object`.
template <class R>
KitResult<R> read_record(const Json& v, const std::string& where) {
  auto read = read_json_record<R>(v, true);
  if (read) return std::move(*read);
  const JsonRecordFault& f = read.error();
  const std::string place = f.within.empty() ? where : where + "." + f.within;
  if (f.member.empty()) return kit_fail(place + " is not an object");
  if (f.missing) return kit_fail(fmt::format("{}: \"{}\" is missing", place, f.member));
  // Only nested records are read as objects here.
  if (f.expected == "an object") return kit_fail(place + "." + f.member + " is not an object");
  return kit_fail(fmt::format("{}: \"{}\" is not {}", place, f.member, f.expected));
}

KitResult<Registration> registration_from_json(const Json& v) { return read_record<Registration>(v, "registration"); }
KitResult<Screen> screen_from_json(const Json& v, std::string where) { return read_record<Screen>(v, where); }
KitResult<Seen> seen_from_json(const Json& v, std::string where) { return read_record<Seen>(v, where); }
KitResult<LogEntry> log_entry_from_json(const Json& v, std::string where) { return read_record<LogEntry>(v, where); }

template <class T, class Read>
KitResult<std::vector<T>> list_from_json(const Json* v, const std::string& where, Read read) {
  std::vector<T> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return kit_fail(where + " is not a list");
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto item = read((*v)[i], fmt::format("{}[{}]", where, i));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}


}  // namespace

KitResult<HostState> host_state_from_json(const Json& value) {
  Record r(value, "the host state");
  if (auto s = r.shape(); !s) return std::unexpected(s.error());
  HostState out;
  const Json* version = r.get(0, "version");
  if (!version) return kit_fail(r.fault("version", "is missing"));
  auto v = json_u64(*version);
  if (!v || *v > UINT32_MAX) return kit_fail(r.fault("version", "is not a version number"));
  out.version = static_cast<std::uint32_t>(*v);
  const Json* key = r.get(1, "key");
  if (!key) return kit_fail(r.fault("key", "is missing"));
  out.key = StoredKey(*key);
  if (const Json* reg = r.get(2, "registration"); reg && !reg->is_null()) {
    KIT_TRY(registration, registration_from_json(*reg));
    out.registration = std::move(registration);
  }
  KIT_TRY(screens, list_from_json<Screen>(r.get(3, "screens"), "screens", screen_from_json));
  KIT_TRY(seen, list_from_json<Seen>(r.get(4, "seen"), "seen", seen_from_json));
  KIT_TRY(disabled, r.flag(5, "disabled", false));
  out.screens = std::move(screens);
  out.seen = std::move(seen);
  out.disabled = disabled;
  return out;
}

KitResult<std::vector<LogEntry>> log_from_json(const Json& value) {
  if (!value.is_array()) return kit_fail("the screen log is not a list");
  return list_from_json<LogEntry>(&value, "log", log_entry_from_json);
}

// --- writers -------------------------------------------------------------

Json registration_to_json(const Registration& r) { return write_json_record(r); }
Json screen_to_json(const Screen& s) { return write_json_record(s); }
Json log_entry_to_json(const LogEntry& e) { return write_json_record(e); }

Json host_state_to_json(const HostState& state) {
  Json out = Json::object();
  out["version"] = state.version;
  out["key"] = state.key.value();
  out["registration"] = state.registration ? registration_to_json(*state.registration) : Json(nullptr);
  out["screens"] = member_value_json(state.screens);
  out["seen"] = member_value_json(state.seen);
  out["disabled"] = state.disabled;
  return out;
}

Json log_to_json(const std::vector<LogEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(write_json_record(e));
  return out;
}


std::string host_state_file_text(const HostState& state) {
  Json json = host_state_to_json(state);
  std::string text = dump_pretty(json) + "\n";
  wipe_texts(json);
  return text;
}

std::string log_file_text(const std::vector<LogEntry>& entries) { return dump_compact(log_to_json(entries)); }

// --- MemoryStore ---------------------------------------------------------

KitResult<std::optional<HostState>> MemoryStore::load_state() {
  std::lock_guard lock(mutex_);
  return state_;
}

KitStatus MemoryStore::save_state(const HostState& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  return {};
}

KitStatus StateStore::keep_log(const std::vector<LogEntry>&) { return kit_fail("the screen log cannot be kept"); }

std::optional<std::vector<LogEntry>> StateStore::take_kept_log() { return std::nullopt; }

void join_stored_log(std::vector<LogEntry>& own, std::vector<LogEntry> stored, std::size_t limit) {
  drop_already_stored(own, stored,
                      [](const LogEntry& e) { return std::tuple(e.id, e.connected_at, e.kind, e.screen); });
  if (!own.empty() && !stored.empty() && stored.back().id >= own.front().id) {
    std::uint64_t id = own.front().id > stored.size() ? own.front().id - stored.size() : 0;
    for (auto& entry : stored) entry.id = id++;
    std::erase_if(stored, [&](const LogEntry& e) { return e.id >= own.front().id; });
  }
  put_stored_before(own, std::move(stored), limit);
}

KitResult<std::vector<LogEntry>> MemoryStore::load_log() {
  std::lock_guard lock(mutex_);
  return log_;
}

KitStatus MemoryStore::save_log(const std::vector<LogEntry>& entries) {
  std::lock_guard lock(mutex_);
  log_ = entries;
  return {};
}

// --- the files' writes ---------------------------------------------------

namespace {
// Through the host's one writer of state files: folders made 0700, the file
// 0600, never through a link below the data folder.
KitStatus write_state_file(const fs::path& path, std::string_view bytes) {
  if (Status written = write_file_atomically(path, bytes); !written) return kit_fail(written.error().message);
  return {};
}
}  // namespace

// --- FileStore -----------------------------------------------------------

FileStore::FileStore(FileStoreOptions options) : options_(std::move(options)) {
  if (!options_.key_to_file) options_.key_to_file = [](const StoredKey& key) { return key.value(); };
  if (!options_.key_from_file)
    options_.key_from_file = [](const Json& stored) -> KitResult<StoredKey> { return StoredKey(stored); };
  if (!options_.report) options_.report = [](const std::string& line) { log_line(line); };
}

std::string FileStore::not_read(const fs::path& path, const std::string& why) {
  std::string sentence = fmt::format("{} could not be read ({}); it is left as it is", path.string(), why);
  if (sentence != reported_) options_.report(sentence);
  reported_ = sentence;
  return sentence;
}

std::string FileStore::move_aside(const fs::path& path, const std::string& why) {
  // Under the name every damaged state file is kept aside by.
  auto moved = move_unreadable_aside(path);
  std::string sentence;
  if (moved) {
    sentence = fmt::format("{} cannot be read ({}); it was moved to {}", path.string(), why, moved->filename().string());
  } else {
    sentence = fmt::format("{} cannot be read ({}) and could not be moved aside: {}", path.string(), why,
                           moved.error().message);
  }
  options_.report(sentence);
  return sentence;
}

KitResult<std::optional<HostState>> FileStore::load_state() {
  std::lock_guard lock(mutex_);
  auto text = read_file(options_.state_path);
  if (!text && text.error().code == "not_found") return std::optional<HostState>();
  // A read that did not finish is no damage: the file stays where it is.
  if (!text && read_did_not_finish(options_.state_path, text.error()))
    return kit_fail(not_read(options_.state_path, text.error().message));
  if (!text) return kit_fail(move_aside(options_.state_path, text.error().message));
  auto json = parse_strict(*text, {.root = JsonRoot::object_or_array});
  wipe_value(*text);
  if (!json) return kit_fail(move_aside(options_.state_path, json.error().message));
  auto state = host_state_from_json(*json);
  wipe_texts(*json);
  if (!state) return kit_fail(move_aside(options_.state_path, state.error()));
  auto key = options_.key_from_file(state->key.value());
  // A key that does not load leaves the file as it is: the state is sound,
  // what it points to is not.
  if (!key) return std::unexpected(key.error());
  state->key = std::move(*key);
  return std::optional<HostState>(std::move(*state));
}

KitStatus FileStore::save_state(const HostState& state) {
  HostState on_disk = state;
  on_disk.key = StoredKey(options_.key_to_file(state.key));
  std::string text = host_state_file_text(on_disk);
  std::lock_guard lock(mutex_);
  auto written = write_state_file(options_.state_path, text);
  wipe_value(text);
  return written;
}

KitResult<std::vector<LogEntry>> FileStore::load_log() {
  std::lock_guard lock(mutex_);
  auto text = read_file(options_.log_path);
  if (!text && text.error().code == "not_found") {
    log_left_ = false;
    return std::vector<LogEntry>();
  }
  if (!text && read_did_not_finish(options_.log_path, text.error())) {
    log_left_ = true;
    return kit_fail(not_read(options_.log_path, text.error().message));
  }
  log_left_ = false;
  if (!text) return kit_fail(move_aside(options_.log_path, text.error().message));
  auto json = parse_strict(*text, {.root = JsonRoot::array});
  if (!json) return kit_fail(move_aside(options_.log_path, json.error().message));
  auto log = log_from_json(*json);
  if (!log) return kit_fail(move_aside(options_.log_path, log.error()));
  return log;
}

KitStatus FileStore::save_log(const std::vector<LogEntry>& entries) {
  std::string text = log_file_text(entries);
  std::lock_guard lock(mutex_);
  if (log_left_) return kit_fail(options_.log_path.string() + " has not been read: it is left as it is");
  return write_state_file(options_.log_path, text);
}

}  // namespace ax::remote_kit
