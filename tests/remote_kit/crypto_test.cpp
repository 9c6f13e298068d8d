/*
 * Exercises key handling, channel key derivation and AES-GCM through the kit's public functions.
 * Tables of inputs pass their results through err(), so that one string column holds both the
 * wanted refusals and the successes. Fingerprints and short codes are computed a second time here
 * with OpenSSL's SHA256 and compared by value. The channel tests build two Side objects, let one's
 * message() reach the other through derive(), and compare the ciphers of both ends. The cipher
 * tests take one-shot calls as the reference for in-place, appending and kept-context encryption.
 */
#include "remote_kit/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace ax::remote_kit {
namespace {

// Builds a repeatable key: the same argument gives the same secret, and different arguments give
// different ones. The fixed first byte keeps the secret from being zero, even for an argument of
// 0.
KeyPair key_of(std::uint8_t last) {
  std::array<std::uint8_t, 32> d{};
  d[31] = last;
  d[0] = 0x11;
  return key_pair_from_secret(d);
}

// Flattens a result to its error text, or to "<ok>" on success, so a table row can want either
// without a second column.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error(); }

TEST(RemoteKeys, JwkRoundTripAndForm) {
  KeyPair key = generate_key_pair();
  Json stored = export_key_pair_jwk(key);
  // The compared prefix ends inside the value of "kty", before the coordinates that differ with
  // each generated key. It fixes the order in which members are written as well as their values.
  EXPECT_EQ(dump_compact(stored).substr(0, 52), R"({"jwk":{"key_ops":["deriveBits"],"ext":true,"kty":"E)");
  std::vector<std::string> keys;
  for (auto& [k, v] : stored["jwk"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key_ops", "ext", "kty", "x", "y", "crv", "d"}));
  auto back = import_key_pair_jwk(stored["jwk"], stored["pub"].get<std::string>());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, key);
  // An uncompressed P-256 point has 65 bytes: 63 of them make 84 base64url characters and the last
  // two make 3 more, 87 without padding.
  EXPECT_EQ(stored["pub"].get<std::string>().size(), 87u);
}

TEST(RemoteKeys, JwkImportRefusals) {
  Json good = export_key_pair_jwk(key_of(7));
  std::string pub = good["pub"];
  std::string other_pub = export_key_pair_jwk(key_of(8))["pub"];
  // Copies the good JWK and changes one member, so each row fails for one reason. A null value
  // removes the member instead of storing a JSON null.
  auto with = [&](const char* name, Json value) {
    Json j = good["jwk"];
    if (value.is_null()) j.erase(name); else j[name] = value;
    return j;
  };
  // The rows tell the errors apart. An x cut to 41 characters has a length base64url cannot have,
  // since groups of four leave 0, 2 or 3 over, yet it is reported as a mismatch with the key and
  // not as an encoding error, as the padded d is. A public key from another pair gets a message of
  // its own, and the untouched input closes the table to show that the changes cause the refusals.
  struct Case {
    Json jwk;
    std::string pub;
    std::string want;
  } cases[] = {
      {with("crv", "P-384"), pub, "not a P-256 key"},
      {with("kty", "RSA"), pub, "not a P-256 key"},
      {Json::array(), pub, "not a P-256 key"},
      {with("d", nullptr), pub, "JWK without d"},
      {with("x", nullptr), pub, "JWK without x"},
      {with("y", 5), pub, "JWK without y"},
      {with("d", "AA=="), pub, "bad base64url"},
      {with("x", good["jwk"]["x"].get<std::string>().substr(0, 41)), pub, "the JWK's public part is not its key's"},
      {with("y", good["jwk"]["x"]), pub, "the JWK's public part is not its key's"},
      {good["jwk"], other_pub, "the public key is not the JWK's"},
      {good["jwk"], pub, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(import_key_pair_jwk(c.jwk, c.pub)), c.want) << dump_compact(c.jwk);
}

TEST(RemoteKeys, PrivateBytesLengthsAndRange) {
  Bytes full(32, 0);
  full[31] = 5;
  auto padded = key_pair_from_private_bytes(full);
  ASSERT_TRUE(padded);
  // A scalar whose leading zero bytes were dropped is read as the same key.
  EXPECT_EQ(*key_pair_from_private_bytes(Bytes(full.begin() + 2, full.end())), *padded);
  Bytes order_n = *decode_base64url("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  Bytes n_minus_1 = order_n;
  // Changing the last byte alone subtracts one only while that byte is not zero, as no borrow is
  // carried.
  n_minus_1[31] -= 1;
  // A private scalar must lie between 1 and the group order minus 1. The rows test both ends: zero
  // and the order itself are refused, the order minus one passes.
  struct Case {
    Bytes bytes;
    std::string want;
  } cases[] = {
      {Bytes(24, 1), "bad private key"},
      {Bytes(23, 1), "bad private key"},
      {Bytes(33, 1), "bad private key"},
      {Bytes(32, 0), "bad private key"},
      {order_n, "bad private key"},
      {n_minus_1, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(key_pair_from_private_bytes(c.bytes)), c.want) << c.bytes.size();
}

TEST(RemoteKeys, PublicKeyParsing) {
  KeyPair k = key_of(3);
  Bytes good(k.pub.begin(), k.pub.end());
  Bytes off_curve = good;
  // Byte 64 is the last byte of y. For a given x only two y values lie on the curve, so flipping
  // this bit gives a point of the right length and prefix that is not on it.
  off_curve[64] ^= 1;
  Bytes compressed(good.begin(), good.begin() + 33);
  // The prefix takes the parity of y, which makes this a correct compressed encoding of the same
  // key. Its refusal therefore shows that only the uncompressed form is taken.
  compressed[0] = 0x02 | (good[64] & 1);
  Bytes long_key = good;
  long_key.push_back(0);
  for (const Bytes& b : {off_curve, compressed, long_key, Bytes{}})
    EXPECT_EQ(err(parse_public_key(b)), "bad public key");
  EXPECT_TRUE(parse_public_key(good));
}

TEST(RemoteKeys, SharedSecretIsSymmetric) {
  KeyPair a = generate_key_pair(), b = generate_key_pair();
  // Each end combines its own private key with the other's public key. Diffie-Hellman gives both
  // the same point, so the two results must be equal.
  auto ab = derive_p256_shared_secret(a, b.pub);
  auto ba = derive_p256_shared_secret(b, a.pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);
  // Dropping the last byte of a 65-byte key must give an error before any secret is derived.
  EXPECT_EQ(err(derive_p256_shared_secret(a, std::span(b.pub).first(64))), "bad public key");
}

TEST(RemoteKeys, Base64urlIsStrictAboutCharacters) {
  // Each character carries 6 bits: two give one whole byte, three give two, and a lone one cannot
  // fill a byte. "AQ" and "AR" differ only in the four bits left over after the first byte, and
  // both are accepted: the strictness covers the alphabet, padding and length, not those spare
  // bits.
  struct Case {
    const char* text;
    long size;  // -1: "bad base64url"
  } cases[] = {{"", 0}, {"AB", 1}, {"ABC", 2}, {"A", -1}, {"AB==", -1}, {"AB=", -1},
               {"A+B", -1}, {"A/B", -1}, {"AB C", -1}, {"AQ", 1}, {"AR", 1}};
  for (const auto& c : cases) {
    auto r = decode_base64url(c.text);
    if (c.size < 0) EXPECT_EQ(err(r), "bad base64url") << c.text;
    else EXPECT_EQ(r ? static_cast<long>(r->size()) : -1, c.size) << c.text;
  }
}

// Matching is by exact case: "linux" has a name of its own, while "Linux" gets the same fallback
// as an empty platform.
TEST(RemoteKeys, DeviceNames) {
  std::pair<const char*, const char*> cases[] = {
      {"mac", "Mac"},         {"darwin", "Mac"},         {"ios", "iPad"},   {"ipados", "iPad"},
      {"win32", "Windows PC"}, {"linux", "Linux computer"}, {"Linux", "A device"},
      {"android", "Android"}, {"", "A device"}};
  for (auto [platform, name] : cases) EXPECT_EQ(device_name_for_platform(platform), name) << platform;
}

// Reads the first n bytes as a big-endian number: bytes 1 and 2 with n = 2 give 1 * 256 + 2 = 258.
// Beyond n = 8 the leading bytes would be shifted out.
std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Looks for two keys whose fingerprint starts with zero, the case a plain number-to-text
// conversion would shorten. About one key in ten qualifies, and key_of() makes the search the same
// on each run.
TEST(RemoteKeys, FingerprintKeepsLeadingZeros) {
  int found = 0;
  for (std::uint8_t i = 1; i < 200 && found < 2; ++i) {
    KeyPair k = key_of(i);
    std::string text = "vq-fp-v1" + encode_base64url(k.pub);
    unsigned char h[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h);
    std::uint64_t v = be(h, 8) % 1'000'000'000'000ULL;
    std::string digits = fingerprint_digits(k.pub);
    ASSERT_EQ(digits.size(), 12u);
    // Parsing drops leading zeros, so this compares the value only; the length check before it is
    // what proves the padding.
    EXPECT_EQ(std::stoull(digits), v);
    // A value below 10^11 has at most 11 digits, so the 12-digit text must begin with a zero. For
    // 12345678901 the digits are "012345678901" and the groups "0123 4567 8901".
    if (v < 100'000'000'000ULL) {
      ++found;
      EXPECT_EQ(digits[0], '0');
      EXPECT_EQ(fingerprint_groups(k.pub), digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8));
    }
  }
  // Without this count the test would pass even if the checks inside the branch had never run.
  EXPECT_EQ(found, 2);
}

TEST(RemoteKeys, ShortCodeKeepsLeadingZeros) {
  KeyPair s = key_of(1), c = key_of(2);
  Bytes sn(32, 0), cn(32, 7);
  bool found = false;
  for (int i = 0; i < 300 && !found; ++i) {
    // Spreads the counter over two bytes, so that the nonces stay distinct past 255: i = 258 gives
    // 2 and 1.
    sn[0] = static_cast<std::uint8_t>(i);
    sn[1] = static_cast<std::uint8_t>(i >> 8);
    std::string code = short_auth_code(s.pub, c.pub, sn, cn);
    ASSERT_EQ(code.size(), 6u);
    Bytes all(as_bytes("vq-sas-v1").begin(), as_bytes("vq-sas-v1").end());
    // The order of the hashed parts belongs to the format: both public keys come first, then both
    // nonces in the same order. Swapping any two different parts changes the code.
    all.insert(all.end(), s.pub.begin(), s.pub.end());
    all.insert(all.end(), c.pub.begin(), c.pub.end());
    all.insert(all.end(), sn.begin(), sn.end());
    all.insert(all.end(), cn.begin(), cn.end());
    unsigned char h[32];
    SHA256(all.data(), all.size(), h);
    // The code comes from the first four hash bytes, where the fingerprint uses eight. A value of
    // 4000012345 leaves 12345, which must be shown as "012345".
    EXPECT_EQ(std::stoul(code), be(h, 4) % 1'000'000);
    found = be(h, 4) % 1'000'000 < 100'000;
    if (found) {
      EXPECT_EQ(code[0], '0');
    }
  }
  EXPECT_TRUE(found);
}

// One end of a channel, with fresh long-term and ephemeral pairs and a 16-byte nonce that starts
// as zeros. message() encodes the fields as they are when it is called, so a test sets the nonce
// first.
struct Side {
  KeyPair stat = generate_key_pair();
  KeyPair eph = generate_key_pair();
  Bytes nonce = Bytes(16, 0);
  Json message() const { return {{"e", encode_base64url(eph.pub)}, {"n", encode_base64url(nonce)}}; }
};

// Takes only the long-term public key from the peer object; the peer's ephemeral key and nonce
// arrive through peer_msg. That lets a test pass an altered message while the rest stays right.
KitResult<ChannelKeys> derive(const Side& own, const Side& peer, bool is_host, const Json& peer_msg,
                              std::string_view host_id = "h1", std::string_view screen_id = "s1") {
  return derive_channel_keys({.own_static = own.stat, .peer_static = peer.stat.pub, .own_ephemeral = own.eph,
                              .own_nonce = own.nonce, .peer_message = peer_msg, .host_id = host_id,
                              .screen_id = screen_id, .is_host = is_host});
}

TEST(ChannelKeys, BothSidesAgree) {
  Side host, screen;
  host.nonce[0] = 1;
  screen.nonce[0] = 2;
  auto h = derive(host, screen, true, screen.message());
  auto s = derive(screen, host, false, host.message());
  ASSERT_TRUE(h && s);
  EXPECT_EQ(h->send_label, "h2c");
  EXPECT_EQ(s->send_label, "c2h");
  EXPECT_EQ(h->send_cipher, s->recv_cipher);
  EXPECT_EQ(h->recv_cipher, s->send_cipher);
  // The directions need different keys: both ends could otherwise encrypt different messages under
  // one key and nonce, which GCM does not allow.
  EXPECT_NE(h->send_cipher, h->recv_cipher);

  // Swapped nonces or identifiers give other keys.
  Side swapped_host = host, swapped_screen = screen;
  // Only the nonces change places here and the key pairs stay, so a difference must come from
  // which side a nonce belongs to.
  std::swap(swapped_host.nonce, swapped_screen.nonce);
  EXPECT_NE(derive(swapped_host, swapped_screen, true, swapped_screen.message())->send_cipher, h->send_cipher);
  EXPECT_NE(derive(host, screen, true, screen.message(), "s1", "h1")->send_cipher, h->send_cipher);
}

TEST(ChannelKeys, RefusesBadPeerMessages) {
  Side host, screen;
  Json msg = screen.message();
  auto with = [&](const char* k, std::string v) {
    Json m = msg;
    m[k] = v;
    return m;
  };
  Bytes compressed(screen.eph.pub.begin(), screen.eph.pub.begin() + 33);
  // With prefix 2 and a valid x this is a well-formed compressed point whatever the parity of y,
  // so it is the form that gets refused.
  compressed[0] = 2;
  // Nonces of 15 and 17 bytes enclose the accepted 16. The empty object lacks both members and
  // wants "bad nonce", so the nonce is looked at before the ephemeral key.
  struct Case {
    Json msg;
    std::string want;
  } cases[] = {
      {with("n", encode_base64url(Bytes(15, 1))), "bad nonce"},
      {with("n", encode_base64url(Bytes(17, 1))), "bad nonce"},
      {with("n", "AA=="), "bad base64url"},
      {with("e", encode_base64url(Bytes(33, 4))), "bad public key"},
      {with("e", encode_base64url(compressed)), "bad public key"},
      {Json::object(), "bad nonce"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(derive(host, screen, true, c.msg)), c.want) << dump_compact(c.msg);
}

TEST(Ciphers, GcmInputs) {
  EXPECT_EQ(err(new_aes256_gcm(Bytes(16, 0))), "bad key length");
  auto c = *new_aes256_gcm(Bytes(32, 9));
  EXPECT_EQ(err(aes_gcm_encrypt(c, Bytes(11, 0), Bytes{}, Bytes{})), "bad iv");
  // GCM's tag takes 16 bytes, so 15 bytes cannot be a sealed message, not even an empty one. The
  // error is the same as for a failed authentication.
  EXPECT_EQ(err(aes_gcm_decrypt(c, Bytes(12, 0), Bytes(15, 0), Bytes{})), kOperationFailed);
  auto sealed = aes_gcm_encrypt(c, Bytes(12, 0), as_bytes("hi"), as_bytes("ad"));
  ASSERT_TRUE(sealed);
  // Two bytes of text and a 16-byte tag.
  EXPECT_EQ(sealed->size(), 18u);
  EXPECT_EQ(as_text(*aes_gcm_decrypt(c, Bytes(12, 0), *sealed, as_bytes("ad"))), "hi");
  EXPECT_EQ(err(aes_gcm_decrypt(c, Bytes(12, 0), *sealed, as_bytes("aD"))), kOperationFailed);
}

// The cipher writes the ciphertext straight into the output as it grows:
// at every length around its pieces the bytes are those of the same
// encryption in place, they open to the plaintext, and a changed byte is
// refused.
TEST(Ciphers, GcmIntoTheOutputIsTheSameAsInPlace) {
  auto c = *new_aes256_gcm(Bytes(32, 7));
  const Bytes nonce(12, 5);
  for (std::size_t size : {0u, 1u, 16u, 17u, 65535u, 65536u, 65537u, 131072u, 3u * 65536u + 5u, 1048579u}) {
    Bytes plain(size);
    // The multiplier is odd, so the byte pattern repeats only after 256 positions, and adding the
    // size shifts it from one length to the next. Pieces swapped or written at a wrong offset are
    // thus more likely to show.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + size);
    Bytes in_place = plain;
    // The in-place call expects the plaintext followed by 16 spare bytes, which receive the tag.
    in_place.resize(size + 16);
    ASSERT_TRUE(aes_gcm_encrypt_into(c, nonce, as_bytes("ad"), in_place)) << size;
    auto sealed = aes_gcm_encrypt(c, nonce, plain, as_bytes("ad"));
    ASSERT_TRUE(sealed) << size;
    EXPECT_TRUE(*sealed == in_place) << size;
    // After what a buffer holds already, which stays.
    std::string onto = "head";
    ASSERT_TRUE(aes_gcm_encrypt_onto(c, nonce, plain, as_bytes("ad"), onto)) << size;
    EXPECT_TRUE(std::ranges::equal(as_bytes(onto).subspan(4), in_place)) << size;
    EXPECT_EQ(onto.substr(0, 4), "head");
    auto opened = aes_gcm_decrypt(c, nonce, *sealed, as_bytes("ad"));
    ASSERT_TRUE(opened) << size;
    EXPECT_TRUE(*opened == plain) << size;
    auto text = aes_gcm_decrypt_text(c, nonce, *sealed, as_bytes("ad"));
    ASSERT_TRUE(text) << size;
    EXPECT_TRUE(std::ranges::equal(as_bytes(*text), plain)) << size;
    // Changes the first byte, the middle one and the last byte of the tag. With size 0 there is no
    // ciphertext, so these positions all fall in the tag.
    for (std::size_t at : {std::size_t{0}, size / 2, size + 15}) {
      if (at >= sealed->size()) continue;
      Bytes changed = *sealed;
      changed[at] ^= 1;
      EXPECT_EQ(err(aes_gcm_decrypt(c, nonce, changed, as_bytes("ad"))), kOperationFailed) << size << " " << at;
      EXPECT_EQ(err(aes_gcm_decrypt_text(c, nonce, changed, as_bytes("ad"))), kOperationFailed) << size << " " << at;
    }
  }
}

// A context kept between messages seals each as a context of its own
// does, whatever came before it: messages one after another under their
// nonces, a key that changes, the other way, and after a refusal.
TEST(Ciphers, AKeptContextSealsAndOpensEachMessageAsAFreshOne) {
  const auto a = *new_aes256_gcm(Bytes(32, 1)), b = *new_aes256_gcm(Bytes(32, 2));
  GcmContext seal, open;
  // The order matters: one key is used three times in a row, then the keys alternate, so a context
  // that held on to the earlier key would give wrong bytes. An empty message and one of 70000
  // bytes are among the steps.
  struct Step {
    const Aes256Gcm* cipher;
    std::uint8_t nonce;
    std::size_t size;
  } steps[] = {{&a, 0, 5}, {&a, 1, 0}, {&a, 2, 70000}, {&b, 3, 17}, {&a, 4, 1}, {&b, 5, 64}};
  for (const auto& step : steps) {
    const Bytes nonce(12, step.nonce);
    Bytes plain(step.size);
    for (std::size_t i = 0; i < step.size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + step.nonce);
    Bytes fresh = plain, kept = plain;
    fresh.resize(step.size + 16);
    kept.resize(step.size + 16);
    ASSERT_TRUE(aes_gcm_encrypt_into(*step.cipher, nonce, as_bytes("ad"), fresh));
    ASSERT_TRUE(seal.encrypt_into(*step.cipher, nonce, as_bytes("ad"), kept));
    EXPECT_TRUE(kept == fresh) << int(step.nonce);
    Bytes changed = kept;
    changed[0] ^= 1;
    // The refusal comes first on purpose: the same context must open the intact message right
    // after it. With an empty plaintext, byte 0 is already part of the tag.
    EXPECT_EQ(err(open.decrypt(*step.cipher, nonce, changed, as_bytes("ad"))), kOperationFailed) << int(step.nonce);
    auto opened = open.decrypt(*step.cipher, nonce, kept, as_bytes("ad"));
    ASSERT_TRUE(opened) << int(step.nonce);
    EXPECT_TRUE(*opened == plain) << int(step.nonce);
    // Ends each step with a refusal, so the next one, perhaps under the other key, also starts on
    // a context that has just failed.
    EXPECT_EQ(err(open.decrypt(*step.cipher, nonce, kept, as_bytes("aD"))), kOperationFailed) << int(step.nonce);
  }
  // The same context both ways in turn.
  GcmContext both;
  // Two bytes of text and 16 of room for the tag.
  Bytes text{'h', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(both.encrypt_into(a, Bytes(12, 9), as_bytes("ad"), text));
  EXPECT_EQ(as_text(*both.decrypt(a, Bytes(12, 9), text, as_bytes("ad"))), "hi");
  text = Bytes{'y', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(both.encrypt_into(a, Bytes(12, 8), as_bytes("ad"), text));
  EXPECT_EQ(as_text(*aes_gcm_decrypt(a, Bytes(12, 8), text, as_bytes("ad"))), "yo");
  // The context has just worked with 12-byte nonces; the length must still be checked on each
  // call.
  EXPECT_EQ(err(both.decrypt(a, Bytes(11, 8), text, as_bytes("ad"))), "bad iv");
}

}  // namespace
}  // namespace ax::remote_kit
