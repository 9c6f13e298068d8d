#include "files/gitpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <re2/re2.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

bool names_something(const std::optional<std::string>& cwd) {
  struct stat st;
  return cwd.has_value() && !cwd->empty() && can_name_a_file(*cwd) && ::stat(cwd->c_str(), &st) == 0;
}

std::string json_field_to_text(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return v->dump();
  return {};
}

std::string decode_lenient(const std::string& text) {
  auto bytes = base64_decode_lenient(text);
  if (!bytes) return {};
  return std::string(as_text(*bytes));
}

// Whether a package entry (its path relative to the folder, "." and ".."
// resolved) lies in a repository's own folder: ".git" as any of its
// pieces, in any case, as git itself refuses such paths in what it tracks.
bool inside_git_folder(const fs::path& relative) {
  return std::ranges::any_of(relative, [](const fs::path& part) { return equals_ascii_ci(part.native(), ".git"); });
}

// Whether `p`, its links followed, lies inside the folder and outside its
// repository's own folder: a link the package or the folder holds (x ->
// .git) reaches no further than the entry's own path may.
bool canonical_within(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return !ec && path_within(root, c) && !inside_git_folder(c.lexically_relative(root));
}

// Creates target's missing parents one at a time, each checked on its
// canonical path, then the file itself without following a link. When a
// step fails, the file and the folders this call made are removed again:
// an entry that is not written leaves nothing of itself.
bool write_inside(const fs::path& canonical_root, const fs::path& root, const fs::path& target,
                  std::string_view data) {
  std::vector<fs::path> made;
  auto undo = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return false;
  };
  fs::path cur = root;
  fs::path parent = target.parent_path();
  auto rel = parent.lexically_relative(root);
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) {
      if (::mkdir(cur.c_str(), 0777) == 0) made.push_back(cur);
      else if (errno != EEXIST) return undo();
    }
    if (!canonical_within(canonical_root, cur)) return undo();
  }
  if (!canonical_within(canonical_root, parent)) return undo();
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return undo();
  bool ok = write_all_to_fd(fd, data);
  if (::close(fd) != 0) ok = false;
  if (ok) return true;
  ::unlink(target.c_str());
  return undo();
}

// The paths a failed apply names, each once, in git's order: those of its
// "error: patch failed: <path>:<line>" lines, and those its three-way merge
// left conflicted, which it lists as "U <path>" lines (untranslated, where
// "Applied patch to '<path>' with conflicts." follows the language).
std::vector<std::string> conflicted_paths(std::string_view err) {
  static const RE2 conflict(R"((?:conflicts?|error: patch failed): ([^\n:]+))");
  std::vector<std::string> out;
  auto add = [&out](std::string path) {
    if (!path.empty() && std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  };
  for (const auto& m : regex_find_all(conflict, err)) add(std::string(trim_unicode(m[1])));
  for (std::string_view line : split_at(err, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("U ")) add(std::string(line.substr(2)));
  }
  return out;
}

}  // namespace

GitRun run_git_timed(const fs::path& folder, std::vector<std::string> args, std::optional<std::string> input) {
  SyncCommand cmd = git_command(folder, std::move(args));
  cmd.input = std::move(input);
  cmd.max_stdout = kGitOutputLimit;
  SyncCommandResult r = run_command_sync(cmd);
  GitRun out;
  if (!r.started) {
    out.stderr = "spawn git: " + os_error_text(r.spawn_errno);
    return out;
  }
  if (r.timed_out) {
    out.stderr = "git took longer than 60 s";
    return out;
  }
  out.stdout = std::move(r.stdout);
  out.stderr = decode_utf8_lossy(r.stderr);
  out.ok = r.exited && r.code == 0 && !r.stdout_cut;
  return out;
}

GitPackage package_git_changes(const fs::path& folder, std::optional<std::uint64_t> budget, bool read_contents) {
  GitPackage pkg;
  std::string branch(trim_unicode(decode_utf8_lossy(run_git_timed(folder, {"rev-parse", "--abbrev-ref", "HEAD"}).stdout)));
  if (!branch.empty() && branch != "HEAD") pkg.branch = branch;
  pkg.patch = run_git_timed(folder, {"diff", "--binary", "HEAD"}).stdout;
  auto listing = run_git_timed(folder, {"ls-files", "--others", "--exclude-standard", "-z"}).stdout;
  std::uint64_t total = pkg.patch.size();
  // Each name by its bytes, as git gives them.
  for (std::string_view piece : split_at(listing, '\0')) {
    std::string path(piece);
    fs::path full = folder / path;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (budget && total + size > *budget) break;
    total += size;
    if (!read_contents) {
      pkg.untracked.push_back(UntrackedFile{std::move(path), {}});
      pkg.bytes += size;
      continue;
    }
    auto data = read_file(full);
    if (!data) continue;
    pkg.bytes += data->size();
    pkg.untracked.push_back(UntrackedFile{std::move(path), std::move(*data)});
  }
  pkg.bytes += pkg.patch.size();
  return pkg;
}

Answer git_summary(const std::optional<std::string>& cwd) {
  Json body = Json::object();
  body["repo"] = false;
  body["branch"] = nullptr;
  body["dirty"] = false;
  body["patchBytes"] = 0;
  body["untracked"] = 0;
  body["tooBig"] = false;
  if (!names_something(cwd)) return json_answer(200, std::move(body));
  if (!run_git_timed(*cwd, {"rev-parse", "--is-inside-work-tree"}).ok) return json_answer(200, std::move(body));
  GitPackage pkg = package_git_changes(*cwd, std::nullopt, false);
  body["repo"] = true;
  body["branch"] = pkg.branch ? Json(*pkg.branch) : Json(nullptr);
  body["dirty"] = pkg.bytes != 0;
  body["patchBytes"] = pkg.bytes;
  body["untracked"] = pkg.untracked.size();
  body["tooBig"] = pkg.bytes > kPackageBudget;
  return json_answer(200, std::move(body));
}

Answer git_package(const std::optional<std::string>& cwd) {
  if (!names_something(cwd)) return json_error_answer(404, "not_found");
  GitPackage pkg = package_git_changes(*cwd, kPackageBudget);
  Json body = Json::object();
  body["branch"] = pkg.branch ? Json(*pkg.branch) : Json(nullptr);
  body["patch"] = base64_encode(as_bytes(pkg.patch));
  Json files = Json::array();
  for (const auto& f : pkg.untracked) {
    Json item = Json::object();
    item["path"] = decode_utf8_lossy(f.path);
    put_escaped_path(item, f.path);
    item["data"] = base64_encode(as_bytes(f.data));
    files.push_back(std::move(item));
  }
  body["untracked"] = std::move(files);
  return json_answer(200, std::move(body));
}

std::vector<UntrackedFile> read_untracked_files(const Json* value) {
  std::vector<UntrackedFile> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    const Json* p = item.is_object() ? json_member(item, "path") : nullptr;
    const Json* d = item.is_object() ? json_member(item, "data") : nullptr;
    UntrackedFile file{json_field_to_text(p), decode_lenient(json_field_to_text(d))};
    file.shown = decode_utf8_lossy(file.path);
    // A name whose bytes are not UTF-8 comes escaped beside its shown path;
    // an escape that does not decode names no file, and neither does a
    // name holding a NUL byte.
    const Json* e = item.is_object() ? json_member(item, kEscapedPathField) : nullptr;
    if (e != nullptr && e->is_string() && !e->get_ref<const std::string&>().empty()) {
      const std::string& escaped = e->get_ref<const std::string&>();
      if (auto bytes = escaped_path_bytes(escaped)) {
        file.path = std::move(*bytes);
        file.shown = decode_utf8_lossy(file.path);
      } else {
        file.bad_name = true;
        if (file.shown.empty()) file.shown = escaped;
      }
    }
    if (file.path.find('\0') != std::string::npos) file.bad_name = true;
    out.push_back(std::move(file));
  }
  return out;
}

Answer apply_git_package(const Json& body) {
  const Json* cwd_field = body.is_object() ? json_member(body, "cwd") : nullptr;
  std::optional<std::string> cwd = cwd_field ? json_string(*cwd_field) : std::nullopt;
  if (!names_something(cwd)) return json_error_answer(400, "bad_cwd");
  auto untracked = read_untracked_files(body.is_object() ? json_member(body, "untracked") : nullptr);
  std::string patch = decode_lenient(json_field_to_text(body.is_object() ? json_member(body, "patch") : nullptr));

  std::string message;
  Json conflicts = Json::array();
  if (!patch.empty()) {
    GitRun run = run_git_timed(*cwd, {"apply", "--3way", "--whitespace=nowarn", "-"}, std::move(patch));
    if (!run.ok) {
      std::string_view trimmed = trim_unicode(run.stderr);
      auto lines = split_at(trimmed, '\n');
      std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) message += '\n';
        message += lines[i];
      }
      if (message.empty()) message = "git apply failed.";
      for (auto& path : conflicted_paths(run.stderr)) conflicts.push_back(std::move(path));
    }
  }

  fs::path root = absolute_lexical(fs::path(*cwd));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  for (const auto& f : untracked) {
    const std::string& shown = f.shown;
    if (f.bad_name) {
      conflicts.push_back(shown);
      continue;
    }
    // Only files of the folder's own tree are written: an entry that
    // resolves to the folder itself, outside it (a "..", an absolute path)
    // or into the repository's .git is named, never written.
    fs::path target = absolute_lexical(root / f.path);
    if (target == root || !path_within(root, target) || inside_git_folder(target.lexically_relative(root))) {
      conflicts.push_back(shown);
      continue;
    }
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      conflicts.push_back(shown);
      continue;
    }
    if (ec || !write_inside(canonical_root, root, target, f.data)) conflicts.push_back(shown);
  }
  Json out = Json::object();
  out["ok"] = message.empty() && conflicts.empty();
  out["conflicts"] = std::move(conflicts);
  out["message"] = message;
  return json_answer(200, std::move(out));
}

}  // namespace ax::files
