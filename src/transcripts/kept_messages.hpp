// What the person sent a session that claude's transcript may not hold:
// each message the host answered, until the transcript holds it, and the
// messages kept for the session's next turn, with the prompts that then
// handed such messages to claude.
//
// Sent. The message route notes a message here (`note_sent`) and has it on
// the disk (`saved`) before claude is handed it and before it answers,
// under the Claude Code session it was sent to. It stays until its run
// says it no longer waits there (`settle`: claude's transcript holds it, or
// the person was given it back). Whatever ends the host, what is still
// here is reconciled with the session's transcript (`keep_unheld_sent`:
// the host's stop, for the sessions it did not settle itself, and the next
// start): each message the transcript lacks is kept, after those kept
// already, and the rest is dropped; a transcript that is there and does
// not read leaves them here for the next start or stop. A message noted
// but never answered (the host ended between its save and its answer) is
// kept the same way.
//
// Kept. The host's stop keeps each message a run had taken that claude's
// transcript lacks (main/stop_host.hpp), under the Claude Code session it
// was sent to, oldest first. The next message handed at once to a run of
// that session takes them (`take`): they go to claude in the same prompt,
// in front of it, each once, and are sent from then on (one change, so a
// host that ends before claude took that prompt in still has them); when
// that claude ends before it took the prompt in, they are kept again in
// front (`keep_again`). Such a prompt is one line of the transcript; its
// parts (each message's id and how many content blocks it holds) are noted
// (`note_prompt`), so `split_kept_prompt` reads that line as one entry per
// message, each under its message's own id: a history that holds the kept
// ones already takes only the newest. The newest 1000 prompts are
// remembered. A session removed for good (its transcript's removal,
// session_extras/extras_routes.hpp) takes its messages with it, and nothing
// is kept or noted for it afterwards (a run of it that ends later, say).
//
// Both are kept in `kept-messages.json` of the data folder (0600): {
// "sessions": {<claude session id>: [{id, content, at}]} (kept), "sent":
// {<claude session id>: [{id, content, at}]}, "prompts": {<prompt id>:
// [{id, blocks, text}]} }. What does not read in it is passed over. A
// damaged file is named at the open and set aside before the first save;
// one whose read did not finish is left as it is, and a save reads it again
// first, joining what it holds (refused while it still does not read: the
// change stays in memory, and a message waiting for that save is refused).
//
// Thread safety: every member may be called from any thread (one lock for
// the lists, held for in-memory work only, so a run may call them under its
// own lock; saves go one at a time). `open`, `save` and `keep_unheld_sent`
// block. The saves `saved` and `save_soon` ask for run on the blocking pool
// and call into the object: one whose saves were asked for lives until they
// ended (the host's own is never destroyed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/write_behind.hpp"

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
  KeptMessages();
  ~KeptMessages();
  KeptMessages(const KeptMessages&) = delete;
  KeptMessages& operator=(const KeptMessages&) = delete;

  // Reads the file (blocks). Called once, before anything is kept.
  void open(const std::filesystem::path& path);

  // Sent: the message was answered (or is about to be) and handed on.
  void note_sent(const std::string& claude_session_id, KeptMessage message);
  // These no longer wait on a run, whichever session they were noted under.
  void settle(const std::vector<std::string>& message_ids);
  // What is sent for the session now (copies, oldest first).
  std::vector<KeptMessage> sent(const std::string& claude_session_id) const;

  // Appended to what the session keeps already; sent no more.
  void keep(const std::string& claude_session_id, std::vector<KeptMessage> messages);
  // Everything the session keeps, oldest first, kept no longer: sent.
  std::vector<KeptMessage> take(const std::string& claude_session_id);
  // What `take` gave, back in front of what the session keeps now (the
  // turn that carried them never reached claude); sent no more.
  void keep_again(const std::string& claude_session_id, std::vector<KeptMessage> messages);
  // What the session keeps now (copies, oldest first).
  std::vector<KeptMessage> kept(const std::string& claude_session_id) const;
  // Every message sent, each session's checked against its transcript as
  // `profile_dirs` find it (claude_transcripts.hpp): the session keeps
  // those the transcript lacks, in order after those it keeps already; none
  // is sent any more; a session whose transcript is there and does not
  // read keeps its messages sent (the next start or stop checks them
  // again), said in the log. Gives how many it kept. Blocks (reads the
  // transcripts; saves nothing).
  std::size_t keep_unheld_sent(const std::vector<std::string>& profile_dirs);

  // The session is gone for good: nothing of it is kept or sent, also of
  // what the file holds while its read has not finished (a save that reads
  // it then drops the session's messages from what it joins), and nothing
  // is kept or sent for it from now on.
  void forget(const std::string& claude_session_id);
  // The prompt of that id carried these messages (the turn's own last).
  void note_prompt(const std::string& prompt_id, std::vector<PromptPart> parts);
  std::optional<std::vector<PromptPart>> prompt_parts(const std::string& prompt_id) const;

  // Writes the file when something changed since the last save (blocks).
  // The write's failure, or "not_read" while the file does not read; such a
  // save is owed until one succeeds (common/write_behind.hpp
  // note_owed_save), so the host's stop tries it once more.
  Status save();
  // A save on the blocking pool, waited for without holding a thread: how
  // the newest one went, once one that began after the call has ended.
  Task<Status> saved();
  // A save on the blocking pool, not waited for (one for a burst of
  // changes); a failure is logged as save_kept_messages logs it.
  void save_soon();

 private:
  using Lists = std::map<std::string, std::vector<KeptMessage>>;
  struct Stored {
    Lists kept;
    Lists sent;
    Json prompts = Json::object();  // id -> parts, oldest first
  };
  void add(const std::string& claude_session_id, std::vector<KeptMessage> messages, bool in_front);
  void unsend(const std::vector<KeptMessage>& messages);  // under mu_
  Status write_file();
  static Stored read_stored(const Json& value);
  static void join_stored(Stored& into, Stored stored);

  mutable std::mutex mu_;
  std::filesystem::path path_;
  Stored lists_;
  std::uint64_t changes_ = 0;
  bool left_ = false;  // the file is there but its read did not finish
  std::set<std::string> gone_;  // forgotten while left_: dropped from what the file holds
  std::set<std::string> forgotten_;  // removed for good while the host runs
  std::optional<std::string> damage_;
  std::mutex save_mu_;
  std::uint64_t saved_ = 0;  // changes_ as the last save took them
  WriteBehind writer_;  // saved() and save_soon()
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
// The host's own settle the messages, saved soon (never blocks): a run's
// word that they no longer wait on it.
void settle_sent_messages(const std::vector<std::string>& message_ids);

// Which of `sent` (oldest first) claude's transcript holds, read from the
// transcript's lines (read_transcript_tail): a prompt line under the
// message's id, or one naming it among the messages it merged into one
// prompt, or the line of a message claude took into its turn; one handed
// without its id (a turn's own prompt) is held by a prompt of the same
// content written since it was sent, or by one that joined it with the
// next ones (their texts, one line each), each line holding those once.
std::vector<bool> held_in_transcript(const std::vector<KeptMessage>& sent, const std::vector<Json>& lines);

// Blocking. The lines of the Claude Code session's transcript as
// `profile_dirs` find it (claude_transcripts.hpp), read_transcript_tail's:
// none when there is no transcript; one that is there and does not read
// gives "Could not read <path>: <reason>.".
Result<std::vector<Json>> session_transcript_lines(const std::string& claude_session_id,
                                                   const std::vector<std::string>& profile_dirs);

// Messages as the file keeps them ([{id, content, at}]), and read back: what
// does not read is passed over.
Json kept_messages_json(const std::vector<KeptMessage>& messages);
std::vector<KeptMessage> read_kept_messages(const Json& list);

// The history entry of a kept message, as its transcript line would make
// it (the person's prompt under the message's id, at the time it was sent).
std::optional<Json> kept_message_entry(const KeptMessage& message);

// <data folder>/kept-messages.json
std::filesystem::path kept_messages_path(const std::filesystem::path& data_dir);

// A user entry read from a prompt that carried several messages, as one
// entry per message (each with its id, the same time and origin), added to
// `out`; any other entry, and one whose blocks do not add up to its
// parts', is added as it is.
void split_kept_prompt(Json entry, std::vector<Json>& out);

}  // namespace ax
