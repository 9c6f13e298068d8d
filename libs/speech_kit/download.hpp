// Download of a model set: what a download is given (`DownloadJob`), the
// small records it keeps in the speech data folder, the full and quick
// checks of a set folder, the installed-set check, the progress reporter,
// and reading another process's progress.
//
// Files in the speech data folder D, with S the set's name:
//   D/.lock                      carries the exclusive advisory lock (flock)
//                                of the process that downloads
//   D/.progress.json             `Progress` of the running download
//   D/.partial/S/state.json      `PartialState` of a partial download
//   D/.partial/S/parts/<name>    stored bytes of the part being fetched
//   D/.partial/S/files/<path>    the set's files being assembled
//   D/S/verified.json            `Verified`: the installed files as checked
// Every record is written whole through write_file_atomically, so a reader
// in another process sees the old or the new file. A record that cannot be
// read or parsed counts as absent and is never reported.
//
// Thread safety: `StatusCell` may be used from any thread. The in-process
// lock of a set folder (`lock_path`) is held around its check, removal and
// install; across processes only the holder of D/.lock writes the partial
// download and the progress file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "speech_kit/models.hpp"

namespace ax::speech {

namespace fs = std::filesystem;

// ---- What a download is given --------------------------------------------

struct DownloadStatus {
  enum class Kind { Idle, Downloading, Verifying };
  Kind kind = Kind::Idle;
  std::uint64_t done = 0;   // stored bytes, while Downloading
  std::uint64_t total = 0;

  static DownloadStatus idle() { return {}; }
  static DownloadStatus downloading(std::uint64_t done, std::uint64_t total) {
    return {Kind::Downloading, done, total};
  }
  static DownloadStatus verifying() { return {Kind::Verifying, 0, 0}; }
  friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
};

// The status of one set's download, read by status queries while the
// download writes it; one read or one write per lock.
class StatusCell {
 public:
  DownloadStatus get() const;
  void set(DownloadStatus status);

 private:
  mutable std::mutex lock_;
  DownloadStatus value_;
};

// The body of a fetched part. `read` answers the count of bytes put into
// `buffer` (0 at the end of the body) or the reason the read failed.
class PartBody {
 public:
  virtual ~PartBody() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

struct FetchedPart {
  std::unique_ptr<PartBody> body;
  bool resumed = false;  // the server answered 206 to a start above 0
};

class CancelToken;

// Fetches a URL from a start offset ("Range: bytes=<start>-" above 0). An
// error status gives "the download server answered <status>"; a failed
// connection its description. Once `cancel` is set, waiting for the answer
// or for body bytes ends at once with a failure.
class PartFetcher {
 public:
  virtual ~PartFetcher() = default;
  virtual std::expected<FetchedPart, std::string> fetch(const std::string& url, std::uint64_t start,
                                                        const CancelToken& cancel) = 0;
};

// Bytes available to this user on the file system holding a folder, when
// the file system can be asked.
class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  virtual std::optional<std::uint64_t> free_space(const fs::path& folder) = 0;
};

// Built once per set when the speech input is set up and kept for the host's
// lifetime.
struct DownloadJob {
  fs::path data_folder;               // D
  Manifest manifest;                  // its set is S
  std::string base_url;               // ends in "/"
  std::vector<Manifest> earlier_sets; // installed files of these may be reused
  std::shared_ptr<PartFetcher> fetcher;
  std::shared_ptr<FreeSpace> free_space;
  StatusCell status;
};

// ---- Places ---------------------------------------------------------------

fs::path lock_file_path(const fs::path& data_folder);      // D/.lock
fs::path progress_file_path(const fs::path& data_folder);  // D/.progress.json
fs::path set_folder(const DownloadJob& job);               // D/S
fs::path partial_folder(const DownloadJob& job);           // D/.partial/S

// ---- Records --------------------------------------------------------------

// state.json: what a partial download of `set` has finished.
struct PartialState {
  std::string set;
  std::vector<std::string> done;    // part names, in the order they finished
  std::vector<std::string> reused;  // file paths taken whole from an earlier set
  friend bool operator==(const PartialState&, const PartialState&) = default;
};
// Its members in their written order (common/json_record.hpp).
constexpr auto json_members(std::type_identity<PartialState>) {
  return std::tuple{json_field("set", &PartialState::set).required(), json_field("done", &PartialState::done).required(),
                    json_field("reused", &PartialState::reused)};
}
// `reused` may be absent (empty). Nothing when the text does not read.
std::optional<PartialState> parse_partial_state(std::string_view text);
std::optional<PartialState> read_partial_state(const fs::path& path);
// Compact, keys set, done, reused.
std::string partial_state_text(const PartialState& state);
Status write_partial_state(const fs::path& path, const PartialState& state);

// .progress.json: the running download's stored bytes.
struct Progress {
  std::string set;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
// Every member is needed (common/json_record.hpp).
constexpr auto json_members(std::type_identity<Progress>) {
  return std::tuple{json_field("set", &Progress::set).required(), json_field("done", &Progress::done).required(),
                    json_field("total", &Progress::total).required(), json_field("pid", &Progress::pid).required()};
}
std::optional<Progress> parse_progress(std::string_view text);
std::string progress_text(const Progress& progress);  // compact, keys set, done, total, pid

// verified.json: each file of an installed set as last checked.
struct Seen {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // 0 for a time before 1970
  friend bool operator==(const Seen&, const Seen&) = default;
};
// Every member is needed (common/json_record.hpp).
constexpr auto json_members(std::type_identity<Seen>) {
  return std::tuple{json_field("path", &Seen::path).required(), json_field("size", &Seen::size).required(),
                    json_field("mtime_ns", &Seen::mtime_ns).required()};
}
struct Verified {
  std::string set;
  std::vector<Seen> files;  // manifest order
  friend bool operator==(const Verified&, const Verified&) = default;
};
constexpr auto json_members(std::type_identity<Verified>) {
  return std::tuple{json_field("set", &Verified::set).required(), json_field("files", &Verified::files).required()};
}
std::optional<Verified> parse_verified(std::string_view text);
std::optional<Verified> read_verified(const fs::path& path);
// Two-space indented, no line break at the end.
std::string verified_text(const Verified& verified);

// ---- Checks ---------------------------------------------------------------

struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // 0 for a time before 1970
};
// Length and modification time (following links); nothing when they cannot
// be read.
std::optional<FileFacts> file_facts(const fs::path& path);

// True when folder/verified.json names the manifest's set and lists exactly
// its files in order, each with the manifest's path, and each file's current
// length equals both the manifest's and the recorded size and its current
// modification time the recorded one. Reads no file contents; never fails.
bool quick_verify(const fs::path& folder, const Manifest& manifest);

// Full check of a set folder: every file of the job's manifest present with
// its size and, unless its path is trusted, its digest. False at the first
// file that fails (nothing written). When all pass, writes
// folder/verified.json and answers true. Errors: hashing or writing failed.
Result<bool> verify_set_folder(const DownloadJob& job, const fs::path& folder,
                               const std::set<std::string>& trusted_paths);

// Whether D/S is installed and sound: the quick check, else (when D/S is a
// folder) the full check with the status Verifying meanwhile; a folder that
// fails it is removed. Holds the set folder's lock throughout.
Result<bool> check_installed_set(DownloadJob& job);

// ---- Progress ----------------------------------------------------------------

// Reports the progress of one download: at most two reports a second unless
// forced; each that runs writes D/.progress.json, sets the status to
// Downloading and calls the callback (which broadcasts the status, so the
// status is set first).
class ProgressReporter {
 public:
  using Callback = std::function<void(std::uint64_t done, std::uint64_t total)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressReporter(std::string set, DownloadJob& job, std::uint64_t total, Callback on_progress,
                   Clock clock = [] { return std::chrono::steady_clock::now(); });
  void report(std::uint64_t done, bool force);

 private:
  std::string set_;
  DownloadJob& job_;
  std::uint64_t total_;
  Callback on_progress_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// An open lock file carrying a whole-file advisory lock (flock), which
// belongs to the open file: another open of the same file, in this process
// or another, conflicts with it. Closing releases it.
class LockFile {
 public:
  // Opens for reading and writing; with `create` the file is made (0666
  // before the umask) when missing, never truncated.
  static Result<LockFile> open(const fs::path& path, bool create);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();
  // Tries the exclusive lock without waiting.
  bool try_lock();
  void unlock();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The Progress of a download of the job's set that another open of D/.lock
// (another process, or this one's download) holds the lock for; nothing when
// the file is missing, unreadable, of another set, or left over (the lock
// can be taken).
std::optional<Progress> read_other_progress(const DownloadJob& job);


// ---- The download ------------------------------------------------------------

// How a download ended without the set installed; `message` is the sentence
// a person is shown.
struct DownloadError {
  enum class Kind { NotEnoughSpace, DamagedPart, BadChecksum, Stopped, Network, Disk };
  Kind kind = Kind::Disk;
  std::string text;           // part name, file path, or the cause
  std::uint64_t needed = 0;   // NotEnoughSpace
  std::uint64_t free = 0;     // NotEnoughSpace
  std::string message() const;
};
using DownloadOutcome = std::expected<void, DownloadError>;

// "2.3 GB": bytes / 10^9 with one digit after the point.
std::string gigabytes_text(std::uint64_t bytes);

// Brings the job's set into D/S: waits for D/.lock (mirroring another
// process's progress meanwhile), reuses installed files of earlier sets by
// hard link or copy, fetches the missing parts with resume, proves every
// part's stored and unpacked digests and every file's digest, and only then
// renames the assembled folder into place. Interrupted at any point, the next
// run continues from state.json and the stored bytes. `broadcast` tells the
// screens the status changed. Blocks for the whole download.
DownloadOutcome download_speech_models(DownloadJob& job, const std::function<void()>& broadcast,
                                       CancelToken& cancel);

// An installed copy of `file` in an earlier set: its path and whether that
// set's folder passes the quick check.
struct ReusableFile {
  fs::path path;
  bool set_verified = false;
};
std::optional<ReusableFile> find_reusable_file(const DownloadJob& job, const SetFile& file);

// Unpacks one stored part (one gzip member) into its place in the file.
// True: the part's bytes are in place and proved; false: damaged, the file is
// cut back to the part's offset. Errors: the file could not be written.
Result<bool> unpack_part(const fs::path& part_place, const fs::path& file_place, const Part& part);

// The free-space query of the real file system (statvfs of the nearest
// existing ancestor).
class StatvfsFreeSpace : public FreeSpace {
 public:
  std::optional<std::uint64_t> free_space(const fs::path& folder) override;
};

}  // namespace ax::speech
