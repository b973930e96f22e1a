// NKeys over OpenSSL's Ed25519: a seed is the 32-byte Ed25519 private key,
// so the public key follows from it and nothing else is stored. Texts are
// checked whole (length, alphabet, CRC, marker) before a byte is used.
#include "platform/client/nats/nkey.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// The marker fills the top five bits of the first byte, so the first Base32 letter of a seed is
// index 18, "S"; the low three bits stay free for the role.
constexpr unsigned char kSeedMarker = 18 << 3;  // "S"
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bitwise CRC with polynomial 0x1021, initial value 0, top bit first and no final xor. Empty input
// gives 0.
std::uint16_t Crc16(const unsigned char* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset of a dying buffer. It must
// run before clear(), which sets the size to 0 and would leave nothing to overwrite.
void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// The CRC goes low byte first, the order RawSeed reads it back in: 0x1234 is appended as 34 12.
std::string WithCrc(std::string bytes) {
  const std::uint16_t crc =
      Crc16(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  bytes.push_back(static_cast<char>(crc & 0xff));
  bytes.push_back(static_cast<char>(crc >> 8));
  return bytes;
}

// Guards the cast in RawSeed, so that only these enum values ever come out of a seed text.
bool IsRole(unsigned char b) {
  return b == static_cast<unsigned char>(TQbNKeyRole::kOperator) ||
         b == static_cast<unsigned char>(TQbNKeyRole::kAccount) ||
         b == static_cast<unsigned char>(TQbNKeyRole::kUser);
}

// The raw 32-byte private key of a seed text, and its role.
bool RawSeed(std::string_view seed, std::string* raw, TQbNKeyRole* role) {
  std::string bytes;
  // 36 bytes are two of marker and role, 32 of key and two of CRC. Their 288 bits need 58
  // characters, with two bits to spare.
  if (seed.size() != 58 || !TQbBase32Decode(seed, &bytes) || bytes.size() != 36) {
    Wipe(&bytes);
    return false;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint16_t crc = static_cast<std::uint16_t>(b[34] | (b[35] << 8));
  // Joins the role byte that TQbNKeyGenerate split over two bytes: its top three bits sit at the
  // bottom of b[0], its low five at the top of b[1].
  const unsigned char prefix = static_cast<unsigned char>(((b[0] & 7) << 5) | ((b[1] & 0xf8) >> 3));
  const bool ok = Crc16(b, 34) == crc && (b[0] & 0xf8) == kSeedMarker && IsRole(prefix);
  if (ok) {
    *raw = bytes.substr(2, 32);
    *role = static_cast<TQbNKeyRole>(prefix);
  }
  // The decoded bytes hold the private key in clear, so they are wiped whether or not the checks
  // passed.
  Wipe(&bytes);
  return ok;
}

using PKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Gives a null pointer when OpenSSL refuses the key, which callers must test. The EVP_PKEY keeps
// its own copy, so raw may be wiped afterwards.
PKey KeyFromRaw(const std::string& raw) {
  return PKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
}

// Role, key and CRC make 35 bytes, or 280 bits, which is exactly 56 characters with no spare bits.
bool PublicText(EVP_PKEY* key, TQbNKeyRole role, std::string* publicKey) {
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) return false;
  std::string bytes(1, static_cast<char>(role));
  bytes.append(reinterpret_cast<const char*>(pub), sizeof pub);
  *publicKey = TQbBase32Encode(WithCrc(bytes));
  return true;
}

// Ed25519 does its own hashing, so the digest argument must be null and the data go in with one
// call. The result is deterministic: the same key and data give the same signature.
bool Sign(EVP_PKEY* key, std::string_view data, unsigned char sig[64]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 64;
  return ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        data.size()) == 1 &&
         len == 64;
}

bool Verify(EVP_PKEY* key, std::string_view data, const unsigned char sig[64]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// Hashes the parts in order as if they were joined, which saves copying the message behind R and
// A.
bool Sha512(std::initializer_list<std::string_view> parts, unsigned char out[64]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return false;
  for (std::string_view p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == 64;
}

std::string_view Bytes(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The secret scalar of a 32-byte Ed25519 private key: the first half of its
// SHA-512, clamped (RFC 8032, 5.1.5); little-endian.
bool SecretScalar(std::string_view raw, unsigned char scalar[32]) {
  unsigned char h[64];
  const bool ok = Sha512({raw}, h);
  std::memcpy(scalar, h, 32);
  OPENSSL_cleanse(h, sizeof h);
  // Clamping makes the scalar a multiple of 8, clears bit 255 and sets bit 254: a last byte of
  // 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  return ok;
}

using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
// BN_clear_free zeroes the number on release, as most of these hold secrets or values derived from
// them.
Bn SecureBn() {
  return Bn(BN_secure_new(), BN_clear_free);
}

// Ed25519 with a fresh random nonce r: R = rB, S = r + SHA-512(R || A || M) a
// mod L. R comes from OpenSSL as the public key of a random private key whose
// secret scalar is r, so no curve arithmetic is done here.
bool SignRandomNonce(const std::string& raw, EVP_PKEY* key, std::string_view data,
                     unsigned char sig[64]) {
  unsigned char pub[32];
  std::size_t pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &pubLen) != 1 || pubLen != sizeof pub) return false;
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  Bn order = SecureBn(), a = SecureBn(), r = SecureBn(), k = SecureBn(), s = SecureBn();
  // BN_hex2bn takes a pointer to a pointer and fills the number already there, so order remains
  // the owner and l only borrows.
  BIGNUM* l = order.get();
  if (ctx == nullptr || !l || !a || !r || !k || !s ||
      BN_hex2bn(&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed") == 0)
    return false;
  unsigned char scalar[32], nonce[32], digest[64];
  bool ok = SecretScalar(raw, scalar) && BN_lebin2bn(scalar, 32, a.get()) != nullptr;
  // Another round runs only when R starts with a zero byte, about once in 256. Should all 64
  // rounds end that way, ok is still true and the sig[0] test at the end refuses the result.
  for (int attempt = 0; ok && attempt < 64; ++attempt) {
    ok = RAND_priv_bytes(nonce, sizeof nonce) == 1;
    std::string nonceRaw(Bytes(nonce, sizeof nonce));
    PKey nonceKey = ok ? KeyFromRaw(nonceRaw) : PKey(nullptr, EVP_PKEY_free);
    Wipe(&nonceRaw);
    std::size_t len = 32;
    // The public key is written straight into the first half of sig, where it serves as R.
    ok = ok && nonceKey != nullptr && EVP_PKEY_get_raw_public_key(nonceKey.get(), sig, &len) == 1 &&
         len == 32;
    if (ok && sig[0] == 0) continue;
    // The buffer scalar can be reused for r because a was already loaded from it before the loop.
    ok = ok && SecretScalar(Bytes(nonce, sizeof nonce), scalar) &&
         BN_lebin2bn(scalar, 32, r.get()) != nullptr &&
         Sha512({Bytes(sig, 32), Bytes(pub, sizeof pub), data}, digest) &&
         BN_lebin2bn(digest, 64, k.get()) != nullptr &&
         BN_nnmod(k.get(), k.get(), l, ctx.get()) == 1 &&
         BN_mod_mul(s.get(), k.get(), a.get(), l, ctx.get()) == 1 &&
         BN_mod_add(s.get(), s.get(), r.get(), l, ctx.get()) == 1 &&
         BN_bn2lebinpad(s.get(), sig + 32, 32) == 32;
    break;
  }
  // Failures in the loop clear ok instead of returning, so that these two buffers are wiped on
  // every path from there.
  OPENSSL_cleanse(scalar, sizeof scalar);
  OPENSSL_cleanse(nonce, sizeof nonce);
  // What this makes by hand is checked the way the server will check it.
  return ok && sig[0] != 0 && Verify(key, data, sig);
}

}  // namespace

std::string TQbBase32Encode(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits may run off the top of the unsigned buffer harmlessly: at most 12 are pending, and
    // only those are read.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right, and no "=" is added. The single byte 0xFF
  // gives 31 and then 28, the text "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Accepts upper case only and no padding. Empty text decodes to no bytes, and on failure the
// output is left untouched.
bool TQbBase32Decode(std::string_view text, std::string* bytes) {
  // Lengths mod 8 of 1, 3 and 6 leave bits no byte string encodes to.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return false;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return false;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  // The bits past the last byte must be zero: otherwise two texts would
  // name one key.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return false;
  *bytes = std::move(out);
  return true;
}

bool TQbNKeyGenerate(TQbNKeyRole role, std::string* seed, std::string* publicKey) {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) return false;
  PKey key = KeyFromRaw(raw);
  bool ok = key != nullptr && PublicText(key.get(), role, publicKey);
  if (ok) {
    const auto r = static_cast<unsigned char>(role);
    std::string bytes;
    // Splits the role around the five marker bits: a role byte of 0xA0 would give 0x95 and 0x00.
    bytes.push_back(static_cast<char>(kSeedMarker | (r >> 5)));
    bytes.push_back(static_cast<char>((r & 31) << 3));
    bytes += raw;
    std::string withCrc = WithCrc(bytes);
    *seed = TQbBase32Encode(withCrc);
    Wipe(&bytes);
    Wipe(&withCrc);
  }
  Wipe(&raw);
  return ok;
}

// The outputs are written only once everything has succeeded, and role may be null if the caller
// doesn't need it.
bool TQbNKeyPublicFromSeed(std::string_view seed, std::string* publicKey, TQbNKeyRole* role) {
  std::string raw;
  TQbNKeyRole r;
  if (!RawSeed(seed, &raw, &r)) return false;
  PKey key = KeyFromRaw(raw);
  Wipe(&raw);
  std::string pub;
  if (key == nullptr || !PublicText(key.get(), r, &pub)) return false;
  *publicKey = pub;
  if (role != nullptr) *role = r;
  return true;
}

// The signature is 64 raw bytes, not text, and is left unchanged on failure.
bool TQbNKeySign(std::string_view seed, std::string_view data, std::string* signature) {
  std::string raw;
  TQbNKeyRole r;
  if (!RawSeed(seed, &raw, &r)) return false;
  PKey key = KeyFromRaw(raw);
  Wipe(&raw);
  unsigned char sig[64];
  if (key == nullptr || !Sign(key.get(), data, sig)) return false;
  signature->assign(reinterpret_cast<const char*>(sig), sizeof sig);
  return true;
}

bool TQbNKeySignNoLeadingZero(std::string_view seed, std::string_view data,
                              std::string* signature) {
  std::string raw;
  TQbNKeyRole r;
  if (!RawSeed(seed, &raw, &r)) return false;
  PKey key = KeyFromRaw(raw);
  unsigned char sig[64];
  bool ok = key != nullptr && Sign(key.get(), data, sig);
  // Calling Sign again would return the same bytes, so a leading zero needs a new nonce. That path
  // derives the secret scalar from raw, which is why raw is wiped later here than in TQbNKeySign.
  if (ok && sig[0] == 0) ok = SignRandomNonce(raw, key.get(), data, sig);
  Wipe(&raw);
  if (!ok) return false;
  signature->assign(reinterpret_cast<const char*>(sig), sizeof sig);
  return true;
}
