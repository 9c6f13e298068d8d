/*
 * Keeps the records and checks around a model set on disk: whether an installed set is sound, how
 * far a download has come, and whether another one is running. Checking has two levels:
 * quick_verify compares file sizes and times with verified.json, and verify_set_folder hashes the
 * files and writes that record anew. check_installed_set tries the first and falls back to the
 * second. ProgressReporter publishes progress to a file, the job's status and a callback, while
 * read_other_progress reads that file back and uses the lock file to tell live progress from a
 * leftover.
 */
#include "speech_kit/download.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "speech_kit/path_lock.hpp"
#include "speech_kit/record_reader.hpp"

namespace ax::speech {

// Returns a copy made under the lock, so a reader never sees a status half replaced by set.
DownloadStatus StatusCell::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return value_;
}

void StatusCell::set(DownloadStatus status) {
  std::lock_guard<std::mutex> hold(lock_);
  value_ = status;
}

fs::path lock_file_path(const fs::path& data_folder) { return data_folder / ".lock"; }
fs::path progress_file_path(const fs::path& data_folder) { return data_folder / ".progress.json"; }
fs::path set_folder(const DownloadJob& job) { return job.data_folder / job.manifest.set; }
fs::path partial_folder(const DownloadJob& job) { return job.data_folder / ".partial" / job.manifest.set; }

namespace {

std::optional<std::string> read_record_text(const fs::path& path) {
  // The records are small; anything large is not one of ours.
  auto text = read_file_limited(path, 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One record file's text read through the record's member list.
template <class R>
std::optional<R> read_record_as(std::string_view text) {
  // Text that is not a JSON object and an object that does not fit R both give nothing, so callers
  // cannot tell a damaged record from an absent one.
  auto root = records::parse_object_text(text);
  if (!root) return std::nullopt;
  auto read = read_json_record<R>(*root);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Error io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return Error{"io", fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

}  // namespace

// ---- Records ----------------------------------------------------------------

std::optional<PartialState> parse_partial_state(std::string_view text) {
  return read_record_as<PartialState>(text);
}

std::optional<PartialState> read_partial_state(const fs::path& path) {
  auto text = read_record_text(path);
  if (!text) return std::nullopt;
  return parse_partial_state(*text);
}

std::string partial_state_text(const PartialState& state) { return dump_compact(write_json_record(state)); }

// Replaced atomically, so a reader finds either the old state or the new one, not a half-written
// file.
Status write_partial_state(const fs::path& path, const PartialState& state) {
  return write_file_atomically(path, partial_state_text(state));
}

std::optional<Progress> parse_progress(std::string_view text) { return read_record_as<Progress>(text); }

std::string progress_text(const Progress& progress) { return dump_compact(write_json_record(progress)); }

std::optional<Verified> parse_verified(std::string_view text) { return read_record_as<Verified>(text); }

std::optional<Verified> read_verified(const fs::path& path) {
  auto text = read_record_text(path);
  if (!text) return std::nullopt;
  return parse_verified(*text);
}

std::string verified_text(const Verified& verified) { return dump_pretty(write_json_record(verified)); }

// ---- Checks -----------------------------------------------------------------

std::optional<FileFacts> file_facts(const fs::path& path) {
  std::error_code ec;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::optional<ModifiedTime> time = modified_time(path);
  if (!time) return std::nullopt;
  // Seconds and nanoseconds become one count: 5 s and 7 ns give 5000000007. A time before 1970 is
  // recorded as 0, since the count is unsigned.
  std::uint64_t ns = 0;
  if (time->seconds >= 0)
    ns = static_cast<std::uint64_t>(time->seconds) * 1000000000u + static_cast<std::uint64_t>(time->nanoseconds);
  return FileFacts{size, ns};
}

// Looks at metadata only and reads no model file. A missing record, another set's name or a
// different file count answers false, which sends check_installed_set on to the full check.
bool quick_verify(const fs::path& folder, const Manifest& manifest) {
  std::optional<Verified> verified = read_verified(folder / "verified.json");
  if (!verified || verified->set != manifest.set || verified->files.size() != manifest.files.size()) return false;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const SetFile& file = manifest.files[i];
    const Seen& seen = verified->files[i];
    // Entries are compared by position, so the record must list the files in manifest order, as
    // verify_set_folder writes them.
    if (seen.path != file.path) return false;
    std::optional<FileFacts> facts = file_facts(folder / file.path);
    // The size must match both the manifest and the record; the time has only the record to match.
    if (!facts || facts->size != file.size || facts->size != seen.size || facts->mtime_ns != seen.mtime_ns)
      return false;
  }
  return true;
}

Result<bool> verify_set_folder(const DownloadJob& job, const fs::path& folder,
                               const std::set<std::string>& trusted_paths) {
  Verified verified{job.manifest.set, {}};
  for (const SetFile& file : job.manifest.files) {
    fs::path place = folder / file.path;
    std::optional<FileFacts> facts = file_facts(place);
    // The size comes first because it is cheap and spares hashing a file that was cut short.
    if (!facts || facts->size != file.size) return false;
    // Paths in trusted_paths skip the hash but still need the right size, and are recorded like
    // the rest.
    if (!trusted_paths.contains(file.path)) {
      auto digest = sha256_file(place);
      // A file that cannot be read is an error, not false: check_installed_set deletes the folder
      // on false.
      if (!digest) return fail("io", digest.error().message);
      if (*digest != file.sha256) return false;
    }
    // These facts were taken before the hash. If the file is modified meanwhile, its newer time no
    // longer matches and the next quick check fails.
    verified.files.push_back(Seen{file.path, facts->size, facts->mtime_ns});
  }
  // Written only after every file has passed, so a failed check leaves no new record behind.
  if (auto written = write_file_atomically(folder / "verified.json", verified_text(verified)); !written)
    return fail("io", written.error().message);
  return true;
}

// True means the set is sound. False means there is no usable folder, either because none was
// there or because an unsound one was removed. An error from the check leaves the folder in place.
Result<bool> check_installed_set(DownloadJob& job) {
  fs::path folder = set_folder(job);
  auto hold = lock_path(folder);
  if (quick_verify(folder, job.manifest)) return true;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  job.status.set(DownloadStatus::verifying());
  Result<bool> sound = verify_set_folder(job, folder, {});
  // Reset before the result is examined, so each outcome leaves the status idle.
  job.status.set(DownloadStatus::idle());
  if (!sound) return sound;
  if (*sound) return true;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(io_error("Could not remove", folder, ec));
  return false;
}

// ---- Progress -----------------------------------------------------------------

ProgressReporter::ProgressReporter(std::string set, DownloadJob& job, std::uint64_t total, Callback on_progress,
                                   Clock clock)
    : set_(std::move(set)), job_(job), total_(total), on_progress_(std::move(on_progress)), clock_(std::move(clock)) {}

// Drops a report that comes less than 500 ms after the last one let through. With reports at 0,
// 400 and 600 ms, the second is dropped. The first report and forced ones pass, and a forced one
// restarts the interval.
void ProgressReporter::report(std::uint64_t done, bool force) {
  auto now = clock_();
  if (!force && last_ && now - *last_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  Progress progress{set_, done, total_, static_cast<std::uint32_t>(::getpid())};
  // A failed write only keeps other processes from seeing this report.
  (void)write_file_atomically(progress_file_path(job_.data_folder), progress_text(progress));
  job_.status.set(DownloadStatus::downloading(done, total_));
  if (on_progress_) on_progress_(done, total_);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor also gives up a lock held through it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> LockFile::open(const fs::path& path, bool create) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec, where an inherited copy would
  // keep the lock held.
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail("io", fmt::format("Could not open {}: {}", path.string(), std::strerror(errno)));
  return LockFile(fd);
}

// Does not wait for a holder. A call interrupted by a signal is retried; any other failure answers
// false, just as a held lock does.
bool LockFile::try_lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void LockFile::unlock() { (void)::flock(fd_, LOCK_UN); }

std::optional<Progress> read_other_progress(const DownloadJob& job) {
  auto text = read_record_text(progress_file_path(job.data_folder));
  if (!text) return std::nullopt;
  std::optional<Progress> progress = parse_progress(*text);
  if (!progress || progress->set != job.manifest.set) return std::nullopt;
  // Opened without creating it: if there is no lock file, nothing is reported and none is left
  // behind by asking.
  auto lock = LockFile::open(lock_file_path(job.data_folder), false);
  if (!lock) return std::nullopt;
  // Being refused the lock is the sign that a download is running, so the progress is current.
  // Getting it means nobody holds it, and it is released at once.
  if (!lock->try_lock()) return progress;
  lock->unlock();
  return std::nullopt;  // left over from a download that no longer runs
}

}  // namespace ax::speech
