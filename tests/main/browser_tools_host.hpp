// The session browser of a ToolsHost: a login page on loopback, the
// host's environment for the real browser (or the stand-in npx), a session
// started with its browser and the calls on /mcp/browser.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "common/env.hpp"
#include "common/json.hpp"
#include "main/tools_host.hpp"
#include "support/tiny_http_server.hpp"

namespace ax::test {

inline constexpr const char* kLoginPage =
    "<html><head><title>Login</title></head><body><h1>Sign in</h1><script>console.log('hello console')</script>"
    "<form><input type=\"password\" id=\"pw\" aria-label=\"Password\"><button>Go</button></form></body></html>";

// A login page on loopback.
struct LoginSite {
  TinyServer server{[](const std::string&) {
    return http_reply(200, kLoginPage, "Content-Type: text/html\r\n");
  }};
  std::string url() { return server.url("/login"); }
};

// The host's environment for the browser: the login shell gives the
// host's own PATH (so a stand-in npx first on it is the one found), the
// browsers folder, and what the stand-in reads.
inline std::map<std::string, std::string> browser_env(const TempDir& dir, const fs::path& pw, bool fake,
                                                      std::map<std::string, std::string> more = {}) {
  put_text(dir / "shell", "#!/bin/sh\nexec /bin/sh -c \"$2\"\n");
  fs::permissions(dir / "shell", fs::perms::owner_all);
  std::string path = read_env("PATH").value_or("/usr/bin:/bin");
  if (fake) path = (fakes_dir() / "npx").string() + ":" + path;
  more.emplace("PATH", path);
  more.emplace("SHELL", (dir / "shell").string());
  more.emplace("PLAYWRIGHT_BROWSERS_PATH", pw.string());
  more.emplace("FAKE_NPX_LOG", (dir / "npx.log").string());
  more.emplace("ANTHROPIC_LOG", "debug");
  return more;
}

inline Json start_with_browser(const std::string& session, bool headless) {
  return Json{{"browser", Json{{"session", session}, {"enabled", true}, {"headless", headless}}},
              {"secretSession", Json{{"id", "s-1"}, {"title", "Mine"}, {"space", nullptr}}}};
}

// tools/call on /mcp/browser with the run's token: the result.
inline Json browser_call(ToolsHost& h, const std::string& token, const std::string& name, const Json& args) {
  Json body = Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", Json{{"name", name}, {"arguments", args}}}};
  auto r = http_request(h.host->port(), "POST", "/mcp/browser", dump_compact(body),
                        "Content-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n");
  if (!r || r->status != 200)
    throw std::runtime_error("no answer from /mcp/browser: " +
                             (r ? std::to_string(r->status) + " " + r->body : std::string("the connection failed or stayed silent for 30 s")) +
                             "\n" + h.host->err());
  return Json::parse(r->body)["result"];
}

// The first text of a tool result.
inline std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

}  // namespace ax::test
