// What the real browser MCP server (the pinned npm peer in .deps/npm) needs
// to run offline in a test folder: a node_modules beside the session's
// folder, so that npx finds the pinned package in the local tree without
// asking the registry, and a Playwright browsers folder whose Chromium
// builds are two-line scripts running Debian's /usr/bin/chromium.
// Header-only.
#pragma once

#include <filesystem>

#include "support/test_support.hpp"

namespace ax::test {

// Makes <dir>/node_modules (a link to the npm peers) and <dir>/pw (the
// browsers folder); gives the browsers folder.
inline std::filesystem::path prepare_real_playwright(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directory_symlink(npm_bin().parent_path(), dir / "node_modules");
  const fs::path pw = dir / "pw";
  auto shim = [](const fs::path& file, const char* extra) {
    put_text(file, std::string("#!/bin/sh\nexec /usr/bin/chromium ") + extra + "\"$@\"\n");
    fs::permissions(file, fs::perms::owner_all);
  };
  shim(pw / "chromium-1254" / "chrome-linux64" / "chrome", "");
  shim(pw / "chromium_headless_shell-1254" / "chrome-headless-shell-linux64" / "chrome-headless-shell", "--headless ");
  return pw;
}

}  // namespace ax::test
