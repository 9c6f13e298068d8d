/*
 * Decides whether a path belongs to a folder, and converts paths between their bytes on disk and
 * the text a screen gets. Membership is compared by whole components, and canonical_of is the step
 * that follows symbolic links. resolve_in_folder cleans the request as text before it asks the
 * disk, while tool_path_in_folder tries one reading after another until relative_to_folder accepts
 * one.
 */
#include "files/paths.hpp"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace ax::files {

namespace {

// "a//./b/" gives a, b; "./a" gives ".", a; "/./a" gives "/", a. The views point into `p`, so they
// must not outlive its text.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  bool absolute = p.starts_with('/');
  if (absolute) out.push_back("/");
  bool first = true;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    if (!part.empty()) {
      if (part != "." || (first && !absolute)) out.push_back(part);
      first = false;
    }
    i = slash + 1;
  }
  return out;
}

std::error_code ignored_error;

// canonical needs the whole path to exist, so nullopt can mean missing, a link loop or a folder
// that may not be searched.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// lstat looks at the entry itself, so a link whose target is missing still counts as existing.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

// Going by components keeps /work from containing /workshop, which a text prefix test would
// accept.
bool path_within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

Answer bad_path_answer() {
  return json_error_message_answer(400, "bad_path", "That path is outside the work dir.");
}

std::expected<InFolder, Answer> resolve_in_folder(const fs::path& folder, std::string_view requested) {
  auto refuse = [] { return std::unexpected(bad_path_answer()); };
  if (requested.starts_with('/') || requested.starts_with('\\')) return refuse();
  if (requested.size() >= 2 && requested[1] == ':' &&
      ((requested[0] >= 'a' && requested[0] <= 'z') || (requested[0] >= 'A' && requested[0] <= 'Z')))
    return refuse();
  if (!can_name_a_file(requested)) return refuse();

  InFolder out;
  out.full = folder;
  std::size_t i = 0;
  while (i <= requested.size()) {
    std::size_t slash = requested.find('/', i);
    if (slash == std::string_view::npos) slash = requested.size();
    std::string_view piece = requested.substr(i, slash - i);
    i = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return refuse();
    if (!out.rel.empty()) out.rel += '/';
    out.rel += piece;
    // A piece holds no "/", so this appends; with an absolute right side, /= would replace the
    // whole path.
    out.full /= std::string(piece);
  }

  // The canonical form is used only for the test: a link that stays inside the folder is accepted,
  // and `full` keeps the link's own path.
  if (auto c = canonical_of(out.full)) {
    if (!path_within(folder, *c)) return refuse();
    out.exists = true;
    return out;
  }
  // Without this test such an entry would pass below as a path not there yet, and a write through
  // it could land wherever the link points.
  if (exists_no_follow(out.full)) return refuse();  // a dangling link, or a loop
  // Climbs to the nearest ancestor that resolves: for /w/a/new/x with only /w/a on disk, it tries
  // /w/a/new, then /w/a, and tests that one.
  for (fs::path up = out.full.parent_path(); !up.empty(); up = up.parent_path()) {
    if (auto c = canonical_of(up)) {
      if (!path_within(folder, *c)) return refuse();
      out.exists = false;
      return out;
    }
    // The root's parent is the root itself, so the loop would not end without this.
    if (up == up.root_path()) break;
  }
  return refuse();
}

std::optional<std::string> relative_to_folder(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;
    if (p == path.end() || *b != *p) return std::nullopt;
  }
  std::string out;
  bool any = false;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    // A ".." after the base could lead back out of it, and nothing here resolves it, so the path
    // is refused.
    if (*p == "..") return std::nullopt;
    if (any) out += '/';
    out += decode_utf8_lossy(p->native());
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> tool_path_in_folder(const fs::path& folder, const fs::path& folder_as_written,
                                               std::string_view path) {
  if (path.empty()) return std::nullopt;
  fs::path absolute = path.starts_with('/') ? fs::path(path) : folder / fs::path(path);
  std::optional<fs::path> resolved = canonical_of(absolute);
  // A file not on disk, such as one already deleted, has no canonical form; resolving its parent
  // still follows the links in the folders above it.
  if (!resolved && absolute.has_filename()) {
    if (auto parent = canonical_of(absolute.parent_path())) resolved = *parent / absolute.filename();
  }
  if (resolved) {
    if (auto r = relative_to_folder(folder, *resolved)) return r;
  }
  // Also reached when the canonical path lies outside the folder: a link inside it that leads
  // elsewhere is then named by its place in the folder.
  if (auto r = relative_to_folder(folder, absolute)) return r;
  if (folder_as_written.empty()) return std::nullopt;
  return relative_to_folder(folder_as_written, absolute);
}

fs::path absolute_lexical(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) abs = path;
  return fs::path(normalize_path(abs.native()));
}

std::string path_text(const fs::path& path) { return decode_utf8_lossy(path.native()); }

std::string escaped_path_text(std::string_view bytes) {
  std::string out;
  auto keep = [&out](std::string_view text) {
    for (char c : text) {
      if (c == '%') out += "%25";
      else out += c;
    }
  };
  // Each round copies the valid stretch and escapes one bad byte: the bytes a, %, FF, b become
  // "a%25%FFb". Writing "%" as %25 keeps a literal percent sign apart from an escape when
  // decoding.
  while (!bytes.empty()) {
    const std::size_t bad = first_invalid_utf8(bytes).value_or(bytes.size());
    keep(bytes.substr(0, bad));
    if (bad == bytes.size()) break;
    out += fmt::format("%{:02X}", static_cast<unsigned char>(bytes[bad]));
    bytes.remove_prefix(bad + 1);
  }
  return out;
}

std::optional<std::string> escaped_path_bytes(std::string_view escaped) {
  auto bytes = percent_decode(escaped);
  if (!bytes || !can_name_a_file(*bytes)) return std::nullopt;
  return bytes;
}

void put_escaped_path(Json& item, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) item[kEscapedPathField] = escaped_path_text(bytes);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace ax::files
