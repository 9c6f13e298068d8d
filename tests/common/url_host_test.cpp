// The host of a URL as the checks of where things may be sent read it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/url_host.hpp"

namespace ax {
namespace {

TEST(UrlHost, NamesAddressesAndWhatHasNoHost) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"HTTPS://Api.Example.COM../v1", "api.example.com"},
      {"http://b%C3%BCcher.example/", "bücher.example"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"http://[0:0::1]:3000/", "[::1]"},
      {"http://./", std::nullopt},  // only dots: no name left
      {"http://127.0.0.1.example.test/", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host_text(c.url), c.host) << c.url;
  EXPECT_EQ(url_scheme_text("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme_text("::"), "");
}

}  // namespace
}  // namespace ax
