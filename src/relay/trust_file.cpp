/*
 * Reads, checks and rewrites the trust file and the removed-host notes in layers: text parsers
 * that touch no file, loaders that add the missing and unfinished cases, and change functions that
 * hold the file's lock from load to save. The plain load and save functions take no lock, so an
 * update has to go through a change function. Entries inside a Trust stay raw JSON until looked
 * up, so one that does not read as a record still survives a load and save. Notes become records
 * as soon as they are loaded.
 */
#include "relay/trust_file.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Host and note files are small; anything larger is not ours.
constexpr std::uint64_t kFileLimit = 16u << 20;

// The pointer refers into `object` and is good only while that stays unchanged. A key holding JSON
// null gives a pointer to null, not nullptr; the record readers rely on that difference.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts nullptr so that a `member` lookup can be passed straight in; a missing key and a value
// of another kind then look the same.
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Reads the file's text; none when it is missing, "not_read" when the read
// did not finish (common/state_file.hpp).
Result<std::optional<std::string>> read_small_file(const fs::path& path) {
  auto text = read_file_limited(path, kFileLimit);
  // Callers test two levels: the outer result for a failed read, the inner optional for a missing
  // file. An empty file is present text and still goes to the parser.
  if (text) return std::optional<std::string>(std::move(*text));
  if (read_did_not_finish(path, text.error())) return std::unexpected(state_file_not_read(path, text.error()));
  return std::optional<std::string>();
}

}  // namespace

fs::path trust_file_path(const fs::path& data_dir) { return data_dir / "trust.json"; }
fs::path removed_hosts_path(const fs::path& data_dir) { return data_dir / "client" / "removed-hosts.json"; }

// Brings both accepted shapes into four slots in the order of `kKeys`, then checks the slots once.
// The array `["ann", {}]` fills owner and clients, while hosts and pins keep their empty objects.
Trust read_trust_text(std::string_view text) {
  Trust damaged;
  damaged.damaged = true;
  auto parsed = parse_strict(text, StrictJsonOptions{JsonRoot::any, kMaxJsonDepth});
  if (!parsed) return damaged;
  const Json& root = *parsed;
  Json fields[4] = {nullptr, Json::object(), Json::object(), Json::object()};
  // Tells an absent key from one given as null: `{}` reads as an undamaged empty Trust, but
  // `{"clients": null}` is given, is no object and so counts as damaged.
  bool given[4] = {false, false, false, false};
  static constexpr std::string_view kKeys[4] = {"owner", "clients", "hosts", "pins"};
  if (root.is_object()) {
    for (int i = 0; i < 4; ++i) {
      if (const Json* v = member(root, kKeys[i])) {
        fields[i] = *v;
        given[i] = true;
      }
    }
  } else if (root.is_array()) {
    if (root.size() > 4) return damaged;
    for (std::size_t i = 0; i < root.size(); ++i) {
      fields[i] = root[i];
      given[i] = true;
    }
  } else {
    return damaged;
  }
  if (given[0] && !fields[0].is_string() && !fields[0].is_null()) return damaged;
  for (int i = 1; i < 4; ++i) {
    // One map of the wrong kind condemns the whole file, so a change moves it aside instead of
    // saving the part that did read.
    if (given[i] && !fields[i].is_object()) return damaged;
  }
  Trust out;
  out.owner = std::move(fields[0]);
  out.clients = std::move(fields[1]);
  out.hosts = std::move(fields[2]);
  out.pins = std::move(fields[3]);
  return out;
}

Result<Trust> read_trust_file(const fs::path& data_dir) {
  auto text = read_small_file(trust_file_path(data_dir));
  if (!text) return std::unexpected(text.error());
  // A missing file is not damaged, so change_trust_file has nothing to move aside and simply
  // creates it.
  if (!*text) return Trust{};
  return read_trust_text(**text);
}

// A field of the wrong kind is written as its default, so the shape written is one read_trust_text
// accepts. `damaged` is not stored. Takes no lock itself.
Status save_trust_file(const fs::path& data_dir, const Trust& trust) {
  Json out = Json::object();
  out["owner"] = trust.owner.is_string() ? trust.owner : Json(nullptr);
  out["clients"] = trust.clients.is_object() ? trust.clients : Json::object();
  out["hosts"] = trust.hosts.is_object() ? trust.hosts : Json::object();
  out["pins"] = trust.pins.is_object() ? trust.pins : Json::object();
  return write_file_atomically(trust_file_path(data_dir), dump_pretty(out) + "\n");
}

Status change_trust_file(const fs::path& data_dir, const std::function<bool(Trust&)>& change) {
  const fs::path path = trust_file_path(data_dir);
  // Taken before the read and held through the save; locking only the save would let two callers
  // start from the same old content and one lose its change.
  auto lock = lock_state_file(path);
  auto read = read_trust_file(data_dir);
  if (!read) return std::unexpected(read.error());
  Trust trust = std::move(*read);
  bool damaged = trust.damaged;
  // The flag was copied out first because this reset clears it; `change` then works on an ordinary
  // empty Trust.
  if (damaged) trust = Trust{};
  // Leaving here comes before the move, so a damaged file stays in place when nothing is to be
  // changed.
  if (!change(trust)) return {};
  if (damaged) {
    // Must come before the save, which would otherwise replace the damaged file and lose its
    // content.
    auto aside = move_unreadable_aside(path);
    if (!aside) {
      log_line("trust.json does not read and could not be moved aside (" + aside.error().message +
               "); it is kept as it is");
      return std::unexpected(aside.error());
    }
    log_line("trust.json did not read; it was moved to " + aside->filename().string());
  }
  auto saved = save_trust_file(data_dir, trust);
  if (!saved) log_once("trust-save", "Could not write trust.json: " + saved.error().message);
  return saved;
}

// Both shapes only set pointers, so one set of checks below serves objects and arrays alike.
std::optional<TrustedHost> read_trusted_host(const Json& value) {
  const Json* name = nullptr;
  const Json* pub = nullptr;
  const Json* paired = nullptr;
  const Json* platform = nullptr;
  const Json* registered = nullptr;
  if (value.is_object()) {
    name = member(value, "name");
    pub = member(value, "pub");
    paired = member(value, "pairedAt");
    platform = member(value, "platform");
    registered = member(value, "registered");
  } else if (value.is_array()) {
    if (value.size() < 3 || value.size() > 5) return std::nullopt;
    name = &value[0];
    pub = &value[1];
    paired = &value[2];
    // Positions are fixed, so an array that gives `registered` without a platform needs a null in
    // between: `[name, pub, pairedAt, null, true]`.
    if (value.size() > 3) platform = &value[3];
    if (value.size() > 4) registered = &value[4];
  } else {
    return std::nullopt;
  }
  TrustedHost host;
  auto n = text_of(name), p = text_of(pub), at = text_of(paired);
  if (!n || !p || !at) return std::nullopt;
  host.name = std::move(*n);
  host.pub = std::move(*p);
  host.paired_at = std::move(*at);
  if (platform != nullptr && !platform->is_null()) {
    if (!platform->is_string()) return std::nullopt;
    host.platform = platform->get<std::string>();
  }
  // Stricter than platform: null is not accepted here, and any value but a boolean refuses the
  // whole record.
  if (registered != nullptr) {
    if (!registered->is_boolean()) return std::nullopt;
    host.registered = registered->get<bool>();
  }
  return host;
}

Json trusted_host_json(const TrustedHost& host) {
  Json out = Json::object();
  out["name"] = host.name;
  out["pub"] = host.pub;
  out["pairedAt"] = host.paired_at;
  if (host.platform) out["platform"] = *host.platform;
  // False is left out and reads back as false through the field's default, so a written host reads
  // back equal.
  if (host.registered) out["registered"] = true;
  return out;
}

// Gives nothing both for an unknown id and for an entry that does not read; the caller cannot tell
// which.
std::optional<TrustedHost> get_trusted_host(const Trust& trust, std::string_view host_id) {
  if (!trust.hosts.is_object()) return std::nullopt;
  const Json* entry = member(trust.hosts, host_id);
  return entry ? read_trusted_host(*entry) : std::nullopt;
}

// Changes only the Trust in memory; call it inside change_trust_file's callback to have it stored.
// Removing an unknown id does nothing.
void put_trusted_host(Trust& trust, const std::string& host_id, const std::optional<TrustedHost>& host) {
  if (!trust.hosts.is_object()) trust.hosts = Json::object();
  if (host) {
    trust.hosts[host_id] = trusted_host_json(*host);
  } else {
    trust.hosts.erase(host_id);
  }
}

std::vector<std::pair<std::string, TrustedHost>> collect_trusted_hosts(const Trust& trust) {
  std::vector<std::pair<std::string, TrustedHost>> out;
  if (!trust.hosts.is_object()) return out;
  for (const auto& [id, entry] : trust.hosts.items()) {
    // An entry that does not read is missing from the result but stays in `trust.hosts`.
    if (auto host = read_trusted_host(entry)) out.emplace_back(id, std::move(*host));
  }
  return out;
}

// Narrower than the host reader: there is no array form and platform is required.
std::optional<TrustedClient> read_trusted_client(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = text_of(member(value, "name"));
  auto platform = text_of(member(value, "platform"));
  auto pub = text_of(member(value, "pub"));
  auto paired = text_of(member(value, "pairedAt"));
  if (!name || !platform || !pub || !paired) return std::nullopt;
  TrustedClient client{std::move(*name), std::move(*platform), std::move(*pub), std::move(*paired), std::nullopt};
  if (const Json* seen = member(value, "lastSeen")) {
    // A null `lastSeen` refuses the client; only leaving the key out means it has none.
    if (!seen->is_string()) return std::nullopt;
    client.lastSeen = seen->get<std::string>();
  }
  return client;
}

std::vector<std::pair<std::string, TrustedClient>> collect_trusted_clients(const Trust& trust) {
  std::vector<std::pair<std::string, TrustedClient>> out;
  if (!trust.clients.is_object()) return out;
  for (const auto& [id, entry] : trust.clients.items()) {
    if (auto client = read_trusted_client(entry)) out.emplace_back(id, std::move(*client));
  }
  return out;
}

std::optional<RemovedNote> read_removed_note(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  RemovedNote note;
  auto name = text_of(member(value, "name"));
  auto pub = text_of(member(value, "pub"));
  auto source = text_of(member(value, "source"));
  const Json* at = member(value, "at");
  // `at` must be written as an integer: 1700000000000 passes, while 1.7e12 parses as a
  // floating-point number and refuses the note.
  if (!name || !pub || !source || at == nullptr || !at->is_number_integer()) return std::nullopt;
  note.name = std::move(*name);
  note.pub = std::move(*pub);
  note.source = std::move(*source);
  note.at = at->get<std::int64_t>();
  if (const Json* platform = member(value, "platform"); platform && !platform->is_null()) {
    if (!platform->is_string()) return std::nullopt;
    note.platform = platform->get<std::string>();
  }
  if (const Json* by = member(value, "by"); by && !by->is_null()) {
    if (!by->is_string()) return std::nullopt;
    note.by = by->get<std::string>();
  }
  return note;
}

Json removed_note_json(const RemovedNote& note) {
  Json out = Json::object();
  out["name"] = note.name;
  if (note.platform) out["platform"] = *note.platform;
  out["pub"] = note.pub;
  // An absent `by` is written as null while an absent platform is left out; read_removed_note
  // turns both back into none.
  out["by"] = note.by ? Json(*note.by) : Json(nullptr);
  out["source"] = note.source;
  out["at"] = note.at;
  return out;
}

// Never fails: text that does not parse, or whose root is no object, gives an empty list.
RemovedNotes read_removed_notes_text(std::string_view text) {
  RemovedNotes out;
  auto parsed = parse_lenient(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [id, entry] : parsed->items()) {
    if (auto note = read_removed_note(entry)) out.emplace_back(id, std::move(*note));
  }
  return out;
}

Result<RemovedNotes> load_removed_notes(const fs::path& data_dir) {
  auto text = read_small_file(removed_hosts_path(data_dir));
  if (!text) return std::unexpected(text.error());
  return *text ? read_removed_notes_text(**text) : RemovedNotes{};
}

Status save_removed_notes(const fs::path& data_dir, const RemovedNotes& notes) {
  Json out = Json::object();
  // Should the list hold an id twice, the later note wins, as the object has one slot per id.
  for (const auto& [id, note] : notes) out[id] = removed_note_json(note);
  return write_file_atomically(removed_hosts_path(data_dir), dump_pretty(out) + "\n");
}

Status change_removed_notes(const fs::path& data_dir, const std::function<bool(RemovedNotes&)>& change) {
  auto lock = lock_state_file(removed_hosts_path(data_dir));
  // Notes that could not be read are left as they are.
  auto text = read_small_file(removed_hosts_path(data_dir));
  if (!text) return std::unexpected(text.error());
  RemovedNotes notes = *text ? read_removed_notes_text(**text) : RemovedNotes{};
  if (!change(notes)) return {};
  auto saved = save_removed_notes(data_dir, notes);
  if (!saved) log_once("removed-hosts-save", "Could not write removed-hosts.json: " + saved.error().message);
  return saved;
}

bool forget_removed_notes(const fs::path& data_dir, std::string_view host_id, std::optional<std::string_view> pub) {
  bool dropped = false;
  (void)change_removed_notes(data_dir, [&](RemovedNotes& notes) {
    // With notes A and B under key k1 and C under k2, forgetting A with k1 drops A and B; without
    // a key only A goes. A count of zero makes the callback give false, which skips the write. If
    // the file cannot be read the callback never runs and `dropped` stays false.
    dropped = std::erase_if(notes, [&](const auto& entry) {
                return entry.first == host_id || (pub && entry.second.pub == *pub);
              }) > 0;
    return dropped;
  });
  return dropped;
}

}  // namespace ax
