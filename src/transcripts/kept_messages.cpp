#include "transcripts/kept_messages.hpp"

#include <utility>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/write_behind.hpp"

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

KeptMessages::Lists KeptMessages::read_lists(const Json& value) {
  Lists lists;
  if (const Json& sessions = json_member_or_null(value, "sessions"); sessions.is_object()) {
    for (const auto& [id, list] : sessions.items()) {
      if (!list.is_array()) continue;
      std::vector<KeptMessage> kept;
      for (const Json& m : list)
        if (auto read = read_kept_message(m)) kept.push_back(std::move(*read));
      if (!kept.empty()) lists.sessions[id] = std::move(kept);
    }
  }
  if (const Json& prompts = json_member_or_null(value, "prompts"); prompts.is_object()) {
    for (const auto& [id, parts] : prompts.items())
      if (auto read = read_parts(parts)) lists.prompts[id] = parts_json(*read);
  }
  return lists;
}

void KeptMessages::join_lists(Lists& into, Lists stored) {
  // What the file held is older than what this run kept.
  for (auto& [id, mine] : into.sessions) {
    auto& theirs = stored.sessions[id];
    theirs.insert(theirs.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  into.sessions = std::move(stored.sessions);
  for (auto& [id, parts] : into.prompts.items()) stored.prompts[id] = std::move(parts);
  into.prompts = std::move(stored.prompts);
  keep_newest_prompts(into.prompts);
}

void KeptMessages::open(const fs::path& path) {
  auto read = read_json_state_file(path);
  std::lock_guard lock(mu_);
  path_ = path;
  if (!read) {
    left_ = true;
    return;
  }
  damage_ = read->damage;
  if (read->value) lists_ = read_lists(*read->value);
}

void KeptMessages::add(const std::string& claude_session_id, std::vector<KeptMessage> messages, bool in_front) {
  if (messages.empty()) return;
  std::lock_guard lock(mu_);
  auto& list = lists_.sessions[claude_session_id];
  list.insert(in_front ? list.begin() : list.end(), std::make_move_iterator(messages.begin()),
              std::make_move_iterator(messages.end()));
  ++changes_;
}

void KeptMessages::keep(const std::string& claude_session_id, std::vector<KeptMessage> messages) {
  add(claude_session_id, std::move(messages), false);
}

std::vector<KeptMessage> KeptMessages::take(const std::string& claude_session_id) {
  std::lock_guard lock(mu_);
  auto it = lists_.sessions.find(claude_session_id);
  if (it == lists_.sessions.end()) return {};
  std::vector<KeptMessage> out = std::move(it->second);
  lists_.sessions.erase(it);
  ++changes_;
  return out;
}

void KeptMessages::keep_again(const std::string& claude_session_id, std::vector<KeptMessage> messages) {
  add(claude_session_id, std::move(messages), true);
}

void KeptMessages::forget(const std::string& claude_session_id) {
  std::lock_guard lock(mu_);
  const bool held = lists_.sessions.erase(claude_session_id) > 0;
  if (left_) gone_.insert(claude_session_id);
  if (held || left_) ++changes_;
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
      Lists stored = read_lists(*read->value);
      for (const std::string& id : gone_) stored.sessions.erase(id);
      join_lists(lists_, std::move(stored));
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
    Json sessions = Json::object();
    for (const auto& [id, list] : lists_.sessions) {
      Json items = Json::array();
      for (const KeptMessage& m : list) items.push_back(kept_message_json(m));
      sessions[id] = std::move(items);
    }
    file["sessions"] = std::move(sessions);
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
