// The app's self-update: one status object the host is told of at every
// change, a check of the download site's release manifest (on the host's
// request and once a day), and the installation of the release it found:
// the package downloaded into a private folder with progress reports, its
// minisign signature checked over those exact bytes (and the version the
// signature names against the manifest's), the Debian package installed
// through the system's password prompt (`pkexec dpkg -i`), then the app
// ends and starts itself again.
//
// Settings (the app's environment):
//   PELORCAST_UPDATE_SITE  the download site's host name (and port), default
//                          "ambrodyn.com"; the manifest is
//                          https://<site>/downloads/pelorcast/latest.json
//                          (http only for a loopback address)
//   PELORCAST_UPDATE_KEY   the release-signing public key: base64 of a
//                          minisign public-key file; without it a check
//                          still works but every installation is refused
//   VQ_UPDATE_STALL_S      a download that receives nothing for this long
//                          fails (120)
// Releases are signed with `minisign -S -t "version:<v>"`: the trusted
// comment names the version as the field "version:<v>" (other fields, tab-
// or blank-separated, may stand beside it).
//
// Only a program carrying the package-kind mark of the installer build
// (`kPackageKind`, the CMake setting PELORCAST_PACKAGE_KIND, e.g. "deb")
// updates itself; a build-folder copy checks but never installs.
//
// Thread safety: the status and the pending release have a lock each,
// never held together nor while a line goes to the host; `installing` is
// set by exchange, so one installation runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax::desktop {

struct App;

constexpr std::string_view kNotInstalled =
    "This Pelorcast wasn't installed by its installer (a build folder): it doesn't update itself.";
constexpr std::string_view kNoUpdate = "No update to install: check again.";
constexpr std::string_view kBeingInstalled = "The update is being installed.";

// The mark the installer build writes in: the kind of package this program
// was delivered as ("deb"); empty in a build folder.
extern const std::string_view kPackageKind;

struct UpdateSettings {
  std::string site = "ambrodyn.com";
  std::string public_key;
  std::string package_kind;
  std::string current;
  std::chrono::seconds request_limit{120};
  std::chrono::seconds stall_limit{120};
  // From the environment, for a program of `package_kind`.
  static UpdateSettings from_environment(std::string_view package_kind = kPackageKind);
};

// A release the manifest offers for this computer.
struct Release {
  std::string version;
  Json notes;  // text or null
  Json date;   // the manifest's pub_date, or null
  Json manifest;
  std::string url;
  std::string signature;
};

// What went wrong, by the kinds the person is told apart.
struct UpdateFailure {
  enum class Kind {
    no_release,     // no valid manifest, or nothing in it for this computer
    unreachable,    // the HTTP client failed, or a status other than success
    timed_out,      // the HTTP client ran out of time
    bad_signature,  // not signed with the update key, or not decodable
    prompt_failed,  // the password prompt or the package tool failed
    bad_format,     // not a package this installation takes
    other_version,  // signed for another version than the manifest says
    no_version,     // the signature names no version
    other,          // `detail` is the text
  };
  Kind kind = Kind::other;
  std::string detail;   // other: the text; other_version: the signed version
  std::string claimed;  // other_version: the manifest's version
};

struct Updates {
  Updates();
  // New settings and a fresh status (state "idle").
  void configure(UpdateSettings settings);

  UpdateSettings settings;
  std::mutex mu;
  Json status;
  std::mutex pending_mu;
  std::optional<Release> pending;
  std::atomic<bool> installing{false};
  // The wall clock in milliseconds and the daily check's sleep.
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // What follows a successful installation: the app ends as it does when
  // quitting and starts again. Nothing when unset.
  std::function<void()> restart;
};

// The `why` text when this copy cannot update itself.
std::optional<std::string> update_refusal(const Updates& updates);
std::string failure_text(const UpdateFailure& failure, std::string_view site);

// The daily check: 5 s, then hourly; a check when the last one is 24 hours
// old or there was none. Returns only once the app is gone.
void update_loop(std::weak_ptr<App> app);
// One check; a copy of the status afterwards.
Json check_for_update(App& app);
// The `update-install` request: `started`, or `error` with the reason.
Json start_update_install(App& app);
// The installation itself: `ok` true, or `error` with the text.
Json install_update(App& app);

}  // namespace ax::desktop
