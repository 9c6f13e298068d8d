/*
 * Checks how the relay's address is chosen and how request paths are sorted. The base address
 * comes from PELORCAST_RELAY, read anew at each call, with the built-in one as fallback. The path
 * checks are separate questions: whether a path is reserved, whether it is written plainly enough
 * to relay, and whether it names a socket. Their tables pin near misses on both sides.
 */
#include "common/relay_address.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(RelayAddress, BaseAndRemoteUrls) {
  setenv("PELORCAST_RELAY", "http://127.0.0.1:9/x//", 1);
  EXPECT_EQ(relay_base_url(), "http://127.0.0.1:9/x");
  // A variable set to nothing counts as unset, so the base address is not left empty.
  setenv("PELORCAST_RELAY", "", 1);
  EXPECT_EQ(relay_base_url(), kBuiltinRelayBaseUrl);
  unsetenv("PELORCAST_RELAY");
  EXPECT_EQ(relay_base_url(), kBuiltinRelayBaseUrl);
  EXPECT_EQ(relay_remote_url("https://r.example/"), "https://r.example/v1/remote");
  EXPECT_EQ(relay_remote_url("https://r.example"), "https://r.example/v1/remote");
}

// The query and a leading /m/box1 are set aside before the match. Most names must end where they
// end, so /api/pairingx is free, but /api/secrets/headers also covers longer names. Outside /api/
// and /ws/ a path is reserved.
TEST(RelayAddress, ReservedPaths) {
  struct Case {
    const char* path;
    bool reserved;
  } cases[] = {
      {"/api/pairing", true},
      {"/api/devices/abc", true},
      {"/api/app?x=1", true},
      {"/api/account", true},
      {"/api/open-url", true},
      {"/api/files/open", true},
      {"/api/files/open?path=a", true},
      {"/api/vq/sessions/0f8fad5b-d9cb-469f-a165-70867728950e/files/open", true},
      {"/api/connector/hook", true},
      {"/api/secrets/headers", true},
      {"/api/secrets/headersx", true},
      {"/api/pairingx", false},
      {"/api/sessions", false},
      {"/api/files/openx", false},
      {"/api/connectors/personal", false},
      {"/m/box1/api/pairing", true},
      {"/m/box1/api/sessions", false},
      {"/m/box1/ws/events", false},
      {"/ws/events", false},
      {"/ws", true},
      {"/index.html", true},
      {"/", true},
      {"/api", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relay_reserved_path(c.path), c.reserved) << c.path;
}

// Dots count by whole segment: ".." is refused and "..." passes. After the question mark, %20 and
// ".." are allowed, but a newline is still refused.
TEST(RelayAddress, RelayablePathsArePlainlyWritten) {
  struct Case {
    std::string path;
    bool relayable;
  } cases[] = {
      {"/api/sessions", true},
      {"/api/sessions?q=a%20b&x=..", true},
      {"/ws/sessions/abc", true},
      {"/api/relay#", false},
      {"/api/account#x", false},
      {"/api/x\\..\\relay", false},
      {"/api/%2e%2e/relay", false},
      {"//api/relay", false},
      {"/api//relay", false},
      {"/api/./sessions", false},
      {"/api/../relay", false},
      {"/api/..", false},
      {"/api/...", true},
      {"@evil.com/x", false},
      {"api/sessions", false},
      {"", false},
      {"/api/a b", false},
      {"/api/a\tb", false},
      {"/api/a?x=1\n", false},
      {"/api/a\u00a0b", false},
      {"/api/a\u0085b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relayable_path(c.path), c.relayable) << c.path;
  EXPECT_TRUE(is_relay_socket_path("/ws/sessions/x"));
  EXPECT_TRUE(is_relay_socket_path("/m/box_1/ws/sessions/x"));
  EXPECT_FALSE(is_relay_socket_path("/api/sessions"));
  // The box name between /m/ and /ws must not be empty.
  EXPECT_FALSE(is_relay_socket_path("/m//ws/x"));
}

}  // namespace
}  // namespace ax
