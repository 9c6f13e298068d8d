// The relay library's decision-token opener. The first byte picks the form:
// the rest as a whole token, or the rest as the decision JSON signed here
// with the screen's registered key, so the checks after the signature are
// reached too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote_kit/decision.hpp"
#include "remote_kit/host.hpp"

namespace {

using namespace ax::remote_kit;

constexpr std::int64_t kNow = 1'700'000'000'000;

struct Setup {
  KeyPair signer = generate_key_pair();
  std::shared_ptr<RemoteHost> host;
  Setup() {
    RemoteHostConfig c;
    c.store = std::make_shared<MemoryStore>();
    c.clock = [] { return kNow; };
    host = *start_remote_host(c);
    auto& s = host->state.value;
    s.registration = Registration{"https://relay", "host-1", SecretText("x"), "o"};
    s.screens.push_back(Screen{"phone", "Phone", "ios", "P", encode_base64url(signer.pub), 1, std::nullopt, std::nullopt});
    s.screens.push_back(Screen{"pad", "Pad", "ipados", "Q", std::nullopt, 2, std::nullopt, std::nullopt});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Setup& s = setup();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    token = std::string(rest);
  } else {
    token = "axd1." + encode_base64url(ax::as_bytes(rest));
    token += "." + encode_base64url(sign_p256(s.signer, ax::as_bytes(token)));
  }
  (void)verify_signed_decision(*s.host, "phone", token, "pad");
  // Remembered decisions stay bounded; start each input from none.
  s.host->state.value.seen.clear();
  return 0;
}
