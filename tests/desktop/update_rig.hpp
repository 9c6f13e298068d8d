// Releases of the desktop app on the stand-in download site: real Debian
// packages (dpkg-deb), signed with test keys made by Debian's minisign, and
// the release manifest that offers them.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/sync_command.hpp"
#include "support/download_site_fake.hpp"
#include "support/test_support.hpp"

namespace ax::desktop::doubles {

namespace rig_fs = std::filesystem;

inline void run_or_throw(const std::string& program, std::vector<std::string> args) {
  SyncCommand c{program, std::move(args)};
  c.time_limit = std::chrono::seconds(120);
  auto r = run_command_sync(c);
  if (!r.ok()) throw std::runtime_error(program + " failed: " + r.stderr + r.stdout);
}

// A minisign key pair without a password; `setting` is the public key as
// the app takes it (base64 of the public-key file).
struct SigningKey {
  rig_fs::path secret;
  std::string setting;
  explicit SigningKey(const rig_fs::path& dir) : secret(dir / "key.sec") {
    rig_fs::create_directories(dir);
    run_or_throw("minisign", {"-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", secret.string()});
    setting = base64_encode(as_bytes(test::read_text(dir / "key.pub")));
  }
  // The .minisig text of `file` with `trusted` as its trusted comment;
  // `legacy`: Ed25519 over the bytes rather than over their digest.
  std::string sign(const rig_fs::path& file, const std::string& trusted, bool legacy = false) const {
    rig_fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-W", "-s", secret.string(), "-m", file.string(), "-x", sig.string(), "-t", trusted};
    if (legacy) args.push_back("-l");
    run_or_throw("minisign", args);
    return test::read_text(sig);
  }
};

// A real .deb of the app at `version` in `dir`, with a data file of
// random bytes making it about `size` bytes; tuned to exactly `size`
// when `exact`.
inline rig_fs::path make_package(const rig_fs::path& dir, const std::string& version, std::size_t size,
                                 bool exact = false) {
  rig_fs::path root = dir / ("pkg-" + version);
  rig_fs::create_directories(root / "DEBIAN");
  rig_fs::create_directories(root / "usr" / "share" / "pelorcast");
  test::write_text(root / "DEBIAN" / "control", "Package: pelorcast\nVersion: " + version +
                                                    "\nArchitecture: amd64\nMaintainer: Tests <tests@example.test>\n"
                                                    "Description: the desktop app, as the tests release it\n");
  rig_fs::path out = dir / ("pelorcast_" + version + ".deb");
  std::size_t pad = size > 4096 ? size - 4096 : 1;
  // The archive's size depends on nothing but the pad's length: the same
  // bytes and one fixed time on every file and folder (the time of day
  // would change how well the headers compress, by a few bytes).
  const auto fixed = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1798800000)));
  for (int round = 0; round < 12; ++round) {
    std::mt19937 random(7);
    std::string bytes(pad, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    test::write_text(root / "usr" / "share" / "pelorcast" / "pad.bin", bytes);
    rig_fs::last_write_time(root, fixed);
    for (const auto& entry : rig_fs::recursive_directory_iterator(root)) rig_fs::last_write_time(entry.path(), fixed);
    run_or_throw("env", {"SOURCE_DATE_EPOCH=1798800000", "dpkg-deb", "--root-owner-group", "-Zgzip", "--build",
                         root.string(), out.string()});
    std::size_t got = rig_fs::file_size(out);
    if (!exact || got == size) break;
    pad = pad + size - got;
  }
  return out;
}

// The site's release: the package copied under /downloads/pelorcast/ and
// latest.json offering `version` for Linux (and its Debian package) with
// `signature`.
inline std::string publish(const test::DownloadSite& site, const std::string& version, const rig_fs::path& package,
                           const std::string& signature) {
  rig_fs::path folder = site.root() / "downloads" / "pelorcast";
  rig_fs::create_directories(folder);
  std::string name = package.filename().string();
  rig_fs::copy_file(package, folder / name, rig_fs::copy_options::overwrite_existing);
  std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/downloads/pelorcast/" + name;
  Json entry = {{"url", url}, {"signature", base64_encode(as_bytes(signature))}};
  Json manifest = {{"version", version},
                   {"notes", "Faster start."},
                   {"pub_date", "2027-01-01T12:00:00Z"},
                   {"platforms", {{"linux-x86_64-deb", entry}, {"linux-x86_64", entry}}}};
  test::write_text(folder / "latest.json", dump_compact(manifest));
  return name;
}

}  // namespace ax::desktop::doubles
