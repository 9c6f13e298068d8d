#include "transcripts/thinking_blocks.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/files.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr int kMaxRelinkSteps = 10000;

bool is_claude_model(std::string_view model) { return model.size() >= 7 && model.starts_with("claude-"); }

std::optional<std::string> record_model(const Json& record) {
  const Json* message = record.is_object() ? json_member(record, "message") : nullptr;
  const Json* model = message && message->is_object() ? json_member(*message, "model") : nullptr;
  if (!model || !model->is_string()) return std::nullopt;
  return model->get<std::string>();
}

Json* record_content(Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "assistant") return nullptr;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return nullptr;
  return &*content;
}

// The lines of a transcript: split at "\n", a "\r" before it dropped; text
// after the last "\n" is the last line.
std::vector<std::string_view> transcript_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

struct KeptLine {
  std::string_view text;
  std::optional<Json> record;  // set when the record changed
};

using ParentTable = std::unordered_map<std::string, Json>;

// Removes the blocks the rule lets go; nullopt when the line stays as read.
std::optional<Json> stripped_record(std::string_view line, const ThinkingRule& rule, std::size_t& removed) {
  if (line.find("thinking") == std::string_view::npos) return std::nullopt;
  auto record = parse_line_within(line);
  if (!record) return std::nullopt;
  Json* content = record_content(*record);
  if (!content) return std::nullopt;
  bool any = false;
  for (const Json& block : *content) any = any || is_thinking_block(block);
  if (!any || !rule(*record)) return std::nullopt;
  Json kept = Json::array();
  for (Json& block : *content) {
    if (is_thinking_block(block)) {
      ++removed;
    } else {
      kept.push_back(std::move(block));
    }
  }
  *content = std::move(kept);
  return std::move(*record);
}

// Follows the table from a removed record to the first surviving ancestor.
bool relink_member(Json& record, const char* key, const ParentTable& table) {
  auto member = record.find(key);
  if (member == record.end() || !member->is_string()) return false;
  auto hit = table.find(member->get<std::string>());
  if (hit == table.end()) return false;
  Json value = hit->second;
  for (int step = 1; step < kMaxRelinkSteps && value.is_string(); ++step) {
    auto next = table.find(value.get<std::string>());
    if (next == table.end()) break;
    value = next->second;
  }
  *member = std::move(value);
  return true;
}

void write_kept_line(const KeptLine& line, const ParentTable& table, std::string& out) {
  bool names_parent = line.text.find("parentUuid") != std::string_view::npos ||
                      line.text.find("logicalParentUuid") != std::string_view::npos;
  if (line.record) {
    out += dump_compact(*line.record);
  } else if (!table.empty() && names_parent) {
    auto record = parse_line_within(line.text);
    bool changed = false;
    if (record && record->is_object()) {
      changed = relink_member(*record, "parentUuid", table);
      changed = relink_member(*record, "logicalParentUuid", table) || changed;
    }
    out += changed ? dump_compact(*record) : std::string(line.text);
  } else {
    out += line.text;
  }
  out += '\n';
}

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

bool is_thinking_block(const Json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() && (*type == "thinking" || *type == "redacted_thinking");
}

ThinkingRule profile_thinking_rule(const ModelProfile& profile) {
  bool native = !profile.base_url || profile.base_url->empty();
  std::vector<std::string> names;
  auto add = [&](const std::optional<std::string>& name) {
    if (name && !name->empty()) names.push_back(*name);
  };
  add(profile.model);
  if (profile.models) {
    add(profile.models->opus);
    add(profile.models->sonnet);
    add(profile.models->haiku);
  }
  return [native, names](const Json& record) {
    auto model = record_model(record);
    if (!model) return false;
    if (is_claude_model(*model)) return !native;
    if (native) return true;
    if (names.empty()) return false;
    return std::find(names.begin(), names.end(), *model) == names.end();
  };
}

ThinkingRule strip_every_thinking_block() {
  return [](const Json&) { return true; };
}

StrippedText strip_thinking_text(std::string_view text, const ThinkingRule& rule) {
  StrippedText result;
  if (text.find("thinking") == std::string_view::npos) return result;
  std::vector<KeptLine> kept;
  ParentTable parents;
  for (std::string_view line : transcript_lines(text)) {
    auto record = stripped_record(line, rule, result.removed);
    if (!record) {
      kept.push_back(KeptLine{line, std::nullopt});
      continue;
    }
    if (!(*record)["message"]["content"].empty()) {
      kept.push_back(KeptLine{line, std::move(record)});
      continue;
    }
    auto uuid = record->find("uuid");
    if (uuid != record->end() && uuid->is_string()) {
      parents[uuid->get<std::string>()] = record->value("parentUuid", Json());
    }
  }
  if (result.removed == 0) return result;
  result.text.reserve(text.size());
  for (KeptLine& line : kept) {
    if (line.record && line.record->is_object()) {
      relink_member(*line.record, "parentUuid", parents);
      relink_member(*line.record, "logicalParentUuid", parents);
    }
    write_kept_line(line, parents, result.text);
  }
  return result;
}

namespace {

const Json* message_content(const Json& record) {
  const Json* message = json_member(record, "message");
  return message && message->is_object() ? json_member(*message, "content") : nullptr;
}

bool is_person_message(const Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "user" || record.value("isMeta", Json()) == true) {
    return false;
  }
  const Json* content = message_content(record);
  if (!content) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  return std::none_of(content->begin(), content->end(), [](const Json& block) {
    return block.is_object() && block.value("type", Json()) == "tool_result";
  });
}

bool is_real_answer(const Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "assistant") return false;
  if (record.value("isApiErrorMessage", Json()) == true) return false;
  return record_model(record) != std::optional<std::string>("<synthetic>");
}

}  // namespace

std::optional<UnansweredMessage> find_unanswered_message(std::string_view text) {
  // From the last line back, one record at a time: the first person's
  // message met is the last one, and any real answer met before it is
  // one after it.
  std::vector<std::string_view> lines = transcript_lines(text);
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto record = parse_line_within(lines[i]);
    if (!record) continue;
    if (is_real_answer(*record)) return std::nullopt;
    if (!is_person_message(*record)) continue;
    UnansweredMessage out;
    out.content = *message_content(*record);
    for (std::size_t k = 0; k < i; ++k) {
      out.before += lines[k];
      out.before += '\n';
    }
    return out;
  }
  return std::nullopt;
}

std::string path_failure(const std::filesystem::path& path, std::string_view reason) {
  return path.string() + ": " + std::string(reason);
}

Result<std::size_t> strip_thinking_blocks(const std::filesystem::path& transcript, const ThinkingRule& rule) {
  auto text = read_file(transcript);
  if (!text) {
    bool missing = text.error().code == "not_found";
    return fail("strip_failed", path_failure(transcript, missing ? "No such file or directory" : text.error().message));
  }
  if (!is_valid_utf8(*text)) return fail("strip_failed", path_failure(transcript, "not valid UTF-8 text"));
  StrippedText stripped = strip_thinking_text(*text, rule);
  if (stripped.removed == 0) return std::size_t{0};
  std::filesystem::path backup = transcript;
  backup += ".vq-thinking-" + std::to_string(now_unix_ms()) + ".bak";
  std::error_code ec;
  std::filesystem::copy_file(transcript, backup, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("strip_failed", path_failure(backup, ec.message()));
  if (auto written = rewrite_file_keep_mode(transcript, stripped.text); !written) {
    return fail("strip_failed", path_failure(transcript, written.error().message));
  }
  return stripped.removed;
}

}  // namespace ax
