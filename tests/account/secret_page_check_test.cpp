/*
 * Checks which page addresses are accepted for typing a secret, which host is then given back, and
 * the exact words of each refusal. The two helpers build the expected refusals, and the table
 * pairs every address with either a host or one of those messages. A separate test pins down how a
 * long address is cut in the message.
 */
#include "account/secret_page_check.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// The refusal for an address that is no usable web address: another scheme, no host, or text that
// does not parse.
std::string unknown(std::string_view quoted) {
  return "Pelorcast can't tell whose page that field is on (its frame is " + std::string(quoted) +
         "): secrets are typed only into pages with an https address. Nothing was typed.";
}

std::string plain(std::string_view origin) {
  return std::string(origin) +
         " isn't https: secrets are typed only into https pages (http only on this machine). Nothing was typed.";
}

TEST(SecretPageCheck, AddressesAcceptedAndRefused) {
  struct Case {
    std::string address;
    std::optional<std::string> host;  // accepted with this host
    std::string message;              // else refused with this
  };
  // 110 characters, of which the message may quote 80: the 10 of "not a url " and 70 of the x's.
  std::string long_bad = "not a url " + std::string(100, 'x');
  const Case cases[] = {
      {"https://Bank.Example.COM./login", "bank.example.com", ""},
      {"https://203.0.113.9:8443/x", "203.0.113.9", ""},
      {"https://[2001:DB8::1]/", "[2001:db8::1]", ""},
      {"http://localhost:5173/form", "localhost", ""},
      {"http://app.localhost/", "app.localhost", ""},
      {"http://127.0.0.1:9/", "127.0.0.1", ""},
      {"http://[::1]:3000/", "[::1]", ""},
      {"HTTP://LOCALHOST/", "localhost", ""},
      {"http://192.168.1.20:8080/login", std::nullopt, plain("http://192.168.1.20:8080")},
      {"http://example.com:80/", std::nullopt, plain("http://example.com")},
      {"http://localhost.example.com/", std::nullopt, plain("http://localhost.example.com")},
      {"file:///home/me/form.html", std::nullopt, unknown("file:///home/me/form.html")},
      {"about:blank", std::nullopt, unknown("about:blank")},
      {"ftp://files.example.com/", std::nullopt, unknown("ftp://files.example.com/")},
      {long_bad, std::nullopt, unknown(long_bad.substr(0, 80))},
      {"https://", std::nullopt, unknown("https://")},
      // Names that only start like an address are not that address.
      {"http://127.0.0.1.example.test/", std::nullopt, unknown("http://127.0.0.1.example.test/")},
      {"https://203.0.113.9.example.test/x", std::nullopt, unknown("https://203.0.113.9.example.test/x")},
  };
  for (const auto& c : cases) {
    auto r = check_secret_page_address(c.address);
    if (c.host) {
      ASSERT_TRUE(r) << c.address << ": " << r.error().message;
      EXPECT_EQ(*r, *c.host) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, c.message) << c.address;
    }
  }
}

TEST(SecretPageCheck, UnknownPageQuotesCharactersNotBytes) {
  // The first character takes two bytes. Cutting at 80 characters keeps it and 79 spaces, 81 bytes
  // in all; a cut at 80 bytes would keep one space fewer and fail here.
  std::string address = "\xc3\xa9" + std::string(100, ' ');  // 101 characters, 102 bytes
  auto r = check_secret_page_address(address);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, unknown("\xc3\xa9" + std::string(79, ' ')));
}

}  // namespace
}  // namespace ax
