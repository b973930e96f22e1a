// NKey texts: the encoding the server checks, and signatures it can verify.
#include "platform/client/nats/nkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

TEST(Base32, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "MY"},
                                                         {"fo", "MZXQ"},
                                                         {"foo", "MZXW6"},
                                                         {"foob", "MZXW6YQ"},
                                                         {"fooba", "MZXW6YTB"},
                                                         {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(TQbBase32Encode(plain), encoded);
    std::string back;
    ASSERT_TRUE(TQbBase32Decode(encoded, &back)) << encoded;
    EXPECT_EQ(back, plain);
  }
  std::string out;
  EXPECT_FALSE(TQbBase32Decode("MZXW6YT1", &out));  // '1' is not in the alphabet
  EXPECT_FALSE(TQbBase32Decode("M", &out));         // no byte string encodes to this length
  EXPECT_FALSE(TQbBase32Decode("MZ", &out));        // bits past the last byte set: not canonical
}

TEST(NKey, SeedGivesItsPublicKeyAndSignsForIt) {
  for (TQbNKeyRole role : {TQbNKeyRole::kUser, TQbNKeyRole::kAccount, TQbNKeyRole::kOperator}) {
    std::string seed, pub;
    ASSERT_TRUE(TQbNKeyGenerate(role, &seed, &pub));
    const char letter = role == TQbNKeyRole::kUser      ? 'U'
                        : role == TQbNKeyRole::kAccount ? 'A'
                                                        : 'O';
    EXPECT_EQ(seed.size(), 58u);
    EXPECT_EQ(pub.size(), 56u);
    EXPECT_EQ(seed.substr(0, 2), std::string("S") + letter);
    EXPECT_EQ(pub[0], letter);
    std::string derived;
    TQbNKeyRole derivedRole;
    ASSERT_TRUE(TQbNKeyPublicFromSeed(seed, &derived, &derivedRole));
    EXPECT_EQ(derived, pub);
    EXPECT_EQ(derivedRole, role);

    // The signature verifies with the raw public key inside the text.
    std::string raw, sig;
    ASSERT_TRUE(TQbBase32Decode(pub, &raw));
    ASSERT_TRUE(TQbNKeySign(seed, "nonce-123", &sig));
    ASSERT_EQ(sig.size(), 64u);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()) + 1, 32);
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>("nonce-123"), 9),
              1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
}

bool Verifies(const std::string& pub, const std::string& data, const std::string& sig) {
  std::string raw;
  if (!TQbBase32Decode(pub, &raw) || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()) + 1, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr && ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), 64,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Where the Ed25519 signature starts with a zero byte, another one that
// verifies takes its place (a fresh one each time); elsewhere it is the
// Ed25519 signature itself.
TEST(NKey, SignatureWithoutLeadingZeroVerifies) {
  std::string seed, pub;
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &pub));
  int zeroFirst = 0;
  for (int i = 0; zeroFirst < 3 && i < 100000; ++i) {
    const std::string data = "nonce-" + std::to_string(i);
    std::string plain, sig, again;
    ASSERT_TRUE(TQbNKeySign(seed, data, &plain));
    ASSERT_TRUE(TQbNKeySignNoLeadingZero(seed, data, &sig));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_NE(sig[0], '\0') << data;
    EXPECT_TRUE(Verifies(pub, data, sig)) << data;
    if (plain[0] != '\0') {
      EXPECT_EQ(sig, plain) << data;
      continue;
    }
    ++zeroFirst;
    ASSERT_TRUE(TQbNKeySignNoLeadingZero(seed, data, &again));
    EXPECT_NE(again, sig);
    EXPECT_TRUE(Verifies(pub, data, again));
    // Another key does not verify it.
    std::string otherSeed, otherPub;
    ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &otherSeed, &otherPub));
    EXPECT_FALSE(Verifies(otherPub, data, sig));
    EXPECT_FALSE(Verifies(pub, data + "x", sig));
  }
  EXPECT_EQ(zeroFirst, 3);
  std::string sig;
  EXPECT_FALSE(TQbNKeySignNoLeadingZero(pub, "x", &sig));  // a public key cannot sign
}

TEST(NKey, DamagedSeedsAreRefused) {
  std::string seed, pub;
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &pub));
  std::string out;
  // Every single-character change is caught by the CRC, the marker or the
  // zero bits past the last byte.
  for (std::size_t i = 0; i < seed.size(); ++i) {
    std::string damaged = seed;
    damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(TQbNKeyPublicFromSeed(damaged, &out)) << i;
  }
  EXPECT_FALSE(TQbNKeyPublicFromSeed(pub, &out));  // a public key is no seed
  EXPECT_FALSE(TQbNKeyPublicFromSeed(seed.substr(1), &out));
  EXPECT_FALSE(TQbNKeyPublicFromSeed("", &out));
}

}  // namespace
