/*
 * Checks the text helpers that find and fill secret placeholders, match a host against allowed
 * domains and decide whether a URL may receive a secret. The helpers are called directly on
 * literal strings, with no shared state between the two tests. The destination check builds on the
 * others: it needs the URL's host text, the loopback exception for http and the domain list of the
 * secret concerned. Failures are compared by their full message, so a change of wording breaks
 * these tests.
 */
#include "secrets/secret_placeholders.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(Placeholders, FindAndFill) {
  // Names come back once, in the order first seen, and spaces just inside the braces are accepted.
  EXPECT_EQ(find_secret_placeholders("{{secret:A}} x {{ secret: B }} {{secret:A}}").value(),
            (std::vector<std::string>{"A", "B"}));
  // Near misses are plain text, not errors: a capital S, single braces, one closing brace.
  EXPECT_TRUE(find_secret_placeholders("{{Secret:X}} {secret:X} {{secret:X}").value().empty());
  // One bad name fails the whole text although a good placeholder precedes it.
  for (const char* bad : {"{{secret:my-key}}", "{{secret:}}", "{{ secret:9LIVES }}"}) {
    auto r = find_secret_placeholders(std::string("ok {{secret:A}} ") + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("\u201c") + bad +
                                     "\u201d is not a secret name (letters, digits and _, as an environment variable).");
  }
  EXPECT_TRUE(find_secret_placeholders("{{secret:" + std::string(64, 'a') + "}}"));
  EXPECT_FALSE(find_secret_placeholders("{{secret:" + std::string(65, 'a') + "}}"));

  // Filling is one pass: B has a value, yet the placeholder inside API_KEY's value stays as text.
  std::map<std::string, std::string> values{{"API_KEY", "k-{{secret:B}}"}, {"B", "b"}};
  EXPECT_EQ(fill_secret_placeholders("Bearer {{ secret:API_KEY }}", values).value(), "Bearer k-{{secret:B}}");
  EXPECT_EQ(fill_secret_placeholders("plain", {}).value(), "plain");
  // A and C both lack a value; the first one is reported.
  EXPECT_EQ(fill_secret_placeholders("{{secret:A}} {{secret:B}} {{secret:C}}", values).error().message,
            "A has no value here.");
}

TEST(Placeholders, DomainsAndDestinations) {
  EXPECT_TRUE(host_in_allowed_domains({"*.example.com"}, "API.Example.COM."));
  EXPECT_TRUE(host_in_allowed_domains({"*.example.com"}, "a.b.example.com"));
  // A wildcard needs at least one label in front of the domain.
  EXPECT_FALSE(host_in_allowed_domains({"*.example.com"}, "example.com"));
  EXPECT_TRUE(host_in_allowed_domains({"example.com"}, "example.com."));
  EXPECT_FALSE(host_in_allowed_domains({"example.com"}, "www.example.com"));
  EXPECT_FALSE(host_in_allowed_domains({}, "example.com"));
  for (const char* yes : {"[::1]", "localhost", "127.0.0.1", ".localhost", "app.localhost"}) EXPECT_TRUE(is_loopback_host(yes));
  for (const char* no : {"localhost.example", "127.0.0.2", "x.localhos"}) EXPECT_FALSE(is_loopback_host(no));

  EXPECT_EQ(url_host_text("https://API.Example.COM./x"), "api.example.com");
  EXPECT_EQ(url_host_text("http://127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(url_host_text("http://[::1]:3000/"), "[::1]");
  EXPECT_FALSE(url_host_text("mailto:a"));
  // A name that only starts like an address is never read as that address.
  for (const char* remote : {"http://127.0.0.1.example.test/", "https://10.0.0.5.example.test:8443/x",
                             "http://[::1]x/", "http://127.0.0.1:80.example.test/"})
    EXPECT_EQ(url_host_text(remote), std::nullopt) << remote;

  std::vector<SecretDestination> s{{"K", {"localhost", "api.example.com"}}};
  EXPECT_TRUE(check_secret_destination("http://localhost:8080/x", s));
  EXPECT_TRUE(check_secret_destination("https://api.example.com/v1", s));
  // The scheme is judged before the domain list, which lacks this host too.
  EXPECT_EQ(check_secret_destination("http://192.168.1.2/", s).error().message,
            "Secrets go over https only (http://192.168.1.2 is not); http is for this machine only.");
  EXPECT_FALSE(check_secret_destination("ftp://api.example.com/", s));
  EXPECT_FALSE(check_secret_destination("http://127.0.0.1.example.test/", {{"L", {"127.0.0.1"}}}));
  EXPECT_EQ(check_secret_destination("https://evil.example/", s).error().message,
            "K may only be sent to localhost, api.example.com, not evil.example.");
  EXPECT_EQ(check_secret_destination("http://localhost/", {{"N", {}}}).error().message,
            "N has no allowed domains: the person adds the ones it may be sent to in Settings → Secrets.");
}

}  // namespace
}  // namespace ax
