/*
 * A carry picks the newest transcript of a session by modification time, brings it and its
 * companion files under the target folder, then strips thinking blocks from the transcript that
 * lies there. Modification times decide both which folder is the source and whether a file is
 * copied. Each copy goes through a temporary file and a rename, so a reader of the destination
 * meets the old file or the whole new one. A failure ends the carry with its message, and files
 * copied before it stay in place.
 */
#include "transcripts/transcript_carry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/regex.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Strict: equal times are not older, so copy_if_newer leaves such a file alone. With equal seconds
// the nanoseconds decide: 100 s 5 ns is older than 100 s 9 ns.
bool older(const ModifiedTime& a, const ModifiedTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// The process id and the random part keep concurrent copies apart. The name differs from
// "<id>.jsonl", so newest_transcript_in does not pick up a half-written copy.
std::string temp_name_for(const fs::path& to) {
  return "." + to.filename().string() + ".vq-carry-" + std::to_string(::getpid()) + "." + random_hex(4);
}

// Sets the modification time to now and leaves the access time alone.
void touch_modified(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // futimens takes the access time first and the modification time second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
}

// Regular files under `root`, relative, sorted; links and other kinds
// are neither followed nor listed.
Result<std::vector<fs::path>> companion_files(const fs::path& root) {
  std::vector<fs::path> files;
  // The empty path stands for `root` itself; the paths pushed later stay relative, so they can be
  // joined to another root.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path rel = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(root / rel, ec);
    if (ec) return fail("copy_failed", path_failure(root / rel, ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Not following links keeps the walk inside `root` and out of link cycles.
      fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      fs::path child = rel / it->path().filename();
      if (fs::is_regular_file(status)) files.push_back(child);
      if (fs::is_directory(status)) stack.push_back(child);
    }
  }
  std::stable_sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool is_claude_session_id(std::string_view id) {
  // The set has no "/" and no ".", so a matching id stays a single path component when joined to a
  // folder. Where the dashes stand is not checked.
  static const RE2 pattern(R"(^[0-9a-f-]{36}$)");
  return regex_search(pattern, id);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto settle = [](const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::canonical(p, ec);
    // canonical fails for a path that does not exist; the lexical form still lets such a path be
    // compared.
    if (ec) out = fs::absolute(p, ec).lexically_normal();
    std::string text = out.string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
  };
  return settle(a) == settle(b);
}

std::int64_t modified_ms(const fs::path& path) {
  auto time = modified_time(path);
  if (!time || time->seconds < 0) return 0;
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  return time->seconds * 1000 + time->nanoseconds / 1000000;
}

std::optional<fs::path> newest_transcript_in(const std::vector<std::string>& folders, std::string_view session_id) {
  if (!is_claude_session_id(session_id) || folders.empty()) return std::nullopt;
  std::optional<fs::path> best;
  std::int64_t best_ms = 0;
  std::string file = std::string(session_id) + ".jsonl";
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder) / "projects", ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / file;
      std::error_code stat_ec;
      // A plain file directly under "projects" also ends here, since nothing can exist below it.
      if (!fs::exists(fs::status(candidate, stat_ec)) || stat_ec) continue;
      std::int64_t ms = modified_ms(candidate);
      // The test of `best` lets a file whose time is unknown (0) be taken when nothing else was
      // found. For times 500, 700, 700 the second file wins.
      if (!best || ms > best_ms) {
        best = candidate;
        best_ms = ms;
      }
    }
  }
  return best;
}

Result<bool> copy_if_newer(const fs::path& from, const fs::path& to) {
  auto to_time = modified_time(to);
  auto from_time = modified_time(from);
  // Skipping needs both times. If the time of `from` is unknown, the copy is tried and copy_file
  // supplies the reason for a failure.
  if (to_time && from_time && !older(*to_time, *from_time)) return false;
  fs::path folder = to.parent_path();
  if (folder.empty()) return fail("copy_failed", to.string() + ": no folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("copy_failed", path_failure(folder, ec.message()));
  // The temporary file lies in the destination's folder because a rename cannot cross file
  // systems.
  fs::path temp = folder / temp_name_for(to);
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("copy_failed", path_failure(from, ec.message()));
  }
  fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail("copy_failed", path_failure(to, ec.message()));
  }
  return true;
}

CarryOutcome carry_session_transcript(const std::vector<std::string>& known_folders, const fs::path& target_folder,
                                      std::string_view session_id, const ThinkingRule& rule) {
  // The target takes part in the search, so a newer copy already there wins and is not replaced by
  // an older one.
  std::vector<std::string> search = known_folders;
  bool listed = std::any_of(known_folders.begin(), known_folders.end(),
                            [&](const std::string& f) { return same_folder(f, target_folder); });
  if (!listed) search.push_back(target_folder.string());
  auto newest = newest_transcript_in(search, session_id);
  if (!newest) return CarryNotFound{};
  // Undoes "<folder>/projects/<project>/<id>.jsonl": three steps up from /a/projects/p/<id>.jsonl
  // give /a.
  fs::path source_folder = newest->parent_path().parent_path().parent_path();
  if (source_folder.empty()) return CarryNotFound{};
  std::error_code ec;
  if (!fs::is_directory(target_folder, ec)) return CarryNoTarget{target_folder};
  auto source = newest_transcript_in({source_folder.string()}, session_id);
  if (!source) return CarryNotFound{};

  CarryDone done{source_folder, *source};
  // When source and target are one folder nothing is copied, and the strip below works on the
  // source transcript itself.
  if (!same_folder(source_folder, target_folder)) {
    fs::path project = source->parent_path().filename();
    if (project.empty()) return CarryNotFound{};
    fs::path dest_project = target_folder / "projects" / project;
    fs::path dest = dest_project / (std::string(session_id) + ".jsonl");
    auto copied = copy_if_newer(*source, dest);
    if (!copied) return CarryFailed{copied.error().message};
    // The fresh time makes the target's copy the newest, so the next search prefers it until
    // another copy is written to.
    if (*copied) touch_modified(dest);
    (*copied ? done.copied : done.unchanged) += 1;
    fs::path companion = source->parent_path() / std::string(session_id);
    if (fs::is_directory(fs::symlink_status(companion, ec))) {
      auto files = companion_files(companion);
      if (!files) return CarryFailed{files.error().message};
      for (const fs::path& rel : *files) {
        // Each companion is judged by its own times, whether or not the transcript was copied.
        auto one = copy_if_newer(companion / rel, dest_project / std::string(session_id) / rel);
        if (!one) return CarryFailed{one.error().message};
        (*one ? done.copied : done.unchanged) += 1;
      }
    }
    done.transcript = dest;
  }
  // Runs even when nothing was copied: an up-to-date transcript may still hold blocks that this
  // run's rule removes.
  auto removed = strip_thinking_blocks(done.transcript, rule);
  if (!removed) return CarryFailed{removed.error().message};
  done.removed = *removed;
  return done;
}

}  // namespace ax
