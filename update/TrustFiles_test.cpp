/*
 * Tests the formatting and parsing of the trust files, signature counting and release-key expiry,
 * along with Base64 round trips. Key pairs come as PEM files from tests/keys under the source
 * folder. Key loads a public key, and SignedBy signs data with the private key, labelling the line
 * with the public key's fingerprint.
 */
#include "update/TrustFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Base64.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "tests/support/Fixtures.h"

namespace {

std::string KeyFile(const std::string& name) {
  std::string text;
  const std::string d = plat::PathDelim;
  EXPECT_TRUE(plat::ReadWholeFile(fixtures::StateFolder("KARVO_SOURCE_DIR") + "tests" + d + "keys" + d + name, text));
  return text;
}

TTrustKey Key(const std::string& name) {
  TTrustKey key;
  EXPECT_TRUE(TrustKeyFromPem(KeyFile(name + "_pub.pem"), key)) << name;
  return key;
}

TSignatureLine SignedBy(const std::string& data, const std::string& name) {
  TSignatureLine line;
  line.Fingerprint = Key(name).Fingerprint;
  std::string error;
  EXPECT_TRUE(plat::SignData(data, KeyFile(name + "_key.pem"), line.Signature, error)) << error;
  return line;
}

TEST(Base64Test, RoundTripsAndRefusesWhatIsNotBase64) {
  for (const std::string& bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10\x80", 4)}) {
    std::string back;
    EXPECT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
  // Four bytes leave one byte over a three-byte group, hence two padding characters.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  std::string out;
  // A line break inside the text is passed over.
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYg==", out));
  EXPECT_EQ(out, "foob");
  // Refused: wrong length, padding before data, padding midway, a character outside the alphabet,
  // all padding, and data after padding.
  for (const char* bad : {"Zm9", "Zm=v", "Zm9v=Yg=", "Zm9!", "====", "Zg=a"})
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

TEST(TrustFilesTest, FilesReadBackAsWrittenAndKeysMustMatchTheirFingerprints) {
  TRootSet root;
  root.Version = 3;
  root.Threshold = 2;
  root.Product = "KarvoService";
  root.Keys = {Key("root_a"), Key("root_b"), Key("root_c")};
  TRootSet read;
  std::string error;
  ASSERT_TRUE(ParseRootSet(FormatRootSet(root), read, error)) << error;
  EXPECT_EQ(read.Version, 3);
  EXPECT_EQ(read.Threshold, 2);
  ASSERT_EQ(read.Keys.size(), 3u);
  EXPECT_EQ(read.Keys[1].Fingerprint, root.Keys[1].Fingerprint);

  TKeysFile keys;
  keys.Version = 7;
  keys.Expires = 1900000000;
  keys.Product = "KarvoService";
  TReleaseKey release;
  release.Key = Key("update_test");
  release.KeyVersion = 2;
  release.Expires = 1890000000;
  keys.Keys = {release};
  TKeysFile keysRead;
  ASSERT_TRUE(ParseKeysFile(FormatKeysFile(keys), keysRead, error)) << error;
  EXPECT_EQ(keysRead.Version, 7);
  EXPECT_EQ(keysRead.Expires, 1900000000);
  ASSERT_EQ(keysRead.Keys.size(), 1u);
  EXPECT_EQ(keysRead.Keys[0].KeyVersion, 2);
  EXPECT_EQ(keysRead.Keys[0].Key.Fingerprint, release.Key.Fingerprint);

  TTimestampFile timestamp{plat::Sha256Hex("config"), 1800000000, "KarvoService"};
  TTimestampFile timestampRead;
  ASSERT_TRUE(ParseTimestampFile(FormatTimestampFile(timestamp), timestampRead, error)) << error;
  EXPECT_EQ(timestampRead.ConfigDigest, timestamp.ConfigDigest);
  EXPECT_EQ(timestampRead.Expires, 1800000000);

  // A key under another key's fingerprint, a threshold above the keys, a key twice, no head line.
  const std::string a = Key("root_a").Fingerprint, b = Key("root_b").Fingerprint;
  std::string swapped = FormatRootSet(root);
  // Replaces root_a's fingerprint in its key line with root_b's, so the key no longer matches the
  // fingerprint it is named by.
  swapped.replace(swapped.find(a), a.size(), b);
  root.Threshold = 4;
  const std::string tooHigh = FormatRootSet(root);
  root.Threshold = 1;
  root.Keys = {Key("root_a"), Key("root_a")};
  // The last text has no #root head line.
  for (const std::string& bad : {swapped, tooHigh, FormatRootSet(root), std::string("#rootkey;x;y\r\n")})
    EXPECT_FALSE(ParseRootSet(bad, read, error)) << bad;
}

// A threshold counts keys, not signatures: the same key twice is one.
TEST(TrustFilesTest, ThresholdCountsDifferentKeysOfTheSet) {
  TRootSet root;
  root.Version = 1;
  root.Threshold = 2;
  root.Keys = {Key("root_a"), Key("root_b"), Key("root_c")};
  const std::string data = "#keys;1;2030-01-01T00:00:00Z;KarvoService\r\n";
  const auto a = SignedBy(data, "root_a"), b = SignedBy(data, "root_b");
  const auto outsider = SignedBy(data, "update_test");
  EXPECT_TRUE(SignedByRootSet(data, FormatSignatureLines({a, b}), root));
  EXPECT_FALSE(SignedByRootSet(data, FormatSignatureLines({a}), root));
  // The same key twice counts once, below the threshold of 2.
  EXPECT_FALSE(SignedByRootSet(data, FormatSignatureLines({a, a}), root));
  EXPECT_FALSE(SignedByRootSet(data, FormatSignatureLines({a, outsider}), root));
  // A trailing space changes the signed bytes, so neither signature verifies.
  EXPECT_FALSE(SignedByRootSet(data + " ", FormatSignatureLines({a, b}), root));
  TSignatureLine misnamed = b;
  misnamed.Fingerprint = Key("root_c").Fingerprint;
  // b's signature under c's fingerprint is tried only against c and fails.
  EXPECT_FALSE(SignedByRootSet(data, FormatSignatureLines({a, misnamed}), root));
}

// A key is in force while both its own entry and the keys file are unexpired.
TEST(TrustFilesTest, ReleaseKeysLeaveForceWithTheirExpiryOrTheFiles) {
  TKeysFile keys;
  keys.Expires = 2000;
  // The keys file expires at 2000; update_test expires at 1000 and other_test at 2000.
  keys.Keys = {{Key("update_test"), 1, 1000}, {Key("other_test"), 2, 2000}};
  const auto fingerprints = [&](int64_t now) {
    std::vector<std::string> out;
    for (const TTrustKey& key : ReleaseKeysInForce(keys, now)) out.push_back(key.Fingerprint);
    return out;
  };
  const std::string update = Key("update_test").Fingerprint, other = Key("other_test").Fingerprint;
  EXPECT_EQ(fingerprints(999), (std::vector<std::string>{update, other}));
  // At 1000 update_test's own expiry is reached, since a key needs an expiry after now.
  EXPECT_EQ(fingerprints(1000), (std::vector<std::string>{other}));
  EXPECT_TRUE(fingerprints(2000).empty());
}

}  // namespace
