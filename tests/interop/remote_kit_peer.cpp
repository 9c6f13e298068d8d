// The library's side of the WebCrypto check: reads one JSON request on
// standard input, answers one JSON object on standard output.
//
//   {"op":"channel", ...}  derives the computer's channel keys, seals a frame
//                          with them and opens the screen's frame
//   {"op":"seal", ...}     seals to the screen's key and opens its message
//   {"op":"decide", ...}   checks signed decision tokens in order
#include <iostream>
#include <iterator>

#include "common/json.hpp"
#include "remote_kit/decision.hpp"
#include "remote_kit/host.hpp"
#include "remote_kit/seal.hpp"

using namespace ax;
using namespace ax::remote_kit;

namespace {

Bytes b64(const Json& v) { return decode_base64url(v.get<std::string>()).value(); }
// A failure becomes text in the answer, so one failed step does not hide the result of the other.
std::string text(const KitResult<Bytes>& r) { return r ? encode_base64url(*r) : "error: " + r.error(); }
// Throws if the stored key does not import; main turns that into exit code 2.
KeyPair key_of(const Json& stored) {
  auto key = import_key_pair_jwk(stored["jwk"], stored["pub"].get<std::string>());
  if (!key) throw std::runtime_error("key import: " + key.error());
  return *key;
}

// Plays the host: it seals with the sending cipher and label, and opens the screen's frame with
// the receiving ones. Both results go back, so the other side can check each direction on its own.
Json channel(const Json& in) {
  KeyPair own_static = key_of(in["host_static"]);
  KeyPair own_eph = key_of(in["host_ephemeral"]);
  Bytes peer_static = b64(in["screen_static_pub"]);
  Bytes nonce = b64(in["host_nonce"]);
  std::string host_id = in["host_id"], screen_id = in["screen_id"];
  auto keys = derive_channel_keys({.own_static = own_static, .peer_static = peer_static, .own_ephemeral = own_eph,
                                   .own_nonce = nonce, .peer_message = in["screen_message"], .host_id = host_id,
                                   .screen_id = screen_id, .is_host = true});
  if (!keys) return {{"error", keys.error()}};
  // 12 bytes is the usual nonce length for AES-GCM. With a fixed nonce the sealed frame depends on
  // the inputs alone.
  Bytes zero_iv(12, 0);
  auto sealed = aes_gcm_encrypt(keys->send_cipher, zero_iv, b64(in["h2c_plain"]), as_bytes(keys->send_label));
  auto opened = aes_gcm_decrypt(keys->recv_cipher, zero_iv, b64(in["c2h_sealed"]), as_bytes(keys->recv_label));
  return {{"h2c_sealed", text(sealed)}, {"c2h_plain", text(opened)}};
}

// One key pair and one context serve both ways: what is sealed here is for the screen's key, and
// what is opened was sealed by the screen.
Json seal(const Json& in) {
  KeyPair own = key_of(in["host_key"]);
  Bytes peer = b64(in["screen_pub"]);
  std::string context = in["context"];
  auto sealed = seal_to_device_key(own, peer, b64(in["plain"]), as_bytes(context));
  auto opened = open_sealed_message(own, peer, in["sealed"].get<std::string>(), as_bytes(context));
  return {{"sealed", sealed ? *sealed : "error: " + sealed.error()}, {"opened", text(opened)}};
}

// Fills the host's state by hand, with no pairing and nothing kept beyond memory. Only the phone
// has a signing key; the pad has none.
Json decide(const Json& in) {
  RemoteHostConfig config;
  config.store = std::make_shared<MemoryStore>();
  auto host = start_remote_host(config).value();
  host->state.value.registration = Registration{"https://relay", in["host_id"], SecretText("s"), "o"};
  host->state.value.screens = {
      Screen{"phone", "Phone", "ios", "P", in["signing_pub"].get<std::string>(), 1, std::nullopt, std::nullopt},
      Screen{"pad", "Pad", "ipados", "Q", std::nullopt, 2, std::nullopt, std::nullopt},
  };
  Json out = Json::array();
  // The tokens are checked against the same host, so the outcomes keep the order of the input and
  // a token meets whatever state the earlier ones left.
  for (const auto& token : in["tokens"]) {
    auto r = verify_signed_decision(*host, "phone", token.get<std::string>(), "pad");
    out.push_back(r ? "accepted:" + r->decision : std::string(outcome_code_text(r.error())));
  }
  return {{"outcomes", out}};
}

}  // namespace

// An unknown op is still an answer, with exit code 0. An exception, such as one from malformed
// JSON, leaves standard output empty, because the answer is written last; the message goes to
// standard error and the exit code is 2.
int main() {
  try {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Json in = Json::parse(input);
    std::string op = in["op"];
    Json out = op == "channel" ? channel(in) : op == "seal" ? seal(in) : op == "decide" ? decide(in) : Json{{"error", "unknown op"}};
    std::cout << dump_compact(out) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "remote_kit_peer: " << e.what() << "\n";
    return 2;
  }
}
