/*
 * Builds the JSON answers for showing one file and for comparing its current content with an
 * earlier version. Both entry points resolve the path inside the folder, turn down folders and
 * special files by `stat`, then open through open_regular, which checks the kind again on the
 * descriptor. read_file_answer picks image, binary or text and hands the open descriptor on when
 * the content is not sent at once. diff_answer holds both sides in memory, each bounded by
 * kTextLimit when read from disk or HEAD, and looks for the earlier side in git first and in the
 * session's records second.
 */
#include "files/file_reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "common/answer_pieces.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/mime.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"
#include "files/touch_records.hpp"

namespace ax::files {

namespace {

Answer gone() { return json_error_message_answer(404, "not_found", "That file is gone."); }
// diff_answer passes on a refusal from open_regular only when its status is 400, so the folder and
// special-kind answers must keep that status and the unreadable one must not take it.
Answer a_folder() { return json_error_message_answer(400, "not_a_file", "That is a folder."); }
Answer unreadable() { return json_error_message_answer(403, "unreadable", "That file can't be read."); }
Answer not_regular(std::string_view kind) {
  return json_error_message_answer(400, "not_a_file", fmt::format("That is a {}, not a file.", special_kind_text(kind)));
}

// Takes what follows the last dot, so "a.tar.GZ" gives "gz". A name without a dot, or whose only
// dot comes first (".bashrc"), has no extension; neither has one whose ending is not UTF-8.
std::string lower_extension(const fs::path& p) {
  std::string name = p.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return to_lower_unicode(ext);
}

// Reads up to `limit` bytes from an open descriptor, stopping at the end or
// a read error.
void read_more(int fd, std::string& into, std::size_t limit) {
  char buf[65536];
  while (into.size() < limit) {
    // The request is capped by the room left, so `into` never grows past `limit`. A read error
    // looks the same to the caller as the end of the file: a shorter string.
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - into.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    into.append(buf, static_cast<std::size_t>(r));
  }
}

// Opens a file of the folder for reading only when it is a regular file. The
// open does not wait (a FIFO without a writer would hold it for good), and
// the kind is taken from the open descriptor, so a file swapped after the
// path check is refused as well.
std::expected<UniqueFd, Answer> open_regular(const fs::path& full, struct stat& st) {
  UniqueFd file(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Only ENOENT counts as gone; every other failure to open is answered as unreadable.
  if (!file) return std::unexpected(errno == ENOENT ? gone() : unreadable());
  // Fills the caller's `st` from the descriptor, so a size or identity taken from it belongs to
  // the file that was opened, not to whatever the path named earlier.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(unreadable());
  if (S_ISDIR(st.st_mode)) return std::unexpected(a_folder());
  if (auto kind = special_file_kind(st.st_mode)) return std::unexpected(not_regular(*kind));
  // O_NONBLOCK was needed for the open alone; it is taken off so that later reads behave as
  // ordinary ones.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace

// substr clips at the end, so short and empty input is fine; a NUL at offset 8192 or later is not
// noticed.
bool looks_binary(std::string_view bytes) { return has_nul(bytes.substr(0, kNulScan)); }
bool has_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// The source list is checked first, so for these endings the general table has no say.
// read_file_answer uses the type to pick out images; anything else is told apart as text or binary
// by its bytes.
std::string viewer_mime(const fs::path& path) {
  static constexpr std::array<std::string_view, 26> kSource = {
      "c",   "h",   "ts",  "js",  "rs",   "py",   "go",  "rb",   "kt",   "cs",   "sh",   "tsx",  "jsx",
      "mjs", "cjs", "cpp", "hpp", "css",  "yml",  "sql", "xml",  "java", "scss", "toml", "yaml", "swift"};
  std::string ext = lower_extension(path);
  for (auto s : kSource) {
    if (ext == s) return "text/plain";
  }
  if (ext == "ico") return "image/x-icon";
  if (ext == "bmp") return "image/bmp";
  return guess_mime_by_extension(path);
}

Answer read_file_answer(const fs::path& folder, std::string_view path) {
  auto resolved = resolve_in_folder(folder, path);
  if (!resolved) return resolved.error();
  const InFolder& in = *resolved;
  if (!in.exists) return gone();
  struct stat st;
  // Asking by path before opening lets a folder or special file get its own answer even when it
  // could not be opened. open_regular then overwrites `st`.
  if (::stat(in.full.c_str(), &st) != 0) return gone();
  if (S_ISDIR(st.st_mode)) return a_folder();
  if (auto kind = special_file_kind(st.st_mode)) return not_regular(*kind);
  auto opened = open_regular(in.full, st);
  if (!opened) return opened.error();
  const int fd = opened->get();
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string mime = viewer_mime(in.full);

  Json body = Json::object();
  body["path"] = decode_utf8_lossy(in.rel);
  put_escaped_path(body, in.rel);
  body["name"] = in.full.has_filename() ? path_text(in.full.filename()) : std::string();
  body["size"] = size;
  body["mime"] = mime;
  static constexpr std::array<std::string_view, 7> kImages = {"image/png",  "image/gif",    "image/bmp",
                                                              "image/jpeg", "image/webp",   "image/x-icon",
                                                              "image/svg+xml"};
  if (std::find(kImages.begin(), kImages.end(), mime) != kImages.end()) {
    body["kind"] = "image";
    // An image of exactly kImageLimit bytes is still sent; one byte more gives `tooBig` and no
    // data.
    if (size > kImageLimit) {
      body["tooBig"] = true;
      return json_answer(200, std::move(body));
    }
    // Its bytes go from the open file in pieces as the reader takes them.
    Answer a;
    a.body = nullptr;
    // Ownership of the descriptor moves into the pieces, so it outlives this function.
    a.pieces = json_with_file_pieces(body, "data", std::move(*opened), {.identity = file_identity(st), .length = size});
    return a;
  }

  // Reads at most kNulScan bytes, enough for the NUL test. A size of 0 skips the read and gives an
  // empty text.
  std::string bytes(std::min<std::uint64_t>(size, kNulScan), '\0');
  ssize_t got = bytes.empty() ? 0 : ::read(fd, bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (has_nul(bytes)) {
    body["kind"] = "binary";
    return json_answer(200, std::move(body));
  }
  body["kind"] = "text";
  // The whole file is already in hand: 5000 bytes read of 5000 go out at once, while a file of
  // 8193 bytes has only 8192 read and goes in pieces.
  if (size <= bytes.size()) {
    body["text"] = decode_utf8_lossy(bytes);
    return json_answer(200, std::move(body));
  }
  // A longer text goes from the open file in pieces as the reader takes
  // them, never held whole; one past the limit is cut on a character
  // boundary.
  const bool cut = size > kTextLimit;
  // Set before the pieces are made from `body`, so the flag is part of what they are given.
  if (cut) body["truncated"] = true;
  Answer a;
  a.body = nullptr;
  a.pieces = json_with_file_pieces(body, "text", std::move(*opened),
                                   {.identity = file_identity(st),
                                    .length = std::min(size, kTextLimit),
                                    .form = FileForm::json_text,
                                    .cut = cut});
  return a;
}

Answer diff_answer(const fs::path& records_folder, const fs::path& folder, std::string_view path, const Json* tools) {
  auto resolved = resolve_in_folder(folder, path);
  if (!resolved) return resolved.error();
  const InFolder& in = *resolved;
  struct stat st;
  // A missing file does not end the diff: it goes on as a deleted one, with an empty current side.
  bool have_meta = in.exists && ::stat(in.full.c_str(), &st) == 0;
  if (have_meta && S_ISDIR(st.st_mode)) return a_folder();
  if (have_meta)
    if (auto kind = special_file_kind(st.st_mode)) return not_regular(*kind);

  std::vector<std::string> ids;
  for (auto& t : tool_list(tools)) ids.push_back(std::move(t.id));

  // The current side.
  std::uint64_t after_size = 0;
  // Unset means the current side can't be shown and ends as `tooBig`; an empty string is a real
  // value, for an empty or a deleted file.
  std::optional<std::string> after;
  if (in.exists) {
    if (have_meta) after_size = static_cast<std::uint64_t>(st.st_size);
    if (!(have_meta && after_size > kTextLimit)) {
      // A file that can't be read stays without its current side (too big
      // to show); one swapped for a folder or a special file is refused.
      struct stat now;
      auto opened = open_regular(in.full, now);
      if (!opened && opened.error().status == 400) return opened.error();
      if (opened) {
        std::string data;
        // One byte more than the limit is asked for, so a file that grew since the `stat` is
        // noticed: 2097152 bytes are kept, 2097153 leave `after` unset.
        read_more(opened->get(), data, kTextLimit + 1);
        if (data.size() <= kTextLimit) after = std::move(data);
      }
    }
  } else {
    after = std::string();
  }

  std::string mode = "none";
  std::optional<std::string> before;
  std::uint64_t before_size = 0;
  bool new_file = false, too_big = false;
  std::optional<std::string> note;

  auto repo = repo_info(folder);
  bool decided = false;
  if (repo) {
    GitStatus status = git_status(folder, repo->prefix);
    auto renamed = status.renames.find(in.rel);
    // A renamed file is looked up under its old path, which the map gives without need of the
    // prefix. Otherwise the prefix is joined as it is, so it must bring its own slash: "sub/" and
    // "a.txt" give "HEAD:sub/a.txt".
    std::string repo_path = renamed != status.renames.end() ? renamed->second : repo->prefix + in.rel;
    std::string spec = "HEAD:" + repo_path;
    std::optional<std::uint64_t> committed;
    // The size is asked for first, so a committed version over the limit is never loaded. A failed
    // command leaves `committed` unset, which is taken as not being in HEAD.
    if (auto out = run_git(repo->top, {"cat-file", "-s", spec}))
      committed = parse_decimal<std::uint64_t>(trim_unicode(*out));
    if (committed) {
      if (*committed > kTextLimit) {
        mode = "git", before_size = *committed, too_big = true, decided = true;
      } else if (auto blob = run_git(repo->top, {"cat-file", "blob", spec})) {
        // If the blob can't be read, `decided` stays false and the session's records are tried
        // instead.
        mode = "git", before = std::move(*blob), decided = true;
      }
    } else if (status.states.contains(in.rel)) {
      // Not in HEAD but known to the status: a new file, compared with nothing.
      mode = "git", new_file = true, before = std::string(), decided = true;
    }
  }
  if (!decided) {
    // A history that did not read says so: the session may well have kept
    // a copy of the file.
    auto records = read_records(records_folder, folder);
    if (!records) {
      note = records.error().message;
    } else {
      std::vector<Record> mine;
      for (auto& r : *records)
        if (record_path_bytes(r) == in.rel) mine.push_back(std::move(r));
      bool found = false;
      // The first id in the order of `tools` that has a record for this file decides, and later
      // ones are not looked at. With records for both t1 and t2, t1's copy is the earlier side.
      for (const auto& id : ids) {
        auto it = std::find_if(mine.begin(), mine.end(), [&](const Record& r) { return r.tool == id; });
        if (it == mine.end()) continue;
        if (!it->existed) {
          mode = "copy", new_file = true, before = std::string(), found = true;
        } else if (it->kind == "edit") {
          mode = "copy", found = true;
          // The copy's name becomes a file name under the blobs folder, so only 64 lower-case hex
          // digits are accepted; no slash or dots can get into the path.
          if (it->copy && it->copy->size() == 64 && is_lower_hex(*it->copy)) {
            if (auto data = read_file(blobs_folder(records_folder) / *it->copy)) before = std::move(*data);
          }
          // An edit whose copy is missing or unreadable keeps mode "copy" but is shown as too big,
          // as there is no earlier text to give.
          if (!before) too_big = true;
        }
        break;
      }
      // The note about the last commit is used only for an existing file in a repository; a
      // deleted file, or a folder without one, gets the plain note.
      if (!found) note = std::string(in.exists && repo ? kNoCommitNote : kNoCopyNote);
    }
  }
  if (before && !too_big) before_size = before->size();

  Json body = Json::object();
  body["path"] = decode_utf8_lossy(in.rel);
  put_escaped_path(body, in.rel);
  body["mode"] = mode;
  body["before"] = "";
  body["after"] = "";
  if (new_file) body["newFile"] = true;
  if (!in.exists) body["deleted"] = true;
  if (note) body["note"] = *note;
  body["beforeSize"] = before_size;
  body["afterSize"] = after_size;
  // Tested first because the binary test reads `*after`. In this case and the binary one both
  // sides stay "".
  if (too_big || !after) {
    body["tooBig"] = true;
  } else if (looks_binary(*after) || (before && looks_binary(*before))) {
    body["binary"] = true;
  } else {
    // With mode "none" the earlier side stays "" but the current text is still sent.
    if (mode != "none") body["before"] = decode_utf8_lossy(before.value_or(std::string()));
    body["after"] = decode_utf8_lossy(*after);
  }
  return json_answer(200, std::move(body));
}

}  // namespace ax::files
