// What the person sent a session that its claude had not read when the
// host stopped, kept for the session's next turn, and the prompts that
// then handed such messages to claude.
//
// The host's stop keeps each message a run had taken that claude's
// transcript lacks (main/stop_host.hpp), under the Claude Code session it
// was sent to, oldest first. The next message handed at once to a run of
// that session takes them (`take`): they go to claude in the same prompt,
// in front of it, each once; when that claude ends before it took the
// prompt in, they are kept again in front (`keep_again`). Such a prompt is
// one line of the transcript; its parts (each message's id and how many
// content blocks it holds) are noted (`note_prompt`), so
// `split_kept_prompt` reads that line as one entry per message, each under
// its message's own id: a history that holds the kept ones already takes
// only the newest. The newest 1000 prompts are
// remembered. A session removed for good (its transcript's removal,
// session_extras/extras_routes.hpp) takes its kept messages with it.
//
// Both are kept in `kept-messages.json` of the data folder (0600): {
// "sessions": {<claude session id>: [{id, content, at}]}, "prompts":
// {<prompt id>: [{id, blocks, text}]} }. What does not read in it is
// passed over. A damaged file is named at the open and set aside before
// the first save; one whose read did not finish is left as it is, and a
// save reads it again first, joining what it holds (refused while it
// still does not read: the change stays in memory).
//
// Thread safety: every member may be called from any thread (one lock for
// the lists, held for in-memory work only; saves go one at a time).
// `open` and `save` block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

// One message kept at a stop.
struct KeptMessage {
  std::string id;        // the message's id: its entry's uuid in the history
  Json content;          // as it goes to claude
  std::int64_t at = 0;   // when it was sent, ms since the epoch
};

// One message of a prompt that carried several.
struct PromptPart {
  std::string id;
  std::uint64_t blocks = 0;  // content blocks it holds in the prompt
  bool text = false;         // its content was a text (one text block)
};

// The content of one prompt that carries several messages, in order: each
// one's blocks (a text as one text block) one after another, and the parts.
struct JoinedPrompt {
  Json content = Json::array();
  std::vector<PromptPart> parts;
};
// `messages`: (id, content) in order.
JoinedPrompt join_prompt(const std::vector<std::pair<std::string, Json>>& messages);

inline constexpr std::size_t kKeptPromptsMost = 1000;

class KeptMessages {
 public:
  KeptMessages() = default;
  ~KeptMessages();
  KeptMessages(const KeptMessages&) = delete;
  KeptMessages& operator=(const KeptMessages&) = delete;

  // Reads the file (blocks). Called once, before anything is kept.
  void open(const std::filesystem::path& path);

  // Appended to what the session keeps already.
  void keep(const std::string& claude_session_id, std::vector<KeptMessage> messages);
  // Everything the session keeps, oldest first, no longer kept.
  std::vector<KeptMessage> take(const std::string& claude_session_id);
  // What `take` gave, back in front of what the session keeps now (the
  // turn that carried them never reached claude).
  void keep_again(const std::string& claude_session_id, std::vector<KeptMessage> messages);
  // The session is gone for good: nothing of it is kept, also of what the
  // file holds while its read has not finished (a save that reads it then
  // drops the session's messages from what it joins).
  void forget(const std::string& claude_session_id);
  // The prompt of that id carried these messages (the turn's own last).
  void note_prompt(const std::string& prompt_id, std::vector<PromptPart> parts);
  std::optional<std::vector<PromptPart>> prompt_parts(const std::string& prompt_id) const;

  // Writes the file when something changed since the last save (blocks).
  // The write's failure, or "not_read" while the file does not read; such a
  // save is owed until one succeeds (common/write_behind.hpp
  // note_owed_save), so the host's stop tries it once more.
  Status save();

 private:
  struct Lists {
    std::map<std::string, std::vector<KeptMessage>> sessions;
    Json prompts = Json::object();  // id -> parts, oldest first
  };
  void add(const std::string& claude_session_id, std::vector<KeptMessage> messages, bool in_front);
  Status write_file();
  static Lists read_lists(const Json& value);
  static void join_lists(Lists& into, Lists stored);

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Lists lists_;
  std::uint64_t changes_ = 0;
  bool left_ = false;  // the file is there but its read did not finish
  std::set<std::string> gone_;  // forgotten while left_: dropped from what the file holds
  std::optional<std::string> damage_;
  std::mutex save_mu_;
  std::uint64_t saved_ = 0;  // changes_ as the last save took them
};

// The host's own.
KeptMessages& kept_messages();

// Saves the host's own (blocks); a save that fails is said in the log
// ("kept-messages.json could not be saved (<why>)") and never given back:
// what changed is written with the next save that succeeds.
void save_kept_messages();
// The host's own forget the Claude Code session and are saved as above,
// so a removal of the session never fails for them.
void forget_kept_messages(const std::string& claude_session_id);

// <data folder>/kept-messages.json
std::filesystem::path kept_messages_path(const std::filesystem::path& data_dir);

// A user entry read from a prompt that carried several messages, as one
// entry per message (each with its id, the same time and origin), added to
// `out`; any other entry, and one whose blocks do not add up to its
// parts', is added as it is.
void split_kept_prompt(Json entry, std::vector<Json>& out);

}  // namespace ax
