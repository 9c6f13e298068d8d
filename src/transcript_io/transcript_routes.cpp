#include "transcript_io/transcript_routes.hpp"

#include <system_error>

#include <fmt/format.h>

#include "attachments/attachments.hpp"
#include "common/answer_pieces.hpp"
#include "common/file_lines.hpp"
#include "common/files.hpp"
#include "common/json_budget.hpp"
#include "common/json_file.hpp"
#include "common/json_text.hpp"
#include "common/not_saved.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "tasks/task_output.hpp"
#include "transcripts/kept_messages.hpp"
#include "transcripts/thinking_blocks.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// False: the line is dropped.
bool clean_line(Json& line) {
  if (!line.is_object()) return true;
  line.erase("requestId");
  auto message = line.find("message");
  bool empty_content = false;
  if (message != line.end() && message->is_object()) {
    message->erase("id");
    auto content = message->find("content");
    if (content != message->end() && content->is_array()) {
      Json kept = Json::array();
      for (auto& block : *content)
        if (!is_thinking_block(block)) kept.push_back(std::move(block));
      *content = std::move(kept);
      empty_content = content->empty();
    }
  }
  const Json* type = json_member(line, "type");
  return !(empty_content && type != nullptr && type->is_string() &&
           type->get_ref<const std::string&>() == "assistant");
}

// The export's text: {"jsonl":" then each line kept, cleaned, as the
// escaped text of its compact JSON and "\n", then the closing quote (and
// the sentence of a line passed over). Each line is read within the host's
// budget for trees: a small one on the blocking pool with the room there
// is now, a large one (or a small one that found none) once its room came,
// however long that takes, so that no line is passed over for want of
// room; its tree goes once its text is written.
class ExportedLines final : public AnswerPieces {
 public:
  // `kept`: the "kept" member's JSON text, or empty.
  ExportedLines(FileLines lines, fs::path file, std::string kept)
      : lines_(std::move(lines)), file_(std::move(file)), kept_(std::move(kept)) {}

  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  Task<Status> next(std::string& out) override {
    out.clear();
    if (done_) co_return Status{};
    if (!begun_) out += R"({"jsonl":")";
    begun_ = true;
    while (lines_ && out.size() < kAnswerPieceBytes) {
      if (!waiting_) {
        auto job = [this, &out] { return take_lines(out); };
        if (Status took = co_await run_blocking(std::move(job)); !took) co_return took;
        continue;
      }
      Result<BudgetedJson> read = co_await read_json_in_budget_on_pool(*waiting_);
      if (!read && read.error().code == "busy") continue;
      waiting_.reset();
      auto job = [this, &out, &read] { add_line(out, std::move(read)); };
      co_await run_blocking(std::move(job));
    }
    if (!lines_) finish(out);
    co_return Status{};
  }

 private:
  // On the pool: lines into `out` until a piece is full, the file ends, or
  // a line must wait for its room (`waiting_`).
  Status take_lines(std::string& out) {
    while (out.size() < kAnswerPieceBytes) {
      auto next = lines_->next();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) {
        lines_.reset();
        return {};
      }
      const FileLines::Line& line = **next;
      if (!line.whole) {
        passed_over_ = passed_over_ || line.ends;
        continue;
      }
      if (line.text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      // A large line, or a small one whose room is not there now, waits
      // for it off the pool; its text lasts until the lines go on.
      if (TreeBudget::host().room_for(line.text.size()) == TreeBudget::Room::large) {
        waiting_ = line.text;
        return {};
      }
      Result<BudgetedJson> read = read_json_in_budget_now(line.text);
      if (!read && read.error().code == "busy") {
        waiting_ = line.text;
        return {};
      }
      add_line(out, std::move(read));
    }
    return {};
  }

  // The line's text once read, or what its refusal says; its tree goes.
  void add_line(std::string& out, Result<BudgetedJson> read) {
    if (!read) {
      passed_over_ = passed_over_ || read.error().code == "too_large";
      return;
    }
    if (!clean_line(read->value)) return;
    append_compact_json_escaped(out, read->value);
    out += "\\n";
  }

  void finish(std::string& out) {
    done_ = true;
    out += '"';
    if (passed_over_) {
      note_line_passed_over(file_);
      out += R"(,"problems":[)";
      append_json_string(out, line_passed_over_text(file_));
      out += ']';
    }
    if (!kept_.empty()) {
      out += R"(,"kept":)";
      out += kept_;
    }
    out += '}';
  }

  std::optional<FileLines> lines_;
  fs::path file_;
  std::string kept_;
  bool begun_ = false;
  bool done_ = false;
  bool passed_over_ = false;
  std::optional<std::string_view> waiting_;  // a line of lines_ that waits for its room
};

Answer import_failed(std::string message) { return json_error_message_answer(400, "import_failed", message); }

// What an import that the disk did not take names.
constexpr std::string_view kImported = "The imported session";

bool is_browser_folder_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string clean_transcript_lines(const std::vector<Json>& lines) {
  std::string out;
  for (const Json& line : lines) {
    Json kept = line;
    if (!clean_line(kept)) continue;
    out += dump_compact(kept);
    out += '\n';
  }
  return out;
}

std::string project_folder_name(std::string_view folder) {
  std::string out;
  for (std::size_t pos = 0; pos < folder.size();) {
    char32_t c = next_scalar(folder, pos);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) out += static_cast<char>(c);
    else out += c > 0xFFFF ? "--" : "-";
  }
  return out;
}

std::vector<std::string> rewrite_import_lines(const std::vector<Json>& lines, std::string_view session_id,
                                              std::string_view folder) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const Json& line : lines) {
    Json value = line.is_object() ? line : Json::object();
    const bool had_cwd = line.is_object() && json_member(line, "cwd") != nullptr && line["cwd"].is_string();
    value["sessionId"] = std::string(session_id);
    if (had_cwd) value["cwd"] = std::string(folder);
    out.push_back(dump_compact(value));
  }
  return out;
}

fs::path import_config_dir(const std::optional<ModelProfile>& found, const std::vector<ModelProfile>& space_profiles,
                           const fs::path& default_dir) {
  const ModelProfile* chosen = nullptr;
  if (found && !found->is_custom()) chosen = &*found;
  else if (!space_profiles.empty()) chosen = &space_profiles.front();
  if (chosen != nullptr && chosen->config_dir && !chosen->config_dir->empty()) return *chosen->config_dir;
  return default_dir;
}

Answer export_transcript(const std::optional<fs::path>& transcript, const Json& kept) {
  if (!transcript) return json_error_answer(404, "not_found");
  auto lines = FileLines::open(*transcript, kTranscriptLineBound.max_bytes);
  // Only a transcript that is not there is empty: one that is there but
  // does not open (a disk error, no descriptors left, no permission) is
  // the host's failure, never a conversation of no lines.
  if (!lines && lines.error().code == "not_found") return json_answer(200, Json{{"jsonl", ""}});
  if (!lines)
    return json_error_message_answer(500, "read_failed",
                                     fmt::format("The transcript could not be read: {}.", lines.error().message));
  Answer a;
  a.body = nullptr;
  const std::string kept_text = kept.is_array() && !kept.empty() ? dump_compact(kept) : std::string();
  a.pieces = std::make_shared<ExportedLines>(std::move(*lines), *transcript, kept_text);
  return a;
}

Answer import_transcript(const Json& body, const fs::path& config_dir) {
  const Json* cwd_value = json_member(body, "cwd");
  if (cwd_value == nullptr || !cwd_value->is_string() || !cwd_value->get_ref<const std::string&>().starts_with("/") ||
      !can_name_a_file(cwd_value->get_ref<const std::string&>()))
    return json_error_message_answer(400, "bad_cwd", "Choose a folder on that machine.");
  const fs::path given(cwd_value->get<std::string>());
  std::error_code ec;
  fs::create_directories(given, ec);
  if (ec && !fs::is_directory(given)) return import_failed(ec.message());
  fs::path canonical = fs::canonical(given, ec);
  if (ec) canonical = given;
  const std::string folder = decode_utf8_lossy(canonical.native());

  const std::string session_id = uuid_v4();
  auto lines = rewrite_import_lines(parse_jsonl_values(json_field_to_text(body, "jsonl")), session_id, folder);
  if (lines.empty()) return import_failed("The transcript is empty.");

  // The transcript's folder and file are the host's to keep: a disk that
  // takes neither is the host's failure, not the person's input.
  const fs::path project = config_dir / "projects" / project_folder_name(folder);
  fs::create_directories(project, ec);
  if (ec && !fs::is_directory(project))
    return not_saved_answer(kImported, fmt::format("Could not create {}: {}", project.string(), ec.message()));
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  const fs::path file = project / (session_id + ".jsonl");
  if (auto written = atomic_write(file, text, 0600); !written) return not_saved_answer(kImported, written.error());
  // What was kept there for the session's next turn is kept for it here.
  if (std::vector<KeptMessage> kept = read_kept_messages(json_member_or_null(body, "kept")); !kept.empty()) {
    kept_messages().keep(session_id, std::move(kept));
    if (Status saved = kept_messages().save(); !saved) {
      kept_messages().forget(session_id);
      fs::remove(file, ec);
      return not_saved_answer(kImported, saved.error());
    }
  }
  Json out = Json::object();
  out["session"] = session_id;
  out["cwd"] = folder;
  return json_answer(201, std::move(out));
}

void remove_session_browser_folder(const fs::path& data_dir, std::string_view name) {
  if (!is_browser_folder_name(name)) return;
  (void)remove_all_below(data_dir / "browser" / "sessions" / std::string(name));
}

Answer remove_transcript(const std::optional<fs::path>& transcript, const Json& body, const fs::path& data_dir) {
  if (transcript) {
    std::error_code ec;
    fs::remove(*transcript, ec);
  }
  if (const Json* to = json_member(body, "attachTo"); to != nullptr && to->is_string()) {
    const std::string& owner = to->get_ref<const std::string&>();
    // Only a session's own folders: never the shared "loose" one, and
    // nothing for a name that is not an owner.
    if (is_attachment_owner(owner) && owner != "loose") {
      remove_attachment_folder(data_dir, owner);
      remove_session_browser_folder(data_dir, owner);
    }
  }
  Json out = Json::object();
  out["deleted"] = transcript.has_value();
  return json_answer(200, std::move(out));
}

}  // namespace ax
