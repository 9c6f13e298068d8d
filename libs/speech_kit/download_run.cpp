// The download loop of a model set: lock, reuse, space check, fetch with
// resume, unpack, final check and install. See download.hpp for the files.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "common/digest.hpp"
#include "speech_kit/cancel.hpp"
#include "speech_kit/download.hpp"
#include "speech_kit/path_lock.hpp"

namespace ax::speech {

// Adding 50,000,000 before dividing rounds to the nearest tenth: 2,340,000,000 becomes
// 2,390,000,000, 23 tenths, "2.3 GB", while 2,350,000,000 becomes exactly 24 tenths, "2.4 GB".
std::string gigabytes_text(std::uint64_t bytes) {
  // One digit after the point, rounded half up on the tenths.
  std::uint64_t tenths = (bytes + 50000000) / 100000000;
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

std::string DownloadError::message() const {
  switch (kind) {
    case Kind::NotEnoughSpace:
      return fmt::format("this computer needs {} free for the speech model and has {}", gigabytes_text(needed),
                         gigabytes_text(free));
    case Kind::DamagedPart:
      return fmt::format("a part of the speech model ({}) kept arriving damaged", text);
    case Kind::BadChecksum:
      return fmt::format("the speech model file {} did not match its checksum", text);
    case Kind::Stopped:
      return "the download was stopped";
    case Kind::Network:
      return "the speech model could not be downloaded: " + text;
    case Kind::Disk:
      return "the speech model could not be saved: " + text;
  }
  return text;
}

std::optional<std::uint64_t> StatvfsFreeSpace::free_space(const fs::path& folder) {
  fs::path at = folder;
  std::error_code ec;
  // The folder may not exist yet, so the walk climbs to the nearest ancestor that does. It gives
  // up at the root or when a relative path has no parent left.
  while (!fs::exists(at, ec)) {
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an ordinary user may take, leaving out those reserved for root, and
  // is measured in units of f_frsize.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Matches by digest and size, so a file that moved to another path between sets is still found.
// The content is not hashed here: when set_verified is false, the caller has to prove the copy
// itself.
std::optional<ReusableFile> find_reusable_file(const DownloadJob& job, const SetFile& file) {
  for (const Manifest& earlier : job.earlier_sets) {
    for (const SetFile& candidate : earlier.files) {
      if (candidate.sha256 != file.sha256 || candidate.size != file.size) continue;
      fs::path folder = job.data_folder / earlier.set;
      fs::path copy = folder / candidate.path;
      std::optional<FileFacts> facts = file_facts(copy);
      if (facts && facts->size == file.size) return ReusableFile{copy, quick_verify(folder, earlier)};
      break;  // this set gives no copy; try the next one
    }
  }
  return std::nullopt;
}

namespace {

using Kind = DownloadError::Kind;

// Leaves needed and free at 0; the space check builds its error directly because it has to fill
// them.
std::unexpected<DownloadError> ended(Kind kind, std::string text = {}) {
  return std::unexpected(DownloadError{kind, std::move(text), 0, 0});
}
std::unexpected<DownloadError> disk(std::string_view what, const fs::path& path, int err) {
  return ended(Kind::Disk, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}
std::unexpected<DownloadError> disk(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return ended(Kind::Disk, fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// An open file descriptor closed when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is barred because two owners would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An interrupted
// call is repeated; any other failure, or a write of nothing, answers false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A missing or unreadable file counts as 0 bytes, which makes download_part start from the
// beginning.
std::uint64_t length_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status write_state(const fs::path& path, const PartialState& state) { return write_partial_state(path, state); }

// Lists all parts of the file as done so that the fetch loop passes over them, and the file as
// reused so that its bytes stay out of the progress total. Names already listed are not added
// twice, as some parts may have been fetched before the copy was found.
Status mark_file_reused(PartialState& state, const SetFile& file, const fs::path& state_path) {
  for (const Part& part : file.parts)
    if (std::find(state.done.begin(), state.done.end(), part.name) == state.done.end()) state.done.push_back(part.name);
  if (std::find(state.reused.begin(), state.reused.end(), file.path) == state.reused.end())
    state.reused.push_back(file.path);
  return write_state(state_path, state);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Brings the stored part at `place` to exactly part.packed bytes, continuing from what is already
// there. Success speaks for the length only; the caller checks the digest. `base` is the stored
// size of the parts finished earlier and is added to each progress report.
DownloadOutcome download_part(DownloadJob& job, const Part& part, const fs::path& place, CancelToken& cancel,
                              ProgressReporter& reporter, std::uint64_t base) {
  std::uint64_t existing = length_of(place);
  if (existing == part.packed) return {};
  // A file longer than the part cannot be a beginning of it, so it is fetched anew. With packed
  // 1000, an existing 400 starts at 400 and an existing 1200 starts at 0.
  std::uint64_t start = existing < part.packed ? existing : 0;
  auto fetched = job.fetcher->fetch(part_url(job.base_url, job.manifest, part), start, cancel);
  if (!fetched) return ended(cancel.is_cancelled() ? Kind::Stopped : Kind::Network, fetched.error());
  // Opened without truncation, because bytes from an earlier attempt are kept if the server agrees
  // to resume.
  Fd out(::open(place.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.fd < 0) return disk("Could not open", place, errno);
  // A server may ignore the range and send the whole body. Writing then has to begin at 0, or the
  // start of the part would be appended to the bytes already stored.
  std::uint64_t position = fetched->resumed ? start : 0;
  if (::ftruncate(out.fd, static_cast<off_t>(position)) != 0 ||
      ::lseek(out.fd, static_cast<off_t>(position), SEEK_SET) < 0)
    return disk("Could not cut", place, errno);
  std::vector<char> buffer(262144);
  for (;;) {
    if (cancel.is_cancelled()) {
      (void)::fsync(out.fd);
      return ended(Kind::Stopped);
    }
    auto got = fetched->body->read(buffer);
    if (!got) {
      (void)::fsync(out.fd);
      // The bytes received so far stay on disk, flushed just above, so a later run can resume
      // after them. A failed read after a cancel is told as Stopped and not as a network fault.
      return ended(cancel.is_cancelled() ? Kind::Stopped : Kind::Network, got.error());
    }
    if (*got == 0) break;
    position += *got;
    if (position > part.packed) {
      ::close(out.fd);
      // Marks the descriptor as closed so that the destructor does not close the same number
      // again.
      out.fd = -1;
      remove_quietly(place);
      return ended(Kind::DamagedPart, part.name);
    }
    if (!write_all(out.fd, buffer.data(), *got)) return disk("Could not write", place, errno);
    reporter.report(base + position, false);
  }
  if (::fsync(out.fd) != 0) return disk("Could not flush", place, errno);
  if (position == part.packed) return {};
  // A body that ends early leaves its bytes in place as well, and the next run asks for the
  // remainder.
  return ended(Kind::Network, fmt::format("the connection closed after {} of {} bytes", position, part.packed));
}

}  // namespace

// Parts of one file have to be unpacked in rising offset order, because the file is cut to
// part.offset first and whatever lay behind it is lost. False asks the caller for a fresh copy of
// the part, while an error means the target file itself could not be written.
Result<bool> unpack_part(const fs::path& part_place, const fs::path& file_place, const Part& part) {
  // The place may hold a hard link to an earlier set's installed file. Removing the name gives
  // this set a file of its own, where truncating would empty the installed one too.
  if (part.offset == 0) remove_quietly(file_place);
  Fd out(::open(file_place.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail("io", fmt::format("Could not open {}: {}", file_place.string(), std::strerror(errno)));
  auto cut_back = [&]() -> Result<bool> {
    if (::ftruncate(out.fd, static_cast<off_t>(part.offset)) != 0)
      return fail("io", fmt::format("Could not cut {}: {}", file_place.string(), std::strerror(errno)));
    return false;
  };
  if (::ftruncate(out.fd, static_cast<off_t>(part.offset)) != 0 ||
      ::lseek(out.fd, static_cast<off_t>(part.offset), SEEK_SET) < 0)
    return fail("io", fmt::format("Could not cut {}: {}", file_place.string(), std::strerror(errno)));
  Fd in(::open(part_place.c_str(), O_RDONLY | O_CLOEXEC));
  // A stored part that cannot be opened is treated as damaged, so it is fetched again.
  if (in.fd < 0) return cut_back();

  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
  // trailer's checksum and length.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return cut_back();
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::vector<unsigned char> input(32768);
  std::vector<unsigned char> chunk(1048576);
  Sha256 digest;
  std::uint64_t count = 0;
  bool finished = false;
  while (!finished) {
    if (z.avail_in == 0) {
      ssize_t n = ::read(in.fd, input.data(), input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return cut_back();  // unreadable, or the member ended early
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return cut_back();
    std::size_t produced = chunk.size() - z.avail_out;
    count += produced;
    // Checked before the chunk is written, so a part that unpacks to more than its stated size
    // cannot go on filling the disk.
    if (count > part.size) return cut_back();
    digest.update(std::span<const std::uint8_t>(chunk.data(), produced));
    if (!write_all(out.fd, reinterpret_cast<const char*>(chunk.data()), produced))
      return fail("io", fmt::format("Could not write {}: {}", file_place.string(), std::strerror(errno)));
    finished = rc == Z_STREAM_END;
  }
  if (count != part.size || digest.hex_digest() != part.sha256) return cut_back();
  // The flush comes before the caller lists the part in state.json; otherwise a power cut could
  // leave a record of bytes that never reached the disk.
  if (::fsync(out.fd) != 0)
    return fail("io", fmt::format("Could not flush {}: {}", file_place.string(), std::strerror(errno)));
  return true;
}

namespace {

// Runs with D/.lock held. Returning early leaves the partial folder and state.json in place for
// the next run to continue from.
DownloadOutcome download_locked(DownloadJob& job, const std::function<void()>& broadcast, CancelToken& cancel) {
  job.status.set(DownloadStatus::idle());
  // Checked after the lock is taken, since another process may have installed the set during the
  // wait.
  auto installed = check_installed_set(job);
  if (!installed) return ended(Kind::Disk, installed.error().message);
  if (*installed) {
    broadcast();
    return {};
  }
  const Manifest& manifest = job.manifest;
  const fs::path partial = partial_folder(job);
  const fs::path files = partial / "files";
  const fs::path parts = partial / "parts";
  const fs::path state_path = partial / "state.json";
  std::error_code ec;
  for (const fs::path& folder : {files, parts})
    if (fs::create_directories(folder, ec); ec) return disk("Could not create", folder, ec);

  PartialState state = read_partial_state(state_path).value_or(PartialState{});
  if (state.set != manifest.set) state = PartialState{manifest.set, {}, {}};

  // Paths whose content was proved in this run, by digest or through the quick check of their
  // earlier set. The final checks do not hash them again.
  std::set<std::string> trusted;
  std::vector<std::pair<const SetFile*, fs::path>> to_copy;
  for (const SetFile& file : manifest.files) {
    bool all_done = std::all_of(file.parts.begin(), file.parts.end(),
                                [&](const Part& p) { return contains(state.done, p.name); });
    if (all_done) continue;
    std::optional<ReusableFile> copy = find_reusable_file(job, file);
    if (!copy) continue;
    // The quick check compares only sizes and times against the earlier record, so without it the
    // copy has to be hashed before it may be linked.
    if (!copy->set_verified) {
      auto digest = sha256_file(copy->path);
      if (!digest || *digest != file.sha256) continue;
    }
    fs::path place = files / file.path;
    if (fs::create_directories(place.parent_path(), ec); ec) return disk("Could not create", place.parent_path(), ec);
    remove_quietly(place);
    // A link takes no room for the data, so it is made before the space check and lowers the
    // amount needed. Where linking fails, the copy waits until that check has passed.
    if (::link(copy->path.c_str(), place.c_str()) == 0) {
      if (auto marked = mark_file_reused(state, file, state_path); !marked)
        return ended(Kind::Disk, marked.error().message);
      trusted.insert(file.path);
    } else {
      to_copy.emplace_back(&file, copy->path);
    }
  }

  // Counts unpacked sizes, because the space check is about the assembled files and not the
  // download.
  std::uint64_t done_bytes = 0;
  for (const SetFile& file : manifest.files)
    for (const Part& part : file.parts)
      if (contains(state.done, part.name)) done_bytes += part.size;
  std::uint64_t wanted = manifest.size + manifest.size / 10;
  // With a manifest size of 1,000,000,000 the wanted room is 1,100,000,000; if 400,000,000 are
  // done, 700,000,000 are needed. The comparison keeps the unsigned subtraction from wrapping. If
  // the free space cannot be read, the check below is passed over.
  std::uint64_t needed = wanted > done_bytes ? wanted - done_bytes : 0;
  if (std::optional<std::uint64_t> free = job.free_space->free_space(job.data_folder); free && *free < needed)
    return std::unexpected(DownloadError{Kind::NotEnoughSpace, {}, needed, *free});

  for (const auto& [file, copy] : to_copy) {
    fs::path place = files / file->path;
    if (fs::copy_file(copy, place, fs::copy_options::overwrite_existing, ec); ec) return disk("Could not copy", copy, ec);
    // Hashes the new copy and not its source, which also catches a fault in copying. On a mismatch
    // the file is dropped and its parts are fetched like any others.
    auto digest = sha256_file(place);
    if (digest && *digest == file->sha256) {
      if (auto marked = mark_file_reused(state, *file, state_path); !marked)
        return ended(Kind::Disk, marked.error().message);
      trusted.insert(file->path);
    } else {
      remove_quietly(place);
    }
  }

  // Progress counts stored bytes and leaves reused files out. With parts of 100 and 50 packed
  // bytes and the first one done, the display starts at 100 of 150.
  std::uint64_t total = 0;
  std::uint64_t base = 0;
  for (const SetFile& file : manifest.files) {
    if (contains(state.reused, file.path)) continue;
    for (const Part& part : file.parts) {
      total += part.packed;
      if (contains(state.done, part.name)) base += part.packed;
    }
  }
  ProgressReporter reporter(manifest.set, job, total, [&](std::uint64_t, std::uint64_t) { broadcast(); });
  reporter.report(base, true);

  for (const SetFile& file : manifest.files) {
    fs::path file_place = files / file.path;
    if (fs::create_directories(file_place.parent_path(), ec); ec)
      return disk("Could not create", file_place.parent_path(), ec);
    for (const Part& part : file.parts) {
      if (contains(state.done, part.name)) continue;
      if (cancel.is_cancelled()) return ended(Kind::Stopped);
      fs::path part_place = parts / part.name;
      bool good = false;
      for (int attempt = 1; attempt <= 3 && !good; ++attempt) {
        if (attempt > 1 && cancel.is_cancelled()) return ended(Kind::Stopped);
        // A fetch error ends the download at once; the three attempts are for parts that arrive
        // complete but fail their digest or do not unpack.
        if (auto fetched = download_part(job, part, part_place, cancel, reporter, base); !fetched) return fetched;
        auto digest = sha256_file(part_place);
        if (digest && *digest == part.packed_sha256) {
          auto unpacked = unpack_part(part_place, file_place, part);
          if (!unpacked) return ended(Kind::Disk, unpacked.error().message);
          good = *unpacked;
        }
        // Without this removal the next attempt would find a file of full length, and
        // download_part would return it unchanged.
        if (!good) remove_quietly(part_place);
      }
      if (!good) return ended(Kind::DamagedPart, part.name);
      remove_quietly(part_place);
      base += part.packed;
      state.done.push_back(part.name);
      // Written after each part, so an interruption costs at most the work on the current one.
      if (auto written = write_state(state_path, state); !written) return ended(Kind::Disk, written.error().message);
      reporter.report(base, false);
    }
  }

  reporter.report(total, true);
  job.status.set(DownloadStatus::verifying());
  for (const SetFile& file : manifest.files) {
    fs::path place = files / file.path;
    bool sound = length_of(place) == file.size;
    if (sound && !trusted.contains(file.path)) {
      auto digest = sha256_file(place);
      sound = digest && *digest == file.sha256;
    }
    if (!sound) {
      remove_quietly(place);
      // Forgetting the file's parts and its reuse makes the next run obtain it again. If they
      // stayed listed, the fetch loop would skip them and every run would fail here.
      std::erase_if(state.done, [&](const std::string& name) {
        return std::any_of(file.parts.begin(), file.parts.end(), [&](const Part& p) { return p.name == name; });
      });
      std::erase(state.reused, file.path);
      (void)write_state(state_path, state);
      return ended(Kind::BadChecksum, file.path);
    }
    trusted.insert(file.path);
  }
  // Writes verified.json inside the assembled folder, so the rename brings files and record into
  // place together.
  auto verified = verify_set_folder(job, files, trusted);
  if (!verified) return ended(Kind::Disk, verified.error().message);
  if (!*verified) return ended(Kind::BadChecksum, "verified.json");

  const fs::path target = set_folder(job);
  {
    // Keeps check_installed_set in this process from looking at the folder between its removal and
    // the rename.
    auto hold = lock_path(target);
    // symlink_status also sees a link whose target is gone, and remove_all then deletes the link
    // and not what it points to. The old folder has to go first, as a rename onto a non-empty
    // folder fails.
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (fs::remove_all(target, ec); ec) return disk("Could not remove", target, ec);
    }
    if (fs::rename(files, target, ec); ec) return disk("Could not move", files, ec);
  }
  // The set is already installed here, so a failed cleanup is ignored.
  fs::remove_all(partial, ec);
  fs::remove(job.data_folder / ".partial", ec);  // only when empty
  return {};
}

}  // namespace

DownloadOutcome download_speech_models(DownloadJob& job, const std::function<void()>& broadcast,
                                       CancelToken& cancel) {
  std::error_code ec;
  if (fs::create_directories(job.data_folder, ec); ec) return disk("Could not create", job.data_folder, ec);
  auto lock = LockFile::open(lock_file_path(job.data_folder), true);
  if (!lock) return ended(Kind::Disk, lock.error().message);
  // Polls about every 300 ms so that a cancel is noticed and the other process's progress can be
  // shown. Nothing in the partial folder is touched before the lock is held.
  while (!lock->try_lock()) {
    if (std::optional<Progress> other = read_other_progress(job)) {
      job.status.set(DownloadStatus::downloading(other->done, other->total));
      broadcast();
    }
    if (cancel.wait(std::chrono::milliseconds(300))) {
      job.status.set(DownloadStatus::idle());
      return ended(Kind::Stopped);
    }
  }
  DownloadOutcome outcome = download_locked(job, broadcast, cancel);
  // Done while the lock is still held; after the unlock this could delete the progress file of the
  // next downloader.
  remove_quietly(progress_file_path(job.data_folder));
  job.status.set(DownloadStatus::idle());
  lock->unlock();
  return outcome;
}

}  // namespace ax::speech
