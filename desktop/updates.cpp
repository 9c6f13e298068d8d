/*
 * Looks for a newer release in the site's manifest and installs it. A check, asked for by the host
 * or due once a day in `update_loop`, leaves the release it found in `pending`, and
 * `install_update` takes it from there through download, signature check and package tool. Each
 * step is written into `status` through `set_status`, which also tells the host. Failures travel
 * as `UpdateFailure` values and become text only at the end, in `failure_text`. The `installing`
 * flag keeps a check from overwriting the status of a running installation.
 */
#include "updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_fields.hpp"
#include "common/numbers.hpp"
#include "common/sync_command.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/url_host.hpp"
#include "common/web_address.hpp"
#include "minisign.hpp"

#ifndef PELORCAST_PACKAGE_KIND
// A build that sets no mark gets the empty one, which `update_refusal` reads as a copy that must
// not update itself.
#define PELORCAST_PACKAGE_KIND ""
#endif

namespace ax::desktop {

const std::string_view kPackageKind = PELORCAST_PACKAGE_KIND;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = UpdateFailure::Kind;

constexpr std::string_view kManifestPath = "/downloads/pelorcast/latest.json";
// 1 MiB. A longer manifest is reported as no release, not as an unreachable site.
constexpr std::size_t kManifestCap = 1u << 20;
// 512 MiB, or 536,870,912 bytes. It is applied twice: to the announced length at the first piece,
// and by the client to what really arrives.
constexpr std::size_t kPackageCap = 512u << 20;
// One millisecond short of 24 hours, because `update_loop` compares with `>`: an age of exactly
// 86,400,000 ms already counts as due.
constexpr std::int64_t kDay = 86'399'999;
// Without a known total there is no percentage to go by, so progress is reported after each
// further 1 MiB.
constexpr std::size_t kUnknownSizeStep = 1'048'576;
// A person may take a while at the password prompt.
constexpr auto kInstallLimit = 30min;
// The start of a Debian package: the 8 bytes that open an `ar` archive, then the name of its first
// member, 21 bytes together.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";

#if defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#else
// Every build that isn't for 64-bit ARM looks under this name.
constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// Leaves `claimed` empty. Only `other_version` needs that field, and `verify_and_install` builds
// that failure itself.
UpdateFailure failure(Kind kind, std::string detail = {}) { return UpdateFailure{kind, std::move(detail), {}}; }

// The site's host without its port, as the texts name it.
std::string site_domain(std::string_view site) {
  // The scheme is there only to make a full URL for the parser. A site it can't take apart is
  // named as it was given.
  return url_host_text("http://" + std::string(site) + "/").value_or(std::string(site));
}

bool site_is_loopback(std::string_view site) { return is_loopback_host(site_domain(site)); }

// Loopback addresses get a client of their own, built at the first call and kept for the program's
// life; other addresses, and those whose host can't be read, go through the shared one.
HttpClient& client_for(std::string_view url) {
  static std::shared_ptr<HttpClient> direct = build_http_client();
  auto host = url_host_text(url);
  return host && is_loopback_host(*host) ? *direct : shared_http_client();
}

// Versions: dot-separated numbers, an optional leading "v", and an
// optional "-pre-release" that comes before the release itself.
struct Version {
  std::vector<std::uint64_t> numbers;
  // The text after the first dash; empty for a full release.
  std::string pre;
};

// Example: "v1.4.0-beta.2+7" loses the "v" and the "+7", then splits into the numbers 1, 4, 0 and
// the pre-release "beta.2". A part that isn't a number makes the whole version unreadable.
std::optional<Version> read_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, so a dash inside it isn't taken for a
  // pre-release: "1.2.0+a-b" is plain 1.2.0.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    // "1.4-" is refused: an empty `pre` would make it pass for the full release.
    if (v.pre.empty()) return std::nullopt;
  }
  for (std::string_view part : split_keeping_empty(text, '.')) {
    auto n = parse_decimal<std::uint64_t>(part);
    if (!n || part.starts_with('+')) return std::nullopt;
    v.numbers.push_back(*n);
  }
  return v;
}

// Strictly newer, so equal versions give false. Parts compare as numbers from the left, which puts
// 1.10 above 1.9.
bool newer(const Version& a, const Version& b) {
  std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so 1.4 and 1.4.0 are the same version.
    std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x > y;
  }
  // With equal numbers, the side without a pre-release wins: 1.4.0 is newer than 1.4.0-beta.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
  // Two pre-releases compare as plain text, so "beta" is above "alpha".
  return a.pre > b.pre;
}

// The entry for this computer: the platform with the package kind, the
// platform alone, then the top level.
std::optional<std::pair<std::string, std::string>> platform_entry(const Json& manifest, std::string_view kind) {
  std::vector<std::string> keys;
  // For the kind "deb" on a 64-bit PC the first key is "linux-x86_64-deb", the second
  // "linux-x86_64".
  if (!kind.empty()) keys.push_back(std::string(kPlatform) + "-" + std::string(kind));
  keys.emplace_back(kPlatform);
  auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && platforms->is_object()) {
    for (const auto& key : keys) {
      auto it = platforms->find(key);
      if (it == platforms->end()) continue;
      auto url = json_text_member(*it, "url");
      auto signature = json_text_member(*it, "signature");
      // An entry counts only with both members present; otherwise the next key is tried. The
      // address and the signature thus come from the same place and are never mixed.
      if (url && signature) return std::pair{*url, *signature};
    }
  }
  auto url = json_text_member(manifest, "url");
  auto signature = json_text_member(manifest, "signature");
  if (url && signature) return std::pair{*url, *signature};
  return std::nullopt;
}

// The newest release when it is newer than this program; none when not.
std::expected<std::optional<Release>, UpdateFailure> find_release(const UpdateSettings& s) {
  // Plain http is used for a loopback site alone.
  std::string scheme = site_is_loopback(s.site) ? "http://" : "https://";
  HttpRequest request;
  request.url = scheme + s.site + std::string(kManifestPath);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.timeout = s.request_limit;
  request.stall_limit = s.stall_limit;
  request.max_body = kManifestCap;
  auto answer = client_for(request.url).send(request);
  if (!answer) {
    // The site did answer here, just not with a usable manifest, so it isn't called unreachable.
    if (answer.error().code == "too_large") return std::unexpected(failure(Kind::no_release));
    return std::unexpected(failure(Kind::unreachable));
  }
  if (answer->status < 200 || answer->status >= 300) return std::unexpected(failure(Kind::unreachable));
  Json manifest = parse_lenient(answer->body).value_or(Json());
  auto version = json_text_member(manifest, "version");
  if (!version) return std::unexpected(failure(Kind::no_release));
  auto offered = read_version(*version);
  auto own = read_version(s.current);
  if (!offered) return std::unexpected(failure(Kind::no_release));
  // An empty optional is a success: the check worked and nothing newer is offered. If this
  // program's own version can't be read, no comparison is possible and any readable offer goes
  // through.
  if (own && !newer(*offered, *own)) return std::optional<Release>();
  auto entry = platform_entry(manifest, s.package_kind);
  if (!entry) return std::unexpected(failure(Kind::no_release));
  Release r;
  // The version is kept as the manifest writes it, because `verify_and_install` compares it letter
  // by letter with the signed one.
  r.version = *version;
  auto notes = json_text_member(manifest, "notes");
  r.notes = notes ? Json(*notes) : Json();
  auto date = manifest.find("pub_date");
  r.date = date != manifest.end() ? *date : Json();
  r.url = entry->first;
  r.signature = entry->second;
  r.manifest = std::move(manifest);
  return std::optional<Release>(std::move(r));
}

// A folder only this user can enter, removed with what is in it when the
// installation is over.
class PrivateFolder {
 public:
  // `mkdtemp` replaces the six X's in place and creates the folder with access for its owner only.
  // On failure `path_` stays empty, which `install_update` checks before using it.
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "pelorcast-update-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder, the first while the other still needs it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `change` runs with `mu` held, so it must not take that lock or call `set_status` again. The host
// is told after the lock is released.
void set_status(App& app, const std::function<void(Json&)>& change) {
  {
    std::lock_guard lock(app.updates.mu);
    change(app.updates.status);
  }
  send_update_status(app);
}

Json progress_of(std::uint64_t done, std::optional<std::uint64_t> total) {
  return Json{{"done", done}, {"total", total ? Json(*total) : Json()}};
}

// Downloads the release's package into `file`, reporting progress.
std::optional<UpdateFailure> download(App& app, const Release& release, const fs::path& file) {
  const UpdateSettings& s = app.updates.settings;
  // Checked before the file is created or a connection made. The address comes from the manifest
  // and need not lie on the update site.
  if (!is_https_or_loopback_url(release.url, 4000)) {
    return failure(Kind::other, "The update's download address isn't a secure (https) one. Nothing was installed.");
  }
  // `O_EXCL` and `O_NOFOLLOW` make sure the file is created here: an existing file or link of that
  // name makes the call fail.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(Kind::other, "The update could not be saved on this computer. Nothing was installed.");
  std::uint64_t done = 0, reported = 0;
  std::optional<std::uint64_t> total;
  bool started = false, write_failed = false;
  HttpRequest request;
  // No overall time limit is set, as a large package may take long on a slow line; only connecting
  // and stalling are limited.
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}, {"Content-Type", "application/octet-stream"}};
  request.connect_timeout = s.request_limit;
  request.stall_limit = s.stall_limit;
  request.max_body = kPackageCap;
  // Called for each piece as it arrives, so the package is never held in memory whole. Returning
  // false ends the transfer.
  request.body_sink = [&](const HttpResponse& head, std::string_view piece) {
    if (!started) {
      started = true;
      if (const std::string* length = head.header("content-length")) total = parse_decimal<std::uint64_t>(*length);
      // Gives up on an announced length above the cap before anything is written.
      if (total && *total > kPackageCap) return false;
    }
    if (!write_all_to_fd(fd, piece)) {
      write_failed = true;
      return false;
    }
    done += piece.size();
    // About 2 % of the total: 100,000,000 bytes give a step of 2,000,000. A total below 50 would
    // divide to 0, so the step is at least 1.
    std::uint64_t step = total ? std::max<std::uint64_t>(*total / 50, 1) : kUnknownSizeStep;
    // The exact end is reported whatever the step, so the display can reach the full size.
    if ((total && done == *total) || done - reported >= step) {
      reported = done;
      set_status(app, [&](Json& st) { st["progress"] = progress_of(done, total); });
    }
    return true;
  };
  auto answer = client_for(release.url).send(request);
  ::close(fd);
  // Looked at before the client's own error, since a failed write also ends the transfer and would
  // otherwise be shown as a network problem.
  if (write_failed) return failure(Kind::other, "The update could not be saved on this computer. Nothing was installed.");
  if (!answer) {
    if (answer.error().code == "timed_out") return failure(Kind::timed_out);
    // Covers both caps: the client's while receiving, and the sink's refusal of the announced
    // length, which may carry another error code.
    if (answer.error().code == "too_large" || (total && *total > kPackageCap))
      return failure(Kind::other, "The update is larger than any Pelorcast package. Nothing was installed.");
    return failure(Kind::unreachable);
  }
  if (answer->status < 200 || answer->status >= 300) return failure(Kind::unreachable);
  return std::nullopt;
}

bool is_debian_package(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kDebMagic.size(), '\0');
  // A file shorter than the 21 bytes sets the stream's fail state, so the test below gives false.
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == kDebMagic;
}

// Checks the package and installs it.
std::optional<UpdateFailure> verify_and_install(const UpdateSettings& s, const Release& release,
                                                const fs::path& file) {
  // The order matters: the signature is checked first, then the version in its comment, then the
  // format, and only then does anything run with raised rights.
  auto key = read_minisign_key(s.public_key);
  if (!key) return failure(Kind::bad_signature);
  auto comment = verify_minisign_file(file, release.signature, *key);
  if (!comment) {
    if (comment.error().code == "bad_signature") return failure(Kind::bad_signature);
    return failure(Kind::other, "The update could not be read back. Nothing was installed.");
  }
  auto version = signed_version(*comment);
  if (!version) return failure(Kind::no_version);
  // A genuine signature isn't enough: without this comparison, an older signed package could be
  // offered under a newer number.
  if (*version != release.version) return UpdateFailure{Kind::other_version, *version, release.version};
  if (s.package_kind != "deb" || !is_debian_package(file)) return failure(Kind::bad_format);
  SyncCommand install{"pkexec", {"dpkg", "-i", file.string()}};
  install.keep_stdout = false;
  install.keep_stderr = false;
  install.time_limit = kInstallLimit;
  auto done = run_command_sync(install);
  // Not started at all means `pkexec` is missing; a started command that fails is reported as a
  // cancelled or failed prompt.
  if (!done.started) {
    return failure(Kind::other,
                   "The update wasn't installed: the system's password prompt (pkexec) isn't on this computer.");
  }
  if (!done.ok()) return failure(Kind::prompt_failed);
  return std::nullopt;
}

// Returns a copy, so that no caller works on the release with `pending_mu` held.
std::optional<Release> pending_release(App& app) {
  std::lock_guard lock(app.updates.pending_mu);
  return app.updates.pending;
}

// Why an installation cannot start now; none when it can.
std::optional<std::string> install_refusal(App& app) {
  if (!pending_release(app)) return std::string(kNoUpdate);
  if (auto why = update_refusal(app.updates)) return why;
  return std::nullopt;
}

}  // namespace

UpdateSettings UpdateSettings::from_environment(std::string_view package_kind) {
  UpdateSettings s;
  if (auto site = read_env_nonempty("PELORCAST_UPDATE_SITE")) s.site = *site;
  s.public_key = read_env_nonempty("PELORCAST_UPDATE_KEY").value_or("");
  if (auto stall = read_env_nonempty("VQ_UPDATE_STALL_S")) {
    // Zero, negative and unreadable values are ignored and the default of 120 s stays.
    if (auto n = parse_decimal<std::int64_t>(*stall); n && *n > 0) s.stall_limit = std::chrono::seconds(*n);
  }
  s.package_kind = std::string(package_kind);
  s.current = std::string(kAppVersion);
  return s;
}

// The clock and the sleep are plain function members, so they can be replaced without touching the
// loop.
Updates::Updates() {
  now_ms = [] { return ax::now_ms(); };
  sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  configure(UpdateSettings::from_environment());
}

void Updates::configure(UpdateSettings s) {
  settings = std::move(s);
  auto why = update_refusal(*this);
  std::lock_guard lock(mu);
  // Starts from an empty object, so an earlier "checkedAt" is gone and the daily check is due
  // again.
  status = Json::object();
  status["supported"] = true;
  status["state"] = "idle";
  status["current"] = settings.current;
  status["installable"] = !why;
  status["why"] = why ? Json(*why) : Json();
}

std::optional<std::string> update_refusal(const Updates& updates) {
  if (updates.settings.package_kind.empty()) return std::string(kNotInstalled);
  return std::nullopt;
}

std::string failure_text(const UpdateFailure& f, std::string_view site) {
  std::string domain = site_domain(site);
  switch (f.kind) {
    case Kind::no_release: return "There is no update for this computer's system yet.";
    case Kind::unreachable:
    // The download's time-out has a text of its own in `install_update`; this one serves the
    // check.
    case Kind::timed_out: return domain + " can't be reached right now; Pelorcast looks again later.";
    case Kind::bad_signature:
      return "The update was refused: it isn't signed with Pelorcast's key. Nothing was installed.";
    case Kind::prompt_failed: return "The update wasn't installed: the system's password prompt was cancelled or failed.";
    case Kind::bad_format:
      return "The update isn't in the format this installation takes (reinstall Pelorcast from " + domain + ").";
    case Kind::other_version:
      return "The update was refused: it was signed for " + f.detail + ", not the " + f.claimed +
             " it claims to be. Nothing was installed.";
    case Kind::no_version:
      return "The update was refused: its signature doesn't say which version it is. Nothing was installed.";
    case Kind::other: return f.detail;
  }
  return f.detail;
}

void update_loop(std::weak_ptr<App> weak) {
  std::function<void(std::chrono::milliseconds)> sleep;
  // A copy of the function, because it is called while the loop holds no reference to the app.
  if (auto app = weak.lock()) sleep = app->updates.sleep;
  if (!sleep) return;
  sleep(5s);
  for (;;) {
    {
      // The strong reference lives only in this block. Held through the sleep, it would keep the
      // app alive for up to an hour.
      auto app = weak.lock();
      if (!app) return;
      if (!update_refusal(app->updates)) {
        std::optional<std::int64_t> checked;
        {
          std::lock_guard lock(app->updates.mu);
          auto it = app->updates.status.find("checkedAt");
          if (it != app->updates.status.end() && it->is_number_integer()) checked = it->get<std::int64_t>();
        }
        // A clock set back would give a negative age; it counts as 0, so no check is due until the
        // clock has passed the last one by a day. Failed checks also set "checkedAt" and wait as
        // long.
        if (!checked || std::max<std::int64_t>(app->updates.now_ms() - *checked, 0) > kDay) check_for_update(*app);
      }
    }
    sleep(3600s);
  }
}

Json check_for_update(App& app) {
  Updates& u = app.updates;
  auto copy = [&] {
    std::lock_guard lock(u.mu);
    return u.status;
  };
  if (u.installing.load()) return copy();
  set_status(app, [](Json& st) {
    st["state"] = "checking";
    st["error"] = nullptr;
  });
  auto found = find_release(u.settings);
  std::int64_t now = u.now_ms();
  // An installation that began meanwhile owns the status now.
  if (u.installing.load()) return copy();
  // A failed check doesn't discard a release found earlier: it stays pending and the state stays
  // "available", with the error beside it.
  if (!found) {
    bool still_pending = pending_release(app).has_value();
    std::string text = failure_text(found.error(), u.settings.site);
    set_status(app, [&](Json& st) {
      st["state"] = still_pending ? "available" : "failed";
      st["error"] = text;
      st["checkedAt"] = now;
    });
    return copy();
  }
  {
    // Stored before the status says "available", so an install request sent in reply finds the
    // release. An up-to-date answer empties `pending`.
    std::lock_guard lock(u.pending_mu);
    u.pending = *found;
  }
  set_status(app, [&](Json& st) {
    const auto& r = *found;
    st["state"] = r ? "available" : "current";
    st["version"] = r ? Json(r->version) : Json();
    st["notes"] = r ? r->notes : Json();
    st["date"] = r ? r->date : Json();
    st["checkedAt"] = now;
  });
  return copy();
}

// Runs the installation on its own thread, as the download and the password prompt can take many
// minutes. The test of `installing` only gives an early answer; the exchange in `install_update`
// decides. The result is dropped because the host follows the status.
Json start_update_install(App& app) {
  if (auto why = install_refusal(app)) return Json{{"error", *why}};
  if (app.updates.installing.load()) return Json{{"error", kBeingInstalled}};
  std::thread([&app] { (void)install_update(app); }).detach();
  return Json{{"started", true}};
}

Json install_update(App& app) {
  Updates& u = app.updates;
  if (auto why = install_refusal(app)) return Json{{"error", *why}};
  if (u.installing.exchange(true)) return Json{{"error", kBeingInstalled}};
  Release release = *pending_release(app);
  set_status(app, [](Json& st) {
    st["state"] = "downloading";
    st["error"] = nullptr;
    st["progress"] = progress_of(0, std::nullopt);
  });

  std::optional<UpdateFailure> failed;
  {
    // This block ends before the restart, so the folder and the package are removed while the app
    // still runs.
    PrivateFolder folder;
    if (folder.path().empty()) {
      failed = failure(Kind::other, "The update could not be saved on this computer. Nothing was installed.");
    } else if (!read_minisign_key(u.settings.public_key)) {
      // Nothing can be checked without the key: no download at all.
      failed = failure(Kind::bad_signature);
    } else {
      fs::path file = folder.path() / ("pelorcast-" + std::string(u.settings.package_kind == "deb" ? "update.deb" : "update"));
      failed = download(app, release, file);
      if (!failed) {
        set_status(app, [](Json& st) { st["state"] = "installing"; });
        failed = verify_and_install(u.settings, release, file);
      }
    }
  }

  // `installing` stays true after success, so no check or second installation begins before the
  // restart.
  if (!failed) {
    set_status(app, [](Json& st) { st["state"] = "restarting"; });
    if (u.restart) u.restart();
    return Json{{"ok", true}};
  }
  // Cleared before "failed" is sent, so a new try made on seeing it isn't turned away. The release
  // is still pending, so that try needs no new check.
  u.installing.store(false);
  std::string text = failed->kind == Kind::timed_out
                         ? "The download stopped: nothing came from " + site_domain(u.settings.site) +
                               " for 2 minutes. Nothing was installed \u2014 try again."
                         : failure_text(*failed, u.settings.site);
  set_status(app, [&](Json& st) {
    st["state"] = "failed";
    st["error"] = text;
    st["progress"] = nullptr;
  });
  return Json{{"error", text}};
}

}  // namespace ax::desktop
