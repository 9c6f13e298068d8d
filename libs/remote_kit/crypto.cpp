/*
 * Builds P-256 key handling, SHA-256, HKDF, AES-256-GCM and ECDSA on OpenSSL's EVP interface, and
 * from these derives the two keys of an encrypted channel and the short codes people compare when
 * pairing. Outside bytes pass a range or on-curve check before they become keys; bad input comes
 * back as a failed KitResult or false, while a failure in computing a key, a digest or a signature
 * from good input aborts. The one-shot cipher calls and the reusable GcmContext share the same
 * helpers, with sealed data laid out as ciphertext followed by its tag. Temporary buffers that
 * held secrets are wiped before they go.
 */
#include "remote_kit/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "common/random.hpp"

namespace ax::remote_kit {

namespace {

constexpr char kBadPublicKey[] = "bad public key";
constexpr char kBadPrivateKey[] = "bad private key";
// Twelve bytes is the nonce length EVP assumes for GCM, which is why gcm_begin sets no length.
// Another value here would also need EVP_CTRL_GCM_SET_IVLEN there.
constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;
// 64 GiB, applied by gcm_sizes_fit to the text and to the additional data separately; the tag is
// not counted.
constexpr std::uint64_t kGcmMaxBytes = std::uint64_t{1} << 36;

// One deleter for every OpenSSL type used here; overload resolution picks the right release call.
// Big numbers go through BN_clear_free, which zeroes them first, because some hold private
// scalars.
struct Free {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
// Frees its object on every return path, so the functions below can leave early at any failed call
// without cleanup code.
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The curve, made once; EC_GROUP is safe to share for reading.
const EC_GROUP* p256() {
  // Initialising a function-local static is thread-safe, so two threads arriving first still make
  // one group. It is kept for the life of the process because callers hold the bare pointer.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// Whether 32 big-endian bytes are a scalar in 1..n-1.
bool scalar_in_range(std::span<const std::uint8_t> bytes) {
  // The order n bounds the range: 0 and n both give the point at infinity, which has no 65-byte
  // encoding, and a larger value would be a second name for a smaller one. A failed allocation
  // also reads as out of range.
  Owned<BIGNUM> v(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return v && !BN_is_zero(v.get()) && BN_cmp(v.get(), EC_GROUP_get0_order(p256())) < 0;
}

// Uncompressed point bytes, checked to lie on the curve.
bool is_p256_point(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that bytes[0] is not read from an empty span. The leading 0x04
  // marks the uncompressed form, x then y of 32 bytes each, so compressed points are refused.
  if (bytes.size() != kPublicKeySize || bytes[0] != 0x04) return false;
  Owned<EC_POINT> point(EC_POINT_new(p256()));
  return point && EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(p256(), point.get(), nullptr) == 1;
}

// Wraps raw key bytes as an EVP key: a full pair when `scalar` is given, a public key alone when
// it is null. Returns null on failure. The point and scalar should already have been checked, and
// must belong together.
Owned<EVP_PKEY> make_pkey(std::span<const std::uint8_t> pub, const SecretBytes* scalar) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // Declared outside the `if` because the builder keeps only a pointer to the number and reads it
  // in OSSL_PARAM_BLD_to_param; freed sooner, that call would read released memory.
  Owned<BIGNUM> priv;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (scalar) {
    // Secure allocation places the scalar in OpenSSL's secure heap when the process has set one
    // up, and in ordinary memory otherwise.
    priv.reset(BN_secure_new());
    if (!priv || !BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), priv.get())) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Owned<EVP_PKEY>(out);
}

// The empty span's data may be null, which OpenSSL's parameters refuse.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
  // Static, so the address stays valid after the return. The byte itself is not read, since
  // callers pass it with a length of 0.
  static const std::uint8_t zero = 0;
  return s.empty() ? &zero : s.data();
}

std::span<const std::uint8_t> text_bytes(std::string_view s) { return as_bytes(s); }

// Pads on the left and does not truncate: 42 with 6 digits gives "000042", while a longer number
// keeps all its digits. Callers reduce the value first to get a fixed width.
std::string zero_padded(std::uint64_t value, int digits) { return fmt::format("{:0{}}", value, digits); }

// Big-endian, so {0x01, 0x02} gives 258. Holds at most 8 bytes; with more, the earliest ones are
// shifted out.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

// --- wiping -------------------------------------------------------------

void wipe_value(std::vector<std::uint8_t>& bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. It must run before clear(), after which the size is 0 and nothing would be wiped.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe_value(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Takes the layout export_key_pair_jwk makes, where jwk.d is the one secret field. Any other
// shape, or a missing d, is simply replaced by null.
void wipe_value(Json& stored_key) {
  if (stored_key.is_object()) {
    auto jwk = stored_key.find("jwk");
    if (jwk != stored_key.end() && jwk->is_object()) {
      // get_ref reaches the string stored inside the JSON value; wiping a copy would leave the
      // original characters in memory.
      auto d = jwk->find("d");
      if (d != jwk->end() && d->is_string()) wipe_value(d->get_ref<std::string&>());
    }
  }
  stored_key = nullptr;
}

// --- text form ---------------------------------------------------------

std::string encode_base64url(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes); }

KitResult<Bytes> decode_base64url(std::string_view text) {
  // The unpadded decoder's empty result becomes a KitResult error, so callers can pass it on
  // unchanged.
  auto bytes = base64url_decode_unpadded(text);
  if (!bytes) return kit_fail("bad base64url");
  return std::move(*bytes);
}

std::string device_name_for_platform(std::string_view platform) {
  // Matching is exact and case-sensitive: "darwin" gives "Mac", but "Darwin" falls through to "A
  // device", as does an empty string.
  if (platform == "mac" || platform == "macos" || platform == "darwin") return "Mac";
  if (platform == "ios" || platform == "ipados" || platform == "ipad") return "iPad";
  if (platform == "win32" || platform == "windows") return "Windows PC";
  if (platform == "linux") return "Linux computer";
  if (platform == "android") return "Android";
  return "A device";
}

// --- key pairs ---------------------------------------------------------

KeyPair key_pair_from_secret(std::span<const std::uint8_t, kScalarSize> scalar) {
  // The scalar must already lie in 1..n-1, as both callers here check with scalar_in_range. A zero
  // would give the point at infinity, whose encoding is one byte long, and so end in the abort
  // below.
  KeyPair key;
  key.private_scalar = SecretBytes(scalar);
  // The first number passed to EC_POINT_mul multiplies the curve's generator; the two null
  // arguments mean no second point is added. The result is written straight into key.pub as 0x04,
  // x, y.
  Owned<BIGNUM> d(BN_secure_new());
  Owned<EC_POINT> point(EC_POINT_new(p256()));
  Owned<BN_CTX> ctx(BN_CTX_secure_new());
  if (!d || !point || !ctx || !BN_bin2bn(scalar.data(), kScalarSize, d.get()) ||
      EC_POINT_mul(p256(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(p256(), point.get(), POINT_CONVERSION_UNCOMPRESSED, key.pub.data(), key.pub.size(),
                         ctx.get()) != kPublicKeySize) {
    // Only an allocation failure gets here; a key cannot be made without memory.
    std::fputs("fatal: a P-256 key could not be computed\n", stderr);
    std::abort();
  }
  return key;
}

KeyPair generate_key_pair() {
  // Draws again when a value is out of range instead of reducing it modulo n, which would make
  // some scalars likelier than others. n is so near 2^256 that about one draw in 2^32 is refused.
  for (;;) {
    SecretBytes scalar(make_random_bytes(kScalarSize));
    if (scalar_in_range(scalar.view())) return key_pair_from_secret(std::span<const std::uint8_t, kScalarSize>(scalar.data(), kScalarSize));
  }
}

KitResult<KeyPair> key_pair_from_private_bytes(std::span<const std::uint8_t> bytes) {
  // Some writers drop a scalar's leading zero bytes; up to two are put back.
  // A scalar shorter than 30 bytes cannot come from a random key.
  if (bytes.size() < kScalarSize - 2 || bytes.size() > kScalarSize) return kit_fail(kBadPrivateKey);
  // The input is right-aligned in zeros: 31 bytes are copied to offset 1, leaving one zero in
  // front, which keeps the big-endian value the same.
  std::array<std::uint8_t, kScalarSize> padded{};
  std::memcpy(padded.data() + (kScalarSize - bytes.size()), bytes.data(), bytes.size());
  // Starts as the failure and is replaced on success, so both outcomes pass through the wipe of
  // `padded` before returning.
  KitResult<KeyPair> out = kit_fail(kBadPrivateKey);
  if (scalar_in_range(padded)) out = key_pair_from_secret(padded);
  OPENSSL_cleanse(padded.data(), padded.size());
  return out;
}

KitResult<PublicKey> parse_public_key(std::span<const std::uint8_t> bytes) {
  // Checks length, prefix and curve membership before the copy, so the fixed-size memcpy cannot
  // read past a short input.
  if (!is_p256_point(bytes)) return kit_fail(kBadPublicKey);
  PublicKey key;
  std::memcpy(key.bytes.data(), bytes.data(), kPublicKeySize);
  return key;
}

// Returns the key as a JWK beside its base64url public point. The result holds the private scalar
// in readable form as jwk.d; wipe_value(Json&) knows this layout and clears it.
// import_key_pair_jwk takes the two parts back.
Json export_key_pair_jwk(const KeyPair& key) {
  std::span<const std::uint8_t> pub(key.pub);
  Json jwk = Json::object();
  jwk["key_ops"] = Json::array({"deriveBits"});
  jwk["ext"] = true;
  jwk["kty"] = "EC";
  // The public key is 65 bytes: the 0x04 prefix at 0, x at 1 to 32, y at 33 to 64.
  jwk["x"] = encode_base64url(pub.subspan(1, 32));
  jwk["y"] = encode_base64url(pub.subspan(33, 32));
  jwk["crv"] = "P-256";
  jwk["d"] = encode_base64url(key.private_scalar.view());
  Json out = Json::object();
  out["jwk"] = std::move(jwk);
  out["pub"] = encode_base64url(pub);
  return out;
}

// Rebuilds the pair from d alone, then requires x, y and `pub` to agree with the point computed
// from it. The stored public values are only compared, so a mixed-up record fails instead of
// yielding a key whose halves do not match.
KitResult<KeyPair> import_key_pair_jwk(const Json& jwk, std::string_view pub) {
  // Gives null both for a missing field and for one that is not a string. It is first called after
  // the is_object test.
  auto text_of = [&](const char* name) -> const std::string* {
    auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (!jwk.is_object()) return kit_fail("not a P-256 key");
  const std::string* kty = text_of("kty");
  const std::string* crv = text_of("crv");
  if (!kty || *kty != "EC" || !crv || *crv != "P-256") return kit_fail("not a P-256 key");

  const std::string* d = text_of("d");
  if (!d) return kit_fail("JWK without d");
  auto d_bytes = decode_base64url(*d);
  if (!d_bytes) return std::unexpected(d_bytes.error());
  // The decoded scalar moves into SecretBytes and the plain buffer is wiped at once, before any
  // later check can return.
  SecretBytes scalar(*d_bytes);
  OPENSSL_cleanse(d_bytes->data(), d_bytes->size());
  auto key = key_pair_from_private_bytes(scalar.view());
  if (!key) return key;

  constexpr char kNotItsKey[] = "the JWK's public part is not its key's";
  std::span<const std::uint8_t> own(key->pub);
  for (const char* name : {"x", "y"}) {
    const std::string* coord = text_of(name);
    if (!coord) return kit_fail(std::string("JWK without ") + name);
    auto bytes = decode_base64url(*coord);
    // Picks the matching half of the computed point. The size test beside it must come before
    // std::equal, which walks the decoded bytes and trusts `expected` to be as long.
    auto expected = own.subspan(name[0] == 'x' ? 1 : 33, 32);
    if (!bytes || bytes->size() != 32 || !std::equal(bytes->begin(), bytes->end(), expected.begin()))
      return kit_fail(kNotItsKey);
  }
  auto pub_bytes = decode_base64url(pub);
  if (!pub_bytes || pub_bytes->size() != kPublicKeySize || !std::equal(own.begin(), own.end(), pub_bytes->begin()))
    return kit_fail("the public key is not the JWK's");
  return key;
}

// Plain ECDH: the result is the 32-byte x coordinate of own scalar times peer point, so both sides
// get the same bytes. It is raw key material, which derive_channel_keys passes through HKDF. Every
// failure reports the same bad-public-key error.
KitResult<SecretBytes> derive_p256_shared_secret(const KeyPair& own, std::span<const std::uint8_t> peer_pub) {
  // Multiplying a private scalar by a point off the curve can leak the scalar, so the peer's bytes
  // are checked before they meet the key.
  if (!is_p256_point(peer_pub)) return kit_fail(kBadPublicKey);
  Owned<EVP_PKEY> mine = make_pkey(own.pub, &own.private_scalar);
  Owned<EVP_PKEY> peer = make_pkey(peer_pub, nullptr);
  if (!mine || !peer) return kit_fail(kBadPublicKey);
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  std::array<std::uint8_t, 32> out{};
  // In: the room in `out`. Out: the bytes written, which must again be 32.
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return kit_fail(kBadPublicKey);
  }
  SecretBytes secret(out);
  OPENSSL_cleanse(out.data(), out.size());
  return secret;
}

// --- digests and ciphers -----------------------------------------------

Digest sha256_of_parts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Hashes the parts back to back with no lengths between them, so {"ab", "c"} and {"abc"} give
  // the same digest. Callers must keep variable-length parts apart themselves, and the order of
  // parts is part of the result.
  Digest out{};
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

KitResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                   std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF's expand step counts its 32-byte blocks in one byte starting at 1, which caps the output
  // at 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * 32) return kit_fail("bad key length");
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // A writable array because OSSL_PARAM holds non-const pointers. The const_casts below are there
  // for the same reason; the derivation reads these inputs and does not write to them.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(nonnull(ikm)), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(nonnull(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(nonnull(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  if (!ctx) return kit_fail("key derivation is not available");
  // OpenSSL refuses some inputs (a very long context, for one): the caller
  // reports it like any other failure.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return kit_fail("key derivation failed");
  }
  SecretBytes secret(out);
  OPENSSL_cleanse(out.data(), out.size());
  return secret;
}

KitResult<Aes256Gcm> new_aes256_gcm(std::span<const std::uint8_t> key) {
  // The key size is settled here, so derive_channel_keys can use the result of a 32-byte slice
  // without a check.
  if (key.size() != 32) return kit_fail("bad key length");
  Aes256Gcm cipher;
  cipher.key_ = SecretBytes(key);
  return cipher;
}

namespace {

// Feeds `in` through EVP_*Update in pieces an int can count.
template <class Update>
bool update_all(EVP_CIPHER_CTX* ctx, Update update, std::uint8_t* out, std::span<const std::uint8_t> in) {
  // 2^30 fits in an int, so 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB. Empty input makes
  // no call at all and succeeds.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(kChunk, in.size() - done));
    int written = 0;
    // A null `out` tells EVP that the bytes are additional data, to be authenticated but not
    // output. GCM writes as many bytes as it takes, so `done` serves as the offset on both sides.
    if (update(ctx, out ? out + done : nullptr, &written, in.data() + done, n) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// Sets `ctx` up for one message with `nonce`: with the cipher and its key
// as well unless `keyed` (the context holds this key from a message
// before, and only the nonce changes).
bool gcm_begin(EVP_CIPHER_CTX* ctx, const Aes256Gcm& cipher, const std::uint8_t* nonce, int encrypt, bool keyed) {
  // Reads 12 bytes at `nonce` and 32 at the key without seeing their sizes; the public functions
  // check both first. The keyed form skips the key setup, which is the saving GcmContext is for.
  return keyed ? EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, encrypt) == 1
               : EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, cipher.key().data(), nonce, encrypt) == 1;
}

// Encrypts `in` into `out` with a context set up for it: its ciphertext,
// then the 16-byte tag. `out` may be `in` (GCM encrypts in place when the
// two are the same bytes).
bool gcm_encrypt_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in,
                      std::uint8_t* out) {
  // The additional data must go in before any text, and the tag exists only after the final step.
  // The tag lands directly behind the ciphertext, so `out` needs in.size() + 16 bytes.
  int tail = 0;
  // GCM holds nothing back: the final step writes no bytes, then the tag.
  return update_all(ctx, EVP_EncryptUpdate, nullptr, aad) && update_all(ctx, EVP_EncryptUpdate, out, in) &&
         EVP_EncryptFinal_ex(ctx, out + in.size(), &tail) == 1 && tail == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTag, out + in.size()) == 1;
}

// Decrypts `sealed` (ciphertext, then the tag) into `out`, its size less
// the tag, with a context set up for it; `out` may be `sealed`. On failure
// the bytes written are wiped: plaintext that did not authenticate is
// never left behind.
bool gcm_decrypt_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                      std::uint8_t* out) {
  // Callers must have checked that `sealed` holds at least the tag, or this subtraction would wrap
  // around.
  const std::size_t n = sealed.size() - kGcmTag;
  // Copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer. EVP_DecryptFinal_ex is where
  // the tag is compared, so until it succeeds the bytes in `out` are unauthenticated.
  std::array<std::uint8_t, kGcmTag> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  int tail = 0;
  if (!update_all(ctx, EVP_DecryptUpdate, nullptr, aad) || !update_all(ctx, EVP_DecryptUpdate, out, sealed.first(n)) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + n, &tail) != 1) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

// The same, each with a context of its own for the one message.
bool gcm_encrypt_to(const Aes256Gcm& cipher, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> in, std::uint8_t* out) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  return ctx && gcm_begin(ctx.get(), cipher, nonce, 1, false) && gcm_encrypt_with(ctx.get(), aad, in, out);
}

bool gcm_decrypt_to(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcm_begin(ctx.get(), cipher, nonce.data(), 0, false)) {
    // Wipes here too, so that a failure before decryption leaves `out` in the same state as one
    // after it.
    OPENSSL_cleanse(out, sealed.size() - kGcmTag);
    return false;
  }
  return gcm_decrypt_with(ctx.get(), aad, sealed, out);
}

// The key size is tested because EVP takes only a pointer and would read 32 bytes whatever the key
// holds. `text` is the length without the tag, so callers test for room for the tag before
// subtracting it.
bool gcm_sizes_fit(const Aes256Gcm& cipher, std::size_t text, std::size_t aad) {
  return cipher.key().size() == 32 && text <= kGcmMaxBytes && aad <= kGcmMaxBytes;
}

std::uint8_t* byte_pointer(char* p) { return reinterpret_cast<std::uint8_t*>(p); }

}  // namespace

bool aes_gcm_encrypt_into(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<std::uint8_t> text) {
  // `text` is the plaintext followed by 16 spare bytes, encrypted in place: of a 100-byte span, 84
  // are plaintext and the tag fills 84 to 99. As with every GCM call here, the caller must not use
  // a nonce twice under one key.
  if (nonce.size() != kGcmNonce || text.size() < kGcmTag || !gcm_sizes_fit(cipher, text.size() - kGcmTag, aad.size()))
    return false;
  return gcm_encrypt_to(cipher, nonce.data(), aad, text.first(text.size() - kGcmTag), text.data());
}

bool aes_gcm_encrypt_onto(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
                          std::string& out) {
  if (nonce.size() != kGcmNonce || !gcm_sizes_fit(cipher, plaintext.size(), aad.size())) return false;
  // The nonce may lie in `out`, which is made anew when it grows.
  std::array<std::uint8_t, kGcmNonce> iv;
  std::copy(nonce.begin(), nonce.end(), iv.begin());
  // The sealed message is appended. With 5 bytes in `out` and 10 of plaintext the new size is 31:
  // ciphertext from 5, tag from 15. On failure the string goes back to its first 5 bytes.
  const std::size_t at = out.size();
  bool sealed = false;
  // The room for the ciphertext and the tag is made once and the cipher
  // writes them there: nothing fills it first.
  // The size is named here, not taken from the call's second argument,
  // which this standard library gives as the capacity it made.
  const std::size_t size = at + plaintext.size() + kGcmTag;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    sealed = gcm_encrypt_to(cipher, iv.data(), aad, plaintext, byte_pointer(p) + at);
    return sealed ? size : at;
  });
  return sealed;
}

KitResult<Bytes> aes_gcm_encrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  // A wrong nonce length gets its own message, since it is a mistake in the call; the other
  // failures share one.
  if (nonce.size() != kGcmNonce) return kit_fail("bad iv");
  if (!gcm_sizes_fit(cipher, plaintext.size(), aad.size())) return kit_fail("encryption failed");
  Bytes out(plaintext.size() + kGcmTag);
  if (!gcm_encrypt_to(cipher, nonce.data(), aad, plaintext, out.data())) return kit_fail("encryption failed");
  return out;
}

KitResult<Bytes> aes_gcm_decrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (nonce.size() != kGcmNonce) return kit_fail("bad iv");
  // Too short, too long and failed authentication all give the same error, so the reply does not
  // tell which it was. Exactly 16 bytes is allowed: a tag over an empty plaintext.
  if (sealed.size() < kGcmTag || !gcm_sizes_fit(cipher, sealed.size() - kGcmTag, aad.size()))
    return kit_fail(kOperationFailed);
  Bytes out(sealed.size() - kGcmTag);
  if (!gcm_decrypt_to(cipher, nonce, aad, sealed, out.data())) return kit_fail(kOperationFailed);
  return out;
}

KitResult<std::string> aes_gcm_decrypt_text(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> aad) {
  if (nonce.size() != kGcmNonce) return kit_fail("bad iv");
  if (sealed.size() < kGcmTag || !gcm_sizes_fit(cipher, sealed.size() - kGcmTag, aad.size()))
    return kit_fail(kOperationFailed);
  std::string out;
  bool opened = false;
  // The cipher writes the plaintext into the room made for it, unfilled.
  const std::size_t size = sealed.size() - kGcmTag;
  // Returning 0 on failure leaves an empty string, over bytes gcm_decrypt_to has already wiped.
  // The text is returned as decrypted, with no check of its encoding.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    opened = gcm_decrypt_to(cipher, nonce, aad, sealed, byte_pointer(p));
    return opened ? size : 0;
  });
  if (!opened) return kit_fail(kOperationFailed);
  return out;
}

// evp_cipher_ctx_st is the struct that OpenSSL's EVP_CIPHER_CTX names.
void GcmContext::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Readies the kept context for one message, setting the key up again only when the key or the
// direction has changed. Callers check the nonce length first. Because ctx_, way_ and key_ change
// between calls, one GcmContext must not be used by two threads at once.
bool GcmContext::begin(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce, bool encrypt) {
  const int way = encrypt ? 1 : 0;
  // Worked out before a context is made below. After a reset, way_ and key_ still describe the old
  // context, and testing them against a new one would skip its key setup.
  const bool keyed = ctx_ && way_ == way && key_ == cipher.key();
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_ || !gcm_begin(ctx_.get(), cipher, nonce.data(), way, keyed)) {
    ctx_.reset();
    return false;
  }
  // Recorded only once the setup has succeeded, so way_ and key_ match what a live context really
  // holds.
  if (!keyed) {
    way_ = way;
    key_ = SecretBytes(cipher.key().view());
  }
  return true;
}

bool GcmContext::encrypt_into(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> aad, std::span<std::uint8_t> text) {
  // The same buffer layout as aes_gcm_encrypt_into. The checks come before begin(), so a badly
  // sized call leaves the kept context as it was.
  if (nonce.size() != kGcmNonce || text.size() < kGcmTag || !gcm_sizes_fit(cipher, text.size() - kGcmTag, aad.size()))
    return false;
  if (!begin(cipher, nonce, true)) return false;
  if (gcm_encrypt_with(ctx_.get(), aad, text.first(text.size() - kGcmTag), text.data())) return true;
  // A context that failed is set up afresh for the next message.
  ctx_.reset();
  return false;
}

KitResult<Bytes> GcmContext::decrypt(const Aes256Gcm& cipher, std::span<const std::uint8_t> nonce,
                                     std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (nonce.size() != kGcmNonce) return kit_fail("bad iv");
  if (sealed.size() < kGcmTag || !gcm_sizes_fit(cipher, sealed.size() - kGcmTag, aad.size()))
    return kit_fail(kOperationFailed);
  if (!begin(cipher, nonce, false)) return kit_fail(kOperationFailed);
  Bytes out(sealed.size() - kGcmTag);
  if (gcm_decrypt_with(ctx_.get(), aad, sealed, out.data())) return out;
  // A message that fails to authenticate also drops the context, so the next call does a full key
  // setup; nothing of the failed message carries over.
  ctx_.reset();
  return kit_fail(kOperationFailed);
}

bool verify_p256_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  // The signature is the raw form, r then s as 32 big-endian bytes each, not DER. ECDSA requires
  // both in 1..n-1, the same range as a private scalar.
  if (signature.size() != 64 || !is_p256_point(public_key)) return false;
  auto r_bytes = signature.first(32), s_bytes = signature.subspan(32);
  if (!scalar_in_range(r_bytes) || !scalar_in_range(s_bytes)) return false;
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  // Once ECDSA_SIG_set0 succeeds, `sig` owns r and s and frees them. Until then they belong to
  // this function, hence the two BN_free calls on failure, which accept null.
  BIGNUM* r = BN_bin2bn(r_bytes.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(s_bytes.data(), 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects DER, so the pair is re-encoded. With a null start pointer i2d
  // allocates the buffer, which must go back through OPENSSL_free.
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(void*)> der_owner(der, [](void* p) { OPENSSL_free(p); });
  Owned<EVP_PKEY> key = make_pkey(public_key, nullptr);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
}

// Signs the SHA-256 of `message` and returns the raw r and s that verify_p256_signature takes.
// ECDSA normally uses a fresh random value each time, so signing the same message twice need not
// give the same bytes.
std::array<std::uint8_t, 64> sign_p256(const KeyPair& key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> out{};
  Owned<EVP_PKEY> pkey = make_pkey(key.pub, &key.private_scalar);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  std::vector<unsigned char> der;
  bool ok = pkey && ctx &&
            EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &der_len, message.data(), message.size()) == 1;
  if (ok) {
    der.resize(der_len);
    ok = EVP_DigestSign(ctx.get(), der.data(), &der_len, message.data(), message.size()) == 1;
  }
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets this copy.
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(ok ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)) : nullptr);
  // DER drops leading zeros, so each number is padded back to 32 bytes: a 31-byte r gets one zero
  // in front and s still starts at offset 32.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    std::fputs("fatal: ECDSA signing failed\n", stderr);
    std::abort();
  }
  return out;
}

// --- channel keys and pairing digests ----------------------------------

KitResult<ChannelKeys> derive_channel_keys(const ChannelKeyInputs& in) {
  // A field that is missing or not a string reads as empty. It cannot get through: an empty "e" is
  // no curve point, and an empty "n" is not 16 bytes.
  auto field = [&](const char* name) -> std::string {
    auto it = in.peer_message.is_object() ? in.peer_message.find(name) : in.peer_message.end();
    return it != in.peer_message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto peer_eph = decode_base64url(field("e"));
  if (!peer_eph) return std::unexpected(peer_eph.error());
  auto peer_nonce = decode_base64url(field("n"));
  if (!peer_nonce) return std::unexpected(peer_nonce.error());
  if (peer_nonce->size() != 16) return kit_fail("bad nonce");

  // k1: computer static x screen ephemeral; k2: computer ephemeral x screen
  // static; k3: both ephemeral; k4: both static.
  KitResult<SecretBytes> k[4];
  // Each side reaches the same secret from opposite halves: for k1 the host uses its static key
  // with the screen's ephemeral, the screen its ephemeral with the host's static. The slots must
  // stay in this order on both sides, because they are concatenated below.
  if (in.is_host) {
    k[0] = derive_p256_shared_secret(in.own_static, *peer_eph);
    k[1] = derive_p256_shared_secret(in.own_ephemeral, in.peer_static);
  } else {
    k[0] = derive_p256_shared_secret(in.own_ephemeral, in.peer_static);
    k[1] = derive_p256_shared_secret(in.own_static, *peer_eph);
  }
  k[2] = derive_p256_shared_secret(in.own_ephemeral, *peer_eph);
  k[3] = derive_p256_shared_secret(in.own_static, in.peer_static);
  for (auto& part : k)
    if (!part) return std::unexpected(part.error());

  // From here values are named by role, screen or host, rather than own and peer. Both ends then
  // hash identical bytes in identical order; otherwise their salts, and so their keys, would
  // differ.
  std::span<const std::uint8_t> own_static(in.own_static.pub), own_eph(in.own_ephemeral.pub);
  auto screen_static = in.is_host ? in.peer_static : own_static;
  auto host_static = in.is_host ? own_static : in.peer_static;
  std::span<const std::uint8_t> screen_eph = in.is_host ? std::span<const std::uint8_t>(*peer_eph) : own_eph;
  std::span<const std::uint8_t> host_eph = in.is_host ? own_eph : std::span<const std::uint8_t>(*peer_eph);
  std::span<const std::uint8_t> screen_nonce = in.is_host ? std::span<const std::uint8_t>(*peer_nonce) : in.own_nonce;
  std::span<const std::uint8_t> host_nonce = in.is_host ? in.own_nonce : std::span<const std::uint8_t>(*peer_nonce);
  // Keeps the two ids apart: without it, "ab" with "c" and "a" with "bc" would hash alike.
  static const std::uint8_t kLineFeed = 0x0A;
  Digest salt = sha256_of_parts({text_bytes("vq-chan-v1"), screen_static, host_static, screen_eph, host_eph,
                                 screen_nonce, host_nonce, text_bytes(in.host_id), {&kLineFeed, 1},
                                 text_bytes(in.screen_id)});

  std::vector<std::uint8_t> ikm;
  // Room for all four 32-byte secrets at once. Growing step by step would move the vector and
  // leave earlier copies in freed memory that the wipe below does not reach.
  ikm.reserve(128);
  for (auto& part : k) ikm.insert(ikm.end(), part->view().begin(), part->view().end());
  auto derived = hkdf_sha256(salt, ikm, text_bytes("vq-chan-v1 keys"), 64);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!derived) return std::unexpected(derived.error());
  const SecretBytes& okm = *derived;

  // The first 32 bytes become the c2h key and the last 32 the h2c key. With one key per direction,
  // the two ends can use equal nonces without repeating one under the same key.
  auto c2h = new_aes256_gcm(okm.view().first(32));
  auto h2c = new_aes256_gcm(okm.view().subspan(32));
  ChannelKeys keys;
  // The host sends on h2c and the other side receives on it, so each send cipher pairs with the
  // far end's receive cipher.
  keys.send_label = in.is_host ? "h2c" : "c2h";
  keys.recv_label = in.is_host ? "c2h" : "h2c";
  keys.send_cipher = in.is_host ? *h2c : *c2h;
  keys.recv_cipher = in.is_host ? *c2h : *h2c;
  return keys;
}

Digest pairing_commit(std::span<const std::uint8_t> computer_pub, std::span<const std::uint8_t> screen_pub,
                      std::span<const std::uint8_t> computer_nonce) {
  // Binds both public keys and the computer's nonce, so whoever later learns the nonce can
  // recompute and compare. The computer's key comes first here, but the screen's does in
  // short_auth_code. The differing labels keep digests for one use from standing in for another.
  return sha256_of_parts({text_bytes("vq-commit-v1"), computer_pub, screen_pub, computer_nonce});
}

std::string short_auth_code(std::span<const std::uint8_t> screen_pub, std::span<const std::uint8_t> computer_pub,
                            std::span<const std::uint8_t> screen_nonce, std::span<const std::uint8_t> computer_nonce) {
  Digest h = sha256_of_parts({text_bytes("vq-sas-v1"), screen_pub, computer_pub, screen_nonce, computer_nonce});
  // Takes the first 4 digest bytes modulo a million: 00 0F 42 41 is 1000001, which gives "000001".
  // Both devices must pass the arguments in the same roles to show the same code.
  return zero_padded(read_be(std::span(h).first(4)) % 1'000'000, 6);
}

std::string fingerprint_digits(std::span<const std::uint8_t> public_key) {
  // The hash covers the key's base64url text, not its raw bytes, so another implementation must
  // encode first to get the same digits.
  std::string text = encode_base64url(public_key);
  Digest h = sha256_of_parts({text_bytes("vq-fp-v1"), text_bytes(text)});
  // Eight bytes are read because 12 digits need about 40 bits, more than 4 bytes hold. A remainder
  // of 42 is shown as "000000000042".
  return zero_padded(read_be(std::span(h).first(8)) % 1'000'000'000'000ULL, 12);
}

std::string fingerprint_groups(std::span<const std::uint8_t> public_key) {
  std::string d = fingerprint_digits(public_key);
  // Relies on there being exactly 12 digits: "123456789012" becomes "1234 5678 9012".
  return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8, 4);
}

}  // namespace ax::remote_kit
