#include "transcripts/kept_messages.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/time_text.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/transcript_entry.hpp"
#include "transcripts/transcript_follow.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

Json blocks_of(const Json& content) {
  if (content.is_array()) return content;
  return Json::array({Json{{"type", "text"}, {"text", content.is_string() ? content : Json("")}}});
}

std::optional<KeptMessage> read_kept_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json& id = json_member_or_null(value, "id");
  const Json& content = json_member_or_null(value, "content");
  const Json& at = json_member_or_null(value, "at");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  if (!content.is_string() && !content.is_array()) return std::nullopt;
  if (!at.is_number_integer()) return std::nullopt;
  return KeptMessage{id.get<std::string>(), content, at.get<std::int64_t>()};
}

Json kept_message_json(const KeptMessage& m) { return Json{{"id", m.id}, {"content", m.content}, {"at", m.at}}; }

std::optional<std::vector<PromptPart>> read_parts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<PromptPart> parts;
  for (const Json& part : value) {
    if (!part.is_object()) return std::nullopt;
    const Json& id = json_member_or_null(part, "id");
    const Json& blocks = json_member_or_null(part, "blocks");
    const Json& text = json_member_or_null(part, "text");
    if (!id.is_string() || !blocks.is_number_unsigned() || !text.is_boolean()) return std::nullopt;
    parts.push_back(PromptPart{id.get<std::string>(), blocks.get<std::uint64_t>(), text.get<bool>()});
  }
  return parts;
}

Json parts_json(const std::vector<PromptPart>& parts) {
  Json out = Json::array();
  for (const PromptPart& p : parts) out.push_back(Json{{"id", p.id}, {"blocks", p.blocks}, {"text", p.text}});
  return out;
}

void keep_newest_prompts(Json& prompts) {
  while (prompts.size() > kKeptPromptsMost) prompts.erase(prompts.begin());
}

}  // namespace

JoinedPrompt join_prompt(const std::vector<std::pair<std::string, Json>>& messages) {
  JoinedPrompt out;
  for (const auto& [id, content] : messages) {
    const Json blocks = blocks_of(content);
    for (const Json& block : blocks) out.content.push_back(block);
    out.parts.push_back(PromptPart{id, blocks.size(), !content.is_array()});
  }
  return out;
}

namespace {

std::map<std::string, std::vector<KeptMessage>> read_session_lists(const Json& sessions) {
  std::map<std::string, std::vector<KeptMessage>> out;
  if (!sessions.is_object()) return out;
  for (const auto& [id, list] : sessions.items()) {
    std::vector<KeptMessage> kept = read_kept_messages(list);
    if (!kept.empty()) out[id] = std::move(kept);
  }
  return out;
}

Json session_lists_json(const std::map<std::string, std::vector<KeptMessage>>& lists) {
  Json out = Json::object();
  for (const auto& [id, list] : lists) out[id] = kept_messages_json(list);
  return out;
}

// What the file held goes first: it is older than what this run has.
void join_session_lists(std::map<std::string, std::vector<KeptMessage>>& into,
                        std::map<std::string, std::vector<KeptMessage>> stored) {
  for (auto& [id, mine] : into) {
    auto& theirs = stored[id];
    theirs.insert(theirs.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  into = std::move(stored);
}

bool erase_ids(std::vector<KeptMessage>& list, const std::set<std::string>& ids) {
  return std::erase_if(list, [&ids](const KeptMessage& m) { return ids.contains(m.id); }) > 0;
}

// Drops the messages of those ids from every session's list (and the
// lists left empty); whether any was there.
bool erase_ids(std::map<std::string, std::vector<KeptMessage>>& lists, const std::set<std::string>& ids) {
  bool erased = false;
  for (auto it = lists.begin(); it != lists.end();) {
    erased = erase_ids(it->second, ids) || erased;
    it = it->second.empty() ? lists.erase(it) : std::next(it);
  }
  return erased;
}

std::set<std::string> ids_of(const std::vector<KeptMessage>& messages) {
  std::set<std::string> out;
  for (const KeptMessage& m : messages) out.insert(m.id);
  return out;
}

}  // namespace

KeptMessages::Stored KeptMessages::read_stored(const Json& value) {
  Stored stored;
  stored.kept = read_session_lists(json_member_or_null(value, "sessions"));
  stored.sent = read_session_lists(json_member_or_null(value, "sent"));
  if (const Json& prompts = json_member_or_null(value, "prompts"); prompts.is_object()) {
    for (const auto& [id, parts] : prompts.items())
      if (auto read = read_parts(parts)) stored.prompts[id] = parts_json(*read);
  }
  return stored;
}

void KeptMessages::join_stored(Stored& into, Stored stored) {
  join_session_lists(into.kept, std::move(stored.kept));
  join_session_lists(into.sent, std::move(stored.sent));
  for (auto& [id, parts] : into.prompts.items()) stored.prompts[id] = std::move(parts);
  into.prompts = std::move(stored.prompts);
  keep_newest_prompts(into.prompts);
}

KeptMessages::KeptMessages()
    : writer_([this] {
        Status saved = save();
        if (!saved) log_line("kept-messages.json could not be saved (" + saved.error().message + ")");
        return saved;
      }) {}

void KeptMessages::open(const fs::path& path) {
  auto read = read_json_state_file(path);
  std::lock_guard lock(mu_);
  path_ = path;
  if (!read) {
    left_ = true;
    return;
  }
  damage_ = read->damage;
  if (read->value) lists_ = read_stored(*read->value);
}

void KeptMessages::unsend(const std::vector<KeptMessage>& messages) {
  if (erase_ids(lists_.sent, ids_of(messages))) ++changes_;
}

void KeptMessages::add(const std::string& claude_session_id, std::vector<KeptMessage> messages, bool in_front) {
  if (messages.empty()) return;
  std::lock_guard lock(mu_);
  unsend(messages);
  if (forgotten_.contains(claude_session_id)) return;
  auto& list = lists_.kept[claude_session_id];
  list.insert(in_front ? list.begin() : list.end(), std::make_move_iterator(messages.begin()),
              std::make_move_iterator(messages.end()));
  ++changes_;
}

void KeptMessages::note_sent(const std::string& claude_session_id, KeptMessage message) {
  std::lock_guard lock(mu_);
  if (forgotten_.contains(claude_session_id)) return;
  lists_.sent[claude_session_id].push_back(std::move(message));
  ++changes_;
}

void KeptMessages::settle(const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return;
  std::lock_guard lock(mu_);
  if (erase_ids(lists_.sent, std::set<std::string>(message_ids.begin(), message_ids.end()))) ++changes_;
}

std::vector<KeptMessage> KeptMessages::sent(const std::string& claude_session_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.sent.find(claude_session_id);
  return it == lists_.sent.end() ? std::vector<KeptMessage>{} : it->second;
}

void KeptMessages::keep(const std::string& claude_session_id, std::vector<KeptMessage> messages) {
  add(claude_session_id, std::move(messages), false);
}

std::vector<KeptMessage> KeptMessages::take(const std::string& claude_session_id) {
  std::lock_guard lock(mu_);
  auto it = lists_.kept.find(claude_session_id);
  if (it == lists_.kept.end()) return {};
  std::vector<KeptMessage> out = std::move(it->second);
  lists_.kept.erase(it);
  auto& sent = lists_.sent[claude_session_id];
  sent.insert(sent.end(), out.begin(), out.end());
  ++changes_;
  return out;
}

void KeptMessages::keep_again(const std::string& claude_session_id, std::vector<KeptMessage> messages) {
  add(claude_session_id, std::move(messages), true);
}

std::vector<KeptMessage> KeptMessages::kept(const std::string& claude_session_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.kept.find(claude_session_id);
  return it == lists_.kept.end() ? std::vector<KeptMessage>{} : it->second;
}

Result<std::vector<Json>> session_transcript_lines(const std::string& claude_session_id,
                                                   const std::vector<std::string>& profile_dirs) {
  auto transcript = find_transcript(claude_session_id, profile_dirs);
  if (!transcript) return std::vector<Json>{};
  auto tail = read_transcript_tail_or_why(*transcript);
  if (!tail)
    return fail(tail.error().code, fmt::format("Could not read {}: {}.", transcript->string(), tail.error().message));
  return std::move(tail->lines);
}

std::size_t KeptMessages::keep_unheld_sent(const std::vector<std::string>& profile_dirs) {
  Lists sent;
  {
    std::lock_guard lock(mu_);
    sent = lists_.sent;
  }
  std::size_t kept = 0;
  for (auto& [id, messages] : sent) {
    Result<std::vector<Json>> lines = session_transcript_lines(id, profile_dirs);
    if (!lines) {
      log_line(fmt::format("{} message{} sent to claude {} left as sent for the next start or stop to check: {}",
                           messages.size(), messages.size() == 1 ? "" : "s", messages.size() == 1 ? "is" : "are",
                           lines.error().message));
      continue;
    }
    const std::vector<bool> held = held_in_transcript(messages, *lines);
    std::vector<KeptMessage> unheld;
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (!held[i]) unheld.push_back(messages[i]);
    std::lock_guard lock(mu_);
    if (erase_ids(lists_.sent, ids_of(messages))) ++changes_;
    if (unheld.empty() || forgotten_.contains(id)) continue;
    // One kept already (a message handed on twice over) is kept once.
    auto& list = lists_.kept[id];
    for (KeptMessage& m : unheld) {
      if (std::ranges::find(list, m.id, &KeptMessage::id) != list.end()) continue;
      list.push_back(std::move(m));
      ++kept;
    }
    ++changes_;
  }
  return kept;
}

void KeptMessages::forget(const std::string& claude_session_id) {
  std::lock_guard lock(mu_);
  const bool kept = lists_.kept.erase(claude_session_id) > 0;
  const bool sent = lists_.sent.erase(claude_session_id) > 0;
  forgotten_.insert(claude_session_id);
  if (left_) gone_.insert(claude_session_id);
  if (kept || sent || left_) ++changes_;
}

void KeptMessages::note_prompt(const std::string& prompt_id, std::vector<PromptPart> parts) {
  std::lock_guard lock(mu_);
  lists_.prompts.erase(prompt_id);
  lists_.prompts[prompt_id] = parts_json(parts);
  keep_newest_prompts(lists_.prompts);
  ++changes_;
}

std::optional<std::vector<PromptPart>> KeptMessages::prompt_parts(const std::string& prompt_id) const {
  std::lock_guard lock(mu_);
  const Json* parts = json_member(lists_.prompts, prompt_id);
  if (!parts) return std::nullopt;
  return read_parts(*parts);
}

namespace {
Task<Status> save_kept_again(KeptMessages* kept) {
  auto save = [kept] { return kept->save(); };
  co_return co_await run_blocking(save);
}
}  // namespace

KeptMessages::~KeptMessages() { note_save_settled(this); }

Status KeptMessages::save() {
  Status saved = write_file();
  // What a failed save did not store is owed until one succeeds; the
  // host's stop tries it once more.
  if (saved) {
    note_save_settled(this);
  } else {
    note_owed_save(this, "the messages kept for the sessions' next turns (kept-messages.json)",
                   [this] { return save_kept_again(this); });
  }
  return saved;
}

Task<Status> KeptMessages::saved() {
  writer_.request();
  co_return co_await writer_.written();
}

void KeptMessages::save_soon() { writer_.request(); }

Status KeptMessages::write_file() {
  std::lock_guard saving(save_mu_);
  fs::path path;
  bool left = false;
  std::optional<std::string> damage;
  {
    std::lock_guard lock(mu_);
    if (changes_ == saved_ || path_.empty()) return {};
    path = path_;
    left = left_;
    damage = damage_;
  }
  if (left) {
    // Nothing is written over the file before it has been read.
    auto read = read_json_state_file(path);
    if (!read) return std::unexpected(read.error());
    std::lock_guard lock(mu_);
    left_ = false;
    damage_ = damage = read->damage;
    if (read->value) {
      Stored stored = read_stored(*read->value);
      for (const std::string& id : gone_) {
        stored.kept.erase(id);
        stored.sent.erase(id);
      }
      join_stored(lists_, std::move(stored));
    }
    gone_.clear();
  }
  if (damage) {
    auto there = look_at_state_file(path);
    if (!there) return std::unexpected(there.error());
    if (*there != fs::file_type::not_found) {
      if (auto aside = set_unreadable_aside(path, *damage); !aside) return std::unexpected(aside.error());
    }
    std::lock_guard lock(mu_);
    damage_.reset();
  }
  std::uint64_t taken = 0;
  Json file = Json::object();
  {
    std::lock_guard lock(mu_);
    taken = changes_;
    file["sessions"] = session_lists_json(lists_.kept);
    file["sent"] = session_lists_json(lists_.sent);
    file["prompts"] = lists_.prompts;
  }
  Status written = write_file_atomically(path, dump_compact(file));
  if (!written) return written;
  std::lock_guard lock(mu_);
  saved_ = taken;
  return {};
}

KeptMessages& kept_messages() {
  static KeptMessages* const kept = new KeptMessages();
  return *kept;
}

void save_kept_messages() {
  if (Status saved = kept_messages().save(); !saved)
    log_line("kept-messages.json could not be saved (" + saved.error().message + ")");
}

void forget_kept_messages(const std::string& claude_session_id) {
  kept_messages().forget(claude_session_id);
  save_kept_messages();
}

void settle_sent_messages(const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return;
  kept_messages().settle(message_ids);
  kept_messages().save_soon();
}

namespace {

// The ids of the messages the transcript says claude holds: each prompt
// line's own and those it merged into it, each message it took into a
// turn, and each one a prompt that carried kept messages names (`entries`).
std::set<std::string> ids_held(const std::vector<Json>& lines, const std::vector<Json>& entries) {
  std::set<std::string> out;
  auto add = [&out](const Json& id) {
    if (id.is_string()) out.insert(id.get<std::string>());
  };
  for (const Json& e : entries)
    if (json_member_or_null(e, "kind") == "user") add(json_member_or_null(e, "uuid"));
  for (const Json& line : lines) {
    if (!line.is_object() || json_member_or_null(line, "isSidechain") == true) continue;
    const Json& type = json_member_or_null(line, "type");
    if (type == "user") {
      if (const Json& merged = json_member_or_null(line, "mergedSendUuids"); merged.is_array())
        for (const Json& id : merged) add(id);
    } else if (type == "attachment") {
      const Json& attachment = json_member_or_null(line, "attachment");
      if (json_member_or_null(attachment, "type") == "queued_command") add(json_member_or_null(attachment, "source_uuid"));
    }
  }
  return out;
}

// A person's prompt entry written at `at` or later.
bool prompt_since(const Json& e, std::int64_t at) {
  if (json_member_or_null(e, "kind") != "user" || json_member_or_null(e, "meta") == true) return false;
  const Json& written = json_member_or_null(e, "at");
  const auto ms = written.is_string() ? parse_utc_datetime_ms(written.get<std::string>()) : std::nullopt;
  return ms && *ms >= at;
}

// How many of the messages from `first` on one prompt's text joins, one
// line each (at least two), or 0.
std::size_t joined_in(const std::string& text, const std::vector<KeptMessage>& sent, const std::vector<bool>& held,
                      std::size_t first) {
  std::string joined;
  for (std::size_t i = first; i < sent.size() && !held[i] && sent[i].content.is_string(); ++i) {
    if (i > first) joined += '\n';
    joined += sent[i].content.get<std::string>();
    if (joined.size() > text.size() || !text.starts_with(joined)) return 0;
    if (joined.size() == text.size()) return i > first ? i - first + 1 : 0;
  }
  return 0;
}

}  // namespace

std::vector<bool> held_in_transcript(const std::vector<KeptMessage>& sent, const std::vector<Json>& lines) {
  const std::vector<Json> entries = transcript_lines_to_entries(lines);
  const std::set<std::string> ids = ids_held(lines, entries);
  std::vector<bool> held(sent.size(), false);
  std::vector<bool> taken(entries.size(), false);
  for (std::size_t i = 0; i < sent.size(); ++i) held[i] = ids.contains(sent[i].id);
  // A line under a message's own id holds that one alone.
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Json& uuid = json_member_or_null(entries[e], "uuid");
    taken[e] = uuid.is_string() &&
               std::ranges::find(sent, uuid.get_ref<const std::string&>(), &KeptMessage::id) != sent.end();
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (held[i]) continue;
    const std::optional<Json> expected = kept_message_entry(sent[i]);
    if (!expected) continue;
    for (std::size_t e = 0; e < entries.size() && !held[i]; ++e) {
      if (taken[e] || !prompt_since(entries[e], sent[i].at)) continue;
      const Json& content = entries[e]["content"];
      std::size_t n = content == (*expected)["content"] ? 1 : 0;
      if (n == 0 && content.is_string()) n = joined_in(content.get<std::string>(), sent, held, i);
      if (n == 0) continue;
      taken[e] = true;
      for (std::size_t k = i; k < i + n; ++k) held[k] = true;
    }
  }
  return held;
}

Json kept_messages_json(const std::vector<KeptMessage>& messages) {
  Json out = Json::array();
  for (const KeptMessage& m : messages) out.push_back(kept_message_json(m));
  return out;
}

std::vector<KeptMessage> read_kept_messages(const Json& list) {
  std::vector<KeptMessage> out;
  if (!list.is_array()) return out;
  for (const Json& m : list)
    if (auto read = read_kept_message(m)) out.push_back(std::move(*read));
  return out;
}

std::optional<Json> kept_message_entry(const KeptMessage& message) {
  Json line{{"type", "user"},
            {"uuid", message.id},
            {"timestamp", format_ms_as_utc_datetime(message.at)},
            {"message", {{"role", "user"}, {"content", message.content}}}};
  return transcript_line_to_entry(line, false);
}

fs::path kept_messages_path(const fs::path& data_dir) { return data_dir / "kept-messages.json"; }

void split_kept_prompt(Json entry, std::vector<Json>& out) {
  const Json& uuid = json_member_or_null(entry, "uuid");
  const Json& content = json_member_or_null(entry, "content");
  std::optional<std::vector<PromptPart>> parts;
  if (json_member_or_null(entry, "kind") == "user" && uuid.is_string() && content.is_array())
    parts = kept_messages().prompt_parts(uuid.get<std::string>());
  std::uint64_t total = 0;
  if (parts)
    for (const PromptPart& p : *parts) total += p.blocks;
  if (!parts || parts->empty() || total != content.size()) {
    out.push_back(std::move(entry));
    return;
  }
  std::size_t at = 0;
  for (const PromptPart& p : *parts) {
    Json one = entry;
    one["uuid"] = p.id;
    Json blocks = Json::array();
    for (std::uint64_t i = 0; i < p.blocks; ++i) blocks.push_back(content[at++]);
    const bool a_text = p.text && blocks.size() == 1 && json_member_or_null(blocks[0], "type") == "text";
    one["content"] = a_text ? json_member_or_null(blocks[0], "text") : std::move(blocks);
    out.push_back(std::move(one));
  }
}

}  // namespace ax
