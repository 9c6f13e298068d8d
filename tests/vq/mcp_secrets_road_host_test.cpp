// A session's MCP servers whose headers name secrets, on the road through
// the built host and the real claude: the session's run options ask the
// vault which secrets each server may receive, claude gets the headers from
// `ax-host mcp-headers`, and each MCP server (the scripted stand-in) shows
// what reached it. The server under the secret's domain speaks https with a
// certificate of a test authority that claude is told to trust
// (NODE_EXTRA_CA_CERTS); its name, under "localhost", reaches this computer.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/json_fields.hpp"
#include "support/node_fake.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDocsHost = "mcp.docs.localhost";
constexpr const char* kDocsValue = "docs-secret-0123456789";
constexpr const char* kLanValue = "lan-secret-0123456789";

// A test authority and a certificate it signed for `name`, made with the
// openssl program: {authority, key, certificate} PEM files.
struct TestTls {
  fs::path authority, key, certificate;
};
TestTls make_test_tls(const fs::path& dir, const std::string& name) {
  TestTls out{dir / "ca.pem", dir / "leaf.key", dir / "leaf.pem"};
  auto run = [](std::vector<std::string> argv) {
    test::ProcessResult r = test::run_program(argv);
    if (r.code != 0) throw std::runtime_error("openssl: " + r.err);
  };
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "ca.key").string(), "-out",
       out.authority.string(), "-days", "2", "-subj", "/CN=Pelorcast test authority", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key.string(), "-out",
       (dir / "leaf.csr").string(), "-subj", "/CN=" + name});
  test::write_text(dir / "leaf.ext",
                   "subjectAltName=DNS:" + name + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run({"openssl", "x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", out.authority.string(), "-CAkey",
       (dir / "ca.key").string(), "-CAcreateserial", "-out", out.certificate.string(), "-days", "2", "-extfile",
       (dir / "leaf.ext").string()});
  return out;
}

// This computer's first IPv4 address that is not a loopback one.
std::optional<std::string> lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = list; a != nullptr && !out; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// The requests the stand-in wrote to its log file.
std::vector<Json> requests_in(const fs::path& log) {
  std::vector<Json> out;
  if (!fs::exists(log)) return out;
  std::istringstream lines(test::read_text(log));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The values of one header over the requests, those that had it.
std::vector<std::string> header_values(const std::vector<Json>& requests, const std::string& header) {
  std::vector<std::string> out;
  for (const Json& r : requests) {
    const Json& v = json_member_or_null(json_member_or_null(r, "headers"), header);
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Json secret_server(const std::string& name, const std::string& url, const Json& secret_headers) {
  return Json{{"name", name},      {"account", "local"},         {"scope", "user"},
              {"folder", nullptr}, {"transport", "http"},        {"url", url},
              {"headers", Json::object()}, {"secretHeaders", secret_headers}, {"at", 1}};
}

TEST(McpSecretsRoad, EachServerOfARealRunGetsOnlyWhatPassed) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir certs;
  const TestTls tls = make_test_tls(certs.path(), kDocsHost);
  const fs::path docs_log = certs / "docs-requests.jsonl";
  test::NodeFake docs{test::fakes_dir() / "mcp" / "server.js",
                      {"--tls", tls.key.string(), tls.certificate.string(), "--log", docs_log.string()}};
  // A server this computer serves at its LAN address, over plain http.
  const std::optional<std::string> lan_ip = lan_address();
  test::NodeFake lan{test::fakes_dir() / "mcp" / "server.js", {"--host", "0.0.0.0"}};
  const std::string lan_host = lan_ip.value_or("192.0.2.250");
  // A server that names the docs secret too, and a TOTP seed.
  test::NodeFake seeded{test::fakes_dir() / "mcp" / "server.js", {}};

  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  Json models = Json::parse(test::read_text(h.data / "models.json"));
  models["claudeEnv"]["NODE_EXTRA_CA_CERTS"] = tls.authority.string();
  test::write_text(h.data / "models.json", dump_compact(models));
  const std::string docs_url = "https://" + std::string(kDocsHost) + ":" + std::to_string(docs.port()) + "/mcp";
  const std::string lan_url = "http://" + lan_host + ":" + std::to_string(lan.port()) + "/mcp";
  test::write_text(
      h.data / "mcp-secret-servers.json",
      dump_compact(Json{
          {"servers",
           Json::array({secret_server("docs", docs_url, Json{{"Authorization", "Bearer {{secret:DOCS_TOKEN}}"}}),
                        secret_server("lan", lan_url, Json{{"Authorization", "Bearer {{secret:LAN_TOKEN}}"}}),
                        secret_server("seeded", seeded.url() + "/mcp",
                                      Json{{"Authorization", "Bearer {{secret:DOCS_TOKEN}}"},
                                           {"X-Code", "{{secret:LOGIN_SEED}}"}})})}}));
  h.sign_in("user-1");
  h.start();
  ASSERT_TRUE(h.host);
  auto add_secret = [&](const Json& body) {
    auto added = h.ready_call("POST", "/api/secrets", body);
    EXPECT_LT(added.status, 300) << added.body;
    std::string id = json_string_field(json_member_or_null(added.body, "secret"), "id");
    EXPECT_FALSE(id.empty()) << added.body;
    return id;
  };
  // The docs secret may go to the docs domain and to this computer's
  // 127.0.0.1; the LAN one to the LAN address; the seed anywhere of docs.
  const std::string docs_id =
      add_secret(Json{{"name", "DOCS_TOKEN"}, {"value", kDocsValue}, {"domains", "*.docs.localhost, 127.0.0.1"}});
  const std::string lan_id = add_secret(Json{{"name", "LAN_TOKEN"}, {"value", kLanValue}, {"domains", lan_host}});
  const std::string seed_id = add_secret(
      Json{{"name", "LOGIN_SEED"}, {"kind", "totp"}, {"value", "JBSWY3DPEHPK3PXP"}, {"domains", "127.0.0.1"}});

  auto [id, host_id] = h.start_session("Read the docs", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();

  // The https server under the secret's domain receives it.
  ASSERT_TRUE(test::poll_until([&] { return !header_values(requests_in(docs_log), "authorization").empty(); }, 120s))
      << h.host->err();
  for (const std::string& a : header_values(requests_in(docs_log), "authorization"))
    EXPECT_EQ(a, std::string("Bearer ") + kDocsValue);
  // The refused servers are reached without any of their secrets, though
  // the run holds the docs secret for the docs server.
  ASSERT_TRUE(test::poll_until([&] { return !test::recorded_requests(seeded.port()).empty(); }, 120s));
  EXPECT_TRUE(header_values(test::recorded_requests(seeded.port()), "authorization").empty());
  EXPECT_TRUE(header_values(test::recorded_requests(seeded.port()), "x-code").empty());
  if (lan_ip) {
    ASSERT_TRUE(test::poll_until([&] { return !test::recorded_requests(lan.port()).empty(); }, 120s));
    EXPECT_TRUE(header_values(test::recorded_requests(lan.port()), "authorization").empty());
  }

  // The usage log: a use for the docs server, one refusal row per refused
  // server and secret, and the LAN server refused before any look-up.
  auto log_of = [&](const std::string& secret) {
    auto a = h.call("GET", "/api/secrets/" + secret + "/log");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    for (const Json& u : json_member_or_null(a.body, "uses"))
      out.push_back(json_string_field(u, "tool") + " | " + json_string_field(u, "detail") + " | " +
                    (u.value("ok", false) ? "used" : "refused: " + json_string_field(u, "why")));
    return out;
  };
  const std::string seed_text =
      "LOGIN_SEED is a TOTP seed: Pelorcast's browser types its current two-step code where you write "
      "{{totp:LOGIN_SEED}} (pcst_browser's browser_type); the seed itself is never typed, sent or put in a command.";
  const std::string seeded_label = "MCP server seeded (127.0.0.1)";
  EXPECT_EQ(log_of(docs_id), (std::vector<std::string>{"mcp | MCP server docs (mcp.docs.localhost) | used",
                                                       "mcp | " + seeded_label + " | refused: " + seed_text}));
  EXPECT_EQ(log_of(seed_id), (std::vector<std::string>{"mcp | " + seeded_label + " | refused: " + seed_text}));
  EXPECT_EQ(log_of(lan_id),
            (std::vector<std::string>{"mcp | MCP server lan (" + lan_host +
                                      ") | refused: Secrets go over https only: the MCP server lan isn't (http is for "
                                      "this machine only)."}));
  const std::string err = h.host->err();
  for (const char* value : {kDocsValue, kLanValue, "JBSWY3DPEHPK3PXP"}) EXPECT_EQ(err.find(value), std::string::npos);
}

}  // namespace
}  // namespace ax
