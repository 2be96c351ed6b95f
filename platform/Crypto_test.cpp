// Signatures against the openssl tool's own output: checked-in keys and
// signatures (tests/keys, made with "openssl dgst -sha256 -sign"), and where
// the tool is at hand (natively) keys and signatures it makes while the test
// runs, both ways round.
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/Fixtures.h"

namespace {

std::string KeyFile(const std::string& name) {
  std::string text;
  const std::string folder =
      fixtures::StateFolder("KARVO_SOURCE_DIR") + "tests" + plat::PathDelim + "keys" + plat::PathDelim;
  EXPECT_TRUE(plat::ReadWholeFile(folder + name, text)) << folder + name;
  return text;
}

class CryptoTest : public ::testing::Test {
 protected:
  const std::string Data = KeyFile("vector.txt");
  const std::string Sig = KeyFile("vector.sig");             // by update_test_key.pem (PKCS#8)
  const std::string OtherSig = KeyFile("vector_other.sig");  // by other_test_key.pem (PKCS#1, 3072 bits)
  const std::string Pub = KeyFile("update_test_pub.pem");
  const std::string OtherPub = KeyFile("other_test_pub.pem");
};

TEST_F(CryptoTest, AcceptsOpensslSignaturesByAnyListedKeyOnly) {
  EXPECT_TRUE(plat::VerifySignature(Data, Sig, {Pub}));
  EXPECT_TRUE(plat::VerifySignature(Data, OtherSig, {OtherPub}));
  // A second key pinned beside the first: either one's signature holds.
  EXPECT_TRUE(plat::VerifySignature(Data, Sig, {OtherPub, Pub}));
  EXPECT_TRUE(plat::VerifySignature(Data, OtherSig, {Pub, OtherPub}));
  EXPECT_FALSE(plat::VerifySignature(Data, Sig, {OtherPub}));
  EXPECT_FALSE(plat::VerifySignature(Data, OtherSig, {Pub}));
  EXPECT_FALSE(plat::VerifySignature(Data, Sig, {}));
  // An unreadable key in the list is skipped, not fatal.
  EXPECT_TRUE(plat::VerifySignature(Data, Sig, {"garbage", Pub}));
}

TEST_F(CryptoTest, RefusesChangedDataAndDamagedSignatures) {
  std::string changedData = Data;
  changedData[changedData.size() / 2] ^= 1;
  std::string flipped = Sig;
  flipped[100] ^= 0x40;
  struct {
    const char* Name;
    std::string Data, Signature;
  } const cases[] = {
      {"one byte of the data changed", changedData, Sig},
      {"one byte more data", Data + "\n", Sig},
      {"one byte less data", Data.substr(0, Data.size() - 1), Sig},
      {"one bit of the signature changed", Data, flipped},
      {"signature cut short", Data, Sig.substr(0, Sig.size() - 1)},
      {"signature with a byte more", Data, Sig + '\0'},
      {"empty signature", Data, ""},
      {"the signature as text", Data, "c2lnbmF0dXJl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(plat::VerifySignature(c.Data, c.Signature, {Pub, OtherPub}));
  }
}

TEST_F(CryptoTest, TakesOnlyStrongRsaPublicKeys) {
  std::string error;
  EXPECT_TRUE(plat::CheckPublicKey(Pub, error)) << error;
  EXPECT_TRUE(plat::CheckPublicKey(OtherPub, error)) << error;
  struct {
    const char* Name;
    std::string Pem;
  } const cases[] = {
      {"1024-bit RSA key", KeyFile("weak_test_pub.pem")},
      {"EC key", KeyFile("ec_test_pub.pem")},
      {"a private key", KeyFile("update_test_key.pem")},
      {"not PEM", "-----BEGIN PUBLIC KEY-----\nnot base64 !!\n-----END PUBLIC KEY-----\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    error.clear();
    EXPECT_FALSE(plat::CheckPublicKey(c.Pem, error));
    EXPECT_FALSE(error.empty());
  }
  // A weak key in the list never verifies anything.
  EXPECT_FALSE(plat::VerifySignature(Data, Sig, {KeyFile("weak_test_pub.pem")}));
}

TEST_F(CryptoTest, SignsExactlyAsOpensslDoes) {
  // PKCS#1 v1.5 signatures are deterministic: the same key and data give the same bytes.
  std::string signature, error;
  ASSERT_TRUE(plat::SignData(Data, KeyFile("update_test_key.pem"), signature, error)) << error;
  EXPECT_EQ(signature, Sig);
  ASSERT_TRUE(plat::SignData(Data, KeyFile("other_test_key.pem"), signature, error)) << error;
  EXPECT_EQ(signature, OtherSig);
  for (const std::string& bad : {Pub, std::string("garbage"), std::string()}) {
    error.clear();
    EXPECT_FALSE(plat::SignData(Data, bad, signature, error));
    EXPECT_FALSE(error.empty());
  }
}

// The public half written from a private key is the key the openssl tool
// wrote beside it: the same fingerprint, and it verifies the key's signatures.
TEST_F(CryptoTest, WritesThePublicHalfOfAPrivateKey) {
  struct {
    const char* Private;
    std::string Public, Signature;
  } const cases[] = {{"update_test_key.pem", Pub, Sig}, {"other_test_key.pem", OtherPub, OtherSig}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Private);
    std::string pem, error;
    ASSERT_TRUE(plat::PublicKeyOfPrivateKey(KeyFile(c.Private), pem, error)) << error;
    EXPECT_EQ(plat::PublicKeyFingerprint(pem), plat::PublicKeyFingerprint(c.Public));
    EXPECT_FALSE(plat::PublicKeyFingerprint(pem).empty());
    EXPECT_TRUE(plat::VerifySignature(Data, c.Signature, {pem}));
  }
  for (const std::string& bad : {Pub, std::string("garbage")}) {
    std::string pem, error;
    EXPECT_FALSE(plat::PublicKeyOfPrivateKey(bad, pem, error));
    EXPECT_FALSE(error.empty());
  }
}

#ifdef KARVO_OPENSSL_TOOL
// Fresh keys and data from the openssl tool, signed and verified both ways round.
TEST(CryptoOpensslTool, AgreesWithTheToolOnFreshKeys) {
  const std::string dir = fixtures::ScratchFolder("crypto");
  const std::string tool = KARVO_OPENSSL_TOOL;
  auto run = [&](const std::vector<std::string>& args) { return plat::RunAndWait(tool, args, dir); };
  ASSERT_EQ(run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "key.pem"}), 0);
  ASSERT_EQ(run({"pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"}), 0);
  ASSERT_EQ(run({"rand", "-out", "data", "100000"}), 0);
  ASSERT_EQ(run({"dgst", "-sha256", "-sign", "key.pem", "-out", "data.sig", "data"}), 0);
  std::string data, toolSig, key, pub;
  ASSERT_TRUE(plat::ReadWholeFile(dir + "data", data));
  ASSERT_TRUE(plat::ReadWholeFile(dir + "data.sig", toolSig));
  ASSERT_TRUE(plat::ReadWholeFile(dir + "key.pem", key));
  ASSERT_TRUE(plat::ReadWholeFile(dir + "pub.pem", pub));
  EXPECT_TRUE(plat::VerifySignature(data, toolSig, {pub}));

  std::string ours, error;
  ASSERT_TRUE(plat::SignData(data, key, ours, error)) << error;
  ASSERT_TRUE(plat::WriteWholeFile(dir + "ours.sig", ours));
  EXPECT_EQ(run({"dgst", "-sha256", "-verify", "pub.pem", "-signature", "ours.sig", "data"}), 0);
  // The tool refuses what it should: our check of the tool above is no formality.
  ASSERT_TRUE(plat::WriteWholeFile(dir + "data", data + "x"));
  EXPECT_NE(run({"dgst", "-sha256", "-verify", "pub.pem", "-signature", "ours.sig", "data"}), 0);
  plat::RemoveTree(dir);
}
#endif

// RFC 4231's cases 2 (a short key) and 6 (a key longer than the block, which
// is hashed first): a backend that keys wrongly fails one of them.
TEST(HmacSha256, MatchesTheRfcVectors) {
  EXPECT_EQ(plat::HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(plat::HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// FIPS 180-2's "abc" and the empty input.
TEST(Sha256, MatchesTheStandardVectors) {
  EXPECT_EQ(plat::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(plat::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
