/*
 * Runs two functions over tables of URLs: one splits an address into scheme, host, port and path
 * or refuses it, the other says whether an address may be used. The host table pins one normal
 * form, so different spellings of an address have to come out as the same text. The yes-or-no
 * table shows that plain http is let through for particular loopback hosts and not for the whole
 * 127 range.
 */
#include "common/web_address.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(WebAddress, HostsAsBrowsersReadThem) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1:8080/x", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.0.0.1./", "127.0.0.1"},
      {"HTTP://LOCALHOST/", "localhost"},
      {"http://%6c%6fcalhost/", "localhost"},
      {"http://xn--nxasmq6b.example/", "xn--nxasmq6b.example"},
      {"http://Bücher.example/", "xn--bcher-kva.example"},
      {"http://[::1]:99/", "[::1]"},
      {"http://[0:0::1]/", "[::1]"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://0x/", "0.0.0.0"},
      {"http://exa%20mple.com/", nullptr},
      {"http://127.0.0.0x100/", nullptr},
      {"mailto:a@b.c", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_address(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.url << " -> " << (parsed ? parsed->host : "");
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.url;
      EXPECT_EQ(parsed->host, c.host) << c.url;
    }
  }
  auto p = parse_web_address(" \thttp://localhost:4630/a\n ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->port, 4630);
  EXPECT_EQ(p->path, "/a");
  EXPECT_EQ(parse_web_address("http://127.0.0.1:7466")->path, "/");
  EXPECT_EQ(parse_web_address("https://h/mcp/t/x?y=/z#f")->path, "/mcp/t/x");
  EXPECT_EQ(parse_web_address("https://h?y=/z")->path, "/");
  EXPECT_FALSE(parse_web_address("http://localhost:65536/"));
}

TEST(WebAddress, HttpsOrLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/a", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"http://localhost:3000/mcp", true},
      {"http://127.0.0.1/x?y", true},
      {"http://127.1/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://LocalHost/", true},
      {"http://[::1]/", false},
      {"http://localhost./", false},
      {"http://127.0.0.2/", false},
      {"http://example.com/", false},
      {"ftp://localhost/", false},
      {"ws://127.0.0.1/", false},
      {"localhost:3000", false},
      {"", false},
      {"https://example.com/" + std::string(480, 'a'), true},
      {"https://example.com/" + std::string(481, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_or_loopback_url(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace ax
